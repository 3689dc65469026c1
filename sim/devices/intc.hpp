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

class Intc : public Device {
 public:
  explicit Intc(DeviceContext& ctx);
  std::string_view name() const override { return "intc"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;

  // A pulse request: latches the source's pending bit.
  void request(int source);
  // A level request: the pending bit is held set while `asserted` is true.
  void set_level(int source, bool asserted);

  // What the core sees (asked after every device access, so kept inline).
  bool irq_asserted() const { return !(regs_[kCon] & 2) && deliverable_irq() != 0; }
  bool fiq_asserted() const { return !(regs_[kCon] & 1) && deliverable_fiq() != 0; }
  // Any unmasked request, IRQ or FIQ, whatever the line enables: what ends idle mode.
  bool wake_request() const { return (deliverable_irq() | deliverable_fiq()) != 0; }
  // The core takes an IRQ: the serviced source is chosen by priority and marked in I_ISPR.
  // Returns the address the core branches to: the source's vector in vectored mode, else 0x18.
  std::uint32_t acknowledge_irq();
  // Vector of a source in vectored mode (0x20 for EINT0 ... 0xC0 for ADC).
  static std::uint32_t vector_of(int source);

  std::uint32_t pending() const { return pend_; }
  std::uint32_t mask() const { return regs_[kMsk]; }
  std::uint32_t in_service() const { return ispr_; }

 private:
  enum Reg : std::size_t {
    kCon,
    kPnd,
    kMod,
    kMsk,
    kPslv,
    kPmst,
    kCslv,
    kCmst,
    kIspr,
    kIspc,
    kFispr,
    kFispc,
    kRegs
  };
  int select_irq() const;
  std::uint32_t deliverable_irq() const {
    if (regs_[kMsk] & kIntGlobalBit) return 0;
    return pend_ & ~regs_[kMsk] & ~regs_[kMod] & kIntAllSources;
  }
  std::uint32_t deliverable_fiq() const {
    if (regs_[kMsk] & kIntGlobalBit) return 0;
    return pend_ & ~regs_[kMsk] & regs_[kMod] & kIntAllSources;
  }

  std::array<std::uint32_t, kRegs> regs_{};
  std::uint32_t pend_ = 0;
  std::uint32_t level_ = 0;
  std::uint32_t ispr_ = 0;
  std::uint32_t fispr_ = 0;
  std::array<std::uint8_t, 4> rot_{};  // rotation of each master group's slave order
  int last_serviced_ = -1;
};

}  // namespace sim
