#include "keypad.hpp"

namespace sim {

Keypad::Keypad(DeviceContext& ctx, Ports& ports) : Device(ctx) {
  (void)ports;
}

std::uint32_t Keypad::read(std::uint32_t offset, unsigned) {
  guest_error("not modelled: read at offset " + std::to_string(offset));
  return 0;
}

void Keypad::write(std::uint32_t offset, std::uint32_t, unsigned) {
  guest_error("not modelled: write at offset " + std::to_string(offset));
}

}  // namespace sim
