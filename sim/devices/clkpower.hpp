// Clock and power management of the S3C44B0X: PLL, clock gating, slow mode and idle.
//
// Models: PLLCON (Fout = (MDIV + 8) x Fin / ((PDIV + 2) x 2^SDIV), Fin 8 MHz) setting the rate of
// the board's virtual clock; CLKCON clock-enable bits 3..14 (read by clock_enabled()) and the
// idle bit 2, which halts the core until an interrupt request ends idle mode and clears the bit;
// the slow-idle bit 1 (recorded, idle as far as the core is concerned); CLKSLOW (slow mode:
// MCLK = Fin / (2 x SLOW_VAL), Fin when SLOW_VAL is 0; PLL_OFF); LOCKTIME (recorded).
// The board starts on the input clock: the PLL output becomes MCLK with the first write to
// PLLCON, at once (the lock time is not waited for; the clock does not stop meanwhile).
// Not modelled (guest errors if used): stop mode (CLKCON bit 0), switching the PLL off while in
// normal mode. Gating a device's clock does not stop that device's model.
#pragma once

#include <array>

#include "core/device.hpp"

namespace sim {

namespace clkpower {
enum : std::uint32_t { PLLCON = 0x00, CLKCON = 0x04, CLKSLOW = 0x08, LOCKTIME = 0x0C };
// PLLCON
constexpr Field PLL_SDIV{0, 2}, PLL_PDIV{4, 6}, PLL_MDIV{12, 8};
// CLKCON (bits 3..14: clock enables of the blocks)
constexpr Field CLKCON_STOP{0}, CLKCON_IDLE{2};
// CLKSLOW
constexpr Field SLOW_VAL{0, 4}, SLOW_BIT{4}, PLL_OFF{5};
inline constexpr Reg kRegs[] = {
    {PLLCON, "PLLCON", 0x38080, Access::ReadWrite, W32, 0xFF3F3},
    {CLKCON, "CLKCON", 0x7FF8, Access::ReadWrite, W32, 0x7FFF},
    {CLKSLOW, "CLKSLOW", 0x9, Access::ReadWrite, W32, 0x3F},
    {LOCKTIME, "LOCKTIME", 0xFFF, Access::ReadWrite, W32, 0xFFF},
};
}  // namespace clkpower

class ClockPower : public Device {
 public:
  static constexpr std::uint32_t kFinHz = 8'000'000;

  explicit ClockPower(DeviceContext& ctx, std::string_view name);
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;

  // The core is halted in idle mode (CLKCON idle bit) until an interrupt request ends it.
  bool idle() const { return idle_; }
  // An interrupt request ends idle mode (the chip clears the idle bit itself).
  void wake();
  // Clock of a device is running (CLKCON enable bit n).
  bool clock_enabled(int bit) const {
    return bit >= 0 && bit < 32 && ((regs_.at(clkpower::CLKCON) >> bit) & 1);
  }
  // PLL output for the current PLLCON, in Hz.
  std::uint32_t pll_hz() const;
  std::uint32_t locktime() const { return regs_.at(clkpower::LOCKTIME); }

 private:
  bool describe(StateList& s) override;
  void update_mclk();

  bool pll_selected_ = false;
  bool idle_ = false;
};

}  // namespace sim
