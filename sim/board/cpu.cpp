#include "board/cpu.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "board/board.hpp"

namespace sim {
namespace {

constexpr std::uint64_t kPollWindow = 64;  // instructions between two polling reads
constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

}  // namespace

Cpu::Cpu(Board& board)
    : board_(board),
      board_bus_(board.bus()),
      intc_(board.get<Intc>("intc")),
      clkpower_(board.get<ClockPower>("clkpower")),
      memctl_(board.get<MemCtl>("memctl")),
      regions_{{{kRamBase, kRamSize, board.bus().ram().data(), true, &timing_[0]},
                {kRomBase, kRomSize, board.bus().rom().data(), false, &timing_[1]}}},
      core_(*this) {
  memctl_.set_on_change([this] { update_timing(); });
  reset();
}

Cpu::~Cpu() = default;

void Cpu::reset() {
  core_.reset();
  forget_rounds();
  last_read_.valid = false;
  have_snapshot_ = false;
  update_timing();
  rebase();
}

void Cpu::save_state(StateWriter& out) const {
  const cpu::Arm7tdmi::State c = core_.state();
  out.section("core", [&] {
    for (std::uint32_t v : c.r) out.u32(v);
    out.u32(c.cpsr);
    out.u32(c.next);
    out.u32(c.cur);
    for (std::uint32_t v : c.usr_r8) out.u32(v);
    for (std::uint32_t v : c.fiq_r8) out.u32(v);
    for (const auto& b : c.r13_14) out.u32(b[0]), out.u32(b[1]);
    for (std::uint32_t v : c.spsr) out.u32(v);
    out.u32(c.pipe_count);
    for (const auto& p : c.pipe) out.u32(p[0]), out.u32(p[1]);
    out.boolean(c.irq);
    out.boolean(c.fiq);
    out.u64(c.cycles);
    out.u64(c.instructions);
    out.u64(c.stores);
  });
  out.section("cpu", [&] {
    out.u64(base_ps_);
    out.u64(base_cycles_);
    out.u32(mclk_);
    out.boolean(irq_);
    out.boolean(fiq_);
    out.u64(skipped_polls_);
    out.u64(idle_time_);
  });
}

void Cpu::load_state(StateReader& in) {
  cpu::Arm7tdmi::State c;
  StateReader s = in.section("core");
  for (std::uint32_t& v : c.r) v = s.u32();
  c.cpsr = s.u32();
  c.next = s.u32();
  c.cur = s.u32();
  for (std::uint32_t& v : c.usr_r8) v = s.u32();
  for (std::uint32_t& v : c.fiq_r8) v = s.u32();
  for (auto& b : c.r13_14) b[0] = s.u32(), b[1] = s.u32();
  for (std::uint32_t& v : c.spsr) v = s.u32();
  c.pipe_count = s.u32();
  if (c.pipe_count > c.pipe.size()) s.fail("a pipeline of " + std::to_string(c.pipe_count));
  for (auto& p : c.pipe) p[0] = s.u32(), p[1] = s.u32();
  c.irq = s.boolean();
  c.fiq = s.boolean();
  c.cycles = s.u64();
  c.instructions = s.u64();
  c.stores = s.u64();
  s.expect_end();
  StateReader t = in.section("cpu");
  const Picos base_ps = t.u64();
  const std::uint64_t base_cycles = t.u64();
  const std::uint32_t mclk = t.u32();
  if (mclk == 0) t.fail("a core clock of 0 Hz");
  const bool irq = t.boolean(), fiq = t.boolean();
  const std::uint64_t skipped = t.u64();
  const Picos idle = t.u64();
  t.expect_end();

  core_.set_state(c);
  update_timing();
  // The same anchor of cycles to time as when saved: a rate that does not divide a second
  // rounds from it.
  anchor(base_cycles, base_ps, mclk);
  irq_ = irq;
  fiq_ = fiq;
  skipped_polls_ = skipped;
  idle_time_ = idle;
  last_read_ = {};
  have_snapshot_ = false;
  loops_ = {};
  not_loops_ = {};
  forget_rounds();
  last_window_ = nullptr;
}

// ---- Time ------------------------------------------------------------------------------------

Picos Cpu::time_of(std::uint64_t cycles) const {
  const std::uint64_t d = cycles - base_cycles_;
  if (ps_per_cycle_) return base_ps_ + d * ps_per_cycle_;
  return base_ps_ + static_cast<Picos>(static_cast<unsigned __int128>(d) * kPsPerSec / mclk_);
}

std::uint64_t Cpu::cycles_at(Picos t) const {
  if (t == kForever) return kNoLimit;
  if (t <= base_ps_) return base_cycles_;
  const std::uint64_t d = t - base_ps_;
  if (ps_per_cycle_) {
    // d / ps_per_cycle_ rounded up, by the reciprocal: the estimate is the quotient or one less.
    auto q = static_cast<std::uint64_t>((static_cast<unsigned __int128>(d) * ps_inverse_) >> 64);
    std::uint64_t rest = d - q * ps_per_cycle_;
    if (rest >= ps_per_cycle_) ++q, rest -= ps_per_cycle_;
    return base_cycles_ + q + (rest != 0);
  }
  return base_cycles_ +
         static_cast<std::uint64_t>((static_cast<unsigned __int128>(d) * mclk_ + kPsPerSec - 1) /
                                    kPsPerSec);
}

void Cpu::rebase() {
  rebase_at(core_.cycles());
}

void Cpu::rebase_at(std::uint64_t cycles) {
  anchor(cycles, board_.clock().now(), board_.clock().mclk_hz());
}

void Cpu::anchor(std::uint64_t cycles, Picos ps, std::uint32_t mclk) {
  base_cycles_ = cycles;
  base_ps_ = ps;
  mclk_ = mclk;
  // The usual rates (8 and 64 MHz) divide a second of picoseconds exactly.
  ps_per_cycle_ = kPsPerSec % mclk_ == 0 ? kPsPerSec / mclk_ : 0;
  ps_inverse_ = ps_per_cycle_ ? ~std::uint64_t{0} / ps_per_cycle_ : 0;
}

void Cpu::sync(Picos until) {
  Clock& clock = board_.clock();
  clock.advance_to(std::min(time_of(core_.cycles()), until));
  if (clock.mclk_hz() != mclk_) rebase();
  update_lines();
}

// Before a device access: the lines change only through the events run here (the access itself
// looks at them again before the core does).
void Cpu::sync_access() {
  Clock& clock = board_.clock();
  const std::uint64_t ran = clock.events_run();
  clock.advance_to(time_of(core_.cycles()));
  if (clock.events_run() == ran) return;
  if (clock.mclk_hz() != mclk_) rebase();
  lines_if_changed();
}

bool Cpu::interrupt_due() const {
  const std::uint32_t psr = core_.cpsr();
  return (irq_ && !(psr & cpu::kPsrI)) || (fiq_ && !(psr & cpu::kPsrF));
}

void Cpu::update_lines() {
  lines_seen_ = intc_.changes();
  irq_ = intc_.irq_asserted();
  fiq_ = intc_.fiq_asserted();
  core_.set_irq(irq_);
  core_.set_fiq(fiq_);
}

// The lines change only with the controller's state: after a device access or an event they are
// looked at again when that moved.
void Cpu::lines_if_changed() {
  if (intc_.changes() != lines_seen_) update_lines();
}

void Cpu::update_timing() {
  const MemCtl& mc = memctl_;
  for (unsigned r = 0; r < 2; ++r) {
    const unsigned bank = r == 0 ? MemCtl::bank_of(kRamBase) : MemCtl::bank_of(kRomBase);
    for (unsigned size : {1u, 2u, 4u}) {
      const unsigned i = cpu::size_index(size);
      timing_[r].n[i] = static_cast<std::uint8_t>(mc.cycles(bank, size, false));
      timing_[r].s[i] = static_cast<std::uint8_t>(mc.cycles(bank, size, true));
    }
  }
  core_.timing_changed();
}

// The special-function registers are in no bank: their cost is fixed.
unsigned Cpu::access_cycles(std::uint32_t addr, unsigned size, bool seq) const {
  const unsigned bank = MemCtl::bank_of(addr);
  return bank > 7 ? MemCtl::kSfrCycles : memctl_.cycles(bank, size, seq);
}

// ---- Bus port --------------------------------------------------------------------------------

std::uint32_t Cpu::irq_vector() {
  return intc_.acknowledge_irq();
}

// The loop whose polling load is at `pc`, if its code decides its rounds; its code is looked at
// again whenever it changed.
Cpu::KnownLoop* Cpu::known_loop(std::uint32_t pc) {
  std::uint32_t& miss = not_loops_[(pc >> 2) % not_loops_.size()];
  if (miss == pc) return nullptr;
  KnownLoop& k = loops_[(pc >> 2) % loops_.size()];
  // Code that was found unchanged, in pages of decoded code, is unchanged while no write has
  // reached such a page since.
  if (k.pc == pc && k.checked && k.code_writes == core_.code_writes()) return &k;
  const std::uint8_t* host = board_.bus().host(pc, 4);
  if (!host) return nullptr;
  if (k.pc == pc && k.code_is(host)) {
    k.checked = core_.holds_code(pc, 4 * k.shape.len);
    k.code_writes = core_.code_writes();
    return &k;
  }
  std::array<std::uint32_t, kMaxLoop> words{};
  std::size_t n = 0;
  while (n < kMaxLoop && board_.bus().host(pc + 4 * static_cast<std::uint32_t>(n), 4)) {
    std::memcpy(&words[n], host + 4 * n, 4);
    ++n;
  }
  const cpu::PollLoopShape shape = cpu::poll_loop_shape(std::span(words.data(), n));
  if (!shape.len) {
    miss = pc;
    if (k.pc == pc) k = KnownLoop{};
    return nullptr;
  }
  k = KnownLoop{};
  k.pc = pc;
  k.code = words;
  k.shape = shape;
  return &k;
}

namespace {

constexpr std::uint32_t flag_bits(std::uint8_t flags) {
  return std::uint32_t{flags} << 28;
}

}  // namespace

// What a round of `k` that loads `value` leaves, from the registers it reads now.
const Cpu::LoopEnd* Cpu::loop_end(const KnownLoop& k, std::uint32_t value) const {
  return loop_end(k, value, {core_.regs(), core_.cpsr()});
}

// ... from the registers `regs`.
const Cpu::LoopEnd* Cpu::loop_end(const KnownLoop& k, std::uint32_t value,
                                  const cpu::RoundRegs& regs) const {
  const auto& r = regs.r;
  for (const LoopEnd& e : k.ends) {
    if (!e.valid || e.value != value) continue;
    if ((regs.cpsr ^ e.cpsr) & flag_bits(k.shape.flags_read)) continue;
    bool same = true;
    for (unsigned m = k.shape.read; m && same; m &= m - 1) {
      const int n = std::countr_zero(m);
      same = r[n] == e.regs[n];
    }
    if (same) return &e;
  }
  return nullptr;
}

// The core came round `k` to this read having loaded `value`: its registers are what such a
// round leaves.
void Cpu::remember_round(KnownLoop& k, std::uint32_t value, std::uint64_t round) {
  // A round takes as long as the last one (the time the run loop may add to the core while it
  // waits does not come twice alike).
  k.round = round == k.last_round ? round : 0;
  k.last_round = round;
  if (const LoopEnd* e = loop_end(k, value)) {
    // The same value and the same registers read always leave the same.
    const auto& r = core_.regs();
    bool same = !((core_.cpsr() ^ e->cpsr) & flag_bits(k.shape.flags_written));
    for (unsigned m = k.shape.written; m && same; m &= m - 1) {
      const int n = std::countr_zero(m);
      same = r[n] == e->regs[n];
    }
    if (!same) {  // not what the code said: leave the loop alone from now on
      not_loops_[(k.pc >> 2) % not_loops_.size()] = k.pc;
      k = KnownLoop{};
    }
    return;
  }
  LoopEnd& e = k.ends[k.next_end++ % k.ends.size()];
  e = {true, value, core_.regs(), core_.cpsr()};
}

// Puts the registers a round leaves into the core, as if it had gone round once more.
void Cpu::enter_loop_end(const KnownLoop& k, const LoopEnd& e) {
  for (unsigned m = k.shape.written; m; m &= m - 1) {
    const int n = std::countr_zero(m);
    if (core_.regs()[n] != e.regs[n]) core_.set_reg(n, e.regs[n]);
  }
  const std::uint32_t mask = flag_bits(k.shape.flags_written);
  const std::uint32_t psr = (core_.cpsr() & ~mask) | (e.cpsr & mask);
  if (psr != core_.cpsr()) core_.set_cpsr(psr);
}

// The rounds left out would meet no debugger stop: no breakpoint is in the loop (a loop known
// from its code: none in its code; any other: none at all), no watchpoint covers the polled
// register, and no read watchpoint is set unless the loop's code shows that it reads nothing
// else (no loop makes a store). A step count counts the instructions executed: a step over a
// polling read may pass the rounds left out (a debugger's software watchpoint steps through
// waits that way).
bool Cpu::debugger_misses(std::uint32_t pc, std::uint32_t addr, unsigned size,
                          const KnownLoop* loop) const {
  if (core_.watched(addr, size, kWatchRead | kWatchWrite)) return false;
  if (loop) return !core_.breakpoint_within(pc, pc + 4 * loop->shape.len);
  return !core_.breakpoint_within(0, ~std::uint32_t{0}) &&
         !core_.watched(0, ~std::uint32_t{0}, kWatchRead);
}

// Nothing stops the core after this instruction: no interrupt it takes, no reset or idle mode,
// no limit reached.
bool Cpu::rounds_go_on() const {
  return !interrupt_due() && !board_.reset_requested() && !clkpower_.idle() &&
         board_.clock().now() < limit_ && board_.clock().mclk_hz() == mclk_;
}

bool Cpu::read(std::uint32_t addr, unsigned size, bool seq, std::uint32_t& value,
               std::uint64_t& cycles) {
  sync_access();
  const Bus::Window* w = window(addr);
  cycles = access_cycles(addr, size, seq);
  if (!w) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "read of 0x%08x: no device there (pc 0x%08x)", addr,
                  core_.current_pc());
    board_.log().report(board_.clock().now(), "bus", msg);
    last_read_.valid = false;
    update_lines();
    return false;
  }
  value = w->dev->read(addr - w->base, size);
  ++device_accesses_;
  if (trace_) note_access(core_.cycles(), addr, value, size, false);
  if (recording_.on) recorded_access(addr, value, size, false);
  lines_if_changed();
  const bool stop = pred_ && (*pred_)();
  if (!stop && !reference_) cycles += skip_rounds(*w, addr, value, size);
  if (board_.clock().next_event_time() < stop_ || stop) core_.request_yield();
  return true;
}

