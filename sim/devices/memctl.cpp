/*
 * Records the memory-controller registers and works out from them what a bus access costs. A write
 * stores its value before calling on_change_, so a callback that asks cycles() gets the new
 * timing. reset() restores the table's values without that call.
 */
#include "memctl.hpp"

#include <algorithm>

namespace sim {
namespace {

constexpr RegSpec kRegTable[] = {
    {0x00, "BWSCON", 0},         {0x04, "BANKCON0", 0x700},   {0x08, "BANKCON1", 0x700},
    {0x0C, "BANKCON2", 0x700},   {0x10, "BANKCON3", 0x700},   {0x14, "BANKCON4", 0x700},
    {0x18, "BANKCON5", 0x700},   {0x1C, "BANKCON6", 0x18008}, {0x20, "BANKCON7", 0x18008},
    {0x24, "REFRESH", 0xAC0000}, {0x28, "BANKSIZE", 0},       {0x2C, "MRSRB6", 0},
    {0x30, "MRSRB7", 0},
};
// reset() walks this table by the size of regs_, also 13, so a new row needs a larger regs_ too.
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
  if (on_change_) on_change_();
}

unsigned MemCtl::cycles(unsigned bank, unsigned size, bool seq) const {
  if (bank > 7) return kSfrCycles;
  constexpr unsigned kSetup[4] = {0, 1, 2, 4};
  constexpr unsigned kAcc[8] = {1, 2, 3, 4, 6, 8, 10, 14};
  constexpr unsigned kPage[4] = {2, 3, 4, 6};
  const std::uint32_t con = regs_[1 + bank];
  const unsigned width = bank == 0 ? 2 : 1u << std::min(2u, (regs_[0] >> (4 * bank)) & 3);
  unsigned n, s;
  if (bank >= 6 && ((con >> 15) & 3) == 3) {
    const unsigned trcd = 2 + std::min(2u, (con >> 2) & 3);
    const unsigned cl = std::max(1u, (regs_[bank == 6 ? 11 : 12] >> 4) & 7);
    n = trcd + cl + 1;
    s = 1;
  } else {
    // BANKCON0 at 0x700 has Tacc code 7 and zeros elsewhere, so n is 14 and, without page mode, s
    // is 14 too. A 4-byte read from the 2-byte-wide bank 0 then takes two beats, 28 cycles.
    n = kSetup[(con >> 13) & 3] + kSetup[(con >> 11) & 3] + kAcc[(con >> 8) & 7] +
        kSetup[(con >> 6) & 3] + kSetup[(con >> 4) & 3];
    s = (con & 3) ? kPage[(con >> 2) & 3] : n;
  }
  const unsigned beats = size > width ? size / width : 1;
  return (seq ? s : n) + (beats - 1) * s;
}

}  // namespace sim
