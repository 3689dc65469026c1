#include "cpu/loop_shape.hpp"

#include "cpu/conditions.hpp"

namespace sim::cpu {
namespace {

constexpr std::uint8_t kN = 8, kZ = 4, kC = 2, kV = 1;  // flags as NZCV bits

}  // namespace

PollLoopShape poll_loop_shape(std::span<const std::uint32_t> code) {
  std::uint32_t written = 0, live = 0;  // registers: written so far, read before written
  std::uint8_t flags_written = 0, flags_live = 0;
  const auto use = [&](unsigned r) {
    if (!(written >> r & 1)) live |= 1u << r;
  };
  const auto use_flags = [&](std::uint8_t f) { flags_live |= f & ~flags_written; };
  if (code.empty()) return {};
  // The load: LDR or LDRB with an immediate offset, or LDRH, LDRSH, LDRSB with one; no
  // write-back, neither the PC nor its own base as the destination.
  const std::uint32_t ld = code[0];
  const bool word_or_byte = (ld & 0x0E000000) == 0x04000000;
  const bool half = (ld & 0x0E400090) == 0x00400090 && (ld & 0x60) != 0;
  if (ld >> 28 != 0xE || !(word_or_byte || half)) return {};
  if (!(ld >> 24 & 1) || (ld >> 21 & 1) || !(ld >> 20 & 1)) return {};
  const unsigned base = ld >> 16 & 15, dest = ld >> 12 & 15;
  if (base == 15 || dest == 15 || base == dest) return {};
  use(base);
  written |= 1u << dest;
  for (std::size_t i = 1; i < code.size() && i < 16; ++i) {
    const std::uint32_t w = code[i];
    const unsigned cond = w >> 28;
    if ((w & 0x0F000000) == 0x0A000000 && cond != 0xF) {  // B
      const auto off = static_cast<std::int32_t>(w << 8) >> 6;
      if (static_cast<std::int64_t>(i) * 4 + 8 + off != 0) return {};  // not back to the load
      use_flags(condition_reads(cond));
      if ((live & written) || (flags_live & flags_written)) return {};
      return {static_cast<unsigned>(i + 1), static_cast<std::uint16_t>(written),
              static_cast<std::uint16_t>(live), flags_written, flags_live};
    }
    // Otherwise only data processing, unconditional, with an immediate or an immediate shift,
    // none of it on the PC.
    if (cond != 0xE || (w & 0x0C000000) != 0) return {};
    const bool imm = w >> 25 & 1, s = w >> 20 & 1;
    const unsigned op = w >> 21 & 15, rn = w >> 16 & 15, rd = w >> 12 & 15;
    if (!imm && (w & 0x10)) return {};         // register shift, multiply, extra load or store
    if (op >= 8 && op <= 11 && !s) return {};  // status register transfer, BX
    if (rd == 15) return {};
    const bool move = op == 13 || op == 15;
    const bool arith = (op >= 2 && op <= 7) || op == 10 || op == 11;
    bool carry_in = op >= 5 && op <= 7;
    bool shifter_carry = false;
    if (!move) {
      if (rn == 15) return {};
      use(rn);
    }
    if (imm) {
      shifter_carry = (w >> 8 & 15) != 0;
    } else {
      const unsigned rm = w & 15, type = w >> 5 & 3, amount = w >> 7 & 31;
      if (rm == 15) return {};
      use(rm);
      if (type == 3 && amount == 0) carry_in = true;  // RRX
      shifter_carry = type != 0 || amount != 0;
    }
    if (carry_in) use_flags(kC);
    if (op < 8 || op > 11) written |= 1u << rd;
    if (s) flags_written |= kN | kZ | (arith ? kC | kV : shifter_carry ? kC : 0);
  }
  return {};
}

}  // namespace sim::cpu