void Cpu::note_access(std::uint64_t cycle, std::uint32_t addr, std::uint32_t value, unsigned size,
                      bool write) {
  trace_->note({cycle, addr, value, core_.current_pc(), static_cast<std::uint8_t>(size), write},
               core_.regs(), core_.cpsr());
}

// A read that polls: the rounds of its loop that would run, each reading the same value with
// the same registers, before anything the loop reads can change (the next event, the time the
// device's value may change by itself, the run's limit) are left out, and the read lands where
// the last of them would read: at R + n * P, R the cycle of this read, P the cycles of a round,
// n the most rounds whose read comes before the change. For a loop known from its code the read
// that sees the change is made too, at R + (n + 1) * P, when nothing is due by then (an event,
// the run's limit), and the loop goes on through its new value while a round with it is known
// to come back; otherwise the rest of that last round and the read that sees the change run as
// they would, and so does an interrupt an event raises meanwhile.
// A round is known to repeat itself when two reads at the same instruction, address and value
// came from the same registers with no store and no event between them (then a round gives
// the same registers again), or, from the first read, when the loop's code shows that a round
// depends only on the value loaded and the registers read (poll_loop_shape) and a round with
// this value and these registers has been seen: its registers are then what it left.
// Returns the cycles the read waited.
std::uint64_t Cpu::skip_rounds(const Bus::Window& w, std::uint32_t addr, std::uint32_t& value,
                               unsigned size) {
  Clock& clock = board_.clock();
  const std::uint64_t at = core_.cycles();
  const std::uint32_t pc = core_.current_pc();
  const ReadMark prev = last_read_;
  last_read_ = {pc, addr, value, core_.instructions(), core_.stores(), clock.events_run(),
                at, true};
  const bool same_place =
      prev.valid && prev.pc == pc && prev.addr == addr && prev.stores == core_.stores();
  const std::uint64_t ran = core_.instructions() - prev.instr;
  std::uint64_t period = 0, per_round = 0;
  const LoopEnd* end = nullptr;
  bool leaves = false;
  KnownLoop* loop = core_.thumb() ? nullptr : known_loop(pc);
  if (loop) {
    if (same_place && ran == loop->shape.len) remember_round(*loop, prev.value, at - prev.at);
    if (loop->shape.len) {
      end = loop->round ? loop_end(*loop, value) : nullptr;
      // A value that leaves the loop: its whole round may be run from its trace.
      if (end || (leaves = round_ready(pc))) period = loop->round, per_round = loop->shape.len;
    }
  }
  const auto& r = core_.regs();
  if (!period && same_place && prev.value == value && ran <= kPollWindow &&
      prev.events == clock.events_run() && have_snapshot_ && snapshot_[16] == core_.cpsr() &&
      std::equal(r.begin(), r.end(), snapshot_.begin()))
    period = at - prev.at, per_round = ran;
  const auto keep_registers = [&] {
    std::copy(r.begin(), r.end(), snapshot_.begin());
    snapshot_[16] = core_.cpsr();
    have_snapshot_ = true;
  };
  if ((!period && !leaves) || !rounds_go_on() ||
      (debugging() && !debugger_misses(pc, addr, size, end ? loop : nullptr))) {
    keep_registers();
    if (loop && !end) record_round(*loop, value, at);
    return 0;
  }
  // The rounds left out are code the core runs (a loop known from its code: its words; else
  // the code run between the two reads, in this footprint's window).
  if (loop) core_.note_code(pc, 4 * loop->shape.len);
  std::uint64_t from = at, waited = 0;  // the read in hand, the cycles left out so far
  for (;;) {
    if (leaves) {  // the value read leaves the loop: its rounds from the trace, when they can be
      if (!run_rounds(w, addr, size, *loop, from, value, waited)) break;
      if (pred_ && (*pred_)()) break;
      if (!rounds_go_on()) break;
      end = loop->round ? loop_end(*loop, value) : nullptr;
      if (!end && !(leaves = round_ready(pc))) break;
      continue;
    }
    const Picos until =
        std::min({clock.next_event_time(), w.dev->stable_until(addr - w.base), limit_});
    const std::uint64_t change = until == kForever ? kNoLimit : cycles_at(until);
    if (until == kForever || change <= from + period) break;
    const std::uint64_t rounds = (change - 1 - from) / period;
    if (end) enter_loop_end(*loop, *end);
    if (trace_)
      for (std::uint64_t n = 1; n <= rounds; ++n)
        note_access(from + n * period, addr, value, size, false);
    ++skipped_polls_;
    code_skips_ += end != nullptr;
    skipped_rounds_ += rounds;
    skipped_instructions_ += rounds * per_round;
    from += rounds * period;
    waited += rounds * period;
    clock.advance_to(time_of(from));  // nothing is due before `until`
    // The read that sees the change, when nothing else is due by then, is made here too, at its
    // cycle: the registers are what the round before it leaves (a loop known from its code).
    // While a round with the new value is known to come back, the loop goes on through it.
    const std::uint64_t next = from + period;
    const Picos due = std::min(clock.next_event_time(), limit_);
    if (!end || until == due || due == kForever || next >= cycles_at(due)) break;
    clock.advance_to(time_of(next));
    value = w.dev->read(addr - w.base, size);
    ++device_accesses_;
    if (trace_) note_access(next, addr, value, size, false);
    lines_if_changed();
    ++skipped_rounds_;
    skipped_instructions_ += per_round;
    from = next;
    waited += period;
    if (pred_ && (*pred_)()) {
      core_.request_yield();
      break;
    }
    if (!rounds_go_on()) break;
    end = loop_end(*loop, value);
    if (!end && !(leaves = round_ready(pc))) break;
  }
  last_read_.value = value;
  last_read_.at = from;
  keep_registers();
  if (loop && !end) record_round(*loop, value, from);
  return waited;
}

