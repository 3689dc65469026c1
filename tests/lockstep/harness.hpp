// The lockstep harness: two cores on equal memories, stepped instruction by instruction from
// the same state, compared after every step (every register of every mode, the flags, every
// memory write, the cycles). Any difference is reported with the instruction (disassembled),
// its address and both states.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "flat_memory.hpp"
#include "mgba_shim.h"
#include "streams.hpp"

namespace lockstep {

// One core of the pair, on its own FlatMemory of `size` bytes that every address reaches
// (modulo its size).
class Side {
 public:
  virtual ~Side() = default;
  virtual const char* name() const = 0;
  virtual FlatMemory& memory() = 0;
  virtual void set_state(const State& s) = 0;  // refills the pipeline from memory
  virtual State state() = 0;
  virtual int step() = 0;  // one instruction; its cycles
  // With the IRQ and FIQ lines as given, enters the exception the ARM7TDMI takes at this
  // boundary (FIQ before IRQ; the IRQ at `vector`, where a vectoring interrupt controller
  // sends it). Returns its cycles, 0 when the CPSR masks both.
  virtual int interrupt(bool irq, bool fiq, std::uint32_t vector) = 0;
  // Holds the lines active during the next step() (which the CPSR masks: nothing happens).
  virtual void hold_lines(bool irq, bool fiq) = 0;
  // Wait states of the lower and the upper half of the memory.
  virtual void set_waits(const Waits& low, const Waits& high) = 0;
  // Memory changed between instructions: drop what was fetched or decoded of it.
  virtual void memory_changed(std::uint32_t addr, unsigned size) = 0;
  // The stores of the last step that this side observed, and whether it observes every store
  // (false: stores to the first `direct_size` bytes bypass the log and are seen in memory).
  std::vector<Write> writes;
  virtual std::uint32_t direct_size() const { return 0; }
  virtual std::uint64_t stores() const { return 0; }
};

// libmgba's core behind the shim.
class OracleSide : public Side {
 public:
  explicit OracleSide(std::uint32_t size);
  ~OracleSide() override;
  const char* name() const override { return "oracle"; }
  FlatMemory& memory() override { return mem_; }
  void set_state(const State& s) override { mgba_shim_set_state(cpu_, &s); }
  State state() override {
    State s;
    mgba_shim_get_state(cpu_, &s);
    return s;
  }
  int step() override;
  int interrupt(bool irq, bool fiq, std::uint32_t vector) override;
  void hold_lines(bool, bool) override {}
  void set_waits(const Waits& low, const Waits& high) override {
    mem_.waits[0] = low;
    mem_.waits[1] = high;
    mgba_shim_refetch(cpu_);
  }
  void memory_changed(std::uint32_t, unsigned) override { mgba_shim_refetch(cpu_); }
  std::uint32_t next_opcode() const { return mgba_shim_next_opcode(cpu_); }
  void set_flags(std::uint32_t nzcv) { mgba_shim_set_flags(cpu_, nzcv); }
  mgba_shim* shim() { return cpu_; }

  // A trial step: taken back by undo_trial() (memory and registers as they were).
  int trial_step();
  void undo_trial(const State& before);

 private:
  FlatMemory mem_;
  mgba_shim_bus bus_;
  mgba_shim* cpu_;
  std::vector<Write> undo_;
};

// Wait states that tell N from S and the two halves of the memory apart: the lower half a slow
// 16-bit memory, the upper one a faster 16-bit memory.
constexpr Waits kSlowWaits{{4, 4, 8, 3, 3, 6}}, kFastWaits{{3, 3, 6, 2, 2, 4}};

// Makes the core under test ("ours") on a memory of `size` bytes.
using SideFactory = std::unique_ptr<Side> (*)(std::uint32_t size);
// The oracle again, as "ours": for checking the harness itself.
std::unique_ptr<Side> make_oracle_side(std::uint32_t size);

std::string disassemble(std::uint32_t op, bool thumb, std::uint32_t addr);
std::string describe(const State& s);
// The registers, flags and banks that differ, one per line ("" when none).
std::string state_diff(const State& ours, const State& oracle);

struct Options {
  std::uint64_t seed = 1;
  std::uint64_t instructions = 100000;
  std::uint32_t stream_length = 4000;  // instructions before new random state and memory
  std::uint32_t memory_size = 0x10000;
  bool thumb_only = false, arm_only = false;
  std::uint32_t max_reports = 5;  // differences printed in full
  // Wait states of the memory's lower and upper half (all 1: none).
  Waits low, high;
  bool interrupts = true;  // IRQ and FIQ requests at random boundaries
  bool stop_at_first = false;
};

struct Summary {
  std::uint64_t compared = 0;    // instructions run on both and compared
  std::uint64_t interrupts = 0;  // IRQ and FIQ entries compared
  std::uint64_t streams = 0;
  std::uint64_t differences = 0;
  std::map<std::string, std::uint64_t> excluded;   // reason -> instructions replaced
  std::map<std::uint32_t, std::uint64_t> by_mode;  // CPSR mode | T bit -> instructions
  std::map<std::string, std::uint64_t> by_kind;    // difference kind -> count
  std::vector<std::string> reports;                // the first few, in full
};

// Random streams over every mode and both states, each on fresh random memory and registers.
Summary run_random(const Options& o, SideFactory ours);

}  // namespace lockstep
