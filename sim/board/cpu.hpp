// The board's CPU: the ARM7TDMI core on the board's bus and clock.
//
// Models: the core's cycles turned into virtual time at the master clock's current rate; RAM and
// ROM reached by the core directly, at the cost the memory controller's settings give each bank
// (re-read whenever they change); device registers reached through the bus at the exact cycle
// of the access (the clock's events due by then run first); IRQ and FIQ lines from the
// interrupt controller, the IRQ vector from its vectoring; an access to nothing as a data or
// prefetch abort (and a guest error). The idle mode halts the core until an interrupt request:
// time then jumps from event to event. A polling loop whose rounds are known to repeat
// themselves (see skip_rounds) has the rounds that would read the same value before anything
// it reads can change left out: the read lands at the cycle, with the registers, where the
// last of those rounds would read (or, when nothing else is due by then, where the read that
// sees the change would, with the value it reads), and the loop runs on from there; an instruction
// that branches to itself lets its turns pass up to the next event. The work that follows the
// read leaving a loop known from its code, up to its next read, is run from a trace of it once
// recorded and checked against the core (cpu_rounds.cpp), round after round up to the next event,
// and once such rounds come back in a cycle whose rounds only step, whole stretches of them in
// arithmetic (cpu_steady.cpp).
// All of them give the state running every round gives, at the same cycle. In the reference run
// every round runs; so do the rounds a breakpoint or a watchpoint could stop in. A run's
// predicate is taken to depend on the board's state, which the rounds left out do not change.
// Not modelled: caches (the chip's cache is left off), write buffers, refresh stealing cycles.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "board/access_trace.hpp"
#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/state_io.hpp"
#include "cpu/arm7tdmi.hpp"
#include "cpu/loop_shape.hpp"
#include "cpu/round_trace.hpp"
#include "cpu/steady_round.hpp"

namespace sim {

class Board;
class ClockPower;
class Intc;
class MemCtl;

using CpuMode = cpu::Mode;

class Cpu : private cpu::BusPort {
 public:
  explicit Cpu(Board& board);
  ~Cpu() override;
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  void reset();

  // Runs until virtual time `limit`, a breakpoint or the end of a step count, a watchpoint,
  // `pred` returning true (checked after every event and device access) or a halt.
  enum class Exit { Limit, Breakpoint, Predicate, Halted, Watchpoint };
  Exit run(Picos limit, const std::function<bool()>* pred = nullptr);
  // Inside run() (an event, a device access or a predicate is being served).
  bool running() const { return in_run_; }

  std::uint32_t reg(int n) const { return core_.reg(n); }  // r0..r15 (r15: next instruction)
  void set_reg(int n, std::uint32_t v) { core_.set_reg(n, v); }
  std::uint32_t pc() const { return core_.pc(); }
  void set_pc(std::uint32_t v) { core_.set_pc(v); }
  std::uint32_t cpsr() const { return core_.cpsr(); }
  void set_cpsr(std::uint32_t v) { core_.set_cpsr(v); }
  std::uint32_t spsr() const { return core_.spsr(); }

  // Stops the next run after exactly `n` instructions (Exit::Breakpoint at the next one).
  void stop_after(std::uint64_t n) { core_.stop_after(n); }
  // A step count not reached yet is dropped (a breakpoint or an interrupt came first).
  void cancel_step() { core_.cancel_step(); }
  void add_breakpoint(std::uint32_t addr) { core_.add_breakpoint(addr); }
  void remove_breakpoint(std::uint32_t addr) { core_.remove_breakpoint(addr); }
  std::uint32_t breakpoint_hit() const { return bp_hit_; }

  enum WatchKind : unsigned {
    kWatchRead = cpu::Arm7tdmi::kWatchRead,
    kWatchWrite = cpu::Arm7tdmi::kWatchWrite
  };
  void add_watchpoint(std::uint32_t addr, std::uint32_t len, unsigned kinds) {
    core_.add_watchpoint(addr, len, kinds);
  }
  void remove_watchpoint(std::uint32_t addr, std::uint32_t len, unsigned kinds) {
    core_.remove_watchpoint(addr, len, kinds);
  }
  std::uint32_t watch_hit() const { return core_.watch_hit(); }
  unsigned watch_hit_kind() const { return core_.watch_hit_kind(); }

  // The core's footprint (cpu::Arm7tdmi::take_footprint), with the code of the polling rounds
  // left out and of the rounds run from their trace; a new window begins (a polling loop is
  // then skipped only from a read in it or from its code).
  cpu::Arm7tdmi::Footprint take_footprint() {
    last_read_.valid = false;
    return core_.take_footprint();
  }

  // Memory at [addr, addr+len) was changed behind the core's back.
  void invalidate(std::uint32_t addr, std::uint32_t len) { core_.invalidate(addr, len); }

