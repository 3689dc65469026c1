/*
 * Simulates a down-counter without ticking it: regs_ holds the count as it stood at start_, and
 * the present count is worked out from the clock whenever it is asked for. restart() moves that
 * base to now and schedules the matching time-out. A change of settings therefore takes the count
 * first, under the old settings, then stores the new value, then restarts.
 */
#include "watchdog.hpp"

#include "intc.hpp"

namespace sim {
namespace {

constexpr RegSpec kRegTable[] = {
    {0x00, "WTCON", 0x8021},
    {0x04, "WTDAT", 0x8000},
    {0x08, "WTCNT", 0x8000},
};
// Writable bits, in the order of kRegTable; 0xFF3D drops bits 1, 6 and 7 of WTCON.
constexpr std::uint32_t kRegMask[] = {0xFF3D, 0xFFFF, 0xFFFF};
static_assert(std::size(kRegTable) == std::size(kRegMask));

}  // namespace

Watchdog::Watchdog(DeviceContext& ctx, std::function<void()> reset_board)
    : Device(ctx), reset_board_(std::move(reset_board)) {
  reset();
}

void Watchdog::reset() {
  ctx_.clock.cancel(event_);
  for (std::size_t i = 0; i < kRegs; ++i) regs_[i] = kRegTable[i].reset_value;
  restart();
}

std::uint64_t Watchdog::tick_cycles() const {
  static constexpr std::uint64_t kFactor[4] = {16, 32, 64, 128};
  // With the reset value 0x8021 the prescaler is 0x80 and the factor index 0, so a tick takes 129
  // x 16 = 2064 cycles.
  return (((regs_[kWtcon] >> 8) & 0xFF) + 1) * kFactor[(regs_[kWtcon] >> 3) & 3];
}

// Rounded up, so that the count has taken its step by then at any clock rate.
Picos Watchdog::ticks_to_ps(std::uint64_t ticks) const {
  // 65535 ticks of 32768 cycles times 10^12 come to about 2 x 10^21, more than 64 bits hold.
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
  return start_ + ticks_to_ps(ticks_since_start() + 1);
}

void Watchdog::restart() {
  ctx_.clock.cancel(event_);
  start_ = ctx_.clock.now();
  start_mclk_ = ctx_.clock.mclk_hz();
  if (!running()) return;
  // A count of 0 times out at the next step.
  const std::uint64_t n = regs_[kWtcnt] ? regs_[kWtcnt] : 1;
  event_ =
      ctx_.clock.schedule_at(start_ + ticks_to_ps(n), "watchdog.timeout", [this] { expire(); });
}

void Watchdog::expire() {
  ++timeouts_;
  trace("timeout", {{"irq", (regs_[kWtcon] & kIrqEnable) != 0},
                    {"reset", (regs_[kWtcon] & kResetEnable) != 0}});
  if (regs_[kWtcon] & kIrqEnable) ctx_.intc.request(kIntWDT);
  regs_[kWtcnt] = regs_[kWtdat];
  restart();
  // Comes last, with the reload and the next time-out already in place, so nothing here overwrites
  // what the callback does to this device.
  if ((regs_[kWtcon] & kResetEnable) && reset_board_) reset_board_();
}

std::uint32_t Watchdog::read(std::uint32_t offset, unsigned size) {
  const auto idx = reg_at(kRegTable, "read", offset, size);
  if (!idx) return 0;
  if (*idx == kWtcnt) {
    if (running() && ctx_.clock.mclk_hz() != start_mclk_) {
      regs_[kWtcnt] = count();
      restart();
    }
    return count();
  }
  return regs_[*idx];
}

void Watchdog::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const auto idx = reg_at(kRegTable, "write", offset, size);
  if (!idx) return;
  value &= kRegMask[*idx];
  constexpr std::uint32_t kTiming = kEnable | 0xFF18;  // enable, prescaler, division factor
  // Restarting drops the elapsed part of the current tick, so a write to WTDAT, or one that
  // changes just the interrupt or reset enable, avoids it while the clock rate is unchanged.
  const bool retime = *idx == kWtcnt || ctx_.clock.mclk_hz() != start_mclk_ ||
                      (*idx == kWtcon && ((regs_[kWtcon] ^ value) & kTiming));
  if (!retime) {
    regs_[*idx] = value;
    return;
  }
  // Freeze the count where it is, then apply the write and count on from there.
  regs_[kWtcnt] = count();
  regs_[*idx] = value;
  restart();
}

}  // namespace sim
