#include "l3bus.hpp"

namespace sim {

L3Bus::L3Bus(DeviceContext& ctx, Ports& ports, Uda1341& codec) : Device(ctx) {
  (void)ports;
  (void)codec;
}

std::uint32_t L3Bus::read(std::uint32_t offset, unsigned) {
  guest_error("not modelled: read at offset " + std::to_string(offset));
  return 0;
}

void L3Bus::write(std::uint32_t offset, std::uint32_t, unsigned) {
  guest_error("not modelled: write at offset " + std::to_string(offset));
}

}  // namespace sim