  // The core and its place in time. Loading drops the polling loops known (they are found
  // again) and reads the memory controller's timing again: load the devices first.
  void save_state(StateWriter& out) const;
  void load_state(StateReader& in);

  std::uint64_t instructions() const { return core_.instructions(); }
  std::uint64_t cycles() const { return core_.cycles(); }
  // Device accesses the core made (the reads of rounds left out not counted).
  std::uint64_t device_accesses() const { return device_accesses_; }
  // Skips of polling loops (those known from the loop's code apart), the rounds they left out
  // and those rounds' instructions.
  std::uint64_t skipped_polls() const { return skipped_polls_; }
  std::uint64_t code_skips() const { return code_skips_; }
  std::uint64_t skipped_rounds() const { return skipped_rounds_; }
  std::uint64_t skipped_instructions() const { return skipped_instructions_; }
  // Whole rounds of polling loops' work run from their trace (cpu_rounds.cpp): the runs of them,
  // the rounds and their instructions.
  std::uint64_t round_batches() const { return round_batches_; }
  std::uint64_t traced_rounds() const { return traced_rounds_; }
  std::uint64_t traced_instructions() const { return traced_instructions_; }
  // Steady stretches of such rounds run in arithmetic (cpu_steady.cpp), and their rounds.
  std::uint64_t steady_stretches() const { return steady_stretches_; }
  std::uint64_t steady_rounds() const { return steady_rounds_; }

  // The reference run: every instruction executed, no loop skipped, a branch to itself run turn
  // by turn (only the idle mode still jumps from event to event). It defines the exact time.
  void set_reference(bool on) {
    reference_ = on;
    core_.set_exact(on);
  }
  bool reference() const { return reference_; }
  // Every device access the core makes is noted there (nullptr: none).
  void set_access_trace(AccessTrace* trace) { trace_ = trace; }
  Picos idle_time() const { return idle_time_; }
  cpu::Arm7tdmi& core() { return core_; }

 private:
  // The bus port.
  std::span<const cpu::Region> regions() override { return regions_; }
  bool read(std::uint32_t addr, unsigned size, bool seq, std::uint32_t& value,
            std::uint64_t& cycles) override;
  bool write(std::uint32_t addr, std::uint32_t value, unsigned size, bool seq,
             std::uint64_t& cycles) override;
  std::uint32_t irq_vector() override;

  // Time: the core's cycle count against the clock.
  Picos time_of(std::uint64_t cycles) const;
  std::uint64_t cycles_at(Picos t) const;
  // Runs the events due by the core's time (at most `until`) and looks at what they changed.
  void sync(Picos until = kForever);
  void sync_access();
  void rebase();
  void rebase_at(std::uint64_t cycles);  // the clock's rate from now on, at that cycle count
  void anchor(std::uint64_t cycles, Picos ps, std::uint32_t mclk);  // `cycles` is at time `ps`
  void update_timing();
  void update_lines();
  void lines_if_changed();
  // An interrupt request the core takes after the current instruction (lines as last updated).
  bool interrupt_due() const;
  unsigned access_cycles(std::uint32_t addr, unsigned size, bool seq) const;
  // The device window at `addr` (the last one found first: a device is often asked again).
  const Bus::Window* window(std::uint32_t addr) {
    if (last_window_ && addr - last_window_->base < last_window_->size) return last_window_;
    const Bus::Window* w = board_bus_.window_at(addr);
    if (w) last_window_ = w;
    return w;
  }
  std::uint64_t skip_rounds(const Bus::Window& w, std::uint32_t addr, std::uint32_t& value,
                            unsigned size);
  void note_access(std::uint64_t cycle, std::uint32_t addr, std::uint32_t value, unsigned size,
                   bool write);
  struct KnownLoop;
  struct LoopEnd;
  KnownLoop* known_loop(std::uint32_t pc);
  const LoopEnd* loop_end(const KnownLoop& k, std::uint32_t value) const;
  const LoopEnd* loop_end(const KnownLoop& k, std::uint32_t value,
                          const cpu::RoundRegs& regs) const;
  void remember_round(KnownLoop& k, std::uint32_t value, std::uint64_t round);
  void enter_loop_end(const KnownLoop& k, const LoopEnd& e);
  bool rounds_go_on() const;
  bool debugger_misses(std::uint32_t pc, std::uint32_t addr, unsigned size,
                       const KnownLoop* loop) const;
  bool debugging() const { return core_.debugging(); }
  // Whole rounds of a polling loop's work (cpu_rounds.cpp).
  bool round_ready(std::uint32_t pc) const;
  bool run_rounds(const Bus::Window& w, std::uint32_t addr, unsigned size, const KnownLoop& loop,
                  std::uint64_t& from, std::uint32_t& value, std::uint64_t& waited);
  // The rounds' run so far: the read in hand (its cycle, value, the registers at it), until when
  // its value holds and whether it was made on the device; the first cycle they may not reach.
  struct RoundRun {
    std::uint64_t t = 0, due = 0;
    std::uint32_t v = 0;
    cpu::RoundRegs regs;
    Picos holds = kForever;
    bool made = true, ran = false;
  };
  bool run_round(const Bus::Window& w, std::uint32_t addr, unsigned size, RoundRun& run);
  bool poll_on(const Bus::Window& w, std::uint32_t addr, unsigned size, const KnownLoop& loop,
               RoundRun& run);
  void round_note(std::uint64_t cycle, std::uint32_t addr, std::uint32_t value, unsigned size,
                  bool write);
  // Steady stretches (cpu_steady.cpp).
  struct Cycle;
  bool steady_frames(const Bus::Window& w, const KnownLoop& loop, RoundRun& run);
  bool steady_cycle(const KnownLoop& loop, unsigned p, Cycle& c);
  bool kept_cycle(const Bus::Window& w, const KnownLoop& loop, Cycle& c);
  void keep_cycle(const Bus::Window& w, const KnownLoop& loop, unsigned p);
  void run_stretch(const Bus::Window& w, const Cycle& c, std::uint64_t rounds, RoundRun& run);
  void leave_rounds(const Bus::Window& w, std::uint32_t addr, unsigned size,
                    const cpu::RoundRegs& regs, std::uint64_t at, std::uint32_t value, bool made);
  void record_round(const KnownLoop& loop, std::uint32_t value, std::uint64_t at);
  void recorded_access(std::uint32_t addr, std::uint32_t value, unsigned size, bool write);
  void finish_recording();
  void forget_rounds();

