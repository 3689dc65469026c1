// The PWM timers: rates from prescaler and divider, one-shot and auto-reload counting, counts
// read back at given times, interrupts at each underflow, manual update, stop and restart.
#include <gtest/gtest.h>

#include <vector>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/device.hpp"
#include "devices/intc.hpp"
#include "devices/timers.hpp"
#include "rig.hpp"

namespace sim {
namespace {

enum : std::uint32_t { TCFG0 = 0x00, TCFG1 = 0x04, TCON = 0x08 };
constexpr std::uint32_t tcntb(int n) {
  return n == 5 ? 0x48 : 0x0C + 12 * n;
}
constexpr std::uint32_t tcnto(int n) {
  return n == 5 ? 0x4C : 0x14 + 12 * n;
}
constexpr unsigned kShift[] = {0, 8, 12, 16, 20, 24};
// TCON group values (start 1, manual update 2, auto-reload 8; timer 5's auto-reload is 4).
constexpr std::uint32_t kUpdate = 2, kStart = 1;
constexpr std::uint32_t reload(int n) {
  return n == 5 ? 4 : 8;
}

constexpr Picos kUs = kPsPerUs;

struct TimersTest : ::testing::Test, ModelRig {
  PwmTimers timers{ctx,
                   "timers",
                   {intc.line(kIntTIMER0), intc.line(kIntTIMER1), intc.line(kIntTIMER2),
                    intc.line(kIntTIMER3), intc.line(kIntTIMER4), intc.line(kIntTIMER5)}};
  std::vector<std::pair<int, Picos>> underflows;  // (timer, time)

  TimersTest() {
    clock.set_mclk_hz(64'000'000);
    trace.enable([this](const nlohmann::json& j) {
      if (j["ev"] == "underflow") underflows.emplace_back(j["timer"].get<int>(), clock.now());
    });
  }

