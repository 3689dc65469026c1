// The ARM7TDMI: an ARMv4T interpreter, ARM and Thumb, exact to the architecture and to the cycle.
//
// Models:
// - every mode with its banked registers, CPSR and the five SPSRs; reset, undefined
//   instruction, SWI, prefetch abort, data abort, IRQ and FIQ entered as the ARM7TDMI enters
//   them (mode, banked LR, SPSR, I and F bits, vector), FIQ before IRQ;
// - the ARMv4T rules where later cores differ: a register-specified shift reads the PC as its
//   address + 12, STR and STM store the PC as address + 12, unaligned LDR and SWP rotate the word,
//   unaligned LDRH rotates the half-word, LDRSH from an odd address loads the sign-extended byte,
//   unaligned STR/STRH/LDM/STM are forced to alignment, LDM/STM with an empty list transfer the PC
//   and move the base by 0x40, STM with write-back stores the new base unless the base is the
//   first register of the list, a data-processing instruction with S and Rd = PC (also in the old
//   TSTP/TEQP/CMPP/CMNP form) copies SPSR to CPSR, loads into the PC do not change state;
// - the undefined trap for coprocessor instructions (the chip has none), for the NV condition and
//   for every ARMv5 and later encoding (CLZ, BLX, LDRD, STRD, QADD..., BKPT, SMULxy, PLD, the
//   Thumb BLX forms and BKPT);
// - data aborts with the ARM7TDMI's base-updated model: the base is written back, the register
//   being loaded (and every later one of an LDM, the PC included) keeps its value;
// - the three-stage pipeline's prefetch: the two instructions after the one executing were
//   fetched before it ran, so a store into them changes what runs only from the next fetch on;
// - cycle timing: each instruction costs its S, N and I cycles as the ARM7TDMI manual gives them
//   (data processing 1S, +1I with a register-specified shift, +1S+1N when it writes the PC; LDR
//   1S+1N+1I, into the PC 2S+2N+1I; STR 2N; LDM nS+1N+1I, with the PC (n+1)S+2N+1I; STM
//   (n-1)S+2N; SWP 1S+2N+1I; B, BL, BX and exception entry 2S+1N; MUL 1S+mI, MLA 1S+(m+1)I, MULL
//   1S+(m+1)I, MLAL 1S+(m+2)I with m from the multiplier's significant bytes; undefined 2S+1N+1I;
//   Thumb BL 3S+1N over its two halves). Each S or N cycle costs what its region's Timing (or
//   the bus port) says for the address and width it reaches: instruction fetches at the code's
//   address, data at the data address.
// Performance: instructions are decoded once into per-page tables (ARM and Thumb apart) that a
// store to the page resets entry by entry; RAM and ROM are reached through host pointers, the
// first region without a call; the run loop walks straight runs of entries with the time in a
// local, each handler returning its cycles; the flags are kept apart from the CPSR; common forms
// (unshifted data processing, branches per condition) have handlers of their own, and the
// commonest handlers are compiled into the run loop (a jump table instead of a call); the core
// returns at a cycle limit. Breakpoints, single steps and watchpoints are looked at only when
// one is set.
// Not modelled: the debug and JTAG logic, big-endian operation, cycle-level bus signals (an
// access is made at the cycle count when it starts).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "cpu/bus_port.hpp"
#include "cpu/counted_loop.hpp"

namespace sim::cpu {

enum class Mode : std::uint32_t {
  User = 0x10,
  Fiq = 0x11,
  Irq = 0x12,
  Svc = 0x13,
  Abort = 0x17,
  Undef = 0x1b,
  System = 0x1f
};

// The grain of the stores a footprint notes (Arm7tdmi::take_footprint): at least the 64 bytes
// an STM of 16 registers moves, so that such a block touches at most two lines.
constexpr unsigned kLineShift = 6;
// The grain of the code a footprint notes.
constexpr std::uint32_t kFootprintPage = 4096;

constexpr std::uint32_t kPsrT = 1u << 5, kPsrF = 1u << 6, kPsrI = 1u << 7;
constexpr std::uint32_t kPsrMode = 0x1F;

class Arm7tdmi {
 public:
  explicit Arm7tdmi(BusPort& port);
  ~Arm7tdmi();
  Arm7tdmi(const Arm7tdmi&) = delete;
  Arm7tdmi& operator=(const Arm7tdmi&) = delete;

