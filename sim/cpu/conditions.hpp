// The ARM condition codes, written once: whether each holds on the flags, as a table on the
// NZCV nibble for the run loop, and which flags each one reads (for code that looks at loops).
#pragma once

#include <array>
#include <cstdint>

namespace sim::cpu {

// The ARM condition codes on the flags (0xE AL and 0xF, which decodes apart, always pass).
constexpr bool condition_holds(unsigned cond, bool n, bool z, bool c, bool v) {
  switch (cond) {
    case 0x0:
      return z;
    case 0x1:
      return !z;
    case 0x2:
      return c;
    case 0x3:
      return !c;
    case 0x4:
      return n;
    case 0x5:
      return !n;
    case 0x6:
      return v;
    case 0x7:
      return !v;
    case 0x8:
      return c && !z;
    case 0x9:
      return !c || z;
    case 0xA:
      return n == v;
    case 0xB:
      return n != v;
    case 0xC:
      return !z && n == v;
    case 0xD:
      return z || n != v;
    default:
      return true;
  }
}

// For each condition code, the set of NZCV values (bit i: flags nibble i) it passes on.
constexpr std::array<std::uint16_t, 16> make_conditions() {
  std::array<std::uint16_t, 16> t{};
  for (unsigned f = 0; f < 16; ++f)
    for (unsigned cond = 0; cond < 16; ++cond)
      if (condition_holds(cond, f & 8, f & 4, f & 2, f & 1))
        t[cond] |= static_cast<std::uint16_t>(1u << f);
  return t;
}
constexpr auto kConditions = make_conditions();

// `nzcv`: the flags as bits 3-0.
inline bool cond_passes(std::uint32_t cond, std::uint32_t nzcv) {
  return (kConditions[cond] >> nzcv) & 1;
}

// The flags condition `cond` reads, as NZCV bits (N 8, Z 4, C 2, V 1): those whose change alone
// can change whether it holds.
constexpr std::uint8_t condition_reads(unsigned cond) {
  std::uint8_t read = 0;
  for (unsigned f = 0; f < 16; ++f)
    for (unsigned bit = 1; bit < 16; bit <<= 1)
      if (((kConditions[cond] >> f) ^ (kConditions[cond] >> (f ^ bit))) & 1)
        read = static_cast<std::uint8_t>(read | bit);
  return read;
}
static_assert(condition_reads(0x0) == 4 && condition_reads(0x8) == 6 &&
              condition_reads(0xC) == 13 && condition_reads(0xE) == 0);

}  // namespace sim::cpu
