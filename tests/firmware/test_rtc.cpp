// The rtc module on the real image: start date, setting and reading in plain numbers, the second
// read at 0 seconds, and the tick interrupt's open and close.
#include <array>

#include "timebase_rig.hpp"

namespace {

using namespace timebase;
using Cal = sim::Rtc::Calendar;

class RtcFw : public Rig {
 protected:
  void SetUp() override {
    Rig::SetUp();
    call("rtc_init");
  }
  // rtc_time_t: sec, min, hour, mday, wday, mon, year.
  std::array<std::uint8_t, 7> gettime() {
    call("rtc_gettime", {kOut});
    std::array<std::uint8_t, 7> t{};
    for (std::uint32_t i = 0; i < 7; ++i) t[i] = board.read8(kOut + i);
    return t;
  }
  using Time = std::array<std::uint8_t, 7>;
};

TEST_F(RtcFw, InitSetsTheStartDateAndLeavesTheClockQuiet) {
  const Cal c = board.get<sim::Rtc>().now();
  EXPECT_EQ((Cal{c.year, c.mon, c.mday, c.wday, c.hour, c.min, 0}), (Cal{13, 1, 1, 3, 0, 0, 0}));
  EXPECT_EQ(reg(kRTCCON), 0u);
  EXPECT_EQ(reg(kTICNT), 0u);
  EXPECT_EQ(reg(kRTCALM), 0u);
  EXPECT_EQ(reg(kRTCRST), 0u);
  for (std::uint32_t a = 0x01D70054; a <= 0x01D70068; a += 4)
    EXPECT_EQ(reg(a), 0u) << std::hex << a;
  idle(3 * kSec);
  const Time t = gettime();
  EXPECT_EQ(t, (Time{static_cast<std::uint8_t>(c.sec + 3), 0, 0, 1, 3, 1, 13}));
  EXPECT_TRUE(board.log().errors().empty());
}

TEST_F(RtcFw, PutTimeWritesBcdAndGetTimeReadsPlainNumbers) {
  const Time set = {59, 39, 20, 31, 7, 12, 13};
  board.write_bytes(kOut, {set.begin(), set.end()});
  call("rtc_puttime", {kOut});
  EXPECT_EQ(reg(kBCDYEAR), 0x13u);
  EXPECT_EQ(board.get<sim::Rtc>().now(), (Cal{13, 12, 31, 7, 20, 39, 59}));
  EXPECT_EQ(reg(kRTCCON), 0u);  // access bit cleared again
  EXPECT_EQ(gettime(), set);
  board.get<sim::Rtc>().set_power_on_time({99, 2, 28, 1, 23, 59, 58});
  EXPECT_EQ(gettime(), (Time{58, 59, 23, 28, 1, 2, 99}));
}

// The seconds are read last: when the minute carries between the reading of the minutes and of
// the seconds, the second read at 0 seconds gives the new minute. Sweep the carry through the
// whole call.
TEST_F(RtcFw, ReadAcrossTheMinuteCarryNeverMixesOldAndNewFields) {
  constexpr sim::Picos kCycle = sim::kPsPerSec / 64'000'000;
  int before = 0, after = 0;
  for (sim::Picos lead = 1500 * kCycle; lead > 0; lead -= 2 * kCycle) {
    // 10:59:59 `lead` before a carry of the seconds' grid, then read.
    sim::Picos carry = (board.now() / kSec + 1) * kSec;
    if (carry - lead < board.now()) carry += kSec;
    board.clock().advance_to(carry - lead);
    board.get<sim::Rtc>().set_power_on_time({13, 1, 1, 3, 10, 59, 59});
    const Time t = gettime();
    const bool old_time = t[2] == 10 && t[1] == 59 && t[0] == 59;
    const bool new_time = t[2] == 11 && t[1] == 0 && t[0] == 0;
    ASSERT_TRUE(old_time || new_time) << "read " << int(t[2]) << ":" << int(t[1]) << ":"
                                      << int(t[0]) << ", " << lead / kCycle << " cycles before";
    (old_time ? before : after)++;
  }
  EXPECT_GT(before, 0);
  EXPECT_GT(after, 0);
}

TEST_F(RtcFw, AReadAtZeroSecondsTakesTheSecondPass) {
  sim::Picos at_zero = 0, at_thirty = 0;
  board.get<sim::Rtc>().set_power_on_time({13, 1, 1, 3, 9, 0, 0});
  timed_call("rtc_gettime", {kOut}, &at_zero);
  EXPECT_EQ(board.read8(kOut), 0u);
  board.get<sim::Rtc>().set_power_on_time({13, 1, 1, 3, 9, 0, 30});
  timed_call("rtc_gettime", {kOut}, &at_thirty);
  EXPECT_EQ(board.read8(kOut), 30u);
  EXPECT_GT(at_zero, at_thirty);  // seven more register reads
}

TEST_F(RtcFw, GetTimeLeavesTheInterruptFlagsAsTheyWere) {
  const std::uint32_t cpsr_before = board.cpu().cpsr();
  gettime();
  EXPECT_EQ(board.cpu().cpsr() & 0xC0, cpsr_before & 0xC0);
}

TEST_F(RtcFw, OpenInstallsTheTickAndCloseRestoresThePlaceholder) {
  const std::vector<std::uint8_t> table_before = board.read_bytes(kIsrTable, kIsrTableBytes);
  for (std::uint32_t count : {127u, 255u}) {
    call("rtc_open", {addr("timers_init"), count});
    EXPECT_EQ(reg(kTICNT), 0xFFu) << count;
    EXPECT_EQ(reg(kSlotTICK), addr("timers_init"));
    EXPECT_EQ(reg(kINTMSK) & (kBitTICK | kBitGLOBAL), 0u);
    call("rtc_close");
  }
  EXPECT_EQ(reg(kTICNT), 0u);
  EXPECT_NE(reg(kINTMSK) & kBitTICK, 0u);
  EXPECT_EQ(board.read_bytes(kIsrTable, kIsrTableBytes), table_before);
  EXPECT_EQ(reg(kSlotTICK), addr("isr_TICK_dummy"));
}

TEST_F(RtcFw, TickHandlerRunsOncePerSecond) {
  // The placeholder reports the first tick and stops the board: it must come one second after
  // the clock is opened, not before.
  call("rtc_open", {addr("isr_TICK_dummy"), 255});
  const sim::Picos opened = board.now();
  idle(990 * kMs);
  EXPECT_EQ(console().find("isr_TICK_dummy"), std::string::npos);
  idle(30 * kMs);
  EXPECT_NE(console().find("ejecutando isr_TICK_dummy"), std::string::npos);
  EXPECT_LE(board.now() - opened, 1020 * kMs);
}

}  // namespace
