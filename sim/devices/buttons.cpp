/*
 * Turns presses and releases of two buttons into levels on port G input pins and keeps which are
 * held. Both calls tell the observer first, then update the flag, then drive the pin.
 */
#include "buttons.hpp"

namespace sim {

Buttons::Buttons(DeviceContext& ctx, std::string_view name, Ports& ports)
    : Device(ctx, name), ports_(ports) {}

void Buttons::press(Button b) {
  // Runs before the flag changes, so pressed() called from the observer still gives the old state.
  if (observer_) observer_(b, true);
  (b == Button::Left ? left_ : right_) = true;
  trace("press", {{"button", b == Button::Left ? "left" : "right"}});
  ports_.drive_input(Ports::G, b == Button::Left ? kLeftPin : kRightPin, false);
}

void Buttons::release(Button b) {
  if (observer_) observer_(b, false);
  (b == Button::Left ? left_ : right_) = false;
  trace("release", {{"button", b == Button::Left ? "left" : "right"}});
  // An empty level stops driving the pin instead of driving it high.
  ports_.drive_input(Ports::G, b == Button::Left ? kLeftPin : kRightPin, std::nullopt);
}

std::uint32_t Buttons::read(std::uint32_t offset, unsigned) {
  guest_error("the buttons have no registers (read at offset " + std::to_string(offset) + ")");
  return 0;
}

void Buttons::write(std::uint32_t offset, std::uint32_t, unsigned) {
  guest_error("the buttons have no registers (write at offset " + std::to_string(offset) + ")");
}

// A button stays held across a reset of the board.
bool Buttons::describe(StateList& s) {
  s.kept(left_);
  s.kept(right_);
  return true;
}

}  // namespace sim
