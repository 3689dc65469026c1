// One round of a polling loop's work, from the read that leaves the loop to the next read of the
// same load, as a trace of the ARM instructions it ran, which can be run again on other values
// without the interpreter.
//
// Shapes taken: ARM code (any path, branches included) made of data processing with an immediate
// or an immediately shifted register (Rd not the PC), MRS of the CPSR, MSR of the CPSR's control
// byte that changes no more than the I and F bits, LDR/LDRB/STR/STRB with an immediate offset,
// LDRH/LDRSH/LDRSB/STRH with an immediate or register offset (any indexing, write-back, aligned
// word and half-word accesses only), B, BL and BX to ARM code; any condition but NV. Loads from RAM
// or ROM read the host memory, device accesses go to the port; a store to memory is not taken.
// Anything else ends the trace: no round is made of it.
// A trace records, for every instruction, whether its condition held, where it went next and which
// memory region each load reached: run again, a round that goes another way anywhere stops with a
// mismatch before its end, so a round run from the trace took the path the recorded one took, with
// the same regions reached (hence the same cycles, which the board measures).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "cpu/bus_port.hpp"
#include "cpu/conditions.hpp"

namespace sim::cpu {

// The registers a round works on: r0-r14 of the current mode (r[15] unused) and the CPSR.
struct RoundRegs {
  std::array<std::uint32_t, 16> r{};
  std::uint32_t cpsr = 0;
};

// What a round reaches outside its registers: RAM and ROM as the core's regions (the first RAM,
// the second ROM), devices through the port's calls.
class RoundPort {
 public:
  enum Region : std::uint8_t { kRam = 0, kRom = 1, kDevice = 2 };
  explicit RoundPort(std::span<const cpu::Region> regions) : regions_(regions) {}
  virtual ~RoundPort() = default;
  // Host memory for an access of `size` at `addr` (its region set), or nullptr for a device.
  const std::uint8_t* memory(std::uint32_t addr, unsigned size, Region& region) const {
    for (std::size_t i = 0; i < regions_.size() && i < kDevice; ++i) {
      const cpu::Region& r = regions_[i];
      if (addr - r.base < r.size && addr - r.base + size <= r.size) {
        region = static_cast<Region>(i);
        return r.host + (addr - r.base);
      }
    }
    region = kDevice;
    return nullptr;
  }
  // A device read or write in the round (false: the round cannot be made).
  virtual bool device_read(std::uint32_t addr, unsigned size, std::uint32_t& value) = 0;
  virtual bool device_write(std::uint32_t addr, std::uint32_t value, unsigned size) = 0;

 private:
  std::span<const cpu::Region> regions_;
};

struct RoundOp {
  enum Kind : std::uint8_t { kData, kMrs, kMsr, kLoad, kStore, kHalfLoad, kHalfStore, kB, kBx };
  // Runs the instruction, its condition held: sets the next instruction if not the one after it
  // and the region a memory access reached; false when it cannot be run here.
  using Run = bool (*)(const RoundOp&, RoundRegs&, RoundPort&, std::uint32_t& next,
                       std::uint8_t& region);
  Run run = nullptr;  // for its kind and operands (take_apart)
  std::uint32_t pc = 0, word = 0;
  Kind kind = kData;
  // As recorded: the condition held, the region a load or store reached, the next instruction.
  bool passed = false;
  std::uint8_t region = 0;
  std::uint32_t next = 0;
  // The word's fields, taken apart once.
  std::uint8_t cond = 0, op = 0, rd = 0, rn = 0, rm = 0, shift = 0, amount = 0, size = 0;
  bool imm = false, set = false, sign = false, pre = false, up = false, wb = false;
  std::uint32_t value = 0;  // the rotated immediate, a load's or store's immediate offset
  bool rotated = false;     // the immediate was rotated (its bit 31 is the shifter's carry)
  bool check = false;       // may go another way: a condition, a register target, a region
  // The registers the instruction reads and writes (15 for none): the same registers and CPSR
  // read give the same result again, while the memory it may load from stays (see replay()).
  bool memo = false;  // its result depends only on them: no device access, no store
  std::array<std::uint8_t, 3> in{15, 15, 15};
  std::array<std::uint8_t, 2> out{15, 15};
  std::uint16_t in_mask = 0, out_mask = 0;  // the same as bits, the CPSR as bit 15
  struct Seen {                             // in the reference round
    std::array<std::uint32_t, 2> out{};
    std::uint32_t cpsr_out = 0;
  } seen;
};

class RoundTrace {
 public:
  static constexpr unsigned kMaxOps = 64;
  // Runs from the instruction at `pc` (the polling load) until the code comes back to `pc`,
  // recording the path; false when the code leaves the shapes above, takes more than kMaxOps
  // instructions or never comes back. The code is read through the port's memory.
  bool record(std::uint32_t pc, RoundRegs& regs, RoundPort& port);
  // Runs the recorded path again from `regs` (their round starting at the polling load): false
  // when it goes another way or the port refuses an access (`regs` then holds a partial round).
  // The first round after forget() is the reference; in later ones an instruction that reads
  // only what is as in the reference is not run, its result then taken. That holds while memory
  // does not change: forget() after it may have.
  bool replay(RoundRegs& regs, RoundPort& port);
  void forget();

  std::uint32_t pc() const { return ops_.empty() ? 1 : ops_.front().pc; }
  std::size_t size() const { return ops_.size(); }
  const std::vector<RoundOp>& ops() const { return ops_; }
  // Registers the round writes (a bit each), stores it makes.
  std::uint16_t written() const { return written_; }
  unsigned stores() const { return stores_; }
  bool operator==(const RoundTrace& o) const;

 private:
  // What a later round does, as a round that started with the registers `marked_` marked did it
  // (replay()): the instructions it ran, in order, and before each (and at the end) the registers
  // and CPSR that instructions taken from the reference left since the last one run (reg 16: the
  // CPSR).
  struct Step {
    static constexpr std::uint8_t kSet = 0xFF;
    std::uint8_t op = kSet;   // the instruction run, or kSet
    std::uint8_t reg = 0;     // kSet: the register set
    std::uint16_t same = 0;   // run: what it wrote that was the reference's (bit 15: the CPSR)
    std::uint16_t after = 0;  // run: the registers marked after it
    std::uint32_t value = 0;  // kSet: its value
  };
  bool run_marked(RoundRegs& regs, RoundPort& port, std::size_t from, std::uint32_t differ,
                  bool keep);

  std::vector<RoundOp> ops_;
  bool reference_ = false;  // a round since forget() ran every instruction: `seen` holds it
  bool compiled_ = false;   // `steps_` hold for this reference
  std::uint32_t marked_ = 0;
  std::vector<Step> steps_;
  RoundRegs start_;  // that round's registers at its start
  std::uint16_t written_ = 0;
  unsigned stores_ = 0;
};

// The instruction `word` at `pc` in the shapes above (its kind), or false.
bool round_op_kind(std::uint32_t word, RoundOp::Kind& kind);
// The fields of `op.word` (of a kind round_op_kind gave) into `op`.
void take_apart(RoundOp& op);
// Runs one instruction on `regs`: whether its condition held, the next instruction, the region a
// memory access reached; false when it cannot be run here.
inline bool run_round_op(const RoundOp& op, RoundRegs& regs, RoundPort& port, bool& passed,
                         std::uint32_t& next, std::uint8_t& region) {
  next = op.pc + 4;
  region = 0;
  passed = op.cond == 0xE || cond_passes(op.cond, regs.cpsr >> 28);
  return !passed || op.run(op, regs, port, next, region);
}

}  // namespace sim::cpu
