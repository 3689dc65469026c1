// Random instruction streams for the lockstep comparison: a generator of well-formed ARM and
// Thumb instructions of every class, and the cases the comparison leaves out because the
// architecture does not define them or the oracle is known not to be an ARM7TDMI there.
#pragma once

#include <cstdint>

#include "mgba_shim.h"

namespace lockstep {

// SplitMix64: small, fast and the same everywhere.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint32_t u32() { return static_cast<std::uint32_t>(next() >> 32); }
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>((next() >> 32) % n); }
  bool chance(std::uint32_t one_in) { return below(one_in) == 0; }

 private:
  std::uint64_t s_;
};

using State = mgba_shim_state;

constexpr bool is_valid_mode(std::uint32_t m) {
  m &= 0x1F;
  return m == 0x10 || m == 0x11 || m == 0x12 || m == 0x13 || m == 0x17 || m == 0x1B || m == 0x1F;
}
constexpr bool has_spsr(std::uint32_t cpsr) {
  const std::uint32_t m = cpsr & 0x1F;
  return m != 0x10 && m != 0x1F;
}

// A random valid mode.
std::uint32_t random_mode(Rng& rng);

// One ARM instruction of a random class (conditions, registers and operands random).
std::uint32_t random_arm(Rng& rng);
// One Thumb instruction; a BL prefix comes with its suffix in the high half (`*pair` true).
std::uint32_t random_thumb(Rng& rng, bool* pair);

// Why the instruction about to run at state `s` is left out of the comparison, or nullptr.
// `op` is the ARM word or the Thumb half-word.
const char* excluded_arm(std::uint32_t op, const State& s);
const char* excluded_thumb(std::uint32_t op, const State& s);

// CPSR flag bits whose value after `op` the architecture leaves UNPREDICTABLE: they are taken
// from our core before comparing.
std::uint32_t unpredictable_flags(std::uint32_t op, bool thumb);

}  // namespace lockstep
