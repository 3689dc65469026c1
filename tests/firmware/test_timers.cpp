// The timers module on the real image: what timer 0's open operations write, the timer-3
// stopwatch, time-out and delays, and the calibrated software delay.
#include <vector>

#include "timebase_rig.hpp"

namespace {

using namespace timebase;

class TimersFw : public Rig {
 protected:
  // Every TCON group change of timer n the firmware makes from now on.
  std::vector<std::uint32_t>* watch_tcon(int n) {
    board.trace().enable([this, n](const nlohmann::json& j) {
      if (j["dev"] == "timers" && j["ev"] == "tcon" && j["timer"] == n)
        tcon_seen.push_back(j["bits"].get<std::uint32_t>());
    });
    return &tcon_seen;
  }
  std::uint32_t dummy(const char* name) { return addr(name); }
  std::vector<std::uint32_t> tcon_seen;
};

TEST_F(TimersFw, OpenMsLoadsTenCountsAMillisecondAndWritesTheModeIntoAutoReload) {
  struct {
    std::uint32_t ms, mode, count;
    std::vector<std::uint32_t> tcon;
  } const cases[] = {
      {30, 0, 300, {0x2, 0x1}},     {100, 1, 1000, {0xA, 0x9}},
      {0, 0, 10, {0x2, 0x1}},        // brought up to 1 ms
      {7000, 0, 65530, {0x2, 0x1}},  // brought down to 6553 ms
      {6553, 1, 65530, {0xA, 0x9}},
  };
  call("timers_init");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    call("timer0_close");
    watch_tcon(0)->clear();
    call("timer0_open_ms", {dummy("isr_TIMER0_dummy"), c.ms, c.mode});
    EXPECT_EQ(reg(kTCNTB0), c.count);
    EXPECT_EQ(reg(kTCFG0) & 0xFF, 199u);
    EXPECT_EQ(reg(kTCFG1) & 0xF, 4u);
    EXPECT_EQ(tcon_seen, c.tcon);
    EXPECT_EQ(reg(kSlotTIMER0), dummy("isr_TIMER0_dummy"));
    EXPECT_EQ(reg(kINTMSK) & (kBitTIMER0 | kBitGLOBAL), 0u);
  }
}

TEST_F(TimersFw, OpenTickChoosesTheRateRowByTicksPerSecond) {
  struct {
    std::uint32_t tps, prescaler, divider, count;
  } const rows[] = {
      {1, 49, 4, 40000},  {10, 49, 4, 4000},  {11, 4, 4, 36363},   {100, 4, 4, 4000},
      {101, 0, 3, 39603}, {1000, 0, 3, 4000}, {1001, 0, 0, 31968}, {65535, 0, 0, 488},
  };
  call("timers_init");
  board.write32(kTCFG0, 0x00AB0000);  // prescaler 2 and the dead zone are not timer 0's
  for (const auto& r : rows) {
    SCOPED_TRACE(r.tps);
    watch_tcon(0)->clear();
    call("timer0_open_tick", {dummy("isr_TIMER0_dummy"), r.tps});
    EXPECT_EQ(reg(kTCFG0), 0x00AB0000u | r.prescaler);
    EXPECT_EQ(reg(kTCFG1) & 0xF, r.divider);
    EXPECT_EQ(reg(kTCNTB0), r.count);
    EXPECT_EQ(tcon_seen, (std::vector<std::uint32_t>{0xA, 0x9}));
    call("timer0_close");
  }
  // No rate for 0 ticks a second: nothing is changed, timer 0 stays closed.
  watch_tcon(0)->clear();
  call("timer0_open_tick", {addr("timers_init"), 0});
  EXPECT_TRUE(tcon_seen.empty());
  EXPECT_EQ(reg(kSlotTIMER0), dummy("isr_TIMER0_dummy"));
  EXPECT_NE(reg(kINTMSK) & kBitTIMER0, 0u);
}

