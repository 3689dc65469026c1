#include "rtc.hpp"

namespace sim {

Rtc::Rtc(DeviceContext& ctx) : Device(ctx) {
}

std::uint32_t Rtc::read(std::uint32_t offset, unsigned) {
  guest_error("not modelled: read at offset " + std::to_string(offset));
  return 0;
}

void Rtc::write(std::uint32_t offset, std::uint32_t, unsigned) {
  guest_error("not modelled: write at offset " + std::to_string(offset));
}

}  // namespace sim
