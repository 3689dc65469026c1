// (placeholder until the model is written: every access is reported as a guest error)
#pragma once

#include "core/device.hpp"
#include "uda1341.hpp"
#include "bdma.hpp"

namespace sim {

class Iis : public Device {
 public:
  Iis(DeviceContext& ctx, Uda1341& codec, Bdma& bdma);
  std::string_view name() const override { return "iis"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override {}
};

}  // namespace sim
