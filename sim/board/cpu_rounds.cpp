// Whole rounds of a polling loop's work run from their trace, without the interpreter.
//
// Shapes taken: a polling loop known from its code (poll_loop_shape), and the round that
// follows the read leaving it, up to the next read of the same load: any path of the ARM
// instructions round_trace.hpp takes (data processing, the CPSR's interrupt masks, loads from
// RAM and ROM, device reads and writes, branches, calls and returns), whose device accesses all go
// to the polled device, with every read before the first write. This firmware's music is such a
// round: the FIFO count polled until there is room, interrupts refused, the count checked again,
// two writes to the FIFO, interrupts accepted, the return, the caller's loop taking the next two
// samples from RAM and the call.
// Why the result is the same: a round is recorded from the core: its start registers, the device
// accesses it made (cycle, address, value) and the registers at the next read; the trace is
// built from the start registers on the values read and must give the accesses seen and the
// registers found, with the instructions counted, and no event run. Two rounds in a row with the
// same path, accesses and cycles confirm it. The cycles of a round depend only on its path and
// on the regions its accesses reach, so a round run again from the trace, which stops at any
// other branch, condition or region, has the recorded cycles. The device's closed form (plan())
// gives the values its reads see at their cycles and says the writes are plain ones and the reads
// change nothing: the writes are then made on the model at their cycles, in order (so the FIFO,
// its slots, the codec and the sound are as when the core makes them), and every access, read or
// write, is noted as the core notes it, at its cycle with its value; the next read's value comes
// from the same closed form, and the polling goes on from it as the skip takes it (the rounds
// reading the same value left out up to the slot that may change it), up to another round. Once
// frames of such rounds come back in a cycle, stretches of them run in arithmetic
// (cpu_steady.cpp). When the run leaves the rounds, the registers and flags become those of the
// read the core goes on from, and the device is brought up to that read.
// Falls back (the core runs the round) in the reference run; with a breakpoint, watchpoint or
// step count set; while an interrupt line is up (the round opens the masks), or the core would
// stop (interrupt due, reset, idle, the run's limit); when an event or the run's limit comes
// before the next read; when code was written since the recording; when the trace goes another
// way (a guard the other way, the caller's loop ending) or a load reaches another region; when the
// device has no closed form for the accesses (for the IIS: DMA serving the interface, a write into
// a full FIFO, a FIFO read, a setting written, a new clock rate, a stretch of over 64 slots; the
// receiver filling its FIFO and the transmitter's underruns and restart are in its closed form).
// A run's predicate is asked after each round; it is taken not to change with the device accesses
// of a round (as with the rounds the skip leaves out).
#include <bit>
#include <stdexcept>

#include "board/board.hpp"
#include "board/cpu.hpp"

namespace sim {
namespace {

// The board's memory and devices as a round reaches them: the read that leaves the loop gives
// the first value, the others come from `next_read` (false: none).
template <class Read, class Write>
class Port final : public cpu::RoundPort {
 public:
  Port(std::span<const cpu::Region> regions, std::uint32_t first, Read read, Write write)
      : RoundPort(regions), first_(first), read_(read), write_(write) {}
  bool device_read(std::uint32_t addr, unsigned size, std::uint32_t& value) override {
    if (first_read_) {
      first_read_ = false;
      value = first_;
      return true;
    }
    return read_(addr, size, value);
  }
  bool device_write(std::uint32_t addr, std::uint32_t value, unsigned size) override {
    return write_(addr, value, size);
  }

