// The watchdog: running from reset, the count read from time, the time-out as one event, its
// interrupt, reload and board reset.
#include <gtest/gtest.h>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/device.hpp"
#include "devices/intc.hpp"
#include "devices/watchdog.hpp"
#include "rig.hpp"

namespace sim {
namespace {

using namespace watchdog;

struct WatchdogTest : ::testing::Test, ModelRig {
  int resets = 0;
  Watchdog wd{ctx, "watchdog", intc.line(kIntWDT), [this] { ++resets; }};

  void wr(std::uint32_t off, std::uint32_t v) { wd.write(off, v, 4); }
  std::uint32_t rd(std::uint32_t off) { return wd.read(off, 4); }
  void run(Picos t) { clock.advance_to(clock.now() + t); }
  // Length of `ticks` counts of (prescaler + 1) x factor cycles at the current clock.
  Picos ticks(std::uint64_t n, std::uint64_t prescaler, std::uint64_t factor) const {
    return static_cast<Picos>(static_cast<unsigned __int128>(n) * (prescaler + 1) * factor *
                              kPsPerSec / clock.mclk_hz());
  }
};

TEST_F(WatchdogTest, RunsFromResetAndResetsTheBoard) {
  EXPECT_EQ(rd(WTCON), 0x8021u);
  EXPECT_EQ(rd(WTDAT), 0x8000u);
  EXPECT_EQ(rd(WTCNT), 0x8000u);
  const Picos timeout = ticks(0x8000, 0x80, 16);  // about 8.45 s at 8 MHz
  run(timeout - 1);
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(rd(WTCNT), 1u);
  run(1);
  EXPECT_EQ(resets, 1);
  EXPECT_FALSE(intc.pending() & (1u << kIntWDT));  // interrupt not enabled at reset
  EXPECT_EQ(rd(WTCNT), 0x8000u);                   // reloaded from WTDAT
}

TEST_F(WatchdogTest, StoppedTimerKeepsItsCountAndNeverFires) {
  wr(WTCON, 0);
  const std::uint32_t frozen = rd(WTCNT);
  run(100 * kPsPerSec);
  EXPECT_EQ(rd(WTCNT), frozen);
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(clock.next_event_time(), kForever);
}

TEST_F(WatchdogTest, CountIsReadFromTimeAndStableUntilItsNextStep) {
  clock.set_mclk_hz(64'000'000);
  wr(WTCNT, 1000);
  wr(WTCON, 0x0020 | 0x00 << 3);  // prescaler 0, factor 16: one count every 16 cycles
  const Picos step = ticks(1, 0, 16);
  run(10 * step + step / 2);
  EXPECT_EQ(rd(WTCNT), 990u);
  EXPECT_EQ(wd.stable_until(WTCNT), clock.now() + step / 2);
  EXPECT_EQ(wd.stable_until(WTCON), kForever);
}

TEST_F(WatchdogTest, StableUntilIsWhenTheCountHasChangedAtAnUnevenClock) {
  clock.set_mclk_hz(51'200'000);  // a cycle is not a whole number of picoseconds
  wr(WTCNT, 500);
  wr(WTCON, 0x0320);  // prescaler 3, factor 16
  for (std::uint32_t expect = 500; expect > 490; --expect) {
    ASSERT_EQ(rd(WTCNT), expect);
    const Picos next = wd.stable_until(WTCNT);
    ASSERT_GT(next, clock.now());
    run(next - clock.now() - 1);
    EXPECT_EQ(rd(WTCNT), expect);
    run(1);
  }
}

TEST_F(WatchdogTest, DivisionFactorsAndPrescaler) {
  struct Case {
    std::uint32_t wtcon;
    std::uint64_t prescaler, factor;
  } cases[] = {
      {0x0024, 0, 16},
      {0x002C, 0, 32},
      {0x0134, 1, 64},
      {0xFF3C, 255, 128},
  };
  for (const auto& c : cases) {
    wr(WTCON, 0);
    wr(WTDAT, 100);
    wr(WTCNT, 100);
    wr(WTCON, c.wtcon);  // interrupt only
    intc.write(0x24, 1u << kIntWDT, 4);
    run(ticks(100, c.prescaler, c.factor) - 1);
    EXPECT_FALSE(intc.pending() & (1u << kIntWDT)) << c.wtcon;
    run(1);
    EXPECT_TRUE(intc.pending() & (1u << kIntWDT)) << c.wtcon;
  }
  EXPECT_EQ(resets, 0);
}

TEST_F(WatchdogTest, PeriodicInterruptIsOneEventPerTimeOut) {
  wr(WTCON, 0);
  wr(WTDAT, 50);
  wr(WTCNT, 20);
  wr(WTCON, 0x0024);
  const std::uint64_t events = clock.events_run();
  run(ticks(20, 0, 16));
  EXPECT_EQ(wd.timeouts(), 1u);
  EXPECT_EQ(rd(WTCNT), 50u);  // reloaded from WTDAT
  run(3 * ticks(50, 0, 16));
  EXPECT_EQ(wd.timeouts(), 4u);
  EXPECT_EQ(clock.events_run() - events, 4u);
}

TEST_F(WatchdogTest, WritingWtcntRestartsTheCount) {
  wr(WTCON, 0x0021);  // reset enabled, prescaler 0, factor 16
  run(ticks(0x7000, 0, 16));
  wr(WTCNT, 0x8000);  // the firmware's "kick"
  run(ticks(0x7FFF, 0, 16));
  EXPECT_EQ(resets, 0);
  run(ticks(1, 0, 16));
  EXPECT_EQ(resets, 1);
}

TEST_F(WatchdogTest, BadOffsetsAreGuestErrors) {
  rd(0xC);
  wr(0x10, 0);
  wd.read(WTCNT, 2);
  EXPECT_EQ(log.errors().size(), 3u);
}

}  // namespace
}  // namespace sim
