// The two LEDs of the board, on PB9 (left) and PB10 (right), lit while their pin is low. The
// state of the LEDs is the state of those PDATB bits; nothing is kept in RAM.
#ifndef LEDS_H
#define LEDS_H

#include "common_types.h"

// LED masks; an operation's `led` argument is any combination of them.
constexpr uint8 LEFT_LED = 1;
constexpr uint8 RIGHT_LED = 2;
constexpr uint32 LEDS_PDATB_SHIFT = 9;  // LEFT_LED is PB9, RIGHT_LED PB10

void leds_init(void);
void led_on(uint8 led);
void led_off(uint8 led);
void led_toggle(uint8 led);
// ON when every LED of the mask is lit, else OFF.
uint8 led_status(uint8 led);

#endif
