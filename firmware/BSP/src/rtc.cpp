// The real-time clock: BCD counters converted to and from plain numbers, and the tick.
#include "rtc.h"

#include "power.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"

// Start date, in BCD: Tuesday 1 January 2013, 00:00:00.
constexpr uint32 INITYEAR = 0x13;
constexpr uint32 INITMON = 0x01;
constexpr uint32 INITDAY = 0x01;
constexpr uint32 INITDATE = 0x03;
constexpr uint32 INITHOUR = 0x00;
constexpr uint32 INITMIN = 0x00;
constexpr uint32 INITSEC = 0x00;

constexpr uint32 RTCCON_RTCEN = 0x1;  // access to the time registers
constexpr uint32 TICNT_ENABLE = 0x80;

static uint32 to_bcd(uint8 v) {
  return static_cast<uint32>((v / 10) * 16 + v % 10);
}
static uint8 from_bcd(uint32 r) {
  return static_cast<uint8>(((r & 0xFF) >> 4) * 10 + (r & 0x0F));
}

void rtc_init(void) {
  power_on(RTC);
  TICNT = 0;
  RTCALM = 0;
  RTCRST = 0;
  RTCCON = RTCCON_RTCEN;
  BCDYEAR = INITYEAR;
  BCDMON = INITMON;
  BCDDAY = INITDAY;
  BCDDATE = INITDATE;
  BCDHOUR = INITHOUR;
  BCDMIN = INITMIN;
  BCDSEC = INITSEC;
  ALMYEAR = 0;
  ALMMON = 0;
  ALMDAY = 0;
  ALMHOUR = 0;
  ALMMIN = 0;
  ALMSEC = 0;
  RTCCON = RTCCON & ~RTCCON_RTCEN;
}

void rtc_puttime(rtc_time_t* rtc_time) {
  RTCCON = RTCCON | RTCCON_RTCEN;
  BCDYEAR = to_bcd(rtc_time->year);
  BCDMON = to_bcd(rtc_time->mon);
  BCDDAY = to_bcd(rtc_time->mday);
  BCDDATE = to_bcd(rtc_time->wday);
  BCDHOUR = to_bcd(rtc_time->hour);
  BCDMIN = to_bcd(rtc_time->min);
  BCDSEC = to_bcd(rtc_time->sec);
  RTCCON = RTCCON & ~RTCCON_RTCEN;
}

static void rtc_read_counters(rtc_time_t* rtc_time) {
  rtc_time->year = from_bcd(BCDYEAR);
  rtc_time->mon = from_bcd(BCDMON);
  rtc_time->mday = from_bcd(BCDDAY);
  rtc_time->wday = from_bcd(BCDDATE);
  rtc_time->hour = from_bcd(BCDHOUR);
  rtc_time->min = from_bcd(BCDMIN);
  rtc_time->sec = from_bcd(BCDSEC);
}

// Called from the main line and from handlers: the whole read runs with interrupts refused, so
// a handler's call can never clear the access bit under the main line's read.
void rtc_gettime(rtc_time_t* rtc_time) {
  INT_DISABLE;
  RTCCON = RTCCON | RTCCON_RTCEN;
  rtc_read_counters(rtc_time);
  // Seconds are read last: at 0 a carry may have changed the other fields since they were
  // read, so read them all again.
  if (rtc_time->sec == 0) rtc_read_counters(rtc_time);
  RTCCON = RTCCON & ~RTCCON_RTCEN;
  INT_ENABLE;
}

void rtc_open(void (*isr)(void), uint8 tick_count) {
  pISR_TICK = ISR_ADDRESS(isr);
  I_ISPC = BIT_TICK;
  INT_DISABLE;
  INTMSK = INTMSK & ~(BIT_GLOBAL | BIT_TICK);
  INT_ENABLE;
  TICNT = tick_count | TICNT_ENABLE;
}

void rtc_close(void) {
  TICNT = 0;
  INT_DISABLE;
  INTMSK = INTMSK | BIT_TICK;
  INT_ENABLE;
  pISR_TICK = ISR_ADDRESS(isr_TICK_dummy);
}