  // Reset: supervisor mode, IRQ and FIQ refused, ARM state, at address 0. Cycles go on.
  void reset();
  // The port's regions changed (asked again; every decoded instruction is dropped).
  void remap();

  enum class Exit {
    Limit,       // cycles() reached the limit
    Yield,       // the owner asked for control during the last instruction (request_yield)
    Breakpoint,  // the next instruction is at a breakpoint (not executed)
    Step,        // the instructions asked by stop_after() ran
    Watchpoint,  // the last instruction made an access a watchpoint covers
  };
  // Runs instructions until one of the exits. Takes a pending exception or interrupt first.
  // A loop that branches to itself lets its cycles pass up to the limit at once, a counted loop
  // over a counter in memory runs its rounds in one step (counted_loop.hpp), unless exact.
  Exit run(std::uint64_t limit);
  // Exact: a branch to itself runs turn by turn like any other instruction.
  void set_exact(bool on) { exact_ = on; }
  bool exact() const { return exact_; }

  // Registers as a debugger sees them: r15 is the address of the next instruction.
  std::uint32_t reg(int n) const;
  void set_reg(int n, std::uint32_t v);
  std::uint32_t pc() const { return next_; }
  void set_pc(std::uint32_t v);  // the state (ARM or Thumb) stays what the CPSR says
  std::uint32_t cpsr() const { return cpsr_ | flags(); }
  void set_cpsr(std::uint32_t v);  // switches the register bank with the mode
  std::uint32_t spsr() const;      // of the current mode (the CPSR in User and System mode)
  void set_spsr(std::uint32_t v);
  // r8..r14 of `mode` (User for System), and the SPSR of an exception mode.
  std::uint32_t banked(Mode mode, int n) const;
  void set_banked(Mode mode, int n, std::uint32_t v);
  std::uint32_t spsr_of(Mode mode) const;
  void set_spsr_of(Mode mode, std::uint32_t v);
  bool thumb() const { return cpsr_ & kPsrT; }

  // Interrupt request lines, sampled at every instruction boundary. A change made during an
  // instruction (from a bus-port call) is seen after that instruction.
  void set_irq(bool on) {
    if (on != irq_) limit_ = 0;
    irq_ = on;
  }
  void set_fiq(bool on) {
    if (on != fiq_) limit_ = 0;
    fiq_ = on;
  }
  // From a bus-port call: run() returns Exit::Yield after the current instruction.
  void request_yield() {
    yield_ = true;
    limit_ = 0;
  }
  // The Timing records of the regions changed: fetch costs are read again.
  void timing_changed() {
    page_base_ = kNoPage;
    limit_ = 0;
  }

  std::uint64_t cycles() const { return cycles_ + pending_; }
  void add_cycles(std::uint64_t n) { cycles_ += n; }
  std::uint64_t instructions() const { return instructions_; }
  // Stores executed so far (a polling loop makes none), those of rounds left out included.
  std::uint64_t stores() const { return stores_; }
  // Stores the owner made for the core (a round of a loop run outside it).
  void add_stores(std::uint64_t n) { stores_ += n; }
  // Counted loops run in one step (unless exact): batches, rounds and instructions left out.
  const CountedLoops& counted_loops() const { return counted_; }
  // Writes so far into pages holding decoded code (the core's stores, other masters, loaders).
  // A page that once held code holds it from then on: while the count stands still, no byte of
  // such a page changed.
  std::uint64_t code_writes() const { return code_writes_; }
  // Every page of [addr, addr + len) is memory holding decoded code.
  bool holds_code(std::uint32_t addr, std::uint32_t len) const;
  // Address of the instruction executing (during a bus-port call) or last executed.
  std::uint32_t current_pc() const { return running_ ? here() : cur_; }
  // The registers r0-r14 of the current mode, for comparisons.
  const std::array<std::uint32_t, 16>& regs() const { return r_; }

