// Interrupt controller of the S3C44B0X.
//
// Models: the 26 request lines (pulse requests latch in INTPND until cleared through I_ISPC or
// F_ISPC; level requests keep their pending bit set while the line is held), INTMSK with the
// global mask bit, INTMOD (IRQ or FIQ per source), INTCON (IRQ and FIQ line enables, vectored or
// non-vectored IRQ), the priority logic of I_PSLV and I_PMST (four master groups of four slaves,
// fixed or rotating, then the ten remaining sources in fixed order), I_ISPR (the IRQ being
// serviced, set when the core takes the IRQ) and the vector each source branches to in vectored
// mode.
// Reading of the priority fields: in each byte of I_PSLV (mGA in bits 31:24, mGB 23:16, mGC 15:8,
// mGD 7:0) and in bits 7:0 of I_PMST (mGA in 7:6 ... mGD in 1:0), the two-bit field of the first
// listed member comes first (most significant) and a lower value wins. The reset values give the
// chip's documented default order (EINT0 first, ADC last). I_PMST bit 12 selects fixed master
// priority, bits 11 to 8 fixed slave priority for mGA to mGD; a group left rotating moves the
// source just served to the lowest priority of its group.
// Not modelled: the FIQ vectoring (an FIQ always enters at 0x1C).
#pragma once

#include <array>
#include <cstdint>

#include "core/device.hpp"

namespace sim {

// Interrupt source numbers: the bit of each source in INTPND, INTMSK, INTMOD and I_ISPC.
enum IntSource : int {
  kIntADC = 0,
  kIntRTC,
  kIntUTXD1,
  kIntUTXD0,
  kIntSIO,
  kIntIIC,
  kIntURXD1,
  kIntURXD0,
  kIntTIMER5,
  kIntTIMER4,
  kIntTIMER3,
  kIntTIMER2,
  kIntTIMER1,
  kIntTIMER0,
  kIntUERR01,
  kIntWDT,
  kIntBDMA1,
  kIntBDMA0,
  kIntZDMA1,
  kIntZDMA0,
  kIntTICK,
  kIntEINT4567,
  kIntEINT3,
  kIntEINT2,
  kIntEINT1,
  kIntEINT0,
  kIntSources
};
constexpr std::uint32_t kIntGlobalBit = 1u << 26;
constexpr std::uint32_t kIntAllSources = (1u << kIntSources) - 1;

namespace intc {
enum : std::uint32_t {
  INTCON = 0x00,
  INTPND = 0x04,
  INTMOD = 0x08,
  INTMSK = 0x0C,
  I_PSLV = 0x10,
  I_PMST = 0x14,
  I_CSLV = 0x18,
  I_CMST = 0x1C,
  I_ISPR = 0x20,
  I_ISPC = 0x24,
  F_ISPR = 0x38,
  F_ISPC = 0x3C,
};
// INTCON
constexpr Field CON_FIQ_OFF{0}, CON_IRQ_OFF{1}, CON_NON_VECTORED{2};
// I_PMST: fixed master priority, fixed slave priority of group g (0 mGA .. 3 mGD), and the
// two-bit master field of group g.
constexpr Field PMST_FIXED_MASTER{12};
constexpr Field pmst_fixed_slave(int g) {
  return {static_cast<unsigned>(11 - g)};
}
constexpr Field pmst_master(int g) {
  return {static_cast<unsigned>(6 - 2 * g), 2};
}
// I_PSLV: the two-bit field of member i of group g.
constexpr Field pslv_slave(int g, int i) {
  return {static_cast<unsigned>(30 - 8 * g - 2 * i), 2};
}

// The pending, in-service and mode registers hold one bit a source.
inline constexpr Reg kRegs[] = {
    {INTCON, "INTCON", 0x7, Access::ReadWrite, W32, 0x7},
    {INTPND, "INTPND", 0, Access::ReadOnly},
    {INTMOD, "INTMOD", 0, Access::ReadWrite, W32, kIntAllSources},
    {INTMSK, "INTMSK", 0x07FFFFFF, Access::ReadWrite, W32, kIntAllSources | kIntGlobalBit},
    {I_PSLV, "I_PSLV", 0x1B1B1B1B},
    {I_PMST, "I_PMST", 0x1F1B, Access::ReadWrite, W32, 0x1FFF},
    {I_CSLV, "I_CSLV", 0, Access::ReadOnly},
    {I_CMST, "I_CMST", 0, Access::ReadOnly},
    {I_ISPR, "I_ISPR", 0, Access::ReadOnly},
    {I_ISPC, "I_ISPC", 0, Access::WriteOnly},
    {F_ISPR, "F_ISPR", 0, Access::ReadOnly},
    {F_ISPC, "F_ISPC", 0, Access::WriteOnly},
};
}  // namespace intc

class Intc : public Device, public IrqController {
 public:
  explicit Intc(DeviceContext& ctx, std::string_view name);
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;

