// The ARM7TDMI core of the S3C44B0X, on Unicorn's TI925T model (a true ARMv4T core).
//
// Models: instruction execution in ARM and Thumb state, exception entry exactly as the ARM7TDMI
// performs it (mode, banked LR, SPSR, I and F bits, vector address) for reset, undefined
// instruction, software interrupt, prefetch and data aborts, IRQ and FIQ; interrupts taken at
// instruction boundaries from the interrupt controller's lines; idle mode (the core halts until
// an interrupt request); a fixed cost of kCyclesPerInstruction master-clock cycles for every
// instruction. A polling loop that only re-reads a device register whose value cannot change
// before the next scheduled event is skipped ahead to that event: same registers, same value,
// no store and no other device access between two reads at the same address. So is an
// instruction that branches to itself (a wait for an interrupt).
// Not modelled: caches (the chip's cache is left off), bus wait states, coprocessors, the
// prefetch of exactly two instructions: code that the guest overwrites runs as written from the
// next translated block on, but within the block being run Unicorn keeps the old instructions.
#pragma once

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.hpp"

namespace sim {

class Board;

constexpr unsigned kCyclesPerInstruction = 2;

enum class CpuMode : std::uint32_t {
  User = 0x10,
  Fiq = 0x11,
  Irq = 0x12,
  Svc = 0x13,
  Abort = 0x17,
  Undef = 0x1b,
  System = 0x1f
};

class Cpu {
 public:
  explicit Cpu(Board& board);
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  void reset();

  // Runs until virtual time `limit`, a breakpoint, `pred` returning true (checked after every
  // event and device access) or a halt. Returns why it stopped.
  enum class Exit { Limit, Breakpoint, Predicate, Halted };
  Exit run(Picos limit, const std::function<bool()>* pred = nullptr);

  std::uint32_t reg(int n);  // r0..r15
  void set_reg(int n, std::uint32_t v);
  std::uint32_t pc();
  void set_pc(std::uint32_t v);
  std::uint32_t cpsr();
  void set_cpsr(std::uint32_t v);
  std::uint32_t spsr();

  // Stops the next run after exactly `n` instructions (single-stepping for the debugger).
  void stop_after(std::uint64_t n) { step_stop_ = instructions_ + n; }

  void add_breakpoint(std::uint32_t addr) {
    const auto it = std::lower_bound(breakpoints_.begin(), breakpoints_.end(), addr);
    if (it == breakpoints_.end() || *it != addr) breakpoints_.insert(it, addr);
  }
  void remove_breakpoint(std::uint32_t addr) {
    const auto it = std::lower_bound(breakpoints_.begin(), breakpoints_.end(), addr);
    if (it != breakpoints_.end() && *it == addr) breakpoints_.erase(it);
  }
  std::uint32_t breakpoint_hit() const { return bp_hit_; }

  // Code at [addr, addr+len) was changed behind the core's back.
  void invalidate(std::uint32_t addr, std::uint32_t len);

  std::uint64_t instructions() const { return instructions_; }
  std::uint64_t skipped_polls() const { return skipped_polls_; }
  Picos idle_time() const { return idle_time_; }

  // Device access entry points for the memory-mapped windows (used by the board's mapping).
  std::uint32_t mmio_read(std::uint32_t addr, unsigned size);
  void mmio_write(std::uint32_t addr, std::uint32_t value, unsigned size);

 private:
  enum class Pending { None, Irq, Fiq, Swi, Undef, PrefetchAbort, DataAbort, Reset, Idle, Stop };

  static void hook_code(uc_engine* uc, std::uint64_t addr, std::uint32_t size, void* self);
  static void hook_intr(uc_engine* uc, std::uint32_t intno, void* self);
  static bool hook_invalid(uc_engine* uc, void* self);
  static bool hook_unmapped(uc_engine* uc, uc_mem_type type, std::uint64_t addr, int size,
                            std::int64_t value, void* self);

  void slow_path(std::uint32_t addr);
  bool branches_to_itself(std::uint32_t addr, std::uint32_t size);
  void update_lines();
  void enter_exception(CpuMode mode, std::uint32_t vector, std::uint32_t lr, bool set_fiq_mask);
  void sync_cost();
  void request_stop(Pending why);
  bool stateless_since_last_read();

  Board& board_;
  uc_engine* uc_ = nullptr;

 public:
  struct Region {
    Cpu* cpu;
    std::uint32_t base;
  };

 private:
  std::array<Region, 3> regions_{};
  std::array<uc_hook, 4> hooks_{};
  Picos cost_ps_ = 0;
  std::uint32_t cost_mclk_ = 0;
  Picos limit_ = 0;
  const std::function<bool()>* pred_ = nullptr;
  bool slow_ = true;    // take the slow path at the next instruction
  bool lines_ = false;  // an IRQ or FIQ line is asserted
  Pending pending_ = Pending::None;
  std::uint32_t fault_addr_ = 0;
  std::uint32_t cur_pc_ = 0;
  std::uint32_t prev_pc_ = 0xFFFFFFFF;
  bool in_run_ = false;
  Exit exit_ = Exit::Limit;
  std::vector<std::uint32_t> breakpoints_;  // sorted; asked before every instruction
  std::uint32_t bp_hit_ = 0;
  std::uint32_t skip_bp_once_ = 0xFFFFFFFF;
  std::uint64_t instructions_ = 0;
  std::uint64_t step_stop_ = 0;

  // Polling-loop detection.
  struct ReadMark {
    std::uint32_t pc = 0, addr = 0, value = 0;
    std::uint64_t instr = 0;
    bool valid = false;
  };
  ReadMark last_read_;
  bool watch_stores_ = false;
  bool store_seen_ = false;
  bool have_snapshot_ = false;
  std::array<std::uint32_t, 17> snapshot_{};
  bool have_confirmed_ = false;
  std::array<std::uint32_t, 17> confirmed_{};
  std::uint64_t skipped_polls_ = 0;
  Picos idle_time_ = 0;
};

}  // namespace sim
