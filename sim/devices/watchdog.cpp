/*
 * Counts down without an event for each step: the count is worked out from the time since start_,
 * and one clock event stands for the time-out. While the watchdog runs, regs_[kWtcnt] holds the
 * count as it was at start_. A change of timing therefore has to store count() there first and
 * then call restart(), which takes a new start time and clock rate and arms the event again.
 */
#include "watchdog.hpp"

namespace sim {

using namespace watchdog;

Watchdog::Watchdog(DeviceContext& ctx, std::string_view name, IrqLine irq,
                   std::function<void()> reset_board)
    : Device(ctx, name, kRegs), irq_(irq), reset_board_(std::move(reset_board)) {
  reset();
}

void Watchdog::reset() {
  reset_state();
  restart();
}

bool Watchdog::describe(StateList& s) {
  s.value(start_, Picos{0});
  s.value(start_mclk_, 0u);
  s.event(event_, [this](Picos when) { arm(when); });
  s.kept(timeouts_);
  return true;
}

void Watchdog::arm(Picos when) {
  event_ = ctx_.clock.schedule_at(when, "watchdog.timeout", [this] { expire(); });
}

std::uint64_t Watchdog::tick_cycles() const {
  static constexpr std::uint64_t kFactor[4] = {16, 32, 64, 128};
  // Prescaler 255 with factor code 3 gives 256 x 128 = 32768 cycles per step.
  return (WTCON_PRESCALER(regs_[kWtcon]) + 1) * kFactor[WTCON_FACTOR(regs_[kWtcon])];
}

// Rounded up, so that the count has taken its step by then at any clock rate.
Picos Watchdog::ticks_to_ps(std::uint64_t ticks) const {
  const auto ps = static_cast<unsigned __int128>(ticks) * tick_cycles() * kPsPerSec;
  return static_cast<Picos>((ps + start_mclk_ - 1) / start_mclk_);
}

std::uint64_t Watchdog::ticks_since_start() const {
  const Picos elapsed = ctx_.clock.now() - start_;
  const auto cycles = static_cast<unsigned __int128>(elapsed) * start_mclk_ / kPsPerSec;
  return static_cast<std::uint64_t>(cycles / tick_cycles());
}

std::uint32_t Watchdog::count() const {
  if (!running()) return regs_[kWtcnt];
  const std::uint64_t ticks = ticks_since_start();
  // The time-out event reloads the counter; until it runs the count stays at its last step.
  const std::uint64_t n = regs_[kWtcnt] ? regs_[kWtcnt] : 1;
  return ticks >= n ? 0 : static_cast<std::uint32_t>(regs_[kWtcnt] - ticks);
}

Picos Watchdog::stable_until(std::uint32_t offset) const {
  if (offset != 0x08 || !running()) return kForever;
  // The running count next changes when one more step has passed since start_.
  return start_ + ticks_to_ps(ticks_since_start() + 1);
}

void Watchdog::restart() {
  // Comes before the test for running, so a stopped watchdog leaves no time-out pending.
  ctx_.clock.cancel(event_);
  start_ = ctx_.clock.now();
  start_mclk_ = ctx_.clock.mclk_hz();
  if (!running()) return;
  // A count of 0 times out at the next step.
  const std::uint64_t n = regs_[kWtcnt] ? regs_[kWtcnt] : 1;
  arm(start_ + ticks_to_ps(n));
}

void Watchdog::expire() {
  ++timeouts_;
  trace("timeout",
        {{"irq", WTCON_IRQ(regs_[kWtcon]) != 0}, {"reset", WTCON_RESET(regs_[kWtcon]) != 0}});
  if (WTCON_IRQ(regs_[kWtcon])) irq_.pulse();
  regs_[kWtcnt] = regs_[kWtdat];
  restart();
  // Comes last, when the counter is already reloaded and armed, so nothing here touches the state
  // after the board's reset.
  if (WTCON_RESET(regs_[kWtcon]) && reset_board_) reset_board_();
}

std::uint32_t Watchdog::read(std::uint32_t offset, unsigned size) {
  const Reg* r = decode(Dir::Read, offset, size);
  if (!r) return 0;
  if (r->offset == WTCNT) {
    // After a clock change, the steps so far are counted at the old rate before restart() adopts
    // the new one.
    if (running() && ctx_.clock.mclk_hz() != start_mclk_) {
      regs_[kWtcnt] = count();
      restart();
    }
    return count();
  }
  return regs_[*r];
}

void Watchdog::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Reg* r = decode(Dir::Write, offset, size);
  if (!r) return;
  // Enable, prescaler, division factor.
  constexpr std::uint32_t kTiming =
      WTCON_ENABLE.mask() | WTCON_PRESCALER.mask() | WTCON_FACTOR.mask();
  // Changing only the interrupt or reset bit of WTCON does not restart the count, so a step
  // already under way is not lost.
  const bool retime = r->offset == WTCNT || ctx_.clock.mclk_hz() != start_mclk_ ||
                      (r->offset == WTCON && ((regs_[kWtcon] ^ value) & r->mask & kTiming));
  if (!retime) {
    store(*r, value);
    return;
  }
  // Freeze the count where it is, then apply the write and count on from there.
  regs_[kWtcnt] = count();
  // A WTCNT write replaces the frozen count here, which is why the freeze comes first.
  store(*r, value);
  restart();
}

}  // namespace sim
