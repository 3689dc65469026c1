// (placeholder until the model is written: every access is reported as a guest error)
#pragma once

#include "core/device.hpp"
#include "ports.hpp"
#include "uda1341.hpp"

namespace sim {

class L3Bus : public Device {
 public:
  L3Bus(DeviceContext& ctx, Ports& ports, Uda1341& codec);
  std::string_view name() const override { return "l3bus"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override {}
};

}  // namespace sim