  void run_to(Picos t) { clock.advance_to(t); }
  std::uint32_t tcon() { return timers.read(TCON, 4); }
  void set_group(int n, std::uint32_t bits) {
    const std::uint32_t mask = (n == 0 ? 0x1Fu : 0xFu) << kShift[n];
    timers.write(TCON, (tcon() & ~mask) | (bits << kShift[n]), 4);
  }
  // Prescaler and divider code of timer n, other fields kept.
  void set_rate(int n, std::uint32_t prescaler, std::uint32_t divider) {
    const unsigned ps = 8 * (n / 2);
    timers.write(TCFG0, (timers.read(TCFG0, 4) & ~(0xFFu << ps)) | (prescaler << ps), 4);
    timers.write(TCFG1, (timers.read(TCFG1, 4) & ~(0xFu << 4 * n)) | (divider << 4 * n), 4);
  }
  // Load `count`, then start, one-shot or auto-reload.
  void start(int n, std::uint32_t count, bool auto_reload) {
    timers.write(tcntb(n), count, 4);
    const std::uint32_t ar = auto_reload ? reload(n) : 0;
    set_group(n, ar | kUpdate);
    set_group(n, ar | kStart);
  }
  std::uint32_t cnt(int n) { return timers.read(tcnto(n), 4); }
  bool pending(int n) const { return intc.pending() & (1u << (kIntTIMER0 - n)); }
};

TEST_F(TimersTest, OneShotCountsDownAtItsRateAndStopsAtZero) {
  set_rate(3, 199, 4);  // 64 MHz / 200 / 32 = 10 kHz
  start(3, 10, false);
  EXPECT_EQ(cnt(3), 10u);
  run_to(350 * kUs);
  EXPECT_EQ(cnt(3), 7u);
  run_to(1000 * kUs - 1);
  EXPECT_EQ(cnt(3), 1u);
  EXPECT_FALSE(pending(3));
  run_to(1000 * kUs);
  EXPECT_EQ(cnt(3), 0u);
  EXPECT_TRUE(pending(3));
  run_to(50'000 * kUs);
  EXPECT_EQ(cnt(3), 0u);
  ASSERT_EQ(underflows.size(), 1u);
  EXPECT_EQ(underflows[0], std::make_pair(3, Picos{1000 * kUs}));
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(TimersTest, AutoReloadPeriodIsCountBufferPlusOneAndTakesANewBufferAtReload) {
  set_rate(0, 199, 4);  // 100 us a count
  start(0, 4, true);
  run_to(1200 * kUs);  // zero at 400 and 900 us, reloaded at 500 and 1000 us
  ASSERT_EQ(underflows.size(), 2u);
  EXPECT_EQ(underflows[0].second, 400 * kUs);
  EXPECT_EQ(underflows[1].second, 900 * kUs);
  EXPECT_EQ(cnt(0), 2u);
  timers.write(tcntb(0), 9, 4);  // taken at the next reload, not now
  EXPECT_EQ(cnt(0), 2u);
  run_to(1500 * kUs);
  EXPECT_EQ(cnt(0), 9u);
  ASSERT_EQ(underflows.size(), 3u);
  EXPECT_EQ(underflows[2].second, 1400 * kUs);
  run_to(2400 * kUs);
  ASSERT_EQ(underflows.size(), 4u);
  EXPECT_EQ(underflows[3].second, 2400 * kUs);
}

TEST_F(TimersTest, EachTimerRaisesItsOwnInterrupt) {
  for (int n = 0; n < PwmTimers::kTimers; ++n) {
    set_rate(n, 0, 0);  // 32 MHz
    start(n, 32 * (n + 1), false);
  }
  for (int n = 0; n < PwmTimers::kTimers; ++n) {
    run_to(clock.now() + kUs);
    EXPECT_TRUE(pending(n)) << "timer " << n;
    for (int m = n + 1; m < PwmTimers::kTimers; ++m) EXPECT_FALSE(pending(m)) << "timer " << m;
  }
  EXPECT_EQ(intc.pending(), 0x3Fu << kIntTIMER5);
}

// The rows of the firmware's tick rates: prescaler, divider code, count buffer -> first
// underflow (and period) at 64 MHz.
struct Row {
  std::uint32_t prescaler, divider, count;
  Picos tick, first;
};
TEST_F(TimersTest, TickRatesOfEachPrescalerAndDivider) {
  const Row rows[] = {
      {49, 4, 4000, 25 * kUs, 100'000 * kUs},                 // 40 kHz, 10 per second
      {4, 4, 36363, 2500 * kPsPerUs / 1000, 90'907'500'000},  // 400 kHz, 11 per second
      {0, 3, 4000, 250'000, 1000 * kUs},                      // 4 MHz, 1000 per second
      {0, 0, 31968, 31'250, 999'000'000},                     // 32 MHz, 1001 per second
      {0, 1, 10, 62'500, 625'000},                            // 1/4
      {0, 2, 10, 125'000, 1'250'000},                         // 1/8
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.count);
    timers.reset();
    underflows.clear();
    const Picos t0 = clock.now();
    set_rate(0, r.prescaler, r.divider);
    EXPECT_EQ(timers.tick_period(0), r.tick);
    start(0, r.count, true);
    run_to(t0 + r.first + r.tick + r.first + 1);
    ASSERT_EQ(underflows.size(), 2u);
    EXPECT_EQ(underflows[0].second - t0, r.first);
    EXPECT_EQ(underflows[1].second - underflows[0].second, r.first + r.tick);
  }
}

TEST_F(TimersTest, RateFollowsTheMasterClock) {
  clock.set_mclk_hz(8'000'000);
  set_rate(3, 0, 0);  // 4 MHz at 8 MHz
  start(3, 1000, false);
  run_to(100 * kUs);
  EXPECT_EQ(cnt(3), 600u);
}

TEST_F(TimersTest, StopFreezesTheCountAndStartGoesOnFromIt) {
  set_rate(3, 199, 4);
  start(3, 100, false);
  run_to(2050 * kUs);
  set_group(3, 0);  // stop
  EXPECT_EQ(cnt(3), 80u);
  run_to(10'000 * kUs);
  EXPECT_EQ(cnt(3), 80u);
  EXPECT_FALSE(timers.running(3));
  set_group(3, kStart);  // no manual update: continue from 80
  run_to(10'000 * kUs + 8000 * kUs);
  EXPECT_EQ(cnt(3), 0u);
  ASSERT_EQ(underflows.size(), 1u);
  EXPECT_EQ(underflows[0].second, 18'000 * kUs);
}

TEST_F(TimersTest, ManualUpdateReloadsARunningCounter) {
  set_rate(3, 199, 4);
  start(3, 50, false);
  run_to(3000 * kUs);
  EXPECT_EQ(cnt(3), 20u);
  timers.write(tcntb(3), 0xFFFF, 4);
  set_group(3, kUpdate);
  EXPECT_EQ(cnt(3), 0xFFFFu);
  set_group(3, kStart);
  run_to(3000 * kUs + 6'553'500 * kUs);
  EXPECT_EQ(cnt(3), 0u);
  EXPECT_EQ(underflows.size(), 1u);  // the first run never reached 0
}

TEST_F(TimersTest, OtherTimersBitsInTconLeaveARunningTimerAlone) {
  set_rate(0, 199, 4);
  start(0, 9, true);  // period 1 ms
  set_rate(3, 0, 0);
  run_to(450 * kUs);
  start(3, 100, false);  // rewrites TCON and TCFG0/1 around timer 0
  run_to(460 * kUs);
  set_group(3, 0);
  run_to(3000 * kUs);
  ASSERT_EQ(underflows.size(), 4u);  // timer 3 once, timer 0 at 900, 1900, 2900 us
  std::vector<Picos> t0;
  for (auto [n, t] : underflows)
    if (n == 0) t0.push_back(t);
  EXPECT_EQ(t0, (std::vector<Picos>{900 * kUs, 1900 * kUs, 2900 * kUs}));
}

TEST_F(TimersTest, CountIsStableUntilTheNextEdge) {
  set_rate(3, 199, 4);
  start(3, 5, false);
  run_to(130 * kUs);
  EXPECT_EQ(timers.stable_until(tcnto(3)), 200 * kUs);
  EXPECT_EQ(timers.stable_until(TCON), kForever);
  run_to(200 * kUs - 1);
  EXPECT_EQ(cnt(3), 4u);
  run_to(200 * kUs);
  EXPECT_EQ(cnt(3), 3u);
  run_to(600 * kUs);
  EXPECT_EQ(timers.stable_until(tcnto(3)), kForever);  // at rest at 0
}

TEST_F(TimersTest, Timer5HasItsAutoReloadInBit26) {
  set_rate(5, 0, 0);
  start(5, 31, true);  // 32 counts of 31.25 ns: 1 us
  run_to(3 * kUs);
  EXPECT_EQ(underflows.size(), 3u);
  EXPECT_EQ(tcon() >> 24, 5u);
}

TEST_F(TimersTest, UnknownOffsetsReadOnlyRegistersAndUnmodelledSettingsAreGuestErrors) {
  timers.read(0x50, 4);          // past the block
  timers.write(tcnto(2), 1, 4);  // read-only
  timers.read(TCON, 1);          // byte access
  set_rate(1, 0, 5);             // external clock
  start(1, 10, false);
  timers.write(tcntb(4), 0, 4);
  start(4, 0, true);  // auto-reload of 0
  run_to(10 * kUs);
  EXPECT_EQ(log.errors().size(), 5u);
  EXPECT_EQ(cnt(1), 10u);
}

}  // namespace
}  // namespace sim