  // Memory at [addr, addr + len) was changed by someone else: decoded code there is dropped.
  void invalidate(std::uint32_t addr, std::uint32_t len);

  // Footprints: while they are on, the core notes, window by window, every line of 64 bytes of
  // its memories it stores into (however it stores: a store of the value already there too) and
  // every page of 4 KB of its memories it runs an instruction from. Accesses through the bus
  // port (devices) are not noted. Only the first store into a line in a window, and the first
  // entry into a page, cost more than usual.
  struct Footprint {
    std::vector<std::uint32_t> lines;  // addresses of the lines stored into
    std::vector<std::uint32_t> pages;  // addresses of the pages code ran from
  };
  void set_footprints(bool on);
  bool footprints() const { return footprints_; }
  const Footprint& footprint() const { return footprint_; }  // of the window so far
  // What was noted since the window began (footprints on, or the regions remapped), and a new
  // window begins.
  Footprint take_footprint();
  // Code at [addr, addr + len) ran without the core (its owner ran rounds of it in closed form).
  void note_code(std::uint32_t addr, std::uint32_t len);

  // Debugging.
  void add_breakpoint(std::uint32_t addr);
  void remove_breakpoint(std::uint32_t addr);
  void clear_breakpoints();
  void stop_after(std::uint64_t n);  // Exit::Step after n more instructions
  void cancel_step() { stepping_ = false; }
  // A breakpoint, a watchpoint or a step count is set.
  bool debugging() const { return stepping_ || watching_ || !breakpoints_.empty(); }
  // A breakpoint at an address in [from, to).
  bool breakpoint_within(std::uint32_t from, std::uint32_t to) const;
  // A watchpoint of one of `kinds` covers some byte of [addr, addr + len).
  bool watched(std::uint32_t addr, std::uint32_t len, unsigned kinds) const;
  enum WatchKind : unsigned { kWatchRead = 1, kWatchWrite = 2 };
  void add_watchpoint(std::uint32_t addr, std::uint32_t len, unsigned kinds);
  void remove_watchpoint(std::uint32_t addr, std::uint32_t len, unsigned kinds);
  std::uint32_t watch_hit() const { return watch_hit_; }
  unsigned watch_hit_kind() const { return watch_hit_kind_; }

  // What decides the core's future between two runs: the registers of every mode, the PSRs,
  // the words the pipeline holds that memory no longer does, the interrupt lines and the counts.
  // Decoded code, debugging marks and the fast loop's caches are not in it (they are rebuilt).
  struct State {
    std::array<std::uint32_t, 16> r{};
    std::uint32_t cpsr = 0, next = 0, cur = 0;
    std::array<std::uint32_t, 5> usr_r8{}, fiq_r8{};
    std::array<std::array<std::uint32_t, 2>, 6> r13_14{};
    std::array<std::uint32_t, 6> spsr{};
    std::array<std::array<std::uint32_t, 2>, 2> pipe{};  // address, word
    std::uint32_t pipe_count = 0;
    bool irq = false, fiq = false;
    std::uint64_t cycles = 0, instructions = 0, stores = 0;
  };
  State state() const;
  void set_state(const State& s);

  // The interpreter's parts, which reach the internals: the ALU and shifter (alu.hpp), the ARM
  // and Thumb handlers built on it (arm_exec.hpp, thumb_exec.hpp), and the decoder with the run
  // loop's dispatch (decoder.hpp).
  struct Alu;
  struct ArmExec;
  struct ThumbExec;
  struct Exec;

