// The Thumb state's instruction handlers (format by format), on the ARM handlers' helpers.
#pragma once

#include <cstdint>

#include "cpu/arm_exec.hpp"

namespace sim::cpu {

// Each handler takes the CPU and the 16-bit opcode, changes registers and flags, and returns the
// cycles beyond a plain instruction's, so a simple ADD returns 0. r_[15] must already be 4 ahead
// of the instruction, since the handlers do not add that themselves. The shared add() and sub()
// take the carry in and then whether flags are set; for sub() a carry in of true means no borrow.
struct Arm7tdmi::ThumbExec : ArmExec {
  template <unsigned Type>
  static std::uint64_t t_shift(C& c, std::uint32_t op) {
    bool cout = carry(c);
    const std::uint32_t r = shift_imm(c.r_[(op >> 3) & 7], Type, (op >> 6) & 31, cout);
    c.r_[op & 7] = r;
    set_nzc(c, r, cout);
    return 0;
  }

  template <bool Imm, bool Sub>
  static std::uint64_t t_addsub(C& c, std::uint32_t op) {
    const std::uint32_t a = c.r_[(op >> 3) & 7];
    const std::uint32_t b = Imm ? (op >> 6) & 7 : c.r_[(op >> 6) & 7];
    c.r_[op & 7] = Sub ? sub(c, a, b, true, true) : add(c, a, b, false, true);
    return 0;
  }

  template <unsigned Op>
  static std::uint64_t t_imm(C& c, std::uint32_t op) {
    const unsigned rd = (op >> 8) & 7;
    const std::uint32_t imm = op & 0xFF;
    switch (Op) {
      case 0:
        c.r_[rd] = imm;
        set_nz(c, imm);
        break;
      case 1:
        sub(c, c.r_[rd], imm, true, true);
        break;
      case 2:
        c.r_[rd] = add(c, c.r_[rd], imm, false, true);
        break;
      default:
        c.r_[rd] = sub(c, c.r_[rd], imm, true, true);
        break;
    }
    return 0;
  }

  template <unsigned Op>
  static std::uint64_t t_alu(C& c, std::uint32_t op) {
    const unsigned rd = op & 7;
    // Both operands are copied before rd is written, so rd and the source may be one register, and
    // the multiply can still be timed by the old rd.
    const std::uint32_t a = c.r_[rd], b = c.r_[(op >> 3) & 7];
    bool cout = carry(c);
    switch (Op) {
      case 0x0:
        set_nz(c, c.r_[rd] = a & b);
        return 0;
      case 0x1:
        set_nz(c, c.r_[rd] = a ^ b);
        return 0;
      case 0x2:
      case 0x3:
      case 0x4:
      case 0x7: {
        constexpr unsigned kType = Op == 2 ? 0 : Op == 3 ? 1 : Op == 4 ? 2 : 3;
        // The amount is the low byte of the register, so 0x120 shifts by 0x20. The 1 returned is
        // the internal cycle that an amount held in a register costs.
        const std::uint32_t r = shift_reg(a, kType, b & 0xFF, cout);
        c.r_[rd] = r;
        set_nzc(c, r, cout);
        return 1;
      }
      case 0x5:
        c.r_[rd] = add(c, a, b, carry(c), true);
        return 0;
      case 0x6:
        c.r_[rd] = sub(c, a, b, carry(c), true);
        return 0;
      case 0x8:
        set_nz(c, a & b);
        return 0;
      case 0x9:
        c.r_[rd] = sub(c, 0, b, true, true);
        return 0;
      case 0xA:
        sub(c, a, b, true, true);
        return 0;
      case 0xB:
        add(c, a, b, false, true);
        return 0;
      case 0xC:
        set_nz(c, c.r_[rd] = a | b);
        return 0;
      case 0xD:
        set_nz(c, c.r_[rd] = a * b);
        return multiply_cycles(a, true);
      case 0xE:
        set_nz(c, c.r_[rd] = a & ~b);
        return 0;
      default:
        set_nz(c, c.r_[rd] = ~b);
        return 0;
    }
  }