 private:
  std::uint32_t first_;
  bool first_read_ = true;
  Read read_;
  Write write_;
};

template <class Read, class Write>
Port<Read, Write> make_port(std::span<const cpu::Region> regions, std::uint32_t first, Read r,
                            Write w) {
  return Port<Read, Write>(regions, first, r, w);
}

constexpr unsigned kMaxMisses = 16;        // replays going another way before recording again
constexpr unsigned kMaxRecordWait = 1024;  // reads leaving a loop between two late recordings

}  // namespace

void Cpu::forget_rounds() {
  round_ = Round{};
  ++round_generation_;
  recording_ = Recording{};
  record_wait_ = record_failures_ = 0;
}

bool Cpu::round_ready(std::uint32_t pc) const {
  return round_.confirmed && round_.trace.pc() == pc && round_.code_writes == core_.code_writes();
}

// The read of the loop's load at `at`, which loaded `value`, leaves the loop: the round that
// follows is watched, unless one is known.
void Cpu::record_round(const KnownLoop& loop, std::uint32_t value, std::uint64_t at) {
  const std::uint32_t pc = loop.pc;
  if (reference_ || recording_.on || round_ready(pc) || debugging()) return;
  if (record_wait_) {
    --record_wait_;
    return;
  }
  Recording& r = recording_;
  r.on = true;
  r.pc = pc;
  r.poll_len = loop.shape.len;
  r.start.r = core_.regs();
  r.start.cpsr = core_.cpsr();
  r.value = value;
  r.at = at;
  r.instructions = core_.instructions();
  r.events = board_.clock().events_run();
  r.code_writes = core_.code_writes();
  r.seen.clear();
}

void Cpu::recorded_access(std::uint32_t addr, std::uint32_t value, unsigned size, bool write) {
  if (!write && core_.current_pc() == recording_.pc) {
    finish_recording();
    return;
  }
  if (recording_.seen.size() > cpu::RoundTrace::kMaxOps) {
    recording_.on = false;
    return;
  }
  recording_.seen.push_back(
      {core_.cycles(), addr, value, core_.current_pc(), static_cast<std::uint8_t>(size), write});
}

// The core came back to the load: the round it ran is checked against its trace.
void Cpu::finish_recording() {
  Recording& r = recording_;
  r.on = false;
  const auto fail = [&] {
    ++record_failures_;
    record_wait_ = std::min(kMaxRecordWait, 1u << std::min(record_failures_, 10u));
  };
  if (board_.clock().events_run() != r.events || core_.code_writes() != r.code_writes ||
      debugging())
    return fail();
  Round got;
  got.code_writes = r.code_writes;
  got.length = core_.cycles() - r.at;
  std::size_t next = 0;
  bool same = true;
  auto port = make_port(
      regions_, r.value,
      [&](std::uint32_t addr, unsigned size, std::uint32_t& v) {
        if (next == r.seen.size() || r.seen[next].write || r.seen[next].addr != addr ||
            r.seen[next].size != size)
          return same = false;
        v = r.seen[next++].value;
        return true;
      },
      [&](std::uint32_t addr, std::uint32_t v, unsigned size) {
        if (next == r.seen.size() || !r.seen[next].write || r.seen[next].addr != addr ||
            r.seen[next].size != size || r.seen[next].value != v)
          return same = false;
        ++next;
        return true;
      });
  cpu::RoundRegs regs = r.start;
  const bool recorded = got.trace.record(r.pc, regs, port);
  if (recorded && got.trace.size() <= r.poll_len) return;  // the polling went round: no exit
  if (!recorded || !same || next != r.seen.size() ||
      got.trace.size() != core_.instructions() - r.instructions || regs.cpsr != core_.cpsr())
    return fail();
  for (int n = 0; n < 15; ++n)
    if (regs.r[n] != core_.regs()[n]) return fail();
  // Every read before the first write; all of them to the device polled.
  const Bus::Window* w = window(r.pc == 0 ? 0 : r.seen.empty() ? 0 : r.seen.front().addr);
  bool written = false;
  for (const DeviceAccess& a : r.seen) {
    if (!w || window(a.addr) != w || (written && !a.write)) return fail();
    written |= a.write;
    got.steps.push_back({a.cycle - r.at, a.addr, a.size, a.write});
  }
  got.confirmed = got.trace == round_.trace && got.steps == round_.steps &&
                  got.length == round_.length && got.code_writes == round_.code_writes;
  if (!got.confirmed)
    fail();
  else
    record_failures_ = 0;
  round_ = std::move(got);
  ++round_generation_;
}

// The read at `from` loaded `value` and leaves `loop`: the rounds that follow, each from the
// trace, with the loop's polling between them in arithmetic (the value read holds until the
// device's plan says it may change; the rounds that come back with it leave what loop_end says),
// steady stretches of them in arithmetic (cpu_steady.cpp), up to a read that is left to the
// caller (`from`, `value` and `waited` then move on to it, the registers being those at that
// read). False when no round was run (nothing changed then).
bool Cpu::run_rounds(const Bus::Window& w, std::uint32_t addr, unsigned size, const KnownLoop& loop,
                     std::uint64_t& from, std::uint32_t& value, std::uint64_t& waited) {
  if (irq_ || fiq_ || debugging() || (trace_ && trace_->keeping()) || !rounds_go_on()) return false;
  const Picos due = std::min(board_.clock().next_event_time(), limit_);
  if (due == kForever) return false;
  RoundRun run;
  run.due = cycles_at(due);
  run.t = from;
  run.v = value;
  run.regs = {core_.regs(), core_.cpsr()};
  round_.trace.forget();
  steady_.count = 0;
  steady_.tried = false;
  for (;;) {
    if (steady_frames(w, loop, run)) {
      if (pred_ && (*pred_)()) break;
      continue;
    }
    if (!run_round(w, addr, size, run) || !poll_on(w, addr, size, loop, run) ||
        (pred_ && (*pred_)()))
      break;
  }
  steady_.current = nullptr;
  if (!run.ran) return false;
  leave_rounds(w, addr, size, run.regs, run.t, run.v, run.made);
  waited += run.t - from;
  from = run.t;
  value = run.v;
  return true;
}

// The round at the read in hand on the trace, the device's reads from its closed form, its
// writes made on the model at their cycles; the run moves on to the round's next read of the
// load. False when it cannot be run so (before the event or limit, on the trace, planned).
bool Cpu::run_round(const Bus::Window& w, std::uint32_t addr, unsigned size, RoundRun& run) {
  Round& rd = round_;
  Clock& clock = board_.clock();
  const std::uint64_t t = run.t, next = t + rd.length;
  if (next >= run.due) return false;
  planned_.clear();
  std::size_t step = 0;
  const auto plan = [&](std::uint32_t a, unsigned sz, bool write, std::uint32_t val) {
    if (step == rd.steps.size() || rd.steps[step].addr != a || rd.steps[step].size != sz ||
        rd.steps[step].write != write)
      return false;
    planned_.push_back({time_of(t + rd.steps[step].offset), a - w.base, sz, write, val});
    ++step;
    return write || w.dev->plan(planned_);  // a read's value is needed now, writes at the end
  };
  auto port = make_port(
      regions_, run.v,
      [&](std::uint32_t a, unsigned sz, std::uint32_t& val) {
        if (!plan(a, sz, false, 0)) return false;
        val = planned_.back().value;
        return true;
      },
      [&](std::uint32_t a, std::uint32_t val, unsigned sz) { return plan(a, sz, true, val); });
  cpu::RoundRegs s = run.regs;
  if (!rd.trace.replay(s, port) || step != rd.steps.size()) {
    if (++rd.misses > kMaxMisses) rd.confirmed = false;
    return false;
  }
  rd.misses = 0;
  // The round's writes and the next read of the load, planned together.
  planned_.push_back({time_of(next), addr - w.base, size, false, 0});
  if (!w.dev->plan(planned_)) return false;
  // The writes at their cycles, on the model; the reads, which change nothing, as planned.
  Frame* f = steady_.current;
  for (std::size_t i = 0; i < rd.steps.size(); ++i) {
    const Device::Planned& p = planned_[i];
    if (p.write) {
      clock.advance_to(p.at);
      w.dev->write(p.offset, p.value, p.size);
    } else if (f && f->reads_seen < f->reads.size()) {
      f->reads[f->reads_seen++] = p.value;
    } else {
      steady_.current = f = nullptr;  // more reads than a frame keeps: no stretch
    }
    ++device_accesses_;
    round_note(t + rd.steps[i].offset, w.base + p.offset, p.value, p.size, p.write);
  }
  run.regs = s;
  core_.add_stores(rd.trace.stores());
  ++traced_rounds_;
  traced_instructions_ += rd.trace.size();
  run.ran = true;
  // The next read of the load.
  run.t = next;
  run.v = planned_.back().value;
  run.holds = planned_.back().until;
  run.made = false;
  ++device_accesses_;
  round_note(next, addr, run.v, size, false);
  return true;
}

// The polling from the read in hand while its value comes back (the rounds reading the same
// value left out up to the slot that may change it) up to a read that leaves the loop: true,
// the run at that read; false when the run stops here.
bool Cpu::poll_on(const Bus::Window& w, std::uint32_t addr, unsigned size, const KnownLoop& loop,
                  RoundRun& run) {
  while (const LoopEnd* e = loop.round ? loop_end(loop, run.v, run.regs) : nullptr) {
    const std::uint64_t change = run.holds == kForever ? ~std::uint64_t{0} : cycles_at(run.holds);
    const std::uint64_t rounds =
        change <= run.t + loop.round ? 1 : (change - run.t + loop.round - 1) / loop.round;
    if (run.holds == kForever || run.t + rounds * loop.round >= run.due) return false;
    for (unsigned m = loop.shape.written; m; m &= m - 1) {
      const int n = std::countr_zero(m);
      run.regs.r[n] = e->regs[n];
    }
    const std::uint32_t mask = std::uint32_t{loop.shape.flags_written} << 28;
    run.regs.cpsr = (run.regs.cpsr & ~mask) | (e->cpsr & mask);
    if (trace_)
      for (std::uint64_t n = 1; n < rounds; ++n)
        round_note(run.t + n * loop.round, addr, run.v, size, false);
    ++skipped_polls_;
    ++code_skips_;
    skipped_rounds_ += rounds;
    skipped_instructions_ += rounds * loop.shape.len;
    run.t += rounds * loop.round;
    if (steady_.current) steady_.current->polled = true;
    // The read that ends these rounds, from the closed form (else made on the device: the
    // run stops there).
    planned_.assign(1, {time_of(run.t), addr - w.base, size, false, 0});
    ++device_accesses_;
    run.made = !w.dev->plan(planned_);
    if (run.made) {
      board_.clock().advance_to(time_of(run.t));
      run.v = w.dev->read(addr - w.base, size);
    } else {
      run.v = planned_.front().value;
      run.holds = planned_.front().until;
    }
    round_note(run.t, addr, run.v, size, false);
    if (run.made) return false;
  }
  return true;
}

void Cpu::round_note(std::uint64_t cycle, std::uint32_t addr, std::uint32_t value, unsigned size,
                     bool write) {
  if (!trace_) return;
  note_access(cycle, addr, value, size, write);
  if (Frame* f = steady_.current)
    f->accesses.push_back({cycle - f->at, addr, value, static_cast<std::uint8_t>(size), write});
}

// The rounds are left at the read of the load at cycle `at`, which saw `value` (`made`: on the
// device itself): the core takes the registers and flags of that read, and the device is
// brought up to it.
void Cpu::leave_rounds(const Bus::Window& w, std::uint32_t addr, unsigned size,
                       const cpu::RoundRegs& regs, std::uint64_t at, std::uint32_t value,
                       bool made) {
  ++round_batches_;
  if (core_.footprints())
    for (const cpu::RoundOp& op : round_.trace.ops()) core_.note_code(op.pc, 4);
  for (int n = 0; n < 15; ++n)
    if (core_.regs()[n] != regs.r[n]) core_.set_reg(n, regs.r[n]);
  if (regs.cpsr != core_.cpsr()) core_.set_cpsr(regs.cpsr);
  board_.clock().advance_to(time_of(at));
  // A read changes nothing: made now, it must see what the closed form said.
  if (!made && w.dev->read(addr - w.base, size) != value)
    throw std::logic_error("a polling read differs from the device's closed form");
  lines_if_changed();
  if (pred_ && (*pred_)()) core_.request_yield();
}

}  // namespace sim
