// PWM timers: timer 3 for busy-wait delays, the stopwatch and the time-out (polled, 0.1 ms a
// count), a software delay loop calibrated against timer 3, and timer 0 as a periodic or
// one-shot interrupt source.
#ifndef TIMERS_H
#define TIMERS_H

#include "common_types.h"

// Modes of timer0_open_ms: the value of timer 0's auto-reload bit.
constexpr uint8 TIMER_ONE_SHOT = 0;
constexpr uint8 TIMER_INTERVAL = 1;

// Longest time timer0_open_ms and the timer-3 time-out can count (16-bit count of 0.1 ms).
constexpr uint16 TIMER_MAX_MS = 6553;

// Powers the timers, clears all six and calibrates the software delay loop. May run again.
void timers_init(void);

// Busy-waits counted by timer 3.
void timer3_delay_ms(uint16 n);
void timer3_delay_s(uint16 n);
// Busy-waits in the calibrated loop; they return at once before the first timers_init.
void sw_delay_ms(uint16 n);
void sw_delay_s(uint16 n);

// Stopwatch on timer 3: the time between the two calls in tenths of a millisecond, 65535 at
// most (the count stops at its end).
void timer3_start(void);
uint16 timer3_stop(void);
// Time-out of n tenths of a millisecond on timer 3 (n of 0 counts as 1); timer3_timeout gives 1
// once it has run out, else 0.
void timer3_start_timeout(uint16 n);
uint16 timer3_timeout(void);

// Timer 0 as interrupt source. `isr` is an IRQ handler that acknowledges BIT_TIMER0 in I_ISPC.
// tps times a second (tps of 0 changes nothing); the rates hold for an MCLK of 64 MHz.
void timer0_open_tick(void (*isr)(void), uint16 tps);
// After ms milliseconds (1 to TIMER_MAX_MS; other values are brought into that range), once
// (TIMER_ONE_SHOT) or every ms milliseconds (TIMER_INTERVAL).
void timer0_open_ms(void (*isr)(void), uint16 ms, uint8 mode);
// Stops timer 0, masks it and puts its placeholder handler back; its clock stays on.
void timer0_close(void);

#endif
