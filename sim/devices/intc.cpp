/*
 * Collects interrupt requests as pending bits, picks the one the core serves next and answers the
 * guest's register accesses. Requests only set bits in pend_; masking and the IRQ or FIQ choice
 * are applied when the state is looked at, so a request latched while masked is delivered once the
 * mask opens. Taking an IRQ marks the source in ispr_ but leaves its pending bit set. The guest
 * must write that bit to I_ISPC or F_ISPC, or the same request is delivered again.
 */
#include "intc.hpp"

#include <algorithm>

namespace sim {
namespace {

// Rows must stay in the order of the Reg enum, because an index found here also selects the slot
// in regs_ and the case in read and write. The two flags are readable, then writable.
constexpr RegSpec kRegTable[] = {
    {0x00, "INTCON", 0x7},
    {0x04, "INTPND", 0, true, false},
    {0x08, "INTMOD", 0},
    {0x0C, "INTMSK", 0x07FFFFFF},
    {0x10, "I_PSLV", 0x1B1B1B1B},
    {0x14, "I_PMST", 0x1F1B},
    {0x18, "I_CSLV", 0x1B1B1B1B, true, false},
    {0x1C, "I_CMST", 0x1B, true, false},
    {0x20, "I_ISPR", 0, true, false},
    {0x24, "I_ISPC", 0, false, true},
    {0x38, "F_ISPR", 0, true, false},
    {0x3C, "F_ISPC", 0, false, true},
};

// Members of the master groups mGA..mGD, in the order their priority fields are listed.
constexpr int kGroups[4][4] = {
    {kIntEINT0, kIntEINT1, kIntEINT2, kIntEINT3},
    {kIntEINT4567, kIntTICK, kIntZDMA0, kIntZDMA1},
    {kIntBDMA0, kIntBDMA1, kIntWDT, kIntUERR01},
    {kIntTIMER0, kIntTIMER1, kIntTIMER2, kIntTIMER3},
};
constexpr int kRest[] = {kIntTIMER4, kIntTIMER5, kIntURXD0, kIntURXD1, kIntIIC,
                         kIntSIO,    kIntUTXD0,  kIntUTXD1, kIntRTC,   kIntADC};

}  // namespace

Intc::Intc(DeviceContext& ctx) : Device(ctx) {
  reset();
}

void Intc::reset() {
  for (std::size_t i = 0; i < kRegs; ++i) regs_[i] = kRegTable[i].reset_value;
  // Held levels are forgotten too, so a device still asserting its line must call set_level again
  // to become pending.
  pend_ = level_ = ispr_ = fispr_ = 0;
  rot_.fill(0);
  last_serviced_ = -1;
}

std::uint32_t Intc::vector_of(int source) {
  switch (source) {
    case kIntEINT0:
      return 0x20;
    case kIntEINT1:
      return 0x24;
    case kIntEINT2:
      return 0x28;
    case kIntEINT3:
      return 0x2C;
    case kIntEINT4567:
      return 0x30;
    case kIntTICK:
      return 0x34;
    case kIntZDMA0:
      return 0x40;
    case kIntZDMA1:
      return 0x44;
    case kIntBDMA0:
      return 0x48;
    case kIntBDMA1:
      return 0x4C;
    case kIntWDT:
      return 0x50;
    case kIntUERR01:
      return 0x54;
    case kIntTIMER0:
      return 0x60;
    case kIntTIMER1:
      return 0x64;
    case kIntTIMER2:
      return 0x68;
    case kIntTIMER3:
      return 0x6C;
    case kIntTIMER4:
      return 0x70;
    case kIntTIMER5:
      return 0x74;
    case kIntURXD0:
      return 0x80;
    case kIntURXD1:
      return 0x84;
    case kIntIIC:
      return 0x88;
    case kIntSIO:
      return 0x8C;
    case kIntUTXD0:
      return 0x90;
    case kIntUTXD1:
      return 0x94;
    case kIntRTC:
      return 0xA0;
    case kIntADC:
      return 0xC0;
    default:
      return 0x18;
  }
}

void Intc::request(int source) {
  if (source < 0 || source >= kIntSources) return;
  pend_ |= 1u << source;
}

void Intc::set_level(int source, bool asserted) {
  if (source < 0 || source >= kIntSources) return;
  const std::uint32_t bit = 1u << source;
  if (asserted) {
    level_ |= bit;
    pend_ |= bit;
  } else {
    // Dropping the line leaves the latched pending bit alone; from here on a write to I_ISPC or
    // F_ISPC can clear it.
    level_ &= ~bit;
  }
}

int Intc::select_irq() const {
  const std::uint32_t req = deliverable_irq();
  if (!req) return -1;
  const std::uint32_t pslv = regs_[kPslv];
  const std::uint32_t pmst = regs_[kPmst];
  // Best member of each group.
  int best_of[4];
  for (int g = 0; g < 4; ++g) {
    best_of[g] = -1;
    int best_rank = 99;
    for (int i = 0; i < 4; ++i) {
      const int src = kGroups[g][i];
      if (!(req & (1u << src))) continue;
      // For group 1, member 2 the shift is 24 - 8 + 6 - 4 = 18, which picks bits 19:18.
      int rank = static_cast<int>((pslv >> (24 - 8 * g + 6 - 2 * i)) & 3);
      const bool fixed = pmst & (1u << (11 - g));
      // rot_ holds the field value that now ranks first. After a source with field 1 is served it
      // is 2, so fields 2, 3, 0, 1 rank 0, 1, 2, 3.
      if (!fixed) rank = (rank + 4 - rot_[g]) % 4;
      rank = rank * 4 + i;  // equal fields: listed order decides
      if (rank < best_rank) {
        best_rank = rank;
        best_of[g] = src;
      }
    }
  }
  int best = -1;
  int best_rank = 99;
  for (int g = 0; g < 4; ++g) {
    if (best_of[g] < 0) continue;
    const int rank = static_cast<int>((pmst >> (6 - 2 * g)) & 3) * 4 + g;
    if (rank < best_rank) {
      best_rank = rank;
      best = best_of[g];
    }
  }
  if (best >= 0) return best;
  // Reached only when no grouped source is deliverable, so these ten never beat a group member.
  for (int src : kRest)
    if (req & (1u << src)) return src;
  return -1;
}

std::uint32_t Intc::acknowledge_irq() {
  const int src = select_irq();
  if (src < 0) return 0x18;
  // Assigned, not ORed: only the latest source taken stays marked, even if the guest has not
  // cleared an earlier one.
  ispr_ = 1u << src;
  last_serviced_ = src;
  // In a rotating group the source just served drops to the lowest priority of the group.
  for (int g = 0; g < 4; ++g)
    for (int i = 0; i < 4; ++i)
      if (kGroups[g][i] == src && !(regs_[kPmst] & (1u << (11 - g)))) {
        const auto field = (regs_[kPslv] >> (24 - 8 * g + 6 - 2 * i)) & 3;
        rot_[g] = static_cast<std::uint8_t>((field + 1) % 4);
      }
  trace("irq", {{"source", src}});
  if (regs_[kCon] & 4) return 0x18;
  return vector_of(src);
}

std::uint32_t Intc::read(std::uint32_t offset, unsigned size) {
  const auto idx = reg_at(kRegTable, "read", offset, size);
  if (!idx) return 0;
  if (!kRegTable[*idx].readable) {
    guest_error(std::string("read of write-only register ") + std::string(kRegTable[*idx].name));
    return 0;
  }
  switch (*idx) {
    case kPnd:
      return pend_;
    case kIspr:
      return ispr_;
    case kFispr:
      return fispr_;
    case kCslv:
      return regs_[kPslv];
    case kCmst:
      return regs_[kPmst] & 0xFF;
    default:
      return regs_[*idx];
  }
}

void Intc::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const auto idx = reg_at(kRegTable, "write", offset, size);
  if (!idx) return;
  if (!kRegTable[*idx].writable) {
    guest_error(std::string("write to read-only register ") + std::string(kRegTable[*idx].name));
    return;
  }
  switch (*idx) {
    case kIspc:
      ispr_ &= ~value;
      // A source whose line is still held stays pending: with bit 3 set in both value and level_,
      // the mask ~value | level_ keeps bit 3. The in-service bit is cleared regardless.
      pend_ &= ~value | level_;
      break;
    case kFispc:
      fispr_ &= ~value;
      pend_ &= ~value | level_;
      break;
    case kMsk:
      regs_[kMsk] = value & (kIntAllSources | kIntGlobalBit);
      break;
    case kMod:
      regs_[kMod] = value & kIntAllSources;
      break;
    case kCon:
      regs_[kCon] = value & 7;
      break;
    case kPmst:
      regs_[kPmst] = value & 0x1FFF;
      break;
    default:
      // Only I_PSLV gets here; it uses all 32 bits, so nothing is masked off.
      regs_[*idx] = value;
      break;
  }
}

}  // namespace sim
