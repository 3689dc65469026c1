// System configuration block of the S3C44B0X: SYSCFG, NCACHBE0, NCACHBE1 and SBUSCON.
//
// - Models: the four registers, accepted and recorded.
// - Not modelled: their effect. The virtual board has no cache, no write buffer and a single bus
//   master at a time, so the cache mode, the non-cacheable areas and the bus priorities change
//   nothing in what the board does. Offsets outside the four registers are guest errors.
#pragma once

#include "register_block.hpp"

namespace sim {

namespace sysctl {
enum : std::uint32_t {
  SYSCFG = 0x00000,
  NCACHBE0 = 0x00004,
  NCACHBE1 = 0x00008,
  SBUSCON = 0x40000
};
inline constexpr Reg kRegs[] = {
    {SYSCFG, "SYSCFG", 0x1},
    {NCACHBE0, "NCACHBE0"},
    {NCACHBE1, "NCACHBE1"},
    {SBUSCON, "SBUSCON", 0x80001B1B},
};
}  // namespace sysctl

class SysCtl : public RegisterBlock {
 public:
  explicit SysCtl(DeviceContext& ctx, std::string_view name)
      : RegisterBlock(ctx, name, sysctl::kRegs) {}
};

}  // namespace sim
