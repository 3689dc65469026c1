#include "streams.hpp"

namespace lockstep {

namespace {

constexpr std::uint32_t kModes[] = {0x10, 0x11, 0x12, 0x13, 0x17, 0x1B, 0x1F};

std::uint32_t reg(Rng& rng) {
  return rng.below(16);
}

std::uint32_t cond(Rng& rng) {
  return rng.below(5) < 3 ? 0xEu : rng.below(15);
}

std::uint32_t ror(std::uint32_t v, unsigned n) {
  return n ? (v >> n) | (v << (32 - n)) : v;
}

// The value of register `r` as the instruction at r[15] reads it (the PC as address + 8 or + 4).
std::uint32_t read(const State& s, unsigned r, bool thumb) {
  return r == 15 ? s.r[15] + (thumb ? 4 : 8) : s.r[r];
}

std::uint32_t random_list(Rng& rng) {
  switch (rng.below(8)) {
    case 0:
      return 0;
    case 1:
    case 2:
      return 1u << rng.below(16);
    default:
      return rng.u32() & 0xFFFF;
  }
}

// An MSR operand that the comparison accepts: a valid mode, no reserved bits.
std::uint32_t msr_value(Rng& rng, bool spsr) {
  std::uint32_t v = (rng.u32() & 0xF00000C0) | random_mode(rng);
  if (spsr && rng.chance(4)) v |= 0x20;
  return v;
}

}  // namespace

std::uint32_t random_mode(Rng& rng) {
  return kModes[rng.below(7)];
}

std::uint32_t random_arm(Rng& rng) {
  const std::uint32_t c = cond(rng) << 28;
  const std::uint32_t rn = reg(rng) << 16, rd = reg(rng) << 12, rs = reg(rng) << 8, rm = reg(rng);
  const std::uint32_t s = rng.chance(2) ? 1u << 20 : 0;
  std::uint32_t k = rng.below(100);
  if (k < 14) {  // data processing, immediate (compares come with S below)
    std::uint32_t op = rng.below(16);
    if (op >= 8 && op <= 11) op = rng.below(8);
    return c | 0x02000000 | (op << 21) | s | rn | rd | (rng.u32() & 0xFFF);
  }
  if ((k -= 14) < 14) {  // data processing, shift by an immediate
    std::uint32_t op = rng.below(16);
    if (op >= 8 && op <= 11) op = rng.below(8);  // compares come with S below
    return c | (op << 21) | s | rn | rd | (rng.below(32) << 7) | (rng.below(4) << 5) | rm;
  }
  if ((k -= 14) < 4)  // compares (S set)
    return c | ((8 + rng.below(4)) << 21) | (1u << 20) | rn | (rng.below(15) << 12) |
           (rng.chance(2) ? 0x02000000 | (rng.u32() & 0xFFF)
                          : (rng.below(32) << 7) | (rng.below(4) << 5) | rm);
  if ((k -= 4) < 8) {  // data processing, shift by a register
    const std::uint32_t op = rng.below(16);
    const std::uint32_t sb = op >= 8 && op <= 11 ? 1u << 20 : s;
    return c | (op << 21) | sb | rn | rd | rs | (rng.below(4) << 5) | 0x10 | rm;
  }
  if ((k -= 8) < 4)  // MUL, MLA
    return c | (rng.below(2) << 21) | s | rn | rd | rs | 0x90 | rm;
  if ((k -= 4) < 4)  // UMULL, UMLAL, SMULL, SMLAL
    return c | 0x00800000 | (rng.below(4) << 21) | s | rn | rd | rs | 0x90 | rm;
  if ((k -= 4) < 10)  // LDR, STR, LDRB, STRB with an immediate offset
    return c | 0x04000000 | ((rng.u32() & 0x1F) << 20) | rn | rd | (rng.u32() & 0xFFF);
  if ((k -= 10) < 6)  // ... with a register offset, shifted
    return c | 0x06000000 | ((rng.u32() & 0x1F) << 20) | rn | rd | (rng.below(32) << 7) |
           (rng.below(4) << 5) | rm;
  if ((k -= 6) < 8) {  // LDRH, STRH, LDRSB, LDRSH; L = 0 with SB/SH are ARMv5's LDRD/STRD
    const std::uint32_t l = rng.below(4) ? 1u << 20 : 0;
    const std::uint32_t sh = l ? 1 + rng.below(3) : (rng.below(4) ? 1 : 2 + rng.below(2));
    const std::uint32_t p = rng.below(4) ? 1u << 24 : 0, w = rng.chance(3) ? 1u << 21 : 0;
    const std::uint32_t u = rng.chance(2) ? 1u << 23 : 0;
    const std::uint32_t off =
        rng.chance(2) ? (1u << 22) | (rng.below(16) << 8) | rng.below(16) : rm;
    return c | p | u | w | l | rn | rd | 0x90 | (sh << 5) | off;
  }
  if ((k -= 8) < 8)  // LDM, STM
    return c | 0x08000000 | ((rng.u32() & 0x1F) << 20) | (rng.chance(8) ? 1u << 22 : 0) | rn |
           random_list(rng);
  if ((k -= 8) < 2)  // SWP, SWPB
    return c | 0x01000090 | (rng.below(2) << 22) | rn | rd | rm;
  if ((k -= 2) < 7) {  // B, BL, near
    const std::int32_t words = static_cast<std::int32_t>(rng.below(2048)) - 1024;
    return c | 0x0A000000 | (rng.below(2) << 24) | (static_cast<std::uint32_t>(words) & 0xFFFFFF);
  }
  if ((k -= 7) < 3)  // BX
    return c | 0x012FFF10 | rm;
  if ((k -= 3) < 2)  // MRS
    return c | 0x010F0000 | (rng.below(2) << 22) | rd;
  if ((k -= 2) < 4) {  // MSR
    const bool spsr = rng.chance(3);
    const std::uint32_t fields = rng.chance(3) ? 9 : (rng.chance(2) ? 1 : 8);
    const std::uint32_t base = c | 0x0120F000 | (spsr ? 1u << 22 : 0) | (fields << 16);
    if (rng.chance(2)) return base | rm;
    const std::uint32_t v = msr_value(rng, spsr);
    if (fields == 8) return base | 0x02000000 | (4u << 8) | (v >> 24);  // imm ROR 8
    return (base & ~(8u << 16)) | (1u << 16) | 0x02000000 | (v & 0xFF);
  }
  if ((k -= 4) < 2)  // SWI
    return c | 0x0F000000 | (rng.u32() & 0xFFFFFF);
  // What an ARM7TDMI has not: the undefined space, coprocessors, ARMv5 additions.
  switch (rng.below(9)) {
    case 0:
      return c | 0x06000010 | (rng.u32() & 0x01FFFFEF);
    case 1:
      return c | 0x0E000000 | (rng.u32() & 0x00FFFFFF);  // CDP, MCR, MRC
    case 2:
      return c | 0x0C000000 | (rng.u32() & 0x01FFFFFF);  // LDC, STC
    case 3:
      return c | 0x016F0F10 | rd | rm;  // CLZ
    case 4:
      return c | 0x012FFF30 | rm;  // BLX register
    case 5:
      return c | 0x01000050 | (rng.below(4) << 21) | rn | rd | rm;  // QADD, QSUB, QDADD, QDSUB
    case 6:
      return c | 0x01000080 | (rng.below(4) << 21) | rn | rd | rs | (rng.below(4) << 5) | rm;
    case 7:
      return 0xE1200070 | (rng.u32() & 0x000FFF0F);  // BKPT
    default:
      return c | 0x000000D0 | (rng.below(2) << 5) | (rng.u32() & 0x01FF0F0F & ~(1u << 20));
  }
}

std::uint32_t random_thumb(Rng& rng, bool* pair) {
  *pair = false;
  const std::uint32_t lo3 = rng.below(8), mid3 = rng.below(8) << 3, hi3 = rng.below(8) << 6;
  std::uint32_t k = rng.below(100);
  if (k < 8) return (rng.below(3) << 11) | ((rng.u32() & 0x1F) << 6) | mid3 | lo3;  // shifts
  if ((k -= 8) < 6) return 0x1800 | (rng.below(4) << 9) | hi3 | mid3 | lo3;         // add/sub
  if ((k -= 6) < 8) return 0x2000 | (rng.below(4) << 11) | (rng.below(8) << 8) | rng.below(256);
  if ((k -= 8) < 12) return 0x4000 | (rng.below(16) << 6) | mid3 | lo3;  // ALU
  if ((k -= 12) < 8) {  // hi-register ADD, CMP, MOV, and BX
    const std::uint32_t op = rng.below(4);
    if (op == 3) return 0x4700 | (reg(rng) << 3);
    return 0x4400 | (op << 8) | (rng.below(4) << 6) | mid3 | lo3;
  }
  if ((k -= 8) < 4) return 0x4800 | (rng.below(8) << 8) | rng.below(256);    // LDR pc-relative
  if ((k -= 4) < 8) return 0x5000 | (rng.below(8) << 9) | hi3 | mid3 | lo3;  // reg offset
  if ((k -= 8) < 10)  // immediate offset, word, byte and half-word
    return (rng.chance(3) ? 0x8000 : 0x6000 | (rng.below(2) << 12)) | (rng.below(2) << 11) |
           ((rng.u32() & 0x1F) << 6) | mid3 | lo3;
  if ((k -= 10) < 4) return 0x9000 | (rng.below(2) << 11) | (rng.below(8) << 8) | rng.below(256);
  if ((k -= 4) < 4) return 0xA000 | (rng.below(2) << 11) | (rng.below(8) << 8) | rng.below(256);
  if ((k -= 4) < 2) return 0xB000 | (rng.below(2) << 7) | rng.below(128);  // add sp
  if ((k -= 2) < 6)                                                        // push, pop
    return 0xB400 | (rng.below(2) << 11) | (rng.below(2) << 8) |
           (rng.below(8) ? rng.below(256) : 0);
  if ((k -= 6) < 5)  // stmia, ldmia
    return 0xC000 | (rng.below(2) << 11) | (rng.below(8) << 8) |
           (rng.below(8) ? rng.below(256) : 0);
  if ((k -= 5) < 8) return 0xD000 | (rng.below(14) << 8) | rng.below(256);  // b<cond>
  if ((k -= 8) < 1) return 0xDF00 | rng.below(256);                         // swi
  if ((k -= 1) < 2) return 0xE000 | (rng.u32() & 0x7FF);                    // b
  if ((k -= 2) < 2) {
    // Undefined on an ARMv4T: b<cond> 1110, the BLX suffix, BKPT and the other misc gaps.
    static constexpr std::uint32_t kUndef[] = {0xDE00, 0xE800, 0xBE00, 0xB100, 0xB200, 0xBA00};
    return kUndef[rng.below(6)] | rng.below(256);
  }
  // BL: the prefix and its suffix, or a suffix alone.
  const std::uint32_t off = rng.u32();
  const std::uint32_t prefix = 0xF000 | ((off & 0x1000000) ? 0x7FF : 0) | ((off >> 12) & 3);
  const std::uint32_t suffix = 0xF800 | (off & 0x7FF);
  if (rng.chance(8)) return suffix;
  *pair = true;
  return prefix | (suffix << 16);
}

const char* excluded_arm(std::uint32_t op, const State& s) {
  const std::uint32_t c = op >> 28;
  const unsigned rn = (op >> 16) & 15, rd = (op >> 12) & 15, rs = (op >> 8) & 15, rm = op & 15;
  const bool spsr_here = has_spsr(s.cpsr);
  // The data sheet reserves the NV condition (ARMv5 puts new instructions there): the oracle
  // skips such an instruction, ours takes the undefined trap.
  if (c == 0xF) return "NV condition";
  if ((op & 0x0FFFFFF0) == 0x012FFF10) {  // BX
    const std::uint32_t v = read(s, rm, false);
    if (!(v & 1) && (v & 2)) return "BX to ARM state at an address with bit 1 set: UNPREDICTABLE";
    return nullptr;
  }
  if ((op & 0x0FB000F0) == 0x01000090) {  // SWP
    if (rs) return "SWP with bits 11-8 not zero (SBZ)";
    if (rd == 15 || rm == 15 || rn == 15) return "SWP with the PC: UNPREDICTABLE";
    if (rn == rm || rn == rd) return "SWP with Rn = Rm or Rd: UNPREDICTABLE";
    return nullptr;
  }
  // Bits 27-23 00011 with bits 7-4 1001 are not allocated in ARMv4 (later: LDREX, STREX);
  // libmgba's table runs them as SMLAL. Ours takes the undefined trap.
  if ((op & 0x0F8000F0) == 0x01800090) return "unallocated multiply-space form (oracle: SMLAL)";
  if ((op & 0x0FC000F0) == 0x00000090) {  // MUL, MLA: Rd is bits 19-16, Rn 15-12
    if (rn == 15 || rd == 15 || rs == 15 || rm == 15) return "MUL with the PC: UNPREDICTABLE";
    if (rn == rm) return "MUL with Rd = Rm: UNPREDICTABLE";
    if (!(op & (1u << 21)) && rd) return "MUL with Rn not zero (SBZ)";
    return nullptr;
  }
  if ((op & 0x0F8000F0) == 0x00800090) {  // long multiplies: RdHi 19-16, RdLo 15-12
    if (rn == 15 || rd == 15 || rs == 15 || rm == 15) return "MULL with the PC: UNPREDICTABLE";
    if (rn == rd || rn == rm || rd == rm) return "MULL with RdHi, RdLo, Rm not distinct";
    return nullptr;
  }
  if ((op & 0x0E000090) == 0x00000090 && (op & 0x60)) {  // half-word and signed transfers
    const bool p = op & (1u << 24), i = op & (1u << 22), w = op & (1u << 21), l = op & (1u << 20);
    if (!l && ((op >> 5) & 3) != 1) return nullptr;  // LDRD/STRD: undefined on both
    if (!i && rs) return "half-word transfer with bits 11-8 not zero (SBZ)";
    if (!i && rm == 15) return "half-word transfer with Rm = PC: UNPREDICTABLE";
    if ((!p || w) && rn == 15) return "write-back to the PC: UNPREDICTABLE";
    if (!p && w) return "half-word transfer with P = 0, W = 1: UNPREDICTABLE";
    if (rd == 15) return "half-word transfer of the PC: UNPREDICTABLE";
    return nullptr;
  }
  if ((op & 0x0F900000) == 0x01000000 && !(op & 0x02000000)) {  // miscellaneous space
    const std::uint32_t low = (op >> 4) & 0xF;
    if (low != 0) return nullptr;  // ARMv5 additions: undefined on both
    const bool r = op & (1u << 22);
    if (!(op & (1u << 21))) {  // MRS
      if ((op & 0x000F0FFF) != 0x000F0000) return "MRS with SBO/SBZ fields not as defined";
      if (rd == 15) return "MRS into the PC: UNPREDICTABLE";
      if (r && !spsr_here) return "MRS SPSR in User or System mode: UNPREDICTABLE";
      return nullptr;
    }
    if ((op & 0x0000FF00) != 0x0000F000) return "MSR with SBO/SBZ fields not as defined";
    if (rm == 15) return "MSR from the PC: UNPREDICTABLE";
  }
  if ((op & 0x0FB00000) == 0x03200000 || (op & 0x0FB000F0) == 0x01200000) {  // MSR
    const bool r = op & (1u << 22);
    const std::uint32_t fields = (op >> 16) & 15;
    if ((op & 0xF000) != 0xF000) return "MSR with SBO fields not as defined";
    if (fields != 1 && fields != 8 && fields != 9) return "MSR to the reserved x and s fields";
    const std::uint32_t v =
        (op & 0x02000000) ? ror(op & 0xFF, 2 * ((op >> 8) & 15)) : read(s, rm, false);
    if (r && !spsr_here) return "MSR SPSR in User or System mode: UNPREDICTABLE";
    if ((fields & 8) && (v & 0x0F000000)) return "MSR writing reserved bits 27-24";
    if (fields & 1) {
      if (!is_valid_mode(v)) return "MSR writing a mode that does not exist";
      if (!r && (v & 0x20)) return "MSR setting the T bit: UNPREDICTABLE";
    }
    return nullptr;
  }
  if ((op & 0x0C000000) == 0x00000000) {  // data processing
    const std::uint32_t opc = (op >> 21) & 15;
    const bool s_bit = op & (1u << 20);
    // Immediate TST/CMP without S is the undefined space of ARMv4 (bits 27-23 00110, bits 21-20
    // 00); libmgba runs it as TST or CMP. Left to the core's own tests.
    if ((op & 0x0FB00000) == 0x03000000) return "undefined immediate compare form (oracle runs it)";
    if (!(op & 0x02000000) && (op & 0x10)) {
      if (rs == 15) return "shift by the PC: UNPREDICTABLE";
      if (rd == 15) return "register-shifted result into the PC: UNPREDICTABLE";
    }
    // libmgba's TSTP/TEQP/CMPP/CMNP copies SPSR to CPSR as the ARM7TDMI does, then also refills
    // the pipeline from r15, which the instruction did not write: the next instruction is
    // skipped. The ARM7TDMI (and our core) only changes the CPSR; left to the core's own tests.
    if (opc >= 8 && opc <= 11 && rd == 15) return "TSTP/TEQP/CMPP/CMNP (oracle skips one)";
    if (rd == 15 && s_bit && !spsr_here) return "S with Rd = PC in User or System mode";
    return nullptr;
  }
  if ((op & 0x0C000000) == 0x04000000) {                  // LDR, STR, LDRB, STRB
    if ((op & 0x02000010) == 0x02000010) return nullptr;  // the undefined space
    const bool i = op & 0x02000000, p = op & (1u << 24), b = op & (1u << 22), w = op & (1u << 21),
               l = op & (1u << 20);
    if (i && rm == 15) return "register offset from the PC: UNPREDICTABLE";
    if ((!p || w) && rn == 15) return "write-back to the PC: UNPREDICTABLE";
    if (l && b && rd == 15) return "LDRB into the PC: UNPREDICTABLE";
    return nullptr;
  }
  if ((op & 0x0E000000) == 0x08000000) {  // LDM, STM
    const bool s_bit = op & (1u << 22), w = op & (1u << 21), l = op & (1u << 20);
    const std::uint32_t list = op & 0xFFFF;
    if (rn == 15) return "LDM/STM based on the PC: UNPREDICTABLE";
    if (s_bit) {
      if (!spsr_here) return "LDM/STM with S in User or System mode: UNPREDICTABLE";
      if (!list) return "LDM/STM with S and an empty list";
      if (w && !(l && (list & 0x8000))) return "user-bank LDM/STM with write-back";
    }
    return nullptr;
  }
  return nullptr;
}

const char* excluded_thumb(std::uint32_t op, const State& s) {
  if ((op & 0xFC00) == 0x4400) {  // hi-register operations
    const std::uint32_t sub = (op >> 8) & 3;
    const bool h1 = op & 0x80, h2 = op & 0x40;
    if (sub != 3) {
      if (!h1 && !h2) return "hi-register ADD/CMP/MOV on two low registers: UNPREDICTABLE";
      return nullptr;
    }
    if (h1) return "BX with H1 set (ARMv5's BLX)";
    if (op & 7) return "BX with bits 2-0 not zero (SBZ)";
    const unsigned rm = (op >> 3) & 15;
    if (rm == 15 && (s.r[15] & 2)) return "BX PC from a half-word address: UNPREDICTABLE";
    const std::uint32_t v = read(s, rm, true);
    if (!(v & 1) && (v & 2)) return "BX to ARM state at an address with bit 1 set: UNPREDICTABLE";
    return nullptr;
  }
  if ((op & 0xF600) == 0xB400 && !(op & 0x1FF)) return "PUSH/POP of nothing: UNPREDICTABLE";
  return nullptr;
}

std::uint32_t unpredictable_flags(std::uint32_t op, bool thumb) {
  constexpr std::uint32_t kC = 1u << 29, kV = 1u << 28;
  if (thumb) return (op & 0xFFC0) == 0x4340 ? kC : 0;  // MUL: C
  if ((op >> 28) == 0xF || !(op & (1u << 20))) return 0;
  if ((op & 0x0FC000F0) == 0x00000090) return kC;       // MULS, MLAS: C
  if ((op & 0x0F8000F0) == 0x00800090) return kC | kV;  // the long ones: C and V
  return 0;
}

}  // namespace lockstep
