// The seven-segment digit behind the write-only latch SEGS (bank 1, chip select on PB6). A 0 bit
// lights its segment: bit 7 a, 6 b, 5 c, 4 decimal point, 3 d, 2 e, 1 g, 0 f.

#include "segs.h"

#include "power.h"
#include "s3c44b0x.h"
#include "s3cev40.h"

namespace {

// Pattern of each hexadecimal digit (0-9, A, b, C, d, E, F); the decimal point stays dark.
constexpr uint8 hex2segs[16] = {0x12, 0x9F, 0x31, 0x15, 0x9C, 0x54, 0x50, 0x1F,
                                0x10, 0x14, 0x18, 0xD0, 0x72, 0x91, 0x70, 0x78};
static_assert((hex2segs[8] & 0xEF) == 0, "8 lights every segment but the point");

// The digit last shown, or SEGS_OFF while blank: the latch cannot be read back.
uint8 state;

}  // namespace

void segs_init(void) {
  power_on(GPIO);
  PCONB = PCONB | 0x40;  // PB6: chip select of bank 1
  segs_off();
}

void segs_off(void) {
  state = SEGS_OFF;
  SEGS = state;
}

void segs_putchar(uint8 n) {
  state = n & 0x0F;
  SEGS = hex2segs[state];
}

uint8 segs_status(void) {
  return state;
}
