// The two LEDs on PB9 and PB10, lit while their pin is low. Each operation is one
// read-modify-write of PDATB that leaves the other port B lines as they are.

#include "leds.h"

#include "power.h"
#include "s3c44b0x.h"

namespace {

constexpr uint32 pins(uint8 led) {
  return static_cast<uint32>(led) << LEDS_PDATB_SHIFT;
}
static_assert(pins(LEFT_LED) == 0x200 && pins(RIGHT_LED) == 0x400, "PB9 and PB10");

}  // namespace

void leds_init(void) {
  power_on(GPIO);
  PCONB = PCONB & ~pins(LEFT_LED | RIGHT_LED);  // PB9, PB10 outputs
  led_off(RIGHT_LED);
  led_off(LEFT_LED);
}

void led_on(uint8 led) {
  PDATB = PDATB & ~pins(led);
}

void led_off(uint8 led) {
  PDATB = PDATB | pins(led);
}

void led_toggle(uint8 led) {
  PDATB = PDATB ^ pins(led);
}

uint8 led_status(uint8 led) {
  return (PDATB & pins(led)) == 0 ? ON : OFF;
}
