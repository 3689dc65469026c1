#include "timers.hpp"

namespace sim {

PwmTimers::PwmTimers(DeviceContext& ctx) : Device(ctx) {
}

std::uint32_t PwmTimers::read(std::uint32_t offset, unsigned) {
  guest_error("not modelled: read at offset " + std::to_string(offset));
  return 0;
}

void PwmTimers::write(std::uint32_t offset, std::uint32_t, unsigned) {
  guest_error("not modelled: write at offset " + std::to_string(offset));
}

}  // namespace sim
