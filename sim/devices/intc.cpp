/*
 * Collects interrupt requests as bits of a pending register and decides which one the core takes.
 * Devices set bits through request() or set_level(); acknowledge_irq() picks a winner with
 * select_irq(), marks it as in service and returns the address to branch to. The pending bit
 * outlives that step: the guest clears it by writing I_ISPC or F_ISPC, and a line still held in
 * level_ withstands the clear.
 */
#include "intc.hpp"

#include <algorithm>

namespace sim {
namespace {

// Members of the master groups mGA..mGD, in the order their priority fields are listed.
constexpr int kGroups[4][4] = {
    {kIntEINT0, kIntEINT1, kIntEINT2, kIntEINT3},
    {kIntEINT4567, kIntTICK, kIntZDMA0, kIntZDMA1},
    {kIntBDMA0, kIntBDMA1, kIntWDT, kIntUERR01},
    {kIntTIMER0, kIntTIMER1, kIntTIMER2, kIntTIMER3},
};
// Ranked by position, which is also descending bit number, 9 down to 0. Together with kGroups this
// covers the 26 sources once each; a source listed in neither could be pending yet never be
// chosen.
constexpr int kRest[] = {kIntTIMER4, kIntTIMER5, kIntURXD0, kIntURXD1, kIntIIC,
                         kIntSIO,    kIntUTXD0,  kIntUTXD1, kIntRTC,   kIntADC};

// The vector of each source in vectored mode, by source number.
constexpr std::uint32_t kVector[kIntSources] = {
    0xC0,                          // ADC
    0xA0,                          // RTC
    0x94, 0x90, 0x8C, 0x88,        // UTXD1, UTXD0, SIO, IIC
    0x84, 0x80,                    // URXD1, URXD0
    0x74, 0x70, 0x6C, 0x68, 0x64,  // TIMER5 .. TIMER1
    0x60,                          // TIMER0
    0x54, 0x50, 0x4C, 0x48,        // UERR01, WDT, BDMA1, BDMA0
    0x44, 0x40, 0x34, 0x30,        // ZDMA1, ZDMA0, TICK, EINT4567
    0x2C, 0x28, 0x24, 0x20,        // EINT3 .. EINT0
};

using namespace intc;

}  // namespace

Intc::Intc(DeviceContext& ctx, std::string_view name) : Device(ctx, name, kRegs) {
  reset();
}

void Intc::reset() {
  // The counter is bumped, not zeroed, and describe() leaves it out, so a caller comparing counts
  // sees a reset as a change.
  ++changes_;
  reset_state();
}

bool Intc::describe(StateList& s) {
  s.value(level_, 0u);
  s.values(rot_, 0);
  s.value(last_serviced_, -1);
  return true;
}

std::uint32_t Intc::vector_of(int source) {
  return source >= 0 && source < kIntSources ? kVector[source] : 0x18;
}

void Intc::request(int source) {
  if (source < 0 || source >= kIntSources) return;
  ++changes_;
  regs_[kPnd] |= 1u << source;
}

void Intc::set_level(int source, bool asserted) {
  if (source < 0 || source >= kIntSources) return;
  ++changes_;
  const std::uint32_t bit = 1u << source;
  if (asserted) {
    level_ |= bit;
    regs_[kPnd] |= bit;
  } else {
    // Dropping the line leaves the pending bit latched until the guest clears it.
    level_ &= ~bit;
  }
}

// Example of a rotating group: with fields 0, 1, 2, 3 and rot_ 2 (the second member was just
// served) the ranks are 2, 3, 0, 1, so the third member leads. Adding 4 before subtracting keeps
// the operand of % from going negative.
int Intc::slave_rank(int g, int i) const {
  const int field = static_cast<int>(pslv_slave(g, i)(regs_[kPslv]));
  return pmst_fixed_slave(g)(regs_[kPmst]) ? field : (field + 4 - rot_[g]) % 4;
}

int Intc::select_irq() const {
  const std::uint32_t req = deliverable_irq();
  if (!req) return -1;
  const std::uint32_t pmst = regs_[kPmst];
  // Best member of each group.
  int best_of[4];
  for (int g = 0; g < 4; ++g) {
    best_of[g] = -1;
    int best_rank = 99;
    for (int i = 0; i < 4; ++i) {
      const int src = kGroups[g][i];
      if (!(req & (1u << src))) continue;
      const int rank = slave_rank(g, i) * 4 + i;  // equal fields: listed order decides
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
    // Equal master fields fall back to group order: field 1 in groups 1 and 2 gives 5 and 6, so
    // group 1 wins. The largest rank is 15, which lets 99 mean no candidate yet.
    const int rank = static_cast<int>(pmst_master(g)(pmst)) * 4 + g;
    if (rank < best_rank) {
      best_rank = rank;
      best = best_of[g];
    }
  }
  if (best >= 0) return best;
  for (int src : kRest)
    if (req & (1u << src)) return src;
  return -1;
}

std::uint32_t Intc::acknowledge_irq() {
  const int src = select_irq();
  if (src < 0) return 0x18;
  regs_[kIspr] = 1u << src;
  last_serviced_ = src;
  // In a rotating group the source just served drops to the lowest priority of the group.
  for (int g = 0; g < 4; ++g)
    for (int i = 0; i < 4; ++i)
      if (kGroups[g][i] == src && !pmst_fixed_slave(g)(regs_[kPmst]))
        rot_[g] = static_cast<std::uint8_t>((pslv_slave(g, i)(regs_[kPslv]) + 1) % 4);
  trace("irq", {{"source", src}});
  if (CON_NON_VECTORED(regs_[kCon])) return 0x18;
  return vector_of(src);
}

std::uint32_t Intc::read(std::uint32_t offset, unsigned size) {
  const Reg* r = decode(Dir::Read, offset, size);
  if (!r) return 0;
  switch (r->offset) {
    case I_CSLV:
      return regs_[kPslv];
    case I_CMST:
      return regs_[kPmst] & 0xFF;
    default:
      return regs_[*r];
  }
}

void Intc::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Reg* r = decode(Dir::Write, offset, size);
  if (!r) return;
  ++changes_;
  switch (r->offset) {
    case I_ISPC:
      regs_[kIspr] &= ~value;
      // With value 0x3 and level_ 0x1, bit 1 is cleared and bit 0 stays pending.
      regs_[kPnd] &= ~value | level_;
      break;
    case F_ISPC:
      regs_[kFispr] &= ~value;
      regs_[kPnd] &= ~value | level_;
      break;
    default:
      store(*r, value);
      break;
  }
}

}  // namespace sim
