/*
 * Stores four registers and gives them back unchanged, with reset() loading their start values
 * from the table. An access that reg_at() does not resolve reads as 0 or is dropped.
 */
#include "sysctl.hpp"

namespace sim {
namespace {

constexpr RegSpec kRegTable[] = {
    {0x00000, "SYSCFG", 0x1},
    {0x00004, "NCACHBE0", 0},
    {0x00008, "NCACHBE1", 0},
    {0x40000, "SBUSCON", 0x80001B1B},
};
// Table positions are the indexes into regs_, and syscfg() and sbuscon() use 0 and 3 directly, so
// the order must stay.
static_assert(std::size(kRegTable) == 4);

}  // namespace

SysCtl::SysCtl(DeviceContext& ctx) : Device(ctx) {
  reset();
}

void SysCtl::reset() {
  for (std::size_t i = 0; i < regs_.size(); ++i) regs_[i] = kRegTable[i].reset_value;
}

std::uint32_t SysCtl::read(std::uint32_t offset, unsigned size) {
  const auto idx = reg_at(kRegTable, "read", offset, size);
  if (!idx) return 0;
  return regs_[*idx];
}

void SysCtl::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const auto idx = reg_at(kRegTable, "write", offset, size);
  if (!idx) return;
  regs_[*idx] = value;
  trace("write", {{"reg", kRegTable[*idx].name}, {"value", value}});
}

}  // namespace sim
