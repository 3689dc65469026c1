/*
 * Holds the clock registers and derives the master clock rate from them. A write is masked, stored
 * and followed by update_mclk(), which hands the rate to the clock shared through the device
 * context. Setting the idle bit also raises idle_, which stays up until wake() or a reset.
 */
#include "clkpower.hpp"

namespace sim {
namespace {

// The PLLCON reset value has MDIV 0x38, PDIV 8 and SDIV 0: 64 x 8 MHz / 10 = 51.2 MHz, were the
// PLL selected.
constexpr RegSpec kRegTable[] = {
    {0x00, "PLLCON", 0x38080},
    {0x04, "CLKCON", 0x7FF8},
    {0x08, "CLKSLOW", 0x9},
    {0x0C, "LOCKTIME", 0xFFF},
};
// Bits kept on a write, in the order of kRegTable; both are indexed by the same register number.
constexpr std::uint32_t kRegMask[] = {0xFF3F3, 0x7FFF, 0x3F, 0xFFF};
static_assert(std::size(kRegTable) == std::size(kRegMask));

constexpr std::uint32_t kClkconStop = 1u << 0;
constexpr std::uint32_t kClkconIdle = 1u << 2;
constexpr std::uint32_t kSlowBit = 1u << 4;
constexpr std::uint32_t kPllOff = 1u << 5;

}  // namespace

ClockPower::ClockPower(DeviceContext& ctx) : Device(ctx) {
  reset();
}

void ClockPower::reset() {
  for (std::size_t i = 0; i < kRegs; ++i) regs_[i] = kRegTable[i].reset_value;
  pll_selected_ = false;
  idle_ = false;
  update_mclk();
}

std::uint32_t ClockPower::pll_hz() const {
  const std::uint64_t m = (regs_[kPllcon] >> 12) & 0xFF;
  const std::uint64_t p = (regs_[kPllcon] >> 4) & 0x3F;
  const std::uint64_t s = regs_[kPllcon] & 3;
  return static_cast<std::uint32_t>((m + 8) * kFinHz / ((p + 2) << s));
}

void ClockPower::update_mclk() {
  const std::uint32_t slow = regs_[kClkslow];
  std::uint32_t hz;
  if (slow & kSlowBit) {
    const std::uint32_t val = slow & 0xF;
    // A value of 2 gives 8 MHz / 4 = 2 MHz; 0 is handled apart, as it would divide by zero.
    hz = val ? kFinHz / (2 * val) : kFinHz;
  } else {
    hz = pll_selected_ ? pll_hz() : kFinHz;
  }
  if (hz != ctx_.clock.mclk_hz()) trace("mclk", {{"hz", hz}});
  ctx_.clock.set_mclk_hz(hz);
}

void ClockPower::wake() {
  idle_ = false;
  regs_[kClkcon] &= ~kClkconIdle;
}

std::uint32_t ClockPower::read(std::uint32_t offset, unsigned size) {
  const auto idx = reg_at(kRegTable, "read", offset, size);
  if (!idx) return 0;
  return regs_[*idx];
}

void ClockPower::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const auto idx = reg_at(kRegTable, "write", offset, size);
  if (!idx) return;
  value &= kRegMask[*idx];
  switch (*idx) {
    case kPllcon:
      regs_[kPllcon] = value;
      // A PLLCON write selects the PLL even if the value is unchanged. In slow mode the choice is
      // remembered and shows once the slow bit is cleared.
      pll_selected_ = true;
      break;
    case kClkcon:
      if (value & kClkconStop) {
        guest_error("stop mode (CLKCON bit 0) is not modelled; bit ignored");
        value &= ~kClkconStop;
      }
      regs_[kClkcon] = value;
      if (value & kClkconIdle) {
        idle_ = true;
        trace("idle");
      }
      break;
    case kClkslow:
      if ((value & kPllOff) && !(value & kSlowBit)) {
        guest_error("PLL switched off in normal mode (CLKSLOW " + hex(value) +
                    "): not modelled, PLL kept running");
        // Dropped before storing, so the guest reads the bit back as 0.
        value &= ~kPllOff;
      }
      regs_[kClkslow] = value;
      break;
    default:
      regs_[*idx] = value;
      break;
  }
  // Runs after LOCKTIME writes too; the rate is then the same and nothing is traced.
  update_mclk();
}

}  // namespace sim
