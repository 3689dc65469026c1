// The real-time clock: start date, setting and reading the date and time as plain numbers, and
// the periodic tick interrupt.
#ifndef RTC_H
#define RTC_H

#include "common_types.h"

// A date and time in plain numbers (not BCD); also a duration in hours, minutes and seconds.
typedef struct {
  uint8 sec;   // 0-59
  uint8 min;   // 0-59
  uint8 hour;  // 0-23
  uint8 mday;  // 1-31
  uint8 wday;  // 1-7, 1 is Sunday
  uint8 mon;   // 1-12
  uint8 year;  // 0-99
} rtc_time_t;
static_assert(sizeof(rtc_time_t) == 7, "rtc_time_t is seven bytes");

// Powers the clock, stops tick, alarm and round reset, sets 1 January 2013 00:00:00 (Tuesday)
// and clears the alarm time.
void rtc_init(void);
// Writes the seven fields into the clock's counters.
void rtc_puttime(rtc_time_t* rtc_time);
// Reads the clock into the seven fields; safe from the main line and from handlers alike.
void rtc_gettime(rtc_time_t* rtc_time);
// Installs `isr` (an IRQ handler that acknowledges BIT_TICK) and starts the tick: one every
// ((tick_count AND 0x7F) + 1) / 128 s.
void rtc_open(void (*isr)(void), uint8 tick_count);
// Stops the tick and puts its placeholder handler back.
void rtc_close(void);

#endif
