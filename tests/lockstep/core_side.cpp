/*
 * Wraps our ARM core so that the lockstep harness can load a state, run one instruction or
 * interrupt entry and read the state and cycle count back. The core reaches the low addresses
 * directly through two regions, while other addresses come back to this class as bus port calls,
 * which mirror the same memory and charge the matching wait states. Since direct stores bypass the
 * port, the list of writes holds the mirrored ones alone.
 */
#include "core_side.hpp"

#include <array>
#include <span>

#include "cpu/arm7tdmi.hpp"
#include "cpu/bus_port.hpp"

namespace lockstep {

namespace {

using sim::cpu::Mode;

constexpr Mode kBankModes[6] = {Mode::User, Mode::Fiq,   Mode::Irq,
                                Mode::Svc,  Mode::Abort, Mode::Undef};

// Our core on the memory: its first `size` bytes two directly reached regions (the core's fast
// path; one Timing record each half), every other address the same memory again through the
// bus port (its slow path) at the wait states of the half it mirrors.
class CoreSide final : public Side, sim::cpu::BusPort {
 public:
  // The regions point into mem_ and timing_, so those two must stay declared before region_, and
  // all three before core_.
  explicit CoreSide(std::uint32_t size)
      : mem_(size),
        region_{{{0, size / 2, mem_.data(), true, &timing_[0]},
                 {size / 2, size / 2, mem_.data() + size / 2, true, &timing_[1]}}},
        core_(*this) {}

  const char* name() const override { return "ours"; }
  FlatMemory& memory() override { return mem_; }
  std::uint32_t direct_size() const override { return mem_.size(); }
  std::uint64_t stores() const override { return core_.stores(); }

  // Order matters: CPSR first, so that set_reg reaches the bank of the new mode; the banked copies
  // next, so that s.r wins for the current mode's r13 and r14; the PC last, after the invalidate,
  // so that fetching restarts on current memory.
  void set_state(const State& s) override {
    core_.set_cpsr(s.cpsr);
    for (int b = 0; b < 6; ++b) {
      core_.set_banked(kBankModes[b], 13, s.r13_14[b][0]);
      core_.set_banked(kBankModes[b], 14, s.r13_14[b][1]);
      if (b) core_.set_spsr_of(kBankModes[b], s.spsrs[b]);
    }
    for (int i = 0; i < 5; ++i) {
      core_.set_banked(Mode::User, 8 + i, s.usr_r8_12[i]);
      core_.set_banked(Mode::Fiq, 8 + i, s.fiq_r8_12[i]);
    }
    for (int i = 0; i < 15; ++i) core_.set_reg(i, s.r[i]);
    core_.invalidate(0, mem_.size());
    core_.set_pc(s.r[15]);
  }

  State state() override {
    State s{};
    for (int i = 0; i < 15; ++i) s.r[i] = core_.reg(i);
    s.r[15] = core_.pc();
    s.cpsr = core_.cpsr();
    for (int b = 0; b < 6; ++b) {
      s.r13_14[b][0] = core_.banked(kBankModes[b], 13);
      s.r13_14[b][1] = core_.banked(kBankModes[b], 14);
      if (b) s.spsrs[b] = core_.spsr_of(kBankModes[b]);
    }
    for (int i = 0; i < 5; ++i) {
      s.usr_r8_12[i] = core_.banked(Mode::User, 8 + i);
      s.fiq_r8_12[i] = core_.banked(Mode::Fiq, 8 + i);
    }
    const std::uint32_t m = s.cpsr & 0x1F;
    // User (0x10) and System (0x1F) modes have no SPSR, so 0 stands in for it.
    s.spsr = m == 0x10 || m == 0x1F ? 0 : core_.spsr();
    return s;
  }

  int step() override {
    writes.clear();
    const std::uint64_t c0 = core_.cycles();
    // A budget of one cycle is used up by the first instruction, so run() returns after it, with
    // its whole cost counted.
    core_.run(c0 + 1);
    return static_cast<int>(core_.cycles() - c0);
  }

  int interrupt(bool irq, bool fiq, std::uint32_t vector) override {
    const std::uint64_t c0 = core_.cycles();
    vector_ = vector;
    // The lines are up for this one run, which takes the entry, and dropped again so that the next
    // step() is not interrupted.
    hold_lines(irq, fiq);
    core_.run(c0 + 1);
    hold_lines(false, false);
    return static_cast<int>(core_.cycles() - c0);
  }
  void set_waits(const Waits& low, const Waits& high) override {
    mem_.waits[0] = low;
    mem_.waits[1] = high;
    for (int h = 0; h < 2; ++h)
      for (int i = 0; i < 3; ++i) {
        timing_[h].n[i] = mem_.waits[h].ns[i];
        timing_[h].s[i] = mem_.waits[h].ns[3 + i];
      }
    core_.timing_changed();
  }
  void hold_lines(bool irq, bool fiq) override {
    core_.set_irq(irq);
    core_.set_fiq(fiq);
  }
  std::uint32_t irq_vector() override { return vector_; }

  void memory_changed(std::uint32_t addr, unsigned size) override {
    core_.invalidate(addr, size);
    // Setting the PC to itself makes the core fetch again, so opcodes already in the pipeline are
    // replaced by the changed memory.
    core_.set_pc(core_.pc());
  }

  // BusPort: the memory's mirrors.
  std::span<const sim::cpu::Region> regions() override { return region_; }
  bool read(std::uint32_t addr, unsigned size, bool seq, std::uint32_t& value,
            std::uint64_t& cycles) override {
    value = mem_.read(addr, size);
    cycles = cost(addr, size, seq);
    return true;
  }
  bool write(std::uint32_t addr, std::uint32_t value, unsigned size, bool seq,
             std::uint64_t& cycles) override {
    core_.invalidate(addr & mem_.mask(), size);  // before the write: the pipeline keeps the old
    mem_.write(addr, value, size);
    // The value is cut to the access size, e.g. 0x1234 stored as a byte is recorded as 0x34. Size
    // 4 is kept apart because a shift by 32 is undefined.
    writes.push_back({addr, size == 4 ? value : value & ((1u << (8 * size)) - 1), size});
    cycles = cost(addr, size, seq);
    return true;
  }

 private:
  std::uint64_t cost(std::uint32_t addr, unsigned size, bool seq) const {
    // Entries 0 to 2 are the nonsequential costs by size, 3 to 5 the sequential ones, the same
    // layout set_waits() unpacks.
    return mem_.waits_at(addr)[sim::cpu::size_index(size) + (seq ? 3 : 0)];
  }

  FlatMemory mem_;
  sim::cpu::Timing timing_[2];
  std::array<sim::cpu::Region, 2> region_;
  sim::cpu::Arm7tdmi core_;
  std::uint32_t vector_ = 0x18;
};

}  // namespace

std::unique_ptr<Side> make_core_side(std::uint32_t size) {
  return std::make_unique<CoreSide>(size);
}

}  // namespace lockstep
