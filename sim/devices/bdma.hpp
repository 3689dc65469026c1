// (placeholder until the model is written: every access is reported as a guest error)
#pragma once

#include "core/device.hpp"

namespace sim {

class Bdma : public Device {
 public:
  explicit Bdma(DeviceContext& ctx);
  std::string_view name() const override { return "bdma"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override {}
};

}  // namespace sim
