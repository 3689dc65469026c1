// (placeholder until the model is written: every access is reported as a guest error)
#pragma once

#include "core/device.hpp"
#include "ports.hpp"

namespace sim {

class Keypad : public Device {
 public:
  Keypad(DeviceContext& ctx, Ports& ports);
  std::string_view name() const override { return "keypad"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override {}

  // Key 0-15 of the 4x4 matrix (0x0-0xF as printed on the keys) down or up now.
  void set_key(int key, bool down) { (void)key; (void)down; }
};

}  // namespace sim