 private:
  friend struct Exec;
  // Runs an instruction (its condition passed, or B and BL, which check theirs); returns the
  // cycles it took beyond its fetch.
  using Handler = std::uint64_t (*)(Arm7tdmi&, std::uint32_t);
  struct Decoded {
    Handler fn;
    std::uint32_t op;
    // Its place in the run loop's list of handlers called directly (0: none).
    std::uint32_t hot = 0;
  };
  struct CodeRegion {
    Region mem;
    std::vector<std::unique_ptr<Decoded[]>> arm, thumb;  // per 4 KB page
    std::vector<std::uint8_t> code;                      // page holds decoded code
    // Per 1 << slow_shift_ bytes (a line while footprints are on, else a page): a store there
    // takes the far path (kInCode, kUnnoted).
    std::vector<std::uint8_t> slow;
    std::vector<std::uint8_t> ran;  // per page: code ran there in this footprint's window
  };
  static constexpr std::uint8_t kInCode = 1, kUnnoted = 2;

  static constexpr std::uint32_t kNoPage = 1;  // no page starts there
  template <bool Thumb>
  void fast_loop();
  void step_one();
  bool enter_page(std::uint32_t addr, bool thumb);
  bool take_interrupts();
  unsigned fetch_cost_here();
  // Returns the cycles of the refill at the vector.
  std::uint64_t enter_exception(Mode mode, std::uint32_t vector, std::uint32_t lr, bool fiq_mask);
  void switch_bank(std::uint32_t from, std::uint32_t to);
  void write_cpsr(std::uint32_t v);  // instruction-level write: may switch state
  bool is_breakpoint(std::uint32_t addr) const;
  void mark_breakpoint(std::uint32_t addr, bool on);

  void code_written(CodeRegion& rg, std::uint32_t off, unsigned size);
  void note_store(CodeRegion& rg, std::uint32_t off);
  void note_ran(CodeRegion& rg, std::size_t page);
  void arm_footprints();
  // A B decoded at here(): the branch back of a counted loop (counted_loop.hpp)?
  bool learn_counted_loop(std::uint32_t op);
  // That branch went back, its refill costing `spent`: the cycles of the rounds left out.
  std::uint64_t leave_out_rounds(std::uint64_t spent);
  void capture_prefetch(std::uint32_t addr, unsigned size);
  const Timing* timing_at(std::uint32_t addr);

  // Memory, as the instructions use it. `seq`: the access follows the previous one of the same
  // instruction. Each adds its cost to `spent`, the cycles of the instruction so far (after its
  // fetch), which the bus port sees in cycles() while it is called.
  std::uint32_t load(std::uint32_t addr, unsigned size, bool seq, std::uint64_t& spent);
  void store(std::uint32_t addr, std::uint32_t value, unsigned size, bool seq,
             std::uint64_t& spent);
  // Accesses outside near_ (or while watchpoints are set): to the other regions, or the bus
  // port's, which is called with the instruction's cycles so far.
  struct PortAccess {
    std::uint32_t value = 0;
    std::uint64_t cycles = 0;
  };
  PortAccess far_load(std::uint32_t addr, unsigned size, bool seq, std::uint64_t spent);
  std::uint64_t far_store(std::uint32_t addr, std::uint32_t value, unsigned size, bool seq,
                          std::uint64_t spent);
  PortAccess port_load(std::uint32_t addr, unsigned size, bool seq, std::uint64_t spent);
  std::uint64_t port_store(std::uint32_t addr, std::uint32_t value, unsigned size, bool seq,
                           std::uint64_t spent);
  void watch_check(std::uint32_t addr, unsigned size, unsigned kind);
  CodeRegion* region_of(std::uint32_t addr) {
    for (auto& rg : regions_)
      if (addr - rg.mem.base < rg.mem.size) return &rg;
    return nullptr;
  }
  // The PC was written: the pipeline refills at `target` (1N + 1S there, returned; the
  // instruction that runs next pays the third fetch as usual).
  std::uint64_t branch(std::uint32_t target);
  std::uint64_t refill_cost(std::uint32_t target);  // outside that page

  // Address of the instruction executing, during it.
  std::uint32_t here() const { return r_[15] - (thumb() ? 4 : 8); }

