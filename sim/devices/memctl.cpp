#include "memctl.hpp"

namespace sim {
namespace {

constexpr RegSpec kRegTable[] = {
    {0x00, "BWSCON", 0},         {0x04, "BANKCON0", 0x700},   {0x08, "BANKCON1", 0x700},
    {0x0C, "BANKCON2", 0x700},   {0x10, "BANKCON3", 0x700},   {0x14, "BANKCON4", 0x700},
    {0x18, "BANKCON5", 0x700},   {0x1C, "BANKCON6", 0x18008}, {0x20, "BANKCON7", 0x18008},
    {0x24, "REFRESH", 0xAC0000}, {0x28, "BANKSIZE", 0},       {0x2C, "MRSRB6", 0},
    {0x30, "MRSRB7", 0},
};
static_assert(std::size(kRegTable) == 13);

}  // namespace

MemCtl::MemCtl(DeviceContext& ctx) : Device(ctx) {
  reset();
}

void MemCtl::reset() {
  for (std::size_t i = 0; i < regs_.size(); ++i) regs_[i] = kRegTable[i].reset_value;
}

std::uint32_t MemCtl::read(std::uint32_t offset, unsigned size) {
  const auto idx = reg_at(kRegTable, "read", offset, size);
  if (!idx) return 0;
  return regs_[*idx];
}

void MemCtl::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const auto idx = reg_at(kRegTable, "write", offset, size);
  if (!idx) return;
  regs_[*idx] = value;
  trace("write", {{"reg", kRegTable[*idx].name}, {"value", value}});
}

}  // namespace sim