  Board& board_;
  const Bus& board_bus_;
  Intc& intc_;
  ClockPower& clkpower_;
  MemCtl& memctl_;
  const Bus::Window* last_window_ = nullptr;
  bool irq_ = false, fiq_ = false;  // the interrupt controller's lines, as last looked at
  std::uint64_t lines_seen_ = ~std::uint64_t{0};  // its change count then
  std::array<cpu::Timing, 2> timing_{};           // RAM, ROM
  std::array<cpu::Region, 2> regions_{};
  cpu::Arm7tdmi core_;

  Picos base_ps_ = 0;
  std::uint64_t base_cycles_ = 0;
  std::uint32_t mclk_ = 0;
  std::uint64_t ps_per_cycle_ = 0;  // when the rate divides a second exactly
  std::uint64_t ps_inverse_ = 0;    // 2^64 / ps_per_cycle_, rounded down
  Picos limit_ = 0;                 // of the current run
  Picos stop_ = 0;                  // time the core was asked to stop at
  const std::function<bool()>* pred_ = nullptr;
  bool in_run_ = false;
  std::uint32_t bp_hit_ = 0;

  // Polling-loop detection.
  struct ReadMark {
    std::uint32_t pc = 0, addr = 0, value = 0;
    std::uint64_t instr = 0, stores = 0, events = 0;
    std::uint64_t at = 0;  // cycle count of the read (after a skip, of the read it landed at)
    bool valid = false;
  };
  ReadMark last_read_;
  std::array<std::uint32_t, 17> snapshot_{};
  bool have_snapshot_ = false;
  std::uint64_t device_accesses_ = 0;
  std::uint64_t skipped_polls_ = 0, code_skips_ = 0, skipped_rounds_ = 0, skipped_instructions_ = 0;
  bool reference_ = false;
  AccessTrace* trace_ = nullptr;
  // Loops recognised from their code, by the address of their load, with what a round that
  // loaded a value and came back left in the registers, for the last few values seen.
  static constexpr unsigned kMaxLoop = 16;
  struct LoopEnd {
    bool valid = false;
    std::uint32_t value = 0;
    std::array<std::uint32_t, 16> regs{};
    std::uint32_t cpsr = 0;
  };
  struct KnownLoop {
    std::uint32_t pc = 1;
    cpu::PollLoopShape shape;
    std::array<std::uint32_t, kMaxLoop> code{};
    std::uint64_t round = 0;  // cycles from one read to the next, once two rounds agreed
    std::uint64_t last_round = 0;
    std::array<LoopEnd, 4> ends{};
    unsigned next_end = 0;
    bool checked = false;           // `code` was found in memory, in pages of decoded code,
    std::uint64_t code_writes = 0;  // when the core's count of writes to such pages was this
    bool code_is(const std::uint8_t* host) const {
      for (unsigned i = 0; i < shape.len; ++i) {
        std::uint32_t w;
        std::memcpy(&w, host + 4 * i, 4);
        if (w != code[i]) return false;
      }
      return true;
    }
  };
  std::array<KnownLoop, 32> loops_{};
  std::array<std::uint32_t, 64> not_loops_{};  // loads at these addresses are in no such loop
  Picos idle_time_ = 0;