  // The condition flags as the CPSR holds them, and as the index of a condition table (NZCV).
  std::uint32_t flags() const {
    return (n_ & 0x80000000u) | (z_ ? 0 : 1u << 30) | (std::uint32_t{c_} << 29) |
           (std::uint32_t{v_} << 28);
  }
  std::uint32_t nzcv() const {
    return ((n_ >> 28) & 8) | (z_ ? 0 : 4) | (std::uint32_t{c_} << 1) | std::uint32_t{v_};
  }

  // What every instruction touches comes first, in a few cache lines of its own.
  alignas(64) std::array<std::uint32_t, 16> r_{};  // r15: the executing instruction's address + 8
                                                   // (+4 in Thumb state)
  // The CPSR without its flags, and the flags apart, so that an instruction sets them with plain
  // stores: N is bit 31 of n_, Z is set when z_ is 0, C and V are c_ and v_.
  std::uint32_t cpsr_ = 0xD3;
  std::uint32_t n_ = 0, z_ = 1;
  bool c_ = false, v_ = false;
  std::uint32_t next_ = 0;  // address of the next instruction
  std::uint32_t cur_ = 0;   // the instruction last executed, once the fast loop has stopped
  std::uint64_t cycles_ = 0;
  std::uint64_t pending_ = 0;  // during a bus-port call: the instruction's cycles before it
  std::uint64_t limit_ = 0;    // set to 0 to leave the fast loop after the current instruction
  std::uint64_t instructions_ = 0;
  std::uint64_t stores_ = 0;
  std::uint64_t code_writes_ = 0;
  unsigned fetch_s_ = 1, fetch_n_ = 1;  // cost of a fetch at the current code address
  // The page the fast loop fetches from (of the current state's table).
  std::uint32_t page_base_ = kNoPage;
  Decoded* page_ = nullptr;
  const std::uint8_t* page_host_ = nullptr;
  // The first region, which loads and stores try before anything else and without a call (the
  // sizes are 0 while watchpoints are set; the store size is 0 for read-only memory).
  struct Near {
    std::uint32_t base = 0, load_size = 0, store_size = 0;
    std::uint8_t* host = nullptr;
    const Timing* timing = nullptr;
    const std::uint8_t* slow = nullptr;  // CodeRegion::slow
    unsigned shift = 12;                 // slow_shift_
  };
  Near near_;
  bool running_ = false;   // in the fast loop
  bool watching_ = false;  // watchpoints are set
  bool abort_ = false;     // the current instruction's data access aborted
  bool footprints_ = false;
  Footprint footprint_;
  // The grain of CodeRegion::slow: the smaller, the larger that table, the costlier a store.
  unsigned slow_shift_ = 12;
  void size_slow();

  BusPort& port_;
  std::vector<CodeRegion> regions_;
  void update_near();

  // Banked copies: r8-r12 user and FIQ; r13, r14 of User/System, FIQ, IRQ, SVC, Abort, Undef.
  std::array<std::uint32_t, 5> usr_r8_{}, fiq_r8_{};
  std::array<std::array<std::uint32_t, 2>, 6> r13_14_{};
  std::array<std::uint32_t, 6> spsr_{};

  std::uint64_t run_limit_ = 0;
  bool irq_ = false, fiq_ = false;
  bool yield_ = false;

  // Pipeline: words the core had fetched before a store changed them.
  struct Prefetched {
    std::uint32_t addr;
    std::uint32_t op;
  };
  std::array<Prefetched, 2> pipe_{};
  unsigned pipe_count_ = 0;

  // Debugging state.
  std::vector<std::uint32_t> breakpoints_;  // sorted
  std::uint32_t bp_skip_ = kNoPage;         // the breakpoint the next run resumes from
  bool bp_fired_ = false;
  std::uint64_t step_stop_ = 0;
  bool stepping_ = false;
  bool exact_ = false;
  struct Watch {
    std::uint32_t addr, len;
    unsigned kinds;
  };
  std::vector<Watch> watches_;
  std::uint32_t watch_hit_ = 0;
  unsigned watch_hit_kind_ = 0;
  bool watch_fired_ = false;

  CountedLoops counted_;
};

}  // namespace sim::cpu
