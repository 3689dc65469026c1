// PWM timers 0 and 3 and the calibrated software delay.
//
// TCFG0, TCFG1 and TCON hold fields of both timers and are changed by read-modify-write from
// the main line (timer 3) and from handlers (timer 0): every such sequence runs with interrupts
// refused, so that neither side loses the other's change.
#include "timers.h"

#include "power.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"

// Passes of the delay loop per second and per millisecond; 0 until the first calibration.
static uint32 loop_s;
static uint32 loop_ms;

// Fields of the timer registers.
constexpr uint32 TCFG0_PRESCALER01 = 0xFFu;
constexpr uint32 TCFG0_PRESCALER23_SHIFT = 8;
constexpr uint32 TCFG0_PRESCALER23 = 0xFFu << TCFG0_PRESCALER23_SHIFT;
constexpr uint32 TCFG1_MUX0 = 0xFu;
constexpr uint32 TCFG1_MUX3_SHIFT = 12;
constexpr uint32 TCFG1_MUX3 = 0xFu << TCFG1_MUX3_SHIFT;
constexpr uint32 TCON_TIMER0 = 0xFu;  // start, manual update, inverter, auto-reload
constexpr uint32 TCON_TIMER3_SHIFT = 16;
constexpr uint32 TCON_TIMER3 = 0xFu << TCON_TIMER3_SHIFT;
constexpr uint32 TCON_START = 0x1;
constexpr uint32 TCON_UPDATE = 0x2;
constexpr uint32 TCON_AUTORELOAD = 0x8;
constexpr uint32 TCON_UPDATE_ALL = 0x2222202;  // manual update of the six timers

// Divider codes of TCFG1.
constexpr uint32 DIV_2 = 0;
constexpr uint32 DIV_16 = 3;
constexpr uint32 DIV_32 = 4;

constexpr uint32 SW_DELAY_CALIBRATION_PASSES = 1000000;
constexpr uint32 TIMER3_STOPWATCH_COUNT = 0xFFFF;

// The one counting loop of the software delays and of their calibration: one decrement and one
// test a pass, the counter in memory so that no pass is optimised away.
static void __attribute__((noinline)) sw_delay_loop(uint32 passes) {
  volatile uint32 i = passes;
  while (i != 0) i = i - 1;
}

// Programs timer 3 for a one-shot count and starts it; returns once the counter holds it.
static void timer3_run(uint32 prescaler, uint32 divider, uint16 count) {
  INT_DISABLE;
  TCFG0 = (TCFG0 & ~TCFG0_PRESCALER23) | ((prescaler & 0xFF) << TCFG0_PRESCALER23_SHIFT);
  TCFG1 = (TCFG1 & ~TCFG1_MUX3) | (divider << TCFG1_MUX3_SHIFT);
  TCNTB3 = count;
  TCON = (TCON & ~TCON_TIMER3) | (TCON_UPDATE << TCON_TIMER3_SHIFT);
  TCON = (TCON & ~TCON_TIMER3) | (TCON_START << TCON_TIMER3_SHIFT);
  INT_ENABLE;
  while (TCNTO3 == 0) {
  }
}

// Timer 3 at 10 kHz: prescaler mclk / 320000 - 1 and divider 1/32.
static void timer3_run_10khz(uint16 count) {
  timer3_run(mclk / 320000 - 1, DIV_32, count);
}

static void sw_delay_init(void) {
  timer3_start();
  sw_delay_loop(SW_DELAY_CALIBRATION_PASSES);
  uint32 elapsed = timer3_stop();  // tenths of a millisecond
  if (elapsed == 0) elapsed = 1;   // faster than the stopwatch can see: take one count
  const uint64 passes = 10000000000ULL / elapsed;
  loop_s = passes > 0xFFFFFFFFULL ? 0xFFFFFFFFu : static_cast<uint32>(passes);
  loop_ms = loop_s / 1000;
}

void timers_init(void) {
  power_on(TIMER);
  INT_DISABLE;
  TCFG0 = 0;
  TCFG1 = 0;
  TCNTB0 = 0;
  TCMPB0 = 0;
  TCNTB1 = 0;
  TCMPB1 = 0;
  TCNTB2 = 0;
  TCMPB2 = 0;
  TCNTB3 = 0;
  TCMPB3 = 0;
  TCNTB4 = 0;
  TCMPB4 = 0;
  TCNTB5 = 0;
  TCON = TCON_UPDATE_ALL;
  TCON = 0;
  INT_ENABLE;
  sw_delay_init();
}

