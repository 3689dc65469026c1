#include "board/cpu.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "board/board.hpp"

namespace sim {
namespace {

constexpr std::uint64_t kPollWindow = 64;  // instructions between two polling reads
constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

}  // namespace

Cpu::Cpu(Board& board)
    : board_(board),
      regions_{{{kRamBase, kRamSize, board.bus().ram().data(), true, &timing_[0]},
                {kRomBase, kRomSize, board.bus().rom().data(), false, &timing_[1]}}},
      core_(*this) {
  board_.memctl().set_on_change([this] { update_timing(); });
  reset();
}

Cpu::~Cpu() = default;

void Cpu::reset() {
  core_.reset();
  last_read_.valid = false;
  have_snapshot_ = false;
  update_timing();
  rebase();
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
  if (ps_per_cycle_) return base_cycles_ + (d + ps_per_cycle_ - 1) / ps_per_cycle_;
  return base_cycles_ +
         static_cast<std::uint64_t>((static_cast<unsigned __int128>(d) * mclk_ + kPsPerSec - 1) /
                                    kPsPerSec);
}

void Cpu::rebase() {
  Clock& clock = board_.clock();
  base_cycles_ = core_.cycles();
  base_ps_ = clock.now();
  mclk_ = clock.mclk_hz();
  // The usual rates (8 and 64 MHz) divide a second of picoseconds exactly.
  ps_per_cycle_ = kPsPerSec % mclk_ == 0 ? kPsPerSec / mclk_ : 0;
}

void Cpu::sync(Picos until) {
  Clock& clock = board_.clock();
  const Picos t = std::min(time_of(core_.cycles()), until);
  if (t >= clock.next_event_time() || t > clock.now()) clock.advance_to(t);
  if (clock.mclk_hz() != mclk_) rebase();
  update_lines();
}

void Cpu::update_lines() {
  core_.set_irq(board_.intc().irq_asserted());
  core_.set_fiq(board_.intc().fiq_asserted());
}

void Cpu::update_timing() {
  const MemCtl& mc = board_.memctl();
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

// ---- Bus port --------------------------------------------------------------------------------

std::uint32_t Cpu::irq_vector() {
  return board_.intc().acknowledge_irq();
}

// A polling read: the same instruction read the same value at the same address a moment ago,
// with no store and no register change in between. Nothing the loop does can change before the
// device's value can: time may run to that point at once.
bool Cpu::poll_skip(std::uint32_t addr, std::uint32_t value, Picos& until) {
  const std::uint32_t pc = core_.current_pc();
  const bool again = last_read_.valid && last_read_.pc == pc && last_read_.addr == addr &&
                     last_read_.value == value &&
                     core_.instructions() - last_read_.instr <= kPollWindow &&
                     core_.stores() == last_read_.stores;
  std::array<std::uint32_t, 17> regs{};
  std::copy(core_.regs().begin(), core_.regs().end(), regs.begin());
  regs[16] = core_.cpsr();
  const bool same = again && have_snapshot_ && regs == snapshot_;
  snapshot_ = regs;
  have_snapshot_ = again;
  last_read_ = {pc, addr, value, core_.instructions(), core_.stores(), true};
  if (!same) return false;
  const Bus::Window* w = board_.bus().window_at(addr);
  until =
      std::min({board_.clock().next_event_time(), w->dev->stable_until(addr - w->base), limit_});
  return until != kForever && until > board_.clock().now();
}

bool Cpu::read(std::uint32_t addr, unsigned size, bool seq, std::uint32_t& value,
               std::uint64_t& cycles) {
  sync();
  Bus& bus = board_.bus();
  const Bus::Window* w = bus.window_at(addr);
  cycles = board_.memctl().cycles(MemCtl::bank_of(addr), size, seq);
  if (!w) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "read of 0x%08x: no device there (pc 0x%08x)", addr,
                  core_.current_pc());
    board_.log().report(board_.clock().now(), "bus", msg);
    last_read_.valid = false;
    return false;
  }
  value = w->dev->read(addr - w->base, size);
  Picos until = 0;
  if (poll_skip(addr, value, until)) {
    board_.clock().advance_to(until);
    ++skipped_polls_;
    cycles += std::max(cycles_at(until), core_.cycles()) - core_.cycles();
    value = w->dev->read(addr - w->base, size);
    if (board_.clock().mclk_hz() != mclk_) rebase();
  }
  update_lines();
  if (board_.clock().next_event_time() < stop_ || (pred_ && (*pred_)())) core_.request_yield();
  return true;
}

bool Cpu::write(std::uint32_t addr, std::uint32_t value, unsigned size, bool seq,
                std::uint64_t& cycles) {
  sync();
  cycles = board_.memctl().cycles(MemCtl::bank_of(addr), size, seq);
  last_read_.valid = false;
  if (!board_.bus().write(addr, value, size)) {
    char msg[112];
    std::snprintf(msg, sizeof msg, "write of 0x%x to 0x%08x: %s (pc 0x%08x)", value, addr,
                  addr < kRomSize ? "the ROM is read-only" : "no device there", core_.current_pc());
    board_.log().report(board_.clock().now(), "bus", msg);
    return false;
  }
  // A new clock rate changes how many cycles are left to the next event: the core stops after
  // this instruction and the run goes on with a limit counted at the new rate.
  const bool new_rate = board_.clock().mclk_hz() != mclk_;
  if (new_rate) rebase();
  update_lines();
  if (new_rate || board_.clock().next_event_time() < stop_ || board_.clkpower().idle() ||
      board_.reset_requested_ || (pred_ && (*pred_)()))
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
    if (board_.reset_requested_) {
      board_.reset_requested_ = false;
      board_.reset();
      continue;
    }
    if (pred_ && (*pred_)()) return Exit::Predicate;
    if (clock.now() >= limit_) return Exit::Limit;
    if (board_.clkpower().idle()) {
      // The core sleeps until an interrupt request; time jumps from event to event.
      if (board_.intc().wake_request()) {
        board_.clkpower().wake();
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
      case cpu::Arm7tdmi::Exit::Breakpoint:
      case cpu::Arm7tdmi::Exit::Step:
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
