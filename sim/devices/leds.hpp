// The board's two LEDs: the left one on PB9, the right one on PB10, each lit while its pin is
// driven low (an output pin at 0). A pin that is not an output leaves its LED dark.
// Nothing on the bus: reads and writes of a window are guest errors.
#pragma once

#include "core/device.hpp"
#include "ports.hpp"

namespace sim {

class Leds : public Device {
 public:
  static constexpr int kLeftPin = 9;
  static constexpr int kRightPin = 10;

  Leds(DeviceContext& ctx, std::string_view name, Ports& ports);
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;

  // LED state: true when lit.
  bool left_on() const { return lit(kLeftPin); }
  bool right_on() const { return lit(kRightPin); }

 private:
  bool describe(StateList& s) override;
  bool lit(int pin) const {
    return ports_.is_output(Ports::B, pin) && !ports_.pin_level(Ports::B, pin);
  }
  void update();

  Ports& ports_;
  bool left_ = false;
  bool right_ = false;
};

}  // namespace sim