void sw_delay_ms(uint16 n) {
  sw_delay_loop(loop_ms * n);
}

void sw_delay_s(uint16 n) {
  sw_delay_loop(loop_s * n);
}

void timer3_start(void) {
  timer3_run_10khz(TIMER3_STOPWATCH_COUNT);
}

uint16 timer3_stop(void) {
  INT_DISABLE;
  TCON = TCON & ~(TCON_START << TCON_TIMER3_SHIFT);
  INT_ENABLE;
  return static_cast<uint16>(TIMER3_STOPWATCH_COUNT - TCNTO3);
}

void timer3_start_timeout(uint16 n) {
  timer3_run_10khz(n == 0 ? 1 : n);
}

uint16 timer3_timeout(void) {
  return TCNTO3 == 0 ? 1 : 0;
}

void timer3_delay_ms(uint16 n) {
  for (uint16 i = 0; i < n; i++) {
    timer3_run(0, DIV_2, static_cast<uint16>(mclk / 2000));
    while (TCNTO3 != 0) {
    }
  }
}

void timer3_delay_s(uint16 n) {
  for (uint16 i = 0; i < n; i++) {
    timer3_run(63, DIV_32, static_cast<uint16>(mclk / 2048));
    while (TCNTO3 != 0) {
    }
  }
}

// Clock on, handler into its slot, stale request dropped, source and global mask cleared.
// Runs with interrupts refused (called from timer0_open_*).
static void timer0_install(void (*isr)(void)) {
  CLKCON = CLKCON | 0x88;
  pISR_TIMER0 = ISR_ADDRESS(isr);
  I_ISPC = BIT_TIMER0;
  INTMSK = INTMSK & ~(BIT_GLOBAL | BIT_TIMER0);
}

// Rate, count and start of timer 0 (TCON bits 3:0 first with manual update, then with start).
static void timer0_run(uint32 prescaler, uint32 divider, uint32 count, uint32 autoreload) {
  TCFG0 = (TCFG0 & ~TCFG0_PRESCALER01) | prescaler;
  TCFG1 = (TCFG1 & ~TCFG1_MUX0) | divider;
  TCNTB0 = count;
  TCON = (TCON & ~TCON_TIMER0) | ((autoreload | TCON_UPDATE) & TCON_TIMER0);
  TCON = (TCON & ~TCON_TIMER0) | ((autoreload | TCON_START) & TCON_TIMER0);
}

void timer0_open_tick(void (*isr)(void), uint16 tps) {
  if (tps == 0) return;  // no rate to give: timer 0 stays as it is
  INT_DISABLE;
  timer0_install(isr);
  if (tps <= 10)
    timer0_run(49, DIV_32, 40000u / tps, TCON_AUTORELOAD);
  else if (tps <= 100)
    timer0_run(4, DIV_32, 400000u / tps, TCON_AUTORELOAD);
  else if (tps <= 1000)
    timer0_run(0, DIV_16, 4000000u / tps, TCON_AUTORELOAD);
  else
    timer0_run(0, DIV_2, 32000000u / tps, TCON_AUTORELOAD);
  INT_ENABLE;
}

void timer0_open_ms(void (*isr)(void), uint16 ms, uint8 mode) {
  if (ms == 0) ms = 1;
  if (ms > TIMER_MAX_MS) ms = TIMER_MAX_MS;
  INT_DISABLE;
  timer0_install(isr);
  timer0_run(199, DIV_32, ms * 10u, static_cast<uint32>(mode) * TCON_AUTORELOAD);
  INT_ENABLE;
}

void timer0_close(void) {
  INT_DISABLE;
  TCNTB0 = 0;
  TCMPB0 = 0;
  TCON = (TCON & ~TCON_TIMER0) | TCON_UPDATE;
  TCON = TCON & ~TCON_TIMER0;
  INTMSK = INTMSK | BIT_TIMER0;
  pISR_TIMER0 = ISR_ADDRESS(isr_TIMER0_dummy);
  INT_ENABLE;
}