TEST_F(TimersFw, CloseStopsMasksAndReinstallsThePlaceholder) {
  call("timers_init");
  call("timer0_open_ms", {addr("timers_init"), 50, 1});
  const std::uint32_t clkcon = reg(0x01D80004);
  EXPECT_EQ(clkcon & 0x88, 0x88u);
  call("timer0_close");
  EXPECT_EQ(reg(kSlotTIMER0), dummy("isr_TIMER0_dummy"));
  EXPECT_NE(reg(kINTMSK) & kBitTIMER0, 0u);
  EXPECT_EQ(reg(kTCNTB0), 0u);
  EXPECT_EQ(reg(kTCON) & 0xF, 0u);
  EXPECT_FALSE(board.get<sim::PwmTimers>().running(0));
  EXPECT_EQ(reg(0x01D80004), clkcon);  // the clock stays on
  idle(200 * kMs);                     // and nothing fires
  EXPECT_EQ(board.stop_reason(), sim::Board::Stop::None);
}

TEST_F(TimersFw, StopwatchCountsTenthsOfAMillisecondAndSaturates) {
  call("timers_init");
  call("timer3_start");
  idle(250 * kMs);
  EXPECT_NEAR(call("timer3_stop"), 2500.0, 1.0);
  call("timer3_start");
  idle(7 * kSec);  // beyond 6.5535 s the one-shot count rests at 0
  EXPECT_EQ(call("timer3_stop"), 65535u);
}

TEST_F(TimersFw, TimeoutRunsOutAfterItsCount) {
  call("timers_init");
  call("timer3_start_timeout", {50});
  const sim::Picos t0 = board.now();
  EXPECT_EQ(call("timer3_timeout"), 0u);
  idle(t0 + 5 * kMs - board.now() - 100 * sim::kPsPerUs);
  EXPECT_EQ(call("timer3_timeout"), 0u);
  idle(t0 + 5 * kMs - board.now() + 10 * sim::kPsPerUs);
  EXPECT_EQ(call("timer3_timeout"), 1u);
  // A time-out of 0 counts one tenth of a millisecond instead of never starting.
  sim::Picos took = 0;
  timed_call("timer3_start_timeout", {0}, &took);
  EXPECT_LT(took, kMs);
  idle(200 * sim::kPsPerUs);
  EXPECT_EQ(call("timer3_timeout"), 1u);
}

TEST_F(TimersFw, Timer3DelaysLastTheirTime) {
  call("timers_init");
  sim::Picos took = 0;
  timed_call("timer3_delay_ms", {20}, &took);
  EXPECT_NEAR(ms(took), 20.0, 0.1);
  timed_call("timer3_delay_s", {2}, &took);
  EXPECT_NEAR(ms(took), 2000.0, 1.0);
  timed_call("timer3_delay_ms", {0}, &took);
  EXPECT_LT(ms(took), 0.1);
}

TEST_F(TimersFw, SoftwareDelayIsCalibratedByTimersInit) {
  sim::Picos took = 0;
  timed_call("sw_delay_ms", {1000}, &took);  // before any calibration: at once
  EXPECT_LT(ms(took), 0.1);
  timed_call("sw_delay_s", {5}, &took);
  EXPECT_LT(ms(took), 0.1);
  call("timers_init");
  const std::uint32_t loop_s = board.read32(addr("loop_s"));
  EXPECT_GT(loop_s, 1'000'000u);
  EXPECT_EQ(board.read32(addr("loop_ms")), loop_s / 1000);
  for (std::uint32_t n : {30u, 100u}) {
    timed_call("sw_delay_ms", {n}, &took);
    EXPECT_NEAR(ms(took), static_cast<double>(n), 0.02 * n) << n << " ms";
  }
}

TEST_F(TimersFw, InitClearsEverySixTimers) {
  for (int n = 0; n < 5; ++n) board.write32(kTCNTB0 + 12 * n, 0x1234);
  board.write32(kTCFG0, 0xFFFF);
  call("timers_init");
  for (int n = 0; n < 5; ++n) {
    if (n != 3) {  // timer 3's buffer is then set by the calibration
      EXPECT_EQ(reg(kTCNTB0 + 12 * n), 0u) << n;
    }
    EXPECT_EQ(reg(kTCNTB0 + 12 * n + 4), 0u) << n;
  }
  EXPECT_EQ(reg(0x01D50048), 0u);
  EXPECT_EQ(reg(kTCON), 0u);
  EXPECT_EQ(reg(kTCFG0) & 0xFF, 0u);  // timer 3's prescaler: left by the calibration
  EXPECT_EQ(board.get<sim::PwmTimers>().count(0), 0u);
  EXPECT_EQ(board.log().errors().size(), 0u);
}

}  // namespace