  // ADD, CMP, MOV with the high registers, and BX.
  template <unsigned Op, bool H1, bool H2>
  static std::uint64_t t_hi(C& c, std::uint32_t op) {
    const unsigned rd = (op & 7) | (H1 ? 8 : 0);
    const unsigned rs = ((op >> 3) & 7) | (H2 ? 8 : 0);
    const std::uint32_t vs = c.r_[rs];
    switch (Op) {
      case 0:
        if (rd == 15) return c.branch((c.r_[15] + vs) & ~1u);
        c.r_[rd] += vs;
        return 0;
      case 1:
        sub(c, c.r_[rd], vs, true, true);
        return 0;
      case 2:
        if (rd == 15) return c.branch(vs & ~1u);
        c.r_[rd] = vs;
        return 0;
      default:
        // BX: bit 0 picks the state. 0x8001 goes on in Thumb at 0x8000; 0x8000 clears T before the
        // branch, so the target is reached in ARM state, on a word boundary.
        if (vs & 1) return c.branch(vs & ~1u);
        c.write_cpsr(c.cpsr() & ~kPsrT);
        return c.branch(vs & ~3u);
    }
  }

  static std::uint64_t t_load(C& c, unsigned rd, std::uint32_t v, std::uint64_t spent) {
    // An aborted load leaves rd as it was. The 1 added is the internal cycle that moves the data
    // into the register.
    if (!c.abort_) c.r_[rd] = v;
    return spent + 1;
  }
  static std::uint64_t t_store(C& c, std::uint32_t addr, std::uint32_t v, unsigned size) {
    std::uint64_t spent = 0;
    c.store(addr, v, size, false, spent);
    // After a data write the next fetch is not sequential, so the difference between the two fetch
    // costs is added.
    return spent + c.fetch_n_ - c.fetch_s_;
  }
  static std::uint32_t load_word(C& c, std::uint32_t addr, std::uint64_t& spent) {
    // An unaligned word is the aligned one rotated: address 0x1002 reads 0x1000 and rotates by 16,
    // which puts the addressed byte lowest.
    return ror(c.load(addr & ~3u, 4, false, spent), (addr & 3) * 8);
  }

  static std::uint64_t t_ldr_pc(C& c, std::uint32_t op) {
    std::uint64_t spent = 0;
    // r15 is rounded down to a word: the instruction at 0x8002 sees 0x8006 and counts from 0x8004.
    const std::uint32_t v = c.load((c.r_[15] & ~3u) + (op & 0xFF) * 4, 4, false, spent);
    return t_load(c, (op >> 8) & 7, v, spent);
  }

  // LDR, LDRB, STR, STRB of Thumb code, once the address is known.
  template <bool L, bool B>
  static std::uint64_t t_word_or_byte(C& c, std::uint32_t addr, unsigned rd) {
    if constexpr (L) {
      std::uint64_t spent = 0;
      const std::uint32_t v = B ? c.load(addr, 1, false, spent) : load_word(c, addr, spent);
      return t_load(c, rd, v, spent);
    } else if constexpr (B) {
      return t_store(c, addr, c.r_[rd] & 0xFF, 1);
    } else {
      return t_store(c, addr & ~3u, c.r_[rd], 4);
    }
  }

  template <bool L, bool B>
  static std::uint64_t t_ldst_reg(C& c, std::uint32_t op) {
    return t_word_or_byte<L, B>(c, c.r_[(op >> 3) & 7] + c.r_[(op >> 6) & 7], op & 7);
  }

  template <bool H, bool S>
  static std::uint64_t t_ldst_half_reg(C& c, std::uint32_t op) {
    const std::uint32_t addr = c.r_[(op >> 3) & 7] + c.r_[(op >> 6) & 7];
    const unsigned rd = op & 7;
    if constexpr (!H && !S) {
      return t_store(c, addr & ~1u, c.r_[rd] & 0xFFFF, 2);
    } else {
      std::uint64_t spent = 0;
      // The code follows from S and H: 1 is an unsigned half-word, 2 a signed byte, 3 a signed
      // half-word.
      const std::uint32_t v = load_half(c, addr, S ? (H ? 3 : 2) : 1, spent);
      return t_load(c, rd, v, spent);
    }
  }

  // The parameters come as B, L here but as L, B in t_word_or_byte(). Word offsets count in words,
  // up to 31 * 4 = 124; byte offsets count in bytes.
  template <bool B, bool L>
  static std::uint64_t t_ldst_imm(C& c, std::uint32_t op) {
    const std::uint32_t imm = (op >> 6) & 31;
    return t_word_or_byte<L, B>(c, c.r_[(op >> 3) & 7] + (B ? imm : imm * 4), op & 7);
  }

