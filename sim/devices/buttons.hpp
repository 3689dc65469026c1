// The board's two push buttons: the left one on PG6 (EINT6), the right one on PG7 (EINT7). A
// pressed button pulls its pin low; a released one leaves it to the pull-up (high).
// Not modelled: contact bounce. Nothing on the bus: reads and writes are guest errors.
#pragma once

#include "core/device.hpp"
#include "ports.hpp"

namespace sim {

class Buttons : public Device {
 public:
  enum class Button { Left, Right };
  static constexpr int kLeftPin = 6;
  static constexpr int kRightPin = 7;

  Buttons(DeviceContext& ctx, std::string_view name, Ports& ports);
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override { reset_state(); }

  void press(Button b);
  void release(Button b);
  bool pressed(Button b) const { return b == Button::Left ? left_ : right_; }
  // Told of every press() and release() (a recorder of the session's inputs).
  void set_observer(std::function<void(Button, bool pressed)> f) { observer_ = std::move(f); }

 private:
  bool describe(StateList& s) override;
  Ports& ports_;
  std::function<void(Button, bool)> observer_;
  bool left_ = false;
  bool right_ = false;
};

}  // namespace sim
