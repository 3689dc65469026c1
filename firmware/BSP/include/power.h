// Clock gating of the on-chip peripherals through the clock-enable bits of CLKCON.
#ifndef POWER_H
#define POWER_H

#include "common_types.h"

// Device numbers: each is the number of the device's clock-enable bit in CLKCON.
enum : uint8 {
  TIMER = 3,  // PWM timers
  ZDMA = 4,   // general DMA 0 and 1
  SIO = 5,    // synchronous serial interface
  LCD = 6,    // LCD controller
  BDMA = 7,   // bridge DMA 0 and 1 (also clocked on behalf of the peripherals behind the bridge)
  UART0 = 8,  // UART 0
  UART1 = 9,  // UART 1
  GPIO = 10,  // I/O ports
  RTC = 11,   // real-time clock
  ADC = 12,   // A/D converter
  IIC = 13,   // IIC bus
  IIS = 14    // IIS bus
};

// Starts the clock of `device` and of the blocks it needs; unknown numbers are ignored.
void power_on(uint8 device);
// Stops the clock of `device`; the bridge clock goes with the last device that needs it.
void power_off(uint8 device);
// Bit `device` of CLKCON: 1 when the clock runs, 0 when stopped.
uint8 power_status(uint8 device);

#endif
