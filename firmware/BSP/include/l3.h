// L3 control bus of the codec, driven by software on three port pins: PB4 is the mode line, PB5
// the clock line and PA9 the data line. Bytes go out least significant bit first, the codec
// taking each bit on a rising clock edge; the mode line tells address bytes (low) from data
// bytes (high). PB9 and PB10, on the same port, carry the LEDs: every write to PDATB leaves them
// as they are.
#ifndef L3_H
#define L3_H

#include "common_types.h"

constexpr uint8 L3_ADDR_MODE = 0;  // the byte is an address byte: mode line low
constexpr uint8 L3_DATA_MODE = 1;  // the byte is a data byte: mode line high

// Clocks the ports (and the bridge), makes the three pins outputs, mode and clock high.
void L3_init(void);
// Sends `byte` in `mode`; returns with the byte out and the lines idle (mode and clock high).
void L3_putByte(uint8 byte, uint8 mode);

#endif
