// Watchdog timer of the S3C44B0X.
//
// Models: WTCON (bit 5 enable, bit 2 interrupt enable, bit 0 reset enable, prescaler bits 15:8,
// division factor bits 4:3 for 16, 32, 64 or 128), WTDAT (reload value) and WTCNT (the counter).
// The timer runs from reset (WTCON 0x8021: enabled, reset enabled, prescaler 128, factor 16;
// WTDAT and WTCNT 0x8000). It counts WTCNT down once every (prescaler + 1) x factor MCLK cycles;
// when the count reaches 0 it requests the WDT interrupt if enabled, resets the board if reset is
// enabled, and takes WTDAT again. The next time-out is one scheduled event; WTCNT is read from
// the time. A disabled timer keeps its count; writing WTCNT or WTCON restarts the count from
// that point.
// The rate is the MCLK in force when the count was last (re)started: a change of the clock rate
// while the timer runs is taken into account at the next access to the watchdog.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "core/device.hpp"

namespace sim {

namespace watchdog {
enum : std::uint32_t { WTCON = 0x00, WTDAT = 0x04, WTCNT = 0x08 };
constexpr Field WTCON_RESET{0}, WTCON_IRQ{2}, WTCON_FACTOR{3, 2}, WTCON_ENABLE{5},
    WTCON_PRESCALER{8, 8};
inline constexpr Reg kRegs[] = {
    {WTCON, "WTCON", 0x8021, Access::ReadWrite, W32, 0xFF3D},
    {WTDAT, "WTDAT", 0x8000, Access::ReadWrite, W32, 0xFFFF},
    {WTCNT, "WTCNT", 0x8000, Access::ReadWrite, W32, 0xFFFF},
};
}  // namespace watchdog

class Watchdog : public Device {
 public:
  // `irq`: the time-out interrupt line; `reset_board`: what a time-out with reset enabled does.
  Watchdog(DeviceContext& ctx, std::string_view name, IrqLine irq,
           std::function<void()> reset_board);
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;
  Picos stable_until(std::uint32_t offset) const override;

  bool running() const { return watchdog::WTCON_ENABLE(regs_[kWtcon]); }
  // The counter now.
  std::uint32_t count() const;
  // Number of time-outs so far (since construction).
  std::uint64_t timeouts() const { return timeouts_; }

 private:
  static constexpr const Reg& kWtcon = row<watchdog::kRegs, watchdog::WTCON>;
  static constexpr const Reg& kWtdat = row<watchdog::kRegs, watchdog::WTDAT>;
  static constexpr const Reg& kWtcnt = row<watchdog::kRegs, watchdog::WTCNT>;

  bool describe(StateList& s) override;
  void arm(Picos when);
  std::uint64_t tick_cycles() const;
  Picos ticks_to_ps(std::uint64_t ticks) const;
  std::uint64_t ticks_since_start() const;
  // Freezes the count at its current value (regs_[kWtcnt]) and, if enabled, starts counting anew
  // from now at the current settings.
  void restart();
  void expire();

  IrqLine irq_;
  std::function<void()> reset_board_;
  Picos start_ = 0;               // time the count last started from regs_[kWtcnt]
  std::uint32_t start_mclk_ = 0;  // MCLK at that time
  Clock::EventId event_ = 0;
  std::uint64_t timeouts_ = 0;
};

}  // namespace sim