  template <bool L>
  static std::uint64_t t_ldst_half_imm(C& c, std::uint32_t op) {
    const std::uint32_t addr = c.r_[(op >> 3) & 7] + ((op >> 6) & 31) * 2;
    const unsigned rd = op & 7;
    if constexpr (L) {
      std::uint64_t spent = 0;
      const std::uint32_t v = load_half(c, addr, 1, spent);
      return t_load(c, rd, v, spent);
    } else {
      return t_store(c, addr & ~1u, c.r_[rd] & 0xFFFF, 2);
    }
  }

  template <bool L>
  static std::uint64_t t_sp_rel(C& c, std::uint32_t op) {
    const std::uint32_t addr = c.r_[13] + (op & 0xFF) * 4;
    const unsigned rd = (op >> 8) & 7;
    if constexpr (L) {
      std::uint64_t spent = 0;
      const std::uint32_t v = load_word(c, addr, spent);
      return t_load(c, rd, v, spent);
    } else {
      return t_store(c, addr & ~3u, c.r_[rd], 4);
    }
  }

  template <bool SP>
  static std::uint64_t t_add_addr(C& c, std::uint32_t op) {
    c.r_[(op >> 8) & 7] = (SP ? c.r_[13] : (c.r_[15] & ~3u)) + (op & 0xFF) * 4;
    return 0;
  }

  static std::uint64_t t_add_sp(C& c, std::uint32_t op) {
    const std::uint32_t imm = (op & 0x7F) * 4;
    c.r_[13] = (op & 0x80) ? c.r_[13] - imm : c.r_[13] + imm;
    return 0;
  }

  template <bool L, bool R>
  static std::uint64_t t_push_pop(C& c, std::uint32_t op) {
    std::uint32_t list = op & 0xFF;
    // The extra register is r15 for a pop and r14 for a push, so a pushed return address can be
    // popped straight into r15. A pop counts up after each access, a push down before each.
    if (R) list |= L ? 0x8000u : 0x4000u;
    if constexpr (L)
      return block(c, 13, list, true, false, true, true, false);
    else
      return block(c, 13, list, false, true, false, true, false);
  }

  template <bool L>
  static std::uint64_t t_ldm_stm(C& c, std::uint32_t op) {
    const unsigned rb = (op >> 8) & 7;
    const std::uint32_t list = op & 0xFF;
    // LDMIA with the base in the list: the loaded value stays.
    return block(c, rb, list, L, false, true, !(L && (list & (1u << rb))), false);
  }

  template <unsigned Cond>
  static std::uint64_t t_bcond(C& c, std::uint32_t op) {
    if (!passes<Cond>(c)) return 0;
    // The signed byte counts half-words from r15: 0xFE is -2, so -4 bytes, which leads back to the
    // instruction itself.
    const std::uint32_t off = static_cast<std::uint32_t>(static_cast<std::int8_t>(op & 0xFF)) << 1;
    return c.branch(c.r_[15] + off);
  }

  static std::uint64_t t_b(C& c, std::uint32_t op) {
    // Shifting up by 21 puts bit 10 in the sign bit; coming back by only 20 leaves the signed
    // offset doubled.
    const std::uint32_t off = static_cast<std::uint32_t>(static_cast<std::int32_t>(op << 21) >> 20);
    return c.branch(c.r_[15] + off);
  }

  // The branches to themselves, decoded apart.
  static std::uint64_t t_bcond_self(C& c, std::uint32_t op) {
    if (!cond_passes((op >> 8) & 15, c.nzcv())) return 0;
    return branch_to(c, c.here());
  }
  static std::uint64_t t_b_self(C& c, std::uint32_t) { return branch_to(c, c.here()); }

  static std::uint64_t t_bl_hi(C& c, std::uint32_t op) {
    const std::uint32_t off = static_cast<std::uint32_t>(static_cast<std::int32_t>(op << 21) >> 9);
    // BL's first half leaves a partial target in r14, from the upper 11 offset bits sign-extended;
    // the second half needs it there unchanged.
    c.r_[14] = c.r_[15] + off;
    return 0;
  }

  static std::uint64_t t_bl_lo(C& c, std::uint32_t op) {
    // The target must be taken before r14 becomes the return address. With halves at 0x8000 and
    // 0x8002 and offset fields 0 and 2, r14 is first 0x8004, the target is 0x8008 and the return
    // address 0x8005, whose bit 0 makes a later BX stay in Thumb.
    const std::uint32_t target = c.r_[14] + ((op & 0x7FF) << 1);
    c.r_[14] = (c.here() + 2) | 1;
    return c.branch(target & ~1u);
  }
};

}  // namespace sim::cpu
