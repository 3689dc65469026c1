#include "iis.hpp"

namespace sim {

Iis::Iis(DeviceContext& ctx, Uda1341& codec, Bdma& bdma) : Device(ctx) {
  (void)codec;
  (void)bdma;
}

std::uint32_t Iis::read(std::uint32_t offset, unsigned) {
  guest_error("not modelled: read at offset " + std::to_string(offset));
  return 0;
}

void Iis::write(std::uint32_t offset, std::uint32_t, unsigned) {
  guest_error("not modelled: write at offset " + std::to_string(offset));
}

}  // namespace sim
