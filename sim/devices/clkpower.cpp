/*
 * Derives MCLK from the registers and sets it on the shared clock. A write has its unsupported
 * bits cleared, is stored, and then the rate is worked out again, so the order matters. Idle is a
 * flag beside its CLKCON bit: a write raises it, and wake() drops both.
 */
#include "clkpower.hpp"

namespace sim {

using namespace clkpower;

ClockPower::ClockPower(DeviceContext& ctx, std::string_view name) : Device(ctx, name, kRegs) {
  reset();
}

void ClockPower::reset() {
  reset_state();
  update_mclk();
}

bool ClockPower::describe(StateList& s) {
  s.value(pll_selected_, false);
  s.value(idle_, false);
  return true;
}

std::uint32_t ClockPower::pll_hz() const {
  const std::uint32_t pllcon = regs_.at(PLLCON);
  const std::uint64_t m = PLL_MDIV(pllcon);
  const std::uint64_t p = PLL_PDIV(pllcon);
  const std::uint64_t s = PLL_SDIV(pllcon);
  // With the reset value 0x38080, m is 56, p 8 and s 0: 64 x 8 MHz / 10 = 51.2 MHz.
  return static_cast<std::uint32_t>((m + 8) * kFinHz / ((p + 2) << s));
}

void ClockPower::update_mclk() {
  const std::uint32_t slow = regs_.at(CLKSLOW);
  std::uint32_t hz;
  if (SLOW_BIT(slow)) {
    const std::uint32_t val = SLOW_VAL(slow);
    // The test for 0 also avoids a division by zero; 9 gives 8 MHz / 18, or 444444 Hz.
    hz = val ? kFinHz / (2 * val) : kFinHz;
  } else {
    hz = pll_selected_ ? pll_hz() : kFinHz;
  }
  if (hz != ctx_.clock.mclk_hz()) trace("mclk", {{"hz", hz}});
  ctx_.clock.set_mclk_hz(hz);
}

void ClockPower::wake() {
  idle_ = false;
  regs_.at(CLKCON) &= ~CLKCON_IDLE.mask();
}

std::uint32_t ClockPower::read(std::uint32_t offset, unsigned size) {
  const Reg* r = decode(Dir::Read, offset, size);
  return r ? regs_[*r] : 0;
}

void ClockPower::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Reg* r = decode(Dir::Write, offset, size);
  if (!r) return;
  switch (r->offset) {
    case PLLCON:
      // Any write counts, even one of the value already held; reset() goes back to Fin.
      pll_selected_ = true;
      break;
    case CLKCON:
      if (CLKCON_STOP(value)) {
        unmodelled("stop mode (CLKCON bit 0) is not modelled; bit ignored");
        value &= ~CLKCON_STOP.mask();
      }
      break;
    case CLKSLOW:
      if (PLL_OFF(value) && !SLOW_BIT(value)) {
        unmodelled("PLL switched off in normal mode (CLKSLOW " + hex(value & r->mask) +
                   "): not modelled, PLL kept running");
        value &= ~PLL_OFF.mask();
      }
      break;
  }
  const std::uint32_t v = store(*r, value);
  if (r->offset == CLKCON && CLKCON_IDLE(v)) {
    idle_ = true;
    trace("idle");
  }
  update_mclk();
}

}  // namespace sim
