// The real-time clock: BCD counters with calendar roll-over, write enable, tick period, alarm.
#include <gtest/gtest.h>

#include <vector>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/device.hpp"
#include "devices/intc.hpp"
#include "devices/rtc.hpp"
#include "rig.hpp"

namespace sim {
namespace {

using namespace rtc;
using Cal = Rtc::Calendar;

// The rig is a base class, so its clock, context and interrupt controller exist before the Rtc
// member that is built from them.
struct RtcTest : ::testing::Test, ModelRig {
  Rtc rtc{ctx, "rtc", intc.line(kIntTICK), intc.line(kIntRTC)};
  // Times of the tick events since the last clear(), in picoseconds of virtual time.
  std::vector<Picos> ticks;

  // The trace callback notes the clock at the moment of the event, so the tests compare exact
  // times and not only counts.
  RtcTest() {
    clock.set_mclk_hz(64'000'000);
    trace.enable([this](const nlohmann::json& j) {
      if (j["ev"] == "tick") ticks.push_back(clock.now());
    });
  }
  // Takes an absolute time; tests that want a span add clock.now() themselves.
  void run_to(Picos t) { clock.advance_to(t); }
  std::uint32_t reg(std::uint32_t off) { return rtc.read(off, 4); }
  bool pending(int src) const { return intc.pending() & (1u << src); }
  void clear(int src) { intc.write(0x24, 1u << src, 4); }
};

// Calendar values read year, month, day, day of the week, hour, minute, second. The week runs from
// 1 for Sunday to 7 for Saturday, so 1 January 2013, a Tuesday, has 3.
struct RollCase {
  Cal from;
  std::uint64_t seconds;
  Cal to;
};

TEST_F(RtcTest, CountersRollOverWithTheCalendar) {
  // Virtual time spans at most 213 days (picoseconds in 64 bits): the cases stay well inside.
  const RollCase cases[] = {
      {{13, 1, 1, 3, 0, 0, 0}, 59, {13, 1, 1, 3, 0, 0, 59}},
      {{13, 1, 1, 3, 0, 0, 59}, 1, {13, 1, 1, 3, 0, 1, 0}},
      {{13, 1, 1, 3, 0, 59, 59}, 1, {13, 1, 1, 3, 1, 0, 0}},
      {{13, 1, 1, 3, 23, 59, 59}, 1, {13, 1, 2, 4, 0, 0, 0}},
      {{13, 1, 5, 7, 23, 59, 59}, 1, {13, 1, 6, 1, 0, 0, 0}},    // Saturday -> Sunday
      {{13, 4, 30, 3, 23, 59, 59}, 1, {13, 5, 1, 4, 0, 0, 0}},   // 30-day month
      {{13, 1, 31, 5, 23, 59, 59}, 1, {13, 2, 1, 6, 0, 0, 0}},   // 31-day month
      {{13, 2, 28, 5, 23, 59, 59}, 1, {13, 3, 1, 6, 0, 0, 0}},   // common year
      {{24, 2, 28, 4, 23, 59, 59}, 1, {24, 2, 29, 5, 0, 0, 0}},  // leap year
      {{0, 2, 28, 2, 23, 59, 59}, 1, {0, 2, 29, 3, 0, 0, 0}},    // 00 is a leap year
      {{99, 12, 31, 6, 23, 59, 59}, 1, {0, 1, 1, 7, 0, 0, 0}},   // century wraps to 00
      {{13, 1, 1, 3, 0, 0, 0}, 86400ull * 40, {13, 2, 10, 1, 0, 0, 0}},
      {{24, 1, 1, 2, 12, 0, 0}, 86400ull * 59 + 30, {24, 2, 29, 5, 12, 0, 30}},
      {{23, 12, 1, 6, 8, 0, 0}, 86400ull * 70, {24, 2, 9, 6, 8, 0, 0}},  // across a year
  };
  // The clock is never set back, so the spans add up: 40 + 59 + 70 days and a few seconds make
  // about 169 days. A new long case has to fit in what is left of the 213. The 40-day case goes 31
  // days to 1 February and 9 more to the 10th, and its weekday is (3 - 1 + 40) % 7 + 1 = 1.
  for (const RollCase& c : cases) {
    // Each case starts at the time the one before ended, so this ties the calendar to the present
    // clock and not to time zero.
    rtc.set_power_on_time(c.from);
    run_to(clock.now() + c.seconds * kPsPerSec);
    const Cal got = rtc.now();
    EXPECT_EQ(got, c.to) << "from " << c.from.year << "-" << c.from.mon << "-" << c.from.mday
                         << " +" << c.seconds << "s gives " << got.year << "-" << got.mon << "-"
                         << got.mday << " wday " << got.wday << " " << got.hour << ":" << got.min
                         << ":" << got.sec;
  }
}

TEST_F(RtcTest, RegistersReadInBcdAndMinuteCarriesAtTheSecondBoundary) {
  rtc.write(RTCCON, 1, 4);
  rtc.write(BCDYEAR, 0x13, 4);
  rtc.write(BCDMON, 0x12, 4);
  rtc.write(BCDDAY, 0x31, 4);
  rtc.write(BCDDATE, 0x03, 4);
  rtc.write(BCDHOUR, 0x20, 4);
  rtc.write(BCDMIN, 0x39, 4);
  rtc.write(BCDSEC, 0x58, 4);
  rtc.write(RTCCON, 0, 4);
  // Written at 0 s: the grid of whole seconds is not moved by the writes.
  EXPECT_EQ(reg(BCDSEC), 0x58u);
  // One picosecond before the carry: 58 was written at 0 s, 59 came at 1 s, and at 2 s the seconds
  // go to 00 and the minute from 0x39 to 0x40, a BCD carry between digits.
  run_to(2 * kPsPerSec - 1);
  EXPECT_EQ(reg(BCDSEC), 0x59u);
  EXPECT_EQ(reg(BCDMIN), 0x39u);
  // The limit is the first instant with a new value, not the last with the old one.
  EXPECT_EQ(rtc.stable_until(BCDSEC), 2 * kPsPerSec);
  run_to(2 * kPsPerSec);
  EXPECT_EQ(reg(BCDSEC), 0x00u);
  EXPECT_EQ(reg(BCDMIN), 0x40u);
  EXPECT_EQ(reg(BCDHOUR), 0x20u);
  EXPECT_EQ(reg(BCDDAY), 0x31u);
  EXPECT_EQ(reg(BCDMON), 0x12u);
  EXPECT_EQ(reg(BCDYEAR), 0x13u);
  EXPECT_EQ(reg(BCDDATE), 0x03u);
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(RtcTest, TimeWritesNeedTheAccessEnableBitReadsDoNot) {
  rtc.set_power_on_time({20, 6, 15, 2, 10, 30, 0});
  rtc.write(BCDHOUR, 0x11, 4);  // RTCEN clear: ignored
  // The refused write is logged once; the count staying at 1 further down shows that the enabled
  // write adds nothing.
  EXPECT_EQ(log.errors().size(), 1u);
  EXPECT_EQ(reg(BCDHOUR), 0x10u);
  EXPECT_EQ(reg(BCDMIN), 0x30u);
  rtc.write(RTCCON, 1, 4);
  rtc.write(BCDHOUR, 0x11, 4);
  EXPECT_EQ(reg(BCDHOUR), 0x11u);
  EXPECT_EQ(log.errors().size(), 1u);
}

TEST_F(RtcTest, InvalidValuesUnknownOffsetsAndUnmodelledBitsAreGuestErrors) {
  // With writes enabled, the errors below come from the values and offsets themselves. Seven
  // accesses follow, one error for each.
  rtc.write(RTCCON, 1, 4);
  rtc.write(BCDSEC, 0x5A, 4);   // not BCD
  rtc.write(BCDMON, 0x13, 4);   // month 13
  rtc.write(BCDDATE, 0x00, 4);  // day of week 0
  rtc.read(0x04, 4);
  rtc.write(0x50, 0, 4);
  rtc.write(RTCCON, 0x9, 4);  // clock reset
  rtc.write(RTCRST, 0x8, 4);  // round reset
  EXPECT_EQ(log.errors().size(), 7u);
}

// Bit 7 enables the tick and the low seven bits are the count: 0x8F gives (15 + 1) / 128 = 1/8 s,
// 0xFF gives 128 / 128 = 1 s.
TEST_F(RtcTest, TickPeriodIsCountPlusOneOver128Seconds) {
  struct {
    std::uint32_t ticnt;
    Picos period;
  } const cases[] = {{0xFF, kPsPerSec}, {0x80, kPsPerSec / 128}, {0x8F, kPsPerSec / 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticnt);
    ticks.clear();
    run_to(clock.now() + kPsPerSec / 1000);  // off the 128 Hz grid
    const Picos written = clock.now();
    rtc.write(TICNT, c.ticnt, 4);
    // The extra half period lets the fourth tick in and keeps the fifth out. For 0x80 the write
    // falls 0.256 of the way through a period, so the fifth would come 4.744 periods after it.
    run_to(written + 4 * c.period + c.period / 2);
    ASSERT_EQ(ticks.size(), 4u);
    // The next grid edge strictly after the write. Written at 1 ms, the first edge is at 7.8125
    // ms, and with 0xFF the first tick comes at 7.8125 + 1000 - 7.8125 = 1000 ms.
    const Picos first_edge = (written / Rtc::kTickEdge + 1) * Rtc::kTickEdge;
    EXPECT_EQ(ticks[0], first_edge + c.period - Rtc::kTickEdge);
    for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_EQ(ticks[i] - ticks[i - 1], c.period);
    EXPECT_TRUE(pending(kIntTICK));
    // Otherwise the next case would find the request of this one still pending.
    clear(kIntTICK);
  }
  // The count is still 127, only the enable bit is clear; the 3 s below would hold three ticks of
  // that period.
  rtc.write(TICNT, 0x7F, 4);  // disabled
  ticks.clear();
  run_to(clock.now() + 3 * kPsPerSec);
  EXPECT_TRUE(ticks.empty());
}

TEST_F(RtcTest, AlarmRequestsOnceWhenTheSelectedFieldsMatch) {
  rtc.set_power_on_time({13, 1, 1, 3, 8, 0, 0});
  rtc.write(ALMMIN, 0x01, 4);
  rtc.write(ALMSEC, 0x30, 4);
  rtc.write(RTCALM, 0x43, 4);  // enable, minutes and seconds
  // From 08:00:00 at time 0, the match at 08:01:30 is 90 s away; this stops one picosecond short.
  run_to(90 * kPsPerSec - 1);
  EXPECT_FALSE(pending(kIntRTC));
  run_to(90 * kPsPerSec);
  EXPECT_TRUE(pending(kIntRTC));
  // A request stays pending until cleared, so without this the check at 3600 s could not tell a
  // second request from the first.
  clear(kIntRTC);
  run_to(3600 * kPsPerSec);  // 08:01:30 comes once an hour
  EXPECT_FALSE(pending(kIntRTC));
  // The hour is not selected, so 09:01:30 matches too: 90 + 3600 = 3690 s.
  run_to(3690 * kPsPerSec);
  EXPECT_TRUE(pending(kIntRTC));
}

TEST_F(RtcTest, ResetKeepsTheTimeAndStopsTheTick) {
  rtc.set_power_on_time({13, 1, 1, 3, 0, 0, 0});
  rtc.write(TICNT, 0xFF, 4);
  run_to(5 * kPsPerSec);
  rtc.reset();
  EXPECT_EQ(reg(TICNT), 0u);
  // Drops the ticks collected before the reset, leaving only those that would come after it.
  ticks.clear();
  run_to(10 * kPsPerSec);
  EXPECT_TRUE(ticks.empty());
  // Five seconds before the reset and five after: the count was neither restarted nor held.
  EXPECT_EQ(rtc.now().sec, 10);
}

// The text has no day of the week, so parse works it out from the date; the year keeps its last
// two digits.
TEST(RtcParse, DateAndTimeWithTheDayOfTheWeek) {
  EXPECT_EQ(Rtc::parse("2024-02-29 12:34:56"), (Cal{24, 2, 29, 5, 12, 34, 56}));  // Thursday
  EXPECT_EQ(Rtc::parse("2013-01-01T00:00:00"), (Cal{13, 1, 1, 3, 0, 0, 0}));      // Tuesday
  EXPECT_EQ(Rtc::parse("2000-01-02 00:00:00"), (Cal{0, 1, 2, 1, 0, 0, 0}));       // Sunday
  // Neither 2023 nor 1900 has a 29 February; the others have a month or hour out of range, no
  // time, or text left over.
  for (const char* bad : {"2023-02-29 00:00:00", "2024-13-01 00:00:00", "2024-01-01 24:00:00",
                          "2024-01-01", "2024-01-01 10:00:00x", "1900-02-29 00:00:00"})
    EXPECT_FALSE(Rtc::parse(bad)) << bad;
}

}  // namespace
}  // namespace sim
