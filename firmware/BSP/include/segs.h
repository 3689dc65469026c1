// The seven-segment digit: a write-only latch in bank 1 (SEGS); the driver remembers what it
// shows.
#ifndef SEGS_H
#define SEGS_H

#include "common_types.h"

constexpr uint8 SEGS_OFF = 0xFF;  // every segment dark

void segs_init(void);
void segs_off(void);
// Shows the hexadecimal digit of the low four bits of `n`.
void segs_putchar(uint8 n);
// The digit last shown (0..15), or SEGS_OFF while blank.
uint8 segs_status(void);

#endif
