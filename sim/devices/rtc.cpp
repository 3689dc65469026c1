/*
 * Keeps the time as a BCD snapshot plus the virtual time it was taken at, and computes the current
 * counters from the two on demand, so timekeeping itself needs no events. Reads leave the snapshot
 * alone, while a reset or an accepted counter write first brings it up to the present. Tick and
 * alarm do run on clock events: a write to TICNT re-arms the tick, and a write to RTCALM or an
 * alarm time register re-arms a comparison made once per second. Both event handlers schedule
 * their own successor.
 */
#include "rtc.hpp"

#include <string>

namespace sim {
namespace {

// Field index in the counters: sec, min, hour, day of the month, day of the week, mon, year.
enum Counter : std::size_t { kSec, kMin, kHour, kMday, kWday, kMon, kYear, kCounters };
// These tables are indexed by Counter, whose order is also that of the registers from BCDSEC to
// BCDYEAR, so the enum, the tables and the register offsets must change together.
constexpr int kLow[] = {0, 0, 0, 1, 1, 1, 0};
constexpr int kHigh[] = {59, 59, 23, 31, 7, 12, 99};
constexpr const char* kFieldName[] = {"seconds",         "minutes", "hours", "day of the month",
                                      "day of the week", "month",   "year"};

int from_bcd(std::uint8_t r) {
  // There is no check here: 0x59 gives 59, and the non-BCD 0x1F gives 10 + 15 = 25, a number
  // advance() can still carry on from.
  return (r >> 4) * 10 + (r & 0x0F);
}
std::uint8_t to_bcd(int v) {
  return static_cast<std::uint8_t>((v / 10) * 16 + v % 10);
}
bool valid_bcd(std::uint8_t r) {
  return (r >> 4) <= 9 && (r & 0x0F) <= 9;
}

bool leap(int year) {
  return year % 4 == 0;
}
int month_length(int mon, int year) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A guest can store month 0 or 0x19, so a month outside 1..12 counts as 31 days long instead of
  // indexing past the table.
  if (mon < 1 || mon > 12) return 31;
  return mon == 2 && leap(year) ? 29 : kDays[mon - 1];
}

// Days from 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
long days_from_civil(long y, unsigned m, unsigned d) {
  // Years start in March here, which puts the leap day last. 1970-01-01 becomes day 306 of year
  // 1969 and gives 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

// The counter a time register shows (BCDSEC .. BCDYEAR), or kCounters for another register.
std::size_t counter_of(std::uint32_t offset) {
  if (offset < rtc::BCDSEC || offset > rtc::BCDYEAR) return kCounters;
  return (offset - rtc::BCDSEC) / 4;
}

}  // namespace

using namespace rtc;

Rtc::Rtc(DeviceContext& ctx, std::string_view name, IrqLine tick, IrqLine alarm)
    : Device(ctx, name, kRegs), tick_line_(tick), alarm_line_(alarm) {
  set_power_on_time(from_host_time(std::time(nullptr)));
  reset();
}

void Rtc::reset() {
  catch_up();
  reset_state();
}

// The counters are battery-backed: a reset keeps them.
bool Rtc::describe(StateList& s) {
  s.kept_values(base_);
  s.kept(base_at_);
  s.event(tick_event_, [this](Picos when) { arm_tick_at(when); });
  s.event(alarm_event_, [this](Picos when) { arm_alarm_at(when); });
  s.value(alarm_matched_, false);
  return true;
}

void Rtc::arm_tick_at(Picos when) {
  tick_event_ = ctx_.clock.schedule_at(when, "rtc tick", [this] { on_tick(); });
}

void Rtc::arm_alarm_at(Picos when) {
  alarm_event_ = ctx_.clock.schedule_at(when, "rtc alarm", [this] { on_alarm_second(); });
}

Rtc::Calendar Rtc::from_host_time(std::time_t t, bool local) {
  std::tm tm{};
  if (local)
    localtime_r(&t, &tm);
  else
    gmtime_r(&t, &tm);
  return {tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_wday + 1,
          tm.tm_hour,       tm.tm_min,     tm.tm_sec};
}

std::optional<Rtc::Calendar> Rtc::parse(std::string_view text) {
  int y, mo, d, h, mi, s;
  char sep;
  char tail;
  const std::string str(text);
  // The last %c detects trailing text: a string that ends after the seconds converts 7 items, a
  // longer one converts 8 and is rejected.
  if (std::sscanf(str.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%c", &y, &mo, &d, &sep, &h, &mi, &s,
                  &tail) != 7)
    return std::nullopt;
  if (sep != ' ' && sep != 'T') return std::nullopt;
  if (y < 1900 || mo < 1 || mo > 12 || d < 1 || d > month_length(mo, y) || h < 0 || h > 23 ||
      mi < 0 || mi > 59 || s < 0 || s > 59)
    return std::nullopt;
  // month_length() takes each year divisible by 4 as a leap year, so 1900-02-29 passes the range
  // test above and has to be turned down here.
  if (mo == 2 && d == 29 && (y % 100 == 0 && y % 400 != 0)) return std::nullopt;
  const long days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  const int wday = static_cast<int>(((days % 7) + 7 + 4) % 7) + 1;  // 1970-01-01 was a Thursday
  return Calendar{y % 100, mo, d, wday, h, mi, s};
}

void Rtc::set_power_on_time(const Calendar& when) {
  base_ = {to_bcd(when.sec),  to_bcd(when.min), to_bcd(when.hour), to_bcd(when.mday),
           to_bcd(when.wday), to_bcd(when.mon), to_bcd(when.year)};
  base_at_ = ctx_.clock.now();
  alarm_matched_ = alarm_matches(base_);
}

Rtc::Calendar Rtc::now() const {
  const Counters c = counters_now();
  return {from_bcd(c[kYear]), from_bcd(c[kMon]), from_bcd(c[kMday]), from_bcd(c[kWday]),
          from_bcd(c[kHour]), from_bcd(c[kMin]), from_bcd(c[kSec])};
}

Rtc::Counters Rtc::advance(Counters c, std::uint64_t seconds) {
  // With no second passed, the bytes go back untouched, so a value that is not BCD reads back as
  // written until the next second.
  if (seconds == 0) return c;
  // Each step adds the carry of the field below: 23:59:59 plus 1 gives 60 seconds, then 60
  // minutes, then 24 hours, leaving 00:00:00 and one day to add.
  std::uint64_t total = static_cast<std::uint64_t>(from_bcd(c[kSec])) + seconds;
  c[kSec] = to_bcd(static_cast<int>(total % 60));
  total = from_bcd(c[kMin]) + total / 60;
  c[kMin] = to_bcd(static_cast<int>(total % 60));
  total = from_bcd(c[kHour]) + total / 60;
  c[kHour] = to_bcd(static_cast<int>(total % 24));
  std::uint64_t days = total / 24;
  if (days == 0) return c;
  const int wday = from_bcd(c[kWday]);
  // The weekday is counted from 0 for the modulo, so 7 plus one day gives (6 + 1) % 7 + 1 = 1. A
  // stored 0 is treated like 1, which avoids going negative.
  c[kWday] = to_bcd(
      static_cast<int>((static_cast<std::uint64_t>(wday > 0 ? wday - 1 : 0) + days) % 7) + 1);
  int mday = from_bcd(c[kMday]);
  int mon = from_bcd(c[kMon]);
  int year = from_bcd(c[kYear]);
  // Moves to the end of the month in one step, then spends one day on entering the next month.
  // From 28 February of year 24 with 3 days to add: 1 day reaches the 29th, 1 reaches 1 March, and
  // the last gives 2 March. A day beyond the month's length also rolls over to the 1st.
  while (days > 0) {
    const int len = month_length(mon, year);
    if (mday >= len) {
      mday = 1;
      if (++mon > 12) {
        mon = 1;
        year = (year + 1) % 100;
      }
      --days;
    } else {
      const std::uint64_t step =
          std::min<std::uint64_t>(days, static_cast<std::uint64_t>(len - mday));
      mday += static_cast<int>(step);
      days -= step;
    }
  }
  c[kMday] = to_bcd(mday);
  c[kMon] = to_bcd(mon);
  c[kYear] = to_bcd(year);
  return c;
}

Rtc::Counters Rtc::counters_now() const {
  // Both times are cut to whole seconds before subtracting, which keeps the grid in place: a base
  // taken at 10.9 s has advanced by 1 at 11.0 s, where cutting the difference of 0.1 s would give
  // 0.
  return advance(base_, seconds_at(ctx_.clock.now()) - seconds_at(base_at_));
}

void Rtc::catch_up() {
  base_ = counters_now();
  base_at_ = ctx_.clock.now();
}

Picos Rtc::stable_until(std::uint32_t offset) const {
  if (!regs_.find(offset) || counter_of(offset) >= kCounters) return kForever;
  return (seconds_at(ctx_.clock.now()) + 1) * kPsPerSec;
}

void Rtc::arm_tick() {
  ctx_.clock.cancel(tick_event_);
  tick_event_ = 0;
  const std::uint32_t ticnt = regs_.at(TICNT);
  if (!TICNT_ENABLE(ticnt)) return;
  const Picos period = (TICNT_COUNT(ticnt) + 1) * kTickEdge;
  // The next edge strictly after now is the first one counted. With n = 3 and a write between
  // edges 10 and 11, the tick comes at edge 11 + 4 - 1 = 14.
  const Picos first_edge = (ctx_.clock.now() / kTickEdge + 1) * kTickEdge;
  arm_tick_at(first_edge + period - kTickEdge);
}

void Rtc::on_tick() {
  const Picos period = (TICNT_COUNT(regs_.at(TICNT)) + 1) * kTickEdge;
  trace("tick");
  tick_line_.pulse();
  arm_tick_at(ctx_.clock.now() + period);
}

bool Rtc::alarm_matches(const Counters& c) const {
  const std::uint32_t alm = regs_.at(RTCALM);
  if (!ALM_ENABLE(alm) || !ALM_SELECT(alm)) return false;
  // RTCALM bit i selects, from bit 0 up: seconds, minutes, hours, day of the month, month, year.
  constexpr std::uint32_t kAlmReg[] = {ALMSEC, ALMMIN, ALMHOUR, ALMDAY, ALMMON, ALMYEAR};
  constexpr std::size_t kCounter[] = {kSec, kMin, kHour, kMday, kMon, kYear};
  for (int i = 0; i < 6; ++i)
    if ((alm & (1u << i)) && regs_.at(kAlmReg[i]) != c[kCounter[i]]) return false;
  return true;
}

void Rtc::arm_alarm() {
  ctx_.clock.cancel(alarm_event_);
  alarm_event_ = 0;
  // A match that already holds when the alarm is set up is recorded as seen, so it raises no
  // interrupt; the fields must stop matching and match again first.
  alarm_matched_ = alarm_matches(counters_now());
  if (!ALM_ENABLE(regs_.at(RTCALM)) || !ALM_SELECT(regs_.at(RTCALM))) return;
  arm_alarm_at((seconds_at(ctx_.clock.now()) + 1) * kPsPerSec);
}

void Rtc::on_alarm_second() {
  const bool match = alarm_matches(counters_now());
  // Only the change from no match to match pulses the line. With just the minute selected, the
  // match lasts 60 seconds but gives one interrupt.
  if (match && !alarm_matched_) {
    trace("alarm");
    alarm_line_.pulse();
  }
  alarm_matched_ = match;
  arm_alarm_at(ctx_.clock.now() + kPsPerSec);
}

std::uint32_t Rtc::read(std::uint32_t offset, unsigned size) {
  const Reg* r = decode(Dir::Read, offset, size);
  if (!r) return 0;
  if (const std::size_t f = counter_of(r->offset); f < kCounters) return counters_now()[f];
  return regs_[*r];
}

void Rtc::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Reg* r = decode(Dir::Write, offset, size);
  if (!r) return;
  const std::uint8_t v = static_cast<std::uint8_t>(value & r->mask);
  const std::string reg(r->name);
  if (const std::size_t f = counter_of(r->offset); f < kCounters) {
    if (!CON_RTCEN(regs_.at(RTCCON))) {
      guest_error("write of " + hex(value) + " to " + reg +
                  " while RTCCON.RTCEN is clear: ignored");
      return;
    }
    if (!valid_bcd(v) || from_bcd(v) < kLow[f] || from_bcd(v) > kHigh[f])
      guest_error(reg + " = " + hex(value) + " is no valid " + kFieldName[f] + " value");
    // The snapshot must be current before one field is replaced; otherwise the time elapsed since
    // the old base would be added on top of the new value.
    catch_up();
    base_[f] = v;
    alarm_matched_ = alarm_matches(base_);
    trace("set", {{"reg", reg}, {"value", v}});
    return;
  }
  switch (r->offset) {
    case RTCCON:
      if (CON_UNMODELLED(v))
        unmodelled("RTCCON = " + hex(value) +
                   ": clock select, counter select and clock reset are not modelled");
      store(*r, v);
      return;
    case RTCRST:
      if (RST_SRSTEN(v)) unmodelled("RTCRST = " + hex(value) + ": round reset is not modelled");
      store(*r, v);
      return;
    case TICNT:
      store(*r, v);
      arm_tick();
      return;
    default:  // RTCALM and the alarm time
      store(*r, v);
      arm_alarm();
      return;
  }
}

}  // namespace sim
