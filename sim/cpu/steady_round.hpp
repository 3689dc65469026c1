// A round of a polling loop's work (round_trace.hpp) that comes again and again the same but for
// registers stepping by a constant and the values loaded at stepping addresses: the rounds that
// follow one another from it, in arithmetic.
//
// Shape taken: the recorded path of a RoundTrace, from the registers of two rounds' starts one
// round apart. Every register is worked out as the same in every round, stepping (the start of
// round k holds v + k * d: ADD, SUB, RSB, MOV, MVN of stepping and same values, LSL of a stepping
// one, a load's or store's write-back, as a post-indexed load moves a pointer), loaded (by a load
// at a stepping address from RAM or ROM, in this round, or carried to the next one), varying (any
// other instruction on those) or unknown (a register that varies at a round's start); the flags
// as the same, as from a compare or an ADD/SUB of stepping values (only its Z then: EQ and NE),
// varying or unknown. Device accesses go to the same addresses with reads that see the same values
// (the caller shows that: `reads`), stores to a device carry same, stepping or loaded values.
// Why the rounds are the same: by induction over the instructions of a round and over the rounds,
// every instruction reads what the kinds say and so takes the recorded path (the conditions on the
// same flags hold alike, those on a compare's Z while rounds() says so), reaches the same region
// (the loads' addresses stay in theirs for rounds() rounds) and leaves every register of the kind
// it had at the round's start (checked at the end, with the values: a stepping register moved by
// its step, a same one back where it began). The round's end is taken on from the code that runs
// after it (the polling until the next round): `After` says which registers it sets as they were
// at this round's start (and must then be set so in every round) and which it reads.
// Refused: a condition on other flags, an address or branch target that is not the same or
// stepping (a stepping one in a device), an unknown register read, a store of a varying value, a
// mode change, the CPSR's control bits or flags not coming back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "cpu/round_trace.hpp"

namespace sim::cpu {

class SteadyRound {
 public:
  struct After {
    std::uint16_t sets = 0, reads = 0;  // registers set as at the round's start, read
    bool sets_flags = false, reads_flags = false;
  };
  // A device store's value in round k (0: the round analysed).
  struct Write {
    enum Source : std::uint8_t { kSame, kStep, kLoad, kLastLoad } source = kSame;
    std::uint8_t size = 4;       // of the store
    std::uint8_t load_size = 4;  // kLoad, kLastLoad: of the load, which one
    std::uint8_t load = 0;
    bool sign = false;
    std::uint32_t value = 0;             // in round 0
    std::uint32_t step = 0;              // kStep: per round; loads: bytes per round
    const std::uint8_t* host = nullptr;  // loads: the load's memory in round 0
    std::uint32_t in(std::uint64_t k) const {
      std::uint32_t v = value;
      if (source == kStep) v += static_cast<std::uint32_t>(k) * step;
      if (source == kLoad || (source == kLastLoad && k > 0))
        v = load_value(host + static_cast<std::ptrdiff_t>(static_cast<std::int32_t>(step)) *
                                  static_cast<std::ptrdiff_t>(source == kLoad ? k : k - 1),
                       load_size, sign);
      return size == 4 ? v : v & ((1u << 8 * size) - 1);
    }
  };
  // A load of `size` bytes from host memory, sign-extended if `sign`.
  static std::uint32_t load_value(const std::uint8_t* p, unsigned size, bool sign) {
    if (size == 2) {
      std::uint16_t h;
      std::memcpy(&h, p, 2);
      return sign ? static_cast<std::uint32_t>(static_cast<std::int16_t>(h)) : h;
    }
    if (size == 1) return sign ? static_cast<std::uint32_t>(static_cast<std::int8_t>(*p)) : *p;
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }

  // The rounds from the one starting with `cur`, which follows one that started with `prev`;
  // `reads`: what the round's device reads see, in order (the first read the round's own
  // polling load). False when the round is not of the shape above.
  bool analyse(const RoundTrace& trace, const RoundRegs& prev, const RoundRegs& cur,
               std::span<const std::uint32_t> reads, const After& after,
               std::span<const Region> regions);
  // Rounds from the analysed one (round 0) on that take the recorded path (at least 1).
  std::uint64_t rounds() const { return rounds_; }
  // The round's device stores, in order.
  const std::vector<Write>& writes() const { return writes_; }
  // The registers at the start of round k + 1 (k < rounds()), after the code that follows round k
  // as `After` says; false if round k, run, does not take the recorded path or store what
  // writes() says (not expected).
  bool end_of(std::uint64_t k, RoundRegs& regs) const;

 private:
  enum Kind : std::uint8_t { kSame, kStep, kLoaded, kCarried, kVaries, kUnknown };
  struct Sym {
    Kind kind = kSame;
    std::uint32_t step = 0;  // kStep
    std::uint8_t load = 0;   // kLoaded, kCarried: the load
    bool operator==(const Sym&) const = default;
  };
  struct Load {
    std::uint8_t size = 4;
    bool sign = false;
    std::uint32_t step = 0;  // bytes per round
    const std::uint8_t* host = nullptr;
  };
  // One walk of the round from the start kinds; 1: they come back, 0: refused, -1: start kinds
  // changed (walk again).
  int walk();
  bool data(const RoundOp& op, const RoundRegs& regs, std::array<Sym, 16>& s, Sym& flags,
            std::uint32_t& z);
  bool memory(const RoundOp& op, const RoundRegs& regs, std::array<Sym, 16>& s);
  bool condition(const RoundOp& op, const Sym& flags, std::uint32_t z);

  const RoundTrace* trace_ = nullptr;
  std::span<const Region> regions_;
  RoundRegs cur_;
  std::vector<std::uint32_t> reads_;
  After after_;
  std::array<Sym, 16> start_{};
  Sym start_flags_;
  std::vector<Load> loads_;
  std::vector<Write> writes_;
  std::uint64_t rounds_ = 0;
};

}  // namespace sim::cpu
