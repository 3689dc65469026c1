// Clock and power: the clock rate from PLLCON and CLKSLOW, clock gating and idle mode.
#include <gtest/gtest.h>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/device.hpp"
#include "devices/clkpower.hpp"
#include "devices/intc.hpp"
#include "rig.hpp"

namespace sim {
namespace {

using namespace clkpower;

struct ClkPowerTest : ::testing::Test, ModelRig {
  ClockPower cp{ctx, "clkpower"};

  void wr(std::uint32_t off, std::uint32_t v) { cp.write(off, v, 4); }
  std::uint32_t rd(std::uint32_t off) { return cp.read(off, 4); }
};

TEST_F(ClkPowerTest, StartsOnTheInputClockWithResetValues) {
  EXPECT_EQ(clock.mclk_hz(), 8'000'000u);
  EXPECT_EQ(rd(PLLCON), 0x38080u);
  EXPECT_EQ(rd(CLKCON), 0x7FF8u);
  EXPECT_EQ(rd(CLKSLOW), 0x9u);
  EXPECT_EQ(rd(LOCKTIME), 0xFFFu);
  for (int bit = 3; bit <= 14; ++bit) EXPECT_TRUE(cp.clock_enabled(bit)) << bit;
  EXPECT_FALSE(cp.idle());
}

TEST_F(ClkPowerTest, PllconSetsTheClockRate) {
  struct Case {
    std::uint32_t pllcon, hz;
  } cases[] = {
      {0x38021, 64'000'000},  // (56 + 8) x 8 MHz / (4 x 2)
      {0x38080, 51'200'000},  // (56 + 8) x 8 MHz / 10
      {0x34031, 48'000'000},  // (52 + 8) x 8 MHz / (5 x 2)
      {0x00000, 32'000'000},  // 8 x 8 MHz / 2
      {0x20013, 13'333'333},  // (32 + 8) x 8 MHz / (3 x 8), rounded down
  };
  for (const auto& c : cases) {
    wr(PLLCON, c.pllcon);
    EXPECT_EQ(cp.pll_hz(), c.hz) << c.pllcon;
    EXPECT_EQ(clock.mclk_hz(), c.hz) << c.pllcon;
    EXPECT_EQ(rd(PLLCON), c.pllcon);
  }
  wr(LOCKTIME, 0xFFF);
  EXPECT_EQ(cp.locktime(), 0xFFFu);
}

TEST_F(ClkPowerTest, SlowModeRunsFromTheInputClockDivided) {
  wr(PLLCON, 0x38021);
  struct Case {
    std::uint32_t clkslow, hz;
  } cases[] = {
      {0x08, 64'000'000},                     // slow divider set, slow mode not selected
      {0x18, 500'000},                        // 8 MHz / (2 x 8)
      {0x11, 4'000'000},  {0x10, 8'000'000},  // divider 0: the input clock itself
      {0x38, 500'000},                        // PLL off while slow
      {0x08, 64'000'000},                     // back to normal mode
  };
  for (const auto& c : cases) {
    wr(CLKSLOW, c.clkslow);
    EXPECT_EQ(clock.mclk_hz(), c.hz) << c.clkslow;
  }
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(ClkPowerTest, ClockEnableBitsGateDevices) {
  wr(CLKCON, 0x488);
  for (int bit = 0; bit < 16; ++bit)
    EXPECT_EQ(cp.clock_enabled(bit), bit == 3 || bit == 7 || bit == 10) << bit;
  EXPECT_EQ(rd(CLKCON), 0x488u);
}

TEST_F(ClkPowerTest, IdleBitHaltsUntilWakeClearsIt) {
  wr(CLKCON, 0x7FF8 | 4);
  EXPECT_TRUE(cp.idle());
  EXPECT_EQ(rd(CLKCON), 0x7FFCu);
  cp.wake();
  EXPECT_FALSE(cp.idle());
  EXPECT_EQ(rd(CLKCON), 0x7FF8u);
}

TEST_F(ClkPowerTest, UnmodelledModesAndBadOffsetsAreGuestErrors) {
  wr(CLKCON, 0x7FF9);  // stop mode
  EXPECT_EQ(rd(CLKCON), 0x7FF8u);
  EXPECT_FALSE(cp.idle());
  wr(CLKSLOW, 0x20);  // PLL off in normal mode
  rd(0x10);
  cp.read(CLKCON, 1);
  ASSERT_EQ(log.errors().size(), 4u);
  // The chip has these modes: the model lacks them; the offsets are the guest's mistakes.
  const ErrorKind kinds[] = {ErrorKind::Unmodelled, ErrorKind::Unmodelled, ErrorKind::Guest,
                             ErrorKind::Guest};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(log.errors()[i].kind, kinds[i]) << i;
}

TEST_F(ClkPowerTest, ResetReturnsToTheInputClock) {
  wr(PLLCON, 0x38021);
  wr(CLKCON, 0);
  cp.reset();
  EXPECT_EQ(clock.mclk_hz(), 8'000'000u);
  EXPECT_EQ(rd(CLKCON), 0x7FF8u);
}

}  // namespace
}  // namespace sim
