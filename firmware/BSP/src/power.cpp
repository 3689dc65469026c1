// Clock gating of the on-chip peripherals (CLKCON bits 3 to 14). The peripherals behind the
// bridge need the bridge clock (BDMA) too, and most of them the I/O ports' clock (GPIO).

#include "power.h"

#include "s3c44b0x.h"

namespace {

constexpr uint32 bit(uint8 device) {
  return 1u << device;
}

// Devices that need the bridge clock; when the last of them stops, the bridge clock stops too.
constexpr uint32 BRIDGE_USERS = bit(TIMER) | bit(SIO) | bit(LCD) | bit(UART0) | bit(UART1) |
                                bit(GPIO) | bit(RTC) | bit(ADC) | bit(IIC) | bit(IIS);
static_assert(BRIDGE_USERS == 0x7F68, "devices clocked through the bridge");

}  // namespace

void power_on(uint8 device) {
  switch (device) {
    case TIMER:
    case SIO:
    case LCD:
    case UART0:
    case UART1:
    case ADC:
    case IIC:
    case IIS:
      CLKCON = CLKCON | bit(device) | bit(BDMA) | bit(GPIO);
      break;
    case GPIO:
    case RTC:
      CLKCON = CLKCON | bit(device) | bit(BDMA);
      break;
    case ZDMA:
    case BDMA:
      CLKCON = CLKCON | bit(device);
      break;
    default:
      break;
  }
}

void power_off(uint8 device) {
  switch (device) {
    case ZDMA:
    case BDMA:
      CLKCON = CLKCON & ~bit(device);
      break;
    case TIMER:
    case SIO:
    case LCD:
    case UART0:
    case UART1:
    case GPIO:
    case RTC:
    case ADC:
    case IIC:
    case IIS: {
      uint32 clkcon = CLKCON & ~bit(device);
      if ((clkcon & BRIDGE_USERS) == 0) clkcon &= ~bit(BDMA);
      CLKCON = clkcon;
      break;
    }
    default:
      break;
  }
}

uint8 power_status(uint8 device) {
  return static_cast<uint8>((CLKCON >> device) & 1u);
}
