#include "uda1341.hpp"

namespace sim {

Uda1341::Uda1341(DeviceContext& ctx) : Device(ctx) {
}

std::uint32_t Uda1341::read(std::uint32_t offset, unsigned) {
  guest_error("not modelled: read at offset " + std::to_string(offset));
  return 0;
}

void Uda1341::write(std::uint32_t offset, std::uint32_t, unsigned) {
  guest_error("not modelled: write at offset " + std::to_string(offset));
}

}  // namespace sim
