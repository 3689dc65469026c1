// (placeholder until the model is written: every access is reported as a guest error)
#pragma once

#include <vector>

#include "core/device.hpp"

namespace sim {

class Uda1341 : public Device {
 public:
  explicit Uda1341(DeviceContext& ctx);
  std::string_view name() const override { return "uda1341"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override {}

  // Everything the codec played so far, stereo frames interleaved (left, right) at the IIS frame
  // rate, with silence where nothing was played.
  const std::vector<std::int16_t>& audio() const { return audio_; }

 private:
  std::vector<std::int16_t> audio_;
};

}  // namespace sim
