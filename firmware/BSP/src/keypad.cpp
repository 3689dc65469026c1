// The keypad matrix and its any-key line.
#include "keypad.h"

#include "power.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"
#include "timers.h"

// Offsets read for each row: keypad_scan and keypad_status use different values of the offset
// bits that play no part in row selection.
static const uint8 keypad_scan_offset[4] = {0x1C, 0x1A, 0x16, 0x0E};
static const uint8 keypad_status_offset[4] = {0xFD, 0xFB, 0xF7, 0xEF};

constexpr uint32 KEYPAD_ANYKEY = 1u << 1;  // PG1, low while a key is down
constexpr uint32 EXTINT_EINT1 = 0xF0;
constexpr uint32 EXTINT_EINT1_FALLING = 0x20;

static void keypad_wait_press(void) {
  while (PDATG & KEYPAD_ANYKEY) {
  }
}

static void keypad_wait_release(void) {
  while (!(PDATG & KEYPAD_ANYKEY)) {
  }
}

void keypad_init(void) {
  power_on(GPIO);
  INT_DISABLE;
  PCONB = PCONB | 0x100;
  PCONG = PCONG | 0xC;
  PUPG = PUPG & ~0x2u;
  // The line falls when a key goes down, so the interrupt marks the press, not the release.
  EXTINT = (EXTINT & ~EXTINT_EINT1) | EXTINT_EINT1_FALLING;
  INT_ENABLE;
  // Needed for the debounce waits: sw_delay_ms returns at once until this calibrates it. It also
  // clears timers already running.
  timers_init();
}

// A low bit marks a key, column 0 in bit 3: row 1 reading 0x0B gives column 1, scancode 5. With
// several keys down the lowest scancode wins.
uint8 keypad_scan(void) {
  for (uint8 row = 0; row < 4; row++) {
    const uint8 columns = KEYPAD_ADDR[keypad_scan_offset[row]] & 0x0F;
    if (columns == 0x0F) continue;
    for (uint8 col = 0; col < 4; col++)
      if (!(columns & (0x8 >> col))) return static_cast<uint8>(4 * row + col);
  }
  return KEYPAD_FAILURE;
}

uint8 keypad_status(uint8 scancode) {
  if (scancode > KEYPAD_KEYF) return KEY_UP;
  const uint8 columns = KEYPAD_ADDR[keypad_status_offset[scancode / 4]];
  return (columns & (0x8 >> (scancode % 4))) ? KEY_UP : KEY_DOWN;
}

uint8 keypad_getchar(void) {
  keypad_wait_press();
  sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
  const uint8 key = keypad_scan();
  keypad_wait_release();
  sw_delay_ms(KEYPAD_KEYUP_DELAY);
  return key;
}

// The time runs from the press to the release, first debounce included, and stops growing at 6553
// ms.
uint8 keypad_getchartime(uint16* ms) {
  keypad_wait_press();
  timer3_start();
  // The delay is the software one because timer 3 is busy as the stopwatch.
  sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
  const uint8 key = keypad_scan();
  keypad_wait_release();
  *ms = static_cast<uint16>(timer3_stop() / 10);
  sw_delay_ms(KEYPAD_KEYUP_DELAY);
  return key;
}

// One time-out spans press and release, so a key still held when it expires gives KEYPAD_TIMEOUT,
// not its code. The upper limit keeps ms * 10 within 16 bits (65530).
uint8 keypad_timeout_getchar(uint16 ms) {
  if (ms == 0) ms = 1;
  if (ms > TIMER_MAX_MS) ms = TIMER_MAX_MS;
  timer3_start_timeout(static_cast<uint16>(ms * 10));
  while ((PDATG & KEYPAD_ANYKEY) && !timer3_timeout()) {
  }
  if (timer3_timeout()) return KEYPAD_TIMEOUT;
  sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
  const uint8 key = keypad_scan();
  while (!(PDATG & KEYPAD_ANYKEY) && !timer3_timeout()) {
  }
  if (timer3_timeout()) return KEYPAD_TIMEOUT;
  sw_delay_ms(KEYPAD_KEYUP_DELAY);
  return key;
}

// Returns with the key still down. After another key, it scans again only once the keypad is fully
// released.
void keypad_wait_keydown(uint8 scancode) {
  for (;;) {
    keypad_wait_press();
    sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
    if (keypad_scan() == scancode) return;
    keypad_wait_release();
    sw_delay_ms(KEYPAD_KEYUP_DELAY);
  }
}

void keypad_wait_keyup(uint8 scancode) {
  for (;;) {
    keypad_wait_press();
    sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
    // Scanned while still down, since after the release the matrix no longer tells which key it
    // was.
    const uint8 key = keypad_scan();
    keypad_wait_release();
    sw_delay_ms(KEYPAD_KEYUP_DELAY);
    if (key == scancode) return;
  }
}

void keypad_wait_any_keydown(void) {
  keypad_wait_press();
  sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
}

void keypad_wait_any_keyup(void) {
  keypad_wait_press();
  sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
  keypad_wait_release();
  sw_delay_ms(KEYPAD_KEYUP_DELAY);
}

void keypad_open(void (*isr)(void)) {
  pISR_KEYPAD = ISR_ADDRESS(isr);
  // Drops a press latched while masked, which would otherwise run the handler on unmasking.
  I_ISPC = BIT_KEYPAD;
  INT_DISABLE;
  INTMSK = INTMSK & ~(BIT_GLOBAL | BIT_KEYPAD);
  INT_ENABLE;
}

// Masked first, so no key interrupt arrives while the handler is being swapped.
void keypad_close(void) {
  INT_DISABLE;
  INTMSK = INTMSK | BIT_KEYPAD;
  INT_ENABLE;
  pISR_KEYPAD = ISR_ADDRESS(isr_KEYPAD_dummy);
}