bool Cpu::write(std::uint32_t addr, std::uint32_t value, unsigned size, bool seq,
                std::uint64_t& cycles) {
  sync_access();
  cycles = access_cycles(addr, size, seq);
  last_read_.valid = false;
  if (trace_) note_access(core_.cycles(), addr, value, size, true);
  if (recording_.on) recorded_access(addr, value, size, true);
  ++device_accesses_;
  if (const Bus::Window* w = window(addr)) {
    w->dev->write(addr - w->base, value, size);
  } else if (!board_.bus().write(addr, value, size)) {
    char msg[112];
    std::snprintf(msg, sizeof msg, "write of 0x%x to 0x%08x: %s (pc 0x%08x)", value, addr,
                  addr < kRomSize ? "the ROM is read-only" : "no device there", core_.current_pc());
    board_.log().report(board_.clock().now(), "bus", msg);
    update_lines();
    return false;
  }
  // A new clock rate changes how many cycles are left to the next event: the core stops after
  // this instruction and the run goes on with a limit counted at the new rate.
  const bool new_rate = board_.clock().mclk_hz() != mclk_;
  if (new_rate) rebase();
  lines_if_changed();
  if (new_rate || board_.clock().next_event_time() < stop_ || clkpower_.idle() ||
      board_.reset_requested() || (pred_ && (*pred_)()))
    core_.request_yield();
  return true;
}

