// L3 bus by software on PB4 (mode), PB5 (clock) and PA9 (data).
//
// PDATB is shared with the LEDs, which interrupt handlers change. Each write of the L3 lines is
// a read-modify-write of PDATB with interrupts refused for those few instructions: it carries
// over the LED bits as they are at that moment, so an LED change made by a handler during a
// transfer stays, and every other bit of the port is written as 0.

#include "l3.h"

#include "leds.h"
#include "power.h"
#include "s3c44b0x.h"
#include "system.h"

namespace {

constexpr uint32 L3_MODE = 1u << 4;   // PB4
constexpr uint32 L3_CLOCK = 1u << 5;  // PB5
constexpr uint32 L3_DATA_PIN = 9;     // PA9
constexpr uint32 LED_PINS = static_cast<uint32>(LEFT_LED | RIGHT_LED) << LEDS_PDATB_SHIFT;
static_assert(LED_PINS == 0x600, "LEDs on PB9 and PB10");
static_assert((L3_MODE | L3_CLOCK) == 0x30, "mode and clock on PB4 and PB5");

// Four passes of an empty loop over a signed 8-bit counter: at 64 MHz well above the codec's
// minimum clock phase (250 ns) and set-up time (190 ns); every phase of a bit also includes a
// port write.
inline void SHORT_DELAY(void) {
  for (volatile int8 i = 0; i < 4; i = static_cast<int8>(i + 1)) {
  }
}

// PDATB := LED bits as they are now | `lines`.
inline void l3_lines(uint32 lines) {
  INT_DISABLE;
  PDATB = (PDATB & LED_PINS) | lines;
  INT_ENABLE;
}

}  // namespace

void L3_init(void) {
  CLKCON = CLKCON | (1u << GPIO) | (1u << BDMA);
  PCONA = PCONA & ~(1u << L3_DATA_PIN);   // PA9 output
  PCONB = PCONB & ~(L3_MODE | L3_CLOCK);  // PB4 and PB5 outputs
  l3_lines(L3_MODE | L3_CLOCK);
}

void L3_putByte(uint8 byte, uint8 mode) {
  const uint32 mode_line = mode ? L3_MODE : 0;
  l3_lines(L3_CLOCK | mode_line);
  SHORT_DELAY();
  for (uint32 i = 0; i < 8; i++) {
    l3_lines(mode_line);                                             // clock low
    PDATA = ((static_cast<uint32>(byte) >> i) & 1u) << L3_DATA_PIN;  // bit i on the data line
    SHORT_DELAY();
    l3_lines(L3_CLOCK | mode_line);  // rising edge: the codec takes the bit
    SHORT_DELAY();
  }
  l3_lines(L3_MODE | L3_CLOCK);  // idle
}
