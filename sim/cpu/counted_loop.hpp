// Counted loops over a counter in memory, recognised from their ARM code and run in one step.
//
// Takes: a loop of straight-line ARM code that ends in a conditional B back to its first
// instruction, whose only memory accesses are loads and one store of the same counter (one
// base register the loop does not write, an immediate offset, one width: LDR/STR, LDRB/STRB,
// LDRH/LDRSH/LDRSB/STRH), whose other instructions are unconditional MOV, ADD, SUB and AND with
// an immediate or an immediate shift, and whose branch tests the flags of one CMP of a value
// derived from the counter against an immediate or a register the loop does not write. A
// register or flag the loop writes is written before it is read in a round. This is how a
// compiler writes `for (volatile int i = 0; i < n; i++) {}` and `while (i != 0) i = i - 1;`,
// with the sign-extension idioms of narrow counters (LSL then ASR or LSR, AND of a low mask).
//
// Why one step gives what running every round gives: a round then depends only on the
// counter's value at its start (and registers it does not change): it stores the counter plus a
// fixed step, and goes on when the compared value, which moves by that step each round while it
// does not wrap out of its range (the load's extension, the masks and shifts, the comparison's
// signed or unsigned reading), stands in a fixed relation to a fixed operand. The rounds that go
// on are counted in closed form over that stretch; each takes the same cycles (the same
// instructions at the same addresses, no device access), measured from the loop's own rounds.
// The core leaves out whole rounds up to the first that ends the loop or that could end at or
// past the cycle the core stops at, and then runs one whole round before that cycle, so that
// every register and flag a round writes holds what it would; the counter holds what the last
// round left out stored.
//
// Falls back (runs every round) when: the core is exact or being debugged (a breakpoint, a
// watchpoint, a step count), the counter is not in plain writable memory or sits in a page that
// holds decoded code (the loop would write its own code), the code of the loop changed, the
// rounds have not been measured alike twice, or too few rounds fit before the next event (an
// interrupt request, DMA, a received byte or anything else only comes with an event, so no
// round that is left out can meet one).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace sim::cpu {

struct CountedLoop {
  unsigned len = 0;  // instructions, the branch back included; 0: not such a loop
  std::array<std::uint32_t, 16> code{};
  // The counter: at r[base] + offset, `size` bytes; a round adds `step` to it.
  unsigned base = 0;
  std::int32_t offset = 0;
  unsigned size = 0;
  std::uint32_t step = 0;
  unsigned stores = 0;  // stores in a round (one)
  // The value compared, from a load of the counter before (0) or after (1) the round's store:
  // the load's extension, plus `add`, kept to its low `bits` bits (zero- or sign-extended).
  unsigned version = 0;
  bool load_signed = false;
  std::uint32_t add = 0;
  unsigned bits = 32;
  bool bits_signed = false;
  // CMP value, rhs (CMP rhs, value when swapped); rhs: the register `rhs_reg` or `rhs_imm`.
  bool swapped = false;
  bool rhs_is_reg = false;
  unsigned rhs_reg = 0;
  std::uint32_t rhs_imm = 0;
  unsigned cond = 0;  // of the branch back: EQ NE CS CC HI LS GE LT GT LE
};

// `code`: the words from the loop's first instruction through the branch back.
CountedLoop counted_loop_shape(std::span<const std::uint32_t> code);

// How many rounds in a row, from one that starts with `counter` in memory, end by going back
// (at most `most`), when the compared operand is `rhs` (the register's value, or the immediate).
std::uint64_t rounds_going_on(const CountedLoop& loop, std::uint32_t counter, std::uint32_t rhs,
                              std::uint64_t most);

// A round that starts with `counter` goes on (the branch back is taken).
bool round_goes_on(const CountedLoop& loop, std::uint32_t counter, std::uint32_t rhs);

// The counter after `n` rounds from `counter`.
std::uint32_t counter_after(const CountedLoop& loop, std::uint32_t counter, std::uint64_t n);

// The counted loops a core met, by the address of their branch back, with the cycles of their
// rounds as measured.
class CountedLoops {
 public:
  struct Known {
    std::uint32_t pc = 1;  // of the branch back (1: none)
    CountedLoop loop;
    std::uint64_t end = 0, count = 0;  // cycle count and instruction count at the last round's end
    std::uint64_t period = 0;          // cycles of the last round measured (0: not measured)
    bool confirmed = false;            // the last two rounds took `period` each
  };
  // The code from the loop's first instruction through the branch back at `pc`: remembered
  // when it is a counted loop.
  bool learn(std::uint32_t pc, std::span<const std::uint32_t> code);
  // The branch back at `pc` ended a round at cycle `end`, as instruction number `count`.
  // Returns what is known of the loop (nullptr: nothing).
  Known* round_ended(std::uint32_t pc, std::uint64_t end, std::uint64_t count);
  // Rounds to leave out after the round that just ended, given the counter's value now and the
  // compared operand, when the core stops at cycle `limit`: all of them go on, and a whole round
  // after them ends by `limit`.
  static std::uint64_t rounds_to_leave_out(const Known& k, std::uint32_t counter, std::uint32_t rhs,
                                           std::uint64_t limit);
  // Rounds were left out: the next round is measured afresh from `end`.
  void left_out(Known& k, std::uint64_t rounds, std::uint64_t end);
  void forget();

  std::uint64_t batches() const { return batches_; }
  std::uint64_t rounds() const { return rounds_; }
  std::uint64_t instructions() const { return instructions_; }

 private:
  std::array<Known, 16> known_{};
  std::uint64_t batches_ = 0, rounds_ = 0, instructions_ = 0;
};

}  // namespace sim::cpu