// ---- Running ---------------------------------------------------------------------------------

Cpu::Exit Cpu::run(Picos limit, const std::function<bool()>* pred) {
  if (in_run_) throw std::logic_error("Cpu::run is not reentrant");
  struct Guard {
    bool& flag;
    ~Guard() { flag = false; }
  } guard{in_run_ = true};
  limit_ = limit;
  pred_ = pred;
  recording_.on = false;  // the board may have been changed between runs
  Clock& clock = board_.clock();
  // The clock may have been moved on while the core stood still: its time passed for the core
  // too.
  if (clock.now() > time_of(core_.cycles())) {
    if (clock.mclk_hz() != mclk_) rebase();
    core_.add_cycles(cycles_at(clock.now()) - core_.cycles());
  }
  for (;;) {
    // An instruction may end past the limit: the clock stops at the limit, the rest of its
    // cycles count in the next run.
    sync(limit_);
    if (board_.take_reset_request()) {
      board_.reset();
      continue;
    }
    if (pred_ && (*pred_)()) return Exit::Predicate;
    if (clock.now() >= limit_) return Exit::Limit;
    if (clkpower_.idle()) {
      // The core sleeps until an interrupt request; time jumps from event to event.
      if (intc_.wake_request()) {
        clkpower_.wake();
        continue;
      }
      const Picos from = clock.now();
      const Picos to = std::min(clock.next_event_time(), limit_);
      clock.advance_to(to);
      idle_time_ += to - from;
      core_.add_cycles(std::max(cycles_at(to), core_.cycles()) - core_.cycles());
      continue;
    }
    stop_ = std::min(clock.next_event_time(), limit_);
    switch (core_.run(cycles_at(stop_))) {
      case cpu::Arm7tdmi::Exit::Step:
      case cpu::Arm7tdmi::Exit::Breakpoint:
        sync(limit_);
        bp_hit_ = core_.pc();
        return Exit::Breakpoint;
      case cpu::Arm7tdmi::Exit::Watchpoint:
        sync(limit_);
        return Exit::Watchpoint;
      case cpu::Arm7tdmi::Exit::Limit:
      case cpu::Arm7tdmi::Exit::Yield:
        break;
    }
  }
}

}  // namespace sim