  // A pulse request: latches the source's pending bit.
  void request(int source) override;
  // A level request: the pending bit is held set while `asserted` is true.
  void set_level(int source, bool asserted) override;
  // The line of a source, for the device that raises it.
  IrqLine line(int source) { return {*this, source}; }

  // What the core sees (asked after every device access, so kept inline).
  bool irq_asserted() const { return !intc::CON_IRQ_OFF(regs_[kCon]) && deliverable_irq() != 0; }
  bool fiq_asserted() const { return !intc::CON_FIQ_OFF(regs_[kCon]) && deliverable_fiq() != 0; }
  // Counts the calls that may have changed what the core sees (requests, register writes,
  // reset): while it stands still, so do irq_asserted() and fiq_asserted().
  std::uint64_t changes() const { return changes_; }
  // Any unmasked request, IRQ or FIQ, whatever the line enables: what ends idle mode.
  bool wake_request() const { return (deliverable_irq() | deliverable_fiq()) != 0; }
  // The core takes an IRQ: the serviced source is chosen by priority and marked in I_ISPR.
  // Returns the address the core branches to: the source's vector in vectored mode, else 0x18.
  std::uint32_t acknowledge_irq();
  // Vector of a source in vectored mode (0x20 for EINT0 ... 0xC0 for ADC).
  static std::uint32_t vector_of(int source);

  std::uint32_t pending() const { return regs_[kPnd]; }
  std::uint32_t mask() const { return regs_[kMsk]; }
  std::uint32_t in_service() const { return regs_[kIspr]; }

 private:
  bool describe(StateList& s) override;
  void loaded() override { ++changes_; }
  static constexpr const Reg& kCon = row<intc::kRegs, intc::INTCON>;
  static constexpr const Reg& kPnd = row<intc::kRegs, intc::INTPND>;
  static constexpr const Reg& kMod = row<intc::kRegs, intc::INTMOD>;
  static constexpr const Reg& kMsk = row<intc::kRegs, intc::INTMSK>;
  static constexpr const Reg& kPslv = row<intc::kRegs, intc::I_PSLV>;
  static constexpr const Reg& kPmst = row<intc::kRegs, intc::I_PMST>;
  static constexpr const Reg& kIspr = row<intc::kRegs, intc::I_ISPR>;
  static constexpr const Reg& kFispr = row<intc::kRegs, intc::F_ISPR>;

  int select_irq() const;
  // The rank of member i of group g in its group (lower wins) with the current rotation.
  int slave_rank(int g, int i) const;
  std::uint32_t deliverable_irq() const {
    if (regs_[kMsk] & kIntGlobalBit) return 0;
    return regs_[kPnd] & ~regs_[kMsk] & ~regs_[kMod] & kIntAllSources;
  }
  std::uint32_t deliverable_fiq() const {
    if (regs_[kMsk] & kIntGlobalBit) return 0;
    return regs_[kPnd] & ~regs_[kMsk] & regs_[kMod] & kIntAllSources;
  }

  std::uint32_t level_ = 0;
  std::uint64_t changes_ = 0;
  std::array<std::uint8_t, 4> rot_{};  // rotation of each master group's slave order
  int last_serviced_ = -1;
};

}  // namespace sim
