/*
 * Derives the LED states from the port B pins: each port B notification compares them with the
 * last recorded pair and traces only a difference. Bus accesses just report a guest error.
 */
#include "leds.hpp"

namespace sim {

Leds::Leds(DeviceContext& ctx, std::string_view name, Ports& ports)
    : Device(ctx, name), ports_(ports) {
  // The callback captures this, so the object must stay in place while ports_ can still call it.
  ports_.on_output_change([this](Ports::Port port, std::uint32_t, std::uint32_t) {
    if (port == Ports::B) update();
  });
  reset();
}

void Leds::reset() {
  reset_state();
}

bool Leds::describe(StateList& s) {
  s.value(left_, left_on());
  s.value(right_, right_on());
  return true;
}

void Leds::update() {
  const bool l = left_on(), r = right_on();
  if (l != left_ || r != right_) trace("leds", {{"left", l}, {"right", r}});
  left_ = l;
  right_ = r;
}

std::uint32_t Leds::read(std::uint32_t offset, unsigned) {
  guest_error("the LEDs have no registers (read at offset " + std::to_string(offset) + ")");
  return 0;
}

void Leds::write(std::uint32_t offset, std::uint32_t, unsigned) {
  guest_error("the LEDs have no registers (write at offset " + std::to_string(offset) + ")");
}

}  // namespace sim
