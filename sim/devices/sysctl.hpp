// System configuration block of the S3C44B0X: SYSCFG, NCACHBE0, NCACHBE1 and SBUSCON.
//
// The registers are accepted and recorded: the virtual board has no cache, no write buffer and a
// single bus master at a time, so the cache mode, the non-cacheable areas and the bus priorities
// change nothing in what the board does. Offsets outside the four registers are guest errors.
#pragma once

#include <array>

#include "core/device.hpp"

namespace sim {

class SysCtl : public Device {
 public:
  explicit SysCtl(DeviceContext& ctx);
  std::string_view name() const override { return "sysctl"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;

  std::uint32_t syscfg() const { return regs_[0]; }
  std::uint32_t sbuscon() const { return regs_[3]; }

 private:
  std::array<std::uint32_t, 4> regs_{};
};

}  // namespace sim
