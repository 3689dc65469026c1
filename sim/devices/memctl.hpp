// Memory controller of the S3C44B0X: BWSCON, BANKCON0..7, REFRESH, BANKSIZE, MRSRB6, MRSRB7.
//
// The registers are accepted and recorded: the virtual board's memory map is fixed (ROM in bank
// 0, the seven-segment latch in bank 1, the keypad in bank 3, 8 MB of RAM in bank 6) and its
// accesses take no wait states, so bus widths, timings, refresh and bank sizes change nothing.
// Offsets outside the thirteen registers are guest errors.
#pragma once

#include <array>

#include "core/device.hpp"

namespace sim {

class MemCtl : public Device {
 public:
  explicit MemCtl(DeviceContext& ctx);
  std::string_view name() const override { return "memctl"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;

  // Recorded value of the register at `offset` (0 for BWSCON ... 0x30 for MRSRB7).
  std::uint32_t reg(std::uint32_t offset) const { return regs_[(offset / 4) % regs_.size()]; }

 private:
  std::array<std::uint32_t, 13> regs_{};
};

}  // namespace sim
