// The 4x4 keypad: a key matrix read a row at a time through the bank-3 window, and its any-key
// line on PG1 (EINT1). Every operation reads the hardware afresh; all reads are polled.
#ifndef KEYPAD_H
#define KEYPAD_H

#include "common_types.h"
#include "s3cev40.h"

// The matrix window: a byte read at an offset selects rows with address bits 1 to 4 (a row is
// read while its bit is 0) and gives its columns in bits 3..0, 0 while the key is down.
#define KEYPAD_ADDR (reinterpret_cast<volatile uint8*>(KEYPAD_ADDRESS))

// Scancodes: 4 x row + column, as printed on the keys.
enum : uint8 {
  KEYPAD_KEY0 = 0x0,
  KEYPAD_KEY1 = 0x1,
  KEYPAD_KEY2 = 0x2,
  KEYPAD_KEY3 = 0x3,
  KEYPAD_KEY4 = 0x4,
  KEYPAD_KEY5 = 0x5,
  KEYPAD_KEY6 = 0x6,
  KEYPAD_KEY7 = 0x7,
  KEYPAD_KEY8 = 0x8,
  KEYPAD_KEY9 = 0x9,
  KEYPAD_KEYA = 0xA,
  KEYPAD_KEYB = 0xB,
  KEYPAD_KEYC = 0xC,
  KEYPAD_KEYD = 0xD,
  KEYPAD_KEYE = 0xE,
  KEYPAD_KEYF = 0xF,
  KEYPAD_TIMEOUT = 0xFE,  // the time allowed ran out
  KEYPAD_FAILURE = 0xFF   // no key could be read
};

// Key states of keypad_status.
constexpr uint8 KEY_UP = 0;
constexpr uint8 KEY_DOWN = 1;

void keypad_init(void);
// The first key found down (lowest scancode), or KEYPAD_FAILURE. Does not wait.
uint8 keypad_scan(void);
// KEY_DOWN or KEY_UP for one key; KEY_UP for any scancode above 15.
uint8 keypad_status(uint8 scancode);
// Wait for a press and its release (debounced); the key read, or KEYPAD_FAILURE.
uint8 keypad_getchar(void);
// As keypad_getchar; *ms gets how long the key was held, in milliseconds.
uint8 keypad_getchartime(uint16* ms);
// As keypad_getchar, or KEYPAD_TIMEOUT when press and release do not both happen within ms
// milliseconds (1 to 6553; other values are brought into that range).
uint8 keypad_timeout_getchar(uint16 ms);
void keypad_wait_keydown(uint8 scancode);
void keypad_wait_keyup(uint8 scancode);
void keypad_wait_any_keydown(void);
void keypad_wait_any_keyup(void);
// Installs `isr` (an IRQ handler that acknowledges BIT_KEYPAD) on the any-key interrupt.
void keypad_open(void (*isr)(void));
void keypad_close(void);

#endif