  // The round of a polling loop's work from the read that leaves it to the next read of the
  // same load: its trace, the device accesses it makes after that read (cycles from it), its
  // length in cycles; confirmed once two rounds in a row gave the same.
  struct RoundStep {
    std::uint64_t offset = 0;
    std::uint32_t addr = 0;
    std::uint8_t size = 0;
    bool write = false;
    bool operator==(const RoundStep&) const = default;
  };
  struct Round {
    cpu::RoundTrace trace;
    std::vector<RoundStep> steps;
    std::uint64_t length = 0;
    std::uint64_t code_writes = 0;  // the core's count when recorded
    bool confirmed = false;
    unsigned misses = 0;  // replays in a row that went another way
  };
  struct Recording {
    bool on = false;
    std::uint32_t pc = 0;
    unsigned poll_len = 0;  // instructions of a round of the polling loop itself
    cpu::RoundRegs start;   // at the read that leaves the loop, before it loads
    std::uint32_t value = 0;
    std::uint64_t at = 0, instructions = 0, events = 0, code_writes = 0;
    std::vector<DeviceAccess> seen;  // the device accesses since
  };
  Round round_;
  Recording recording_;
  unsigned record_wait_ = 0, record_failures_ = 0;  // back-off of recordings that do not agree
  std::vector<Device::Planned> planned_;
  std::uint64_t round_batches_ = 0, traced_rounds_ = 0, traced_instructions_ = 0;

  // The frames of a run of rounds (a frame: from a read leaving the loop to the next one), the
  // last few kept: where each began, the device's state then, the counters then, the values of
  // its round's reads, whether the loop polled after the round, its accesses (a trace set).
  static constexpr unsigned kCounters = 8;
  using Counters = std::array<std::uint64_t, kCounters>;
  Counters counters() const;
  void add_counters(const Counters& c);
  struct FrameAccess {
    std::uint64_t offset = 0;  // cycles from the frame's start
    std::uint32_t addr = 0, value = 0;
    std::uint8_t size = 0;
    bool write = false;
  };
  struct Frame {
    std::uint64_t at = 0;
    std::uint32_t value = 0;
    cpu::RoundRegs regs;
    Device::Phase phase;
    bool phased = false, polled = false;
    Counters counts{};
    std::array<std::uint32_t, 8> reads{};
    unsigned reads_seen = 0;
    std::vector<FrameAccess> accesses;
  };
  static constexpr unsigned kSteadyFrames = 17;
  // A cycle of frames in the order the frames from the current one run as: each one's record,
  // its length and its counters' moves.
  struct Cycle {
    unsigned p = 0;
    std::array<const Frame*, kSteadyFrames> frames{};
    std::array<std::uint64_t, kSteadyFrames> lengths{};
    std::array<Counters, kSteadyFrames> moves{};
    // Frame `a` as the cycle's i-th, `next` the frame after it.
    void take(unsigned i, const Frame& a, const Frame& next) {
      frames[i] = &a;
      lengths[i] = next.at - a.at;
      for (unsigned m = 0; m < kCounters; ++m) moves[i][m] = next.counts[m] - a.counts[m];
    }
  };
  // The last cycle found, kept for later runs of rounds: its p frames and the one that closed it,
  // with what they depended on (the round, the loop and its known ends, the device, the rate,
  // whether accesses were noted).
  struct KeptCycle {
    bool valid = false;
    unsigned p = 0;
    std::array<Frame, kSteadyFrames> frames;
    std::uint64_t round = 0, loop_round = 0, ps_per_cycle = 0;
    std::uint32_t pc = 0, mclk = 0;
    std::array<LoopEnd, 4> ends{};
    const Bus::Window* window = nullptr;
    bool traced = false;
  };
  struct Steady {
    std::array<Frame, kSteadyFrames> frames;
    std::uint64_t count = 0;   // frames begun since the rounds began or the last stretch
    Frame* current = nullptr;  // the frame under way
    bool tried = false;        // a cycle was found and refused in this run of rounds
    cpu::SteadyRound round;
    std::vector<Device::TimedWrite> chunk;  // the stretch's writes not yet made
    Frame& at(std::uint64_t n) { return frames[n % kSteadyFrames]; }
  };
  Steady steady_;
  KeptCycle kept_;
  std::uint64_t round_generation_ = 0;  // a new round recorded (or the rounds forgotten)
  std::uint64_t steady_stretches_ = 0, steady_rounds_ = 0;
};

}  // namespace sim
