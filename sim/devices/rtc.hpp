// Real-time clock of the S3C44B0X.
//
// Models: the BCD time counters BCDSEC, BCDMIN, BCDHOUR, BCDDAY (day of the month), BCDDATE (day
// of the week, 1..7), BCDMON and BCDYEAR (two digits), counting whole seconds of virtual time
// with the calendar's roll-over (minutes, hours, days, day of the week 7 -> 1, month lengths,
// February of 29 days in the years divisible by 4 (00 included), year 99 -> 00). The seconds
// are counted on a grid of whole seconds from power-on (virtual time 0); writing a counter does
// not move that grid.
// Access: a write to a time counter is taken only while RTCCON bit 0 (RTCEN) is set; otherwise
// it is ignored and reported as a guest error. Reads of the counters give the current time
// whatever RTCEN holds (the enable guards writes; the counters always run and always read).
// TICNT: bit 7 enables the tick, bits 6:0 hold n; the tick interrupt (TICK) is requested every
// (n + 1) edges of the 128 Hz clock, the first time at the (n + 1)-th edge after the write that
// enabled it (edges on the same grid as the seconds). The alarm: RTCALM bit 6 enables it and
// bits 5..0 select the year, month, day of the month, hour, minute and second registers to
// compare (ALMYEAR ... ALMSEC with the BCD counters); the RTC interrupt is requested once at the
// second when all selected fields start to match (nothing is compared when none is selected).
// Power: the counters are battery-backed: a board reset returns the control registers to their
// reset values and stops tick and alarm, while the time runs on. The time at power-on is the
// host's local time unless set with set_power_on_time().
// Values written that are not BCD or out of their field's range are reported as guest errors and
// stored; the model then rolls them over at the next carry of the field.
// Not modelled (guest errors when set): RTCCON CLKSEL, CNTSEL and CLKRST (bits 1 to 3), the
// round reset of RTCRST (SRSTEN, bit 3; the boundary field is recorded).
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

#include "core/device.hpp"

namespace sim {

namespace rtc {
// Offsets from RTCCON (0x01D70040).
enum : std::uint32_t {
  RTCCON = 0x00,
  RTCALM = 0x10,
  ALMSEC = 0x14,
  ALMMIN = 0x18,
  ALMHOUR = 0x1C,
  ALMDAY = 0x20,
  ALMMON = 0x24,
  ALMYEAR = 0x28,
  RTCRST = 0x2C,
  BCDSEC = 0x30,
  BCDMIN = 0x34,
  BCDHOUR = 0x38,
  BCDDAY = 0x3C,
  BCDDATE = 0x40,
  BCDMON = 0x44,
  BCDYEAR = 0x48,
  TICNT = 0x4C,
};
// RTCCON: enable, and clock select, counter select, clock reset (not modelled)
constexpr Field CON_RTCEN{0}, CON_UNMODELLED{1, 3};
constexpr Field RST_SRSTEN{3};
constexpr Field TICNT_ENABLE{7}, TICNT_COUNT{0, 7};
constexpr Field ALM_ENABLE{6}, ALM_SELECT{0, 6};
// Every register takes any width. The time counters are battery-backed: their reset value is
// not used (see Rtc::reset).
inline constexpr Reg kRegs[] = {
    {RTCCON, "RTCCON", 0, Access::ReadWrite, WAny, 0x0F},
    {RTCALM, "RTCALM", 0, Access::ReadWrite, WAny, 0x7F},
    {ALMSEC, "ALMSEC", 0, Access::ReadWrite, WAny, 0x7F},
    {ALMMIN, "ALMMIN", 0, Access::ReadWrite, WAny, 0x7F},
    {ALMHOUR, "ALMHOUR", 0, Access::ReadWrite, WAny, 0x3F},
    {ALMDAY, "ALMDAY", 1, Access::ReadWrite, WAny, 0x3F},
    {ALMMON, "ALMMON", 1, Access::ReadWrite, WAny, 0x1F},
    {ALMYEAR, "ALMYEAR", 0, Access::ReadWrite, WAny, 0xFF},
    {RTCRST, "RTCRST", 0, Access::ReadWrite, WAny, 0x0F},
    {BCDSEC, "BCDSEC", 0, Access::ReadWrite, WAny, 0x7F},
    {BCDMIN, "BCDMIN", 0, Access::ReadWrite, WAny, 0x7F},
    {BCDHOUR, "BCDHOUR", 0, Access::ReadWrite, WAny, 0x3F},
    {BCDDAY, "BCDDAY", 1, Access::ReadWrite, WAny, 0x3F},
    {BCDDATE, "BCDDATE", 1, Access::ReadWrite, WAny, 0x07},
    {BCDMON, "BCDMON", 1, Access::ReadWrite, WAny, 0x1F},
    {BCDYEAR, "BCDYEAR", 0, Access::ReadWrite, WAny, 0xFF},
    {TICNT, "TICNT", 0, Access::ReadWrite, WAny, 0xFF},
};
}  // namespace rtc

class Rtc : public Device {
 public:
  // A date and time in plain numbers: year two digits 0..99, mon 1..12, mday 1..31, wday 1..7
  // (1 Sunday), hour 0..23, min and sec 0..59.
  struct Calendar {
    int year = 0, mon = 1, mday = 1, wday = 1, hour = 0, min = 0, sec = 0;
    bool operator==(const Calendar&) const = default;
  };
  static constexpr Picos kTickEdge = kPsPerSec / 128;

  // `tick`, `alarm`: the tick and alarm interrupt lines.
  Rtc(DeviceContext& ctx, std::string_view name, IrqLine tick, IrqLine alarm);
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;
  Picos stable_until(std::uint32_t offset) const override;

  // The counters show `when` from now on (the sub-second grid is not moved).
  void set_power_on_time(const Calendar& when);
  // What the counters show now.
  Calendar now() const;
  // "YYYY-MM-DD HH:MM:SS" (or with 'T' between date and time); the day of the week is computed.
  static std::optional<Calendar> parse(std::string_view text);
  // The calendar of a host time, local or UTC.
  static Calendar from_host_time(std::time_t t, bool local = true);

 private:
  static constexpr std::size_t kFields = 7;  // sec, min, hour, day, date, mon, year
  using Counters = std::array<std::uint8_t, kFields>;

  // Whole seconds of the grid passed at time t.
  static std::uint64_t seconds_at(Picos t) { return t / kPsPerSec; }
  Counters counters_now() const;
  void catch_up();  // brings the stored counters to now
  static Counters advance(Counters c, std::uint64_t seconds);
  bool describe(StateList& s) override;
  void arm_tick_at(Picos when);
  void arm_alarm_at(Picos when);
  void arm_tick();
  void on_tick();
  void arm_alarm();
  void on_alarm_second();
  bool alarm_matches(const Counters& c) const;

  IrqLine tick_line_, alarm_line_;
  Counters base_{};  // counters as they were at base_at_
  Picos base_at_ = 0;
  Clock::EventId tick_event_ = 0;
  Clock::EventId alarm_event_ = 0;
  bool alarm_matched_ = false;
};

}  // namespace sim
