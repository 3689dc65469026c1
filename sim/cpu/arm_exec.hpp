// The ARM state's instruction handlers: data processing, PSR transfers, multiplies, swaps,
// single and block transfers, branches. Each runs an instruction whose condition passed (B and
// BL check their own) and returns its cycles beyond the fetch.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

#include "cpu/alu.hpp"

namespace sim::cpu {

struct Arm7tdmi::ArmExec : Alu {
  // Data processing. Kind: 0 immediate, 1 register shifted by an immediate, 2 register shifted
  // by a register (one internal cycle; the PC then reads as its address + 12), 3 a register not
  // shifted (LSL #0).
  template <unsigned Opc, bool S, unsigned Kind>
  static std::uint64_t dp(C& c, std::uint32_t op) {
    constexpr bool kLogical = Opc <= 1 || Opc == 8 || Opc == 9 || Opc >= 12;
    constexpr bool kTest = Opc >= 8 && Opc <= 11;
    bool cout = carry(c);
    std::uint32_t b;
    const unsigned rn = (op >> 16) & 15, rd = (op >> 12) & 15;
    std::uint32_t a = c.r_[rn];
    if constexpr (Kind == 0) {
      const unsigned rot = (op >> 7) & 0x1E;
      b = ror(op & 0xFF, rot);
      if (rot) cout = b >> 31;
    } else if constexpr (Kind == 1) {
      b = shift_imm(c.r_[op & 15], (op >> 5) & 3, (op >> 7) & 31, cout);
    } else if constexpr (Kind == 3) {
      b = c.r_[op & 15];
    } else {
      const unsigned rm = op & 15, rs = (op >> 8) & 15;
      const std::uint32_t vm = c.r_[rm] + (rm == 15 ? 4 : 0);
      const std::uint32_t vs = c.r_[rs] + (rs == 15 ? 4 : 0);
      if (rn == 15) a += 4;
      b = shift_reg(vm, (op >> 5) & 3, vs & 0xFF, cout);
    }
    constexpr bool kFlags = S;
    std::uint32_t r = 0;
    switch (Opc) {
      case 0x0:
      case 0x8:
        r = a & b;
        break;
      case 0x1:
      case 0x9:
        r = a ^ b;
        break;
      case 0x2:
      case 0xA:
        r = sub(c, a, b, true, kFlags);
        break;
      case 0x3:
        r = sub(c, b, a, true, kFlags);
        break;
      case 0x4:
      case 0xB:
        r = add(c, a, b, false, kFlags);
        break;
      case 0x5:
        r = add(c, a, b, carry(c), kFlags);
        break;
      case 0x6:
        r = sub(c, a, b, carry(c), kFlags);
        break;
      case 0x7:
        r = sub(c, b, a, carry(c), kFlags);
        break;
      case 0xC:
        r = a | b;
        break;
      case 0xD:
        r = b;
        break;
      case 0xE:
        r = a & ~b;
        break;
      default:
        r = ~b;
        break;
    }
    if constexpr (S && kLogical) set_nzc(c, r, cout);
    constexpr std::uint64_t kShiftCycles = Kind == 2 ? 1 : 0;
    if (rd != 15) {
      if constexpr (!kTest) c.r_[rd] = r;
      return kShiftCycles;
    }
    // Rd = PC: with S the SPSR goes back to the CPSR (also in the old TSTP/TEQP/CMPP/CMNP form,
    // which writes no register).
    if constexpr (S) restore_cpsr(c);
    if constexpr (!kTest) return kShiftCycles + write_pc(c, r);
    return kShiftCycles;
  }

  template <bool R>
  static std::uint64_t mrs(C& c, std::uint32_t op) {
    c.r_[(op >> 12) & 15] = R ? c.spsr() : c.cpsr();
    return 0;
  }

  template <bool R, bool Imm>
  static std::uint64_t msr(C& c, std::uint32_t op) {
    std::uint32_t v = Imm ? ror(op & 0xFF, (op >> 7) & 0x1E) : c.r_[op & 15];
    std::uint32_t mask = 0;
    if (op & (1u << 16)) mask |= 0x000000FFu;
    if (op & (1u << 17)) mask |= 0x0000FF00u;
    if (op & (1u << 18)) mask |= 0x00FF0000u;
    if (op & (1u << 19)) mask |= 0xFF000000u;
    if constexpr (R) {
      if (const unsigned b = bank_of(c.cpsr_)) c.spsr_[b] = (c.spsr_[b] & ~mask) | (v & mask);
    } else {
      if ((c.cpsr_ & kPsrMode) == static_cast<std::uint32_t>(Mode::User)) mask &= 0xFF000000u;
      c.write_cpsr((c.cpsr() & ~mask) | (v & mask));
    }
    return 0;
  }

  static std::uint64_t bx(C& c, std::uint32_t op) {
    const std::uint32_t t = c.r_[op & 15];
    if (t & 1) c.write_cpsr(c.cpsr() | kPsrT);
    return write_pc(c, t);
  }

  template <bool A, bool S>
  static std::uint64_t mul(C& c, std::uint32_t op) {
    const std::uint32_t rs = c.r_[(op >> 8) & 15];
    std::uint32_t r = c.r_[op & 15] * rs;
    if constexpr (A) r += c.r_[(op >> 12) & 15];
    c.r_[(op >> 16) & 15] = r;
    if constexpr (S) set_nz(c, r);
    return multiply_cycles(rs, true) + (A ? 1 : 0);
  }

  template <bool Signed, bool A, bool S>
  static std::uint64_t mull(C& c, std::uint32_t op) {
    const std::uint32_t rs = c.r_[(op >> 8) & 15], rm = c.r_[op & 15];
    const unsigned lo = (op >> 12) & 15, hi = (op >> 16) & 15;
    std::uint64_t r;
    if constexpr (Signed)
      r = static_cast<std::uint64_t>(std::int64_t{static_cast<std::int32_t>(rm)} *
                                     static_cast<std::int32_t>(rs));
    else
      r = std::uint64_t{rm} * rs;
    if constexpr (A) r += (std::uint64_t{c.r_[hi]} << 32) | c.r_[lo];
    c.r_[lo] = static_cast<std::uint32_t>(r);
    c.r_[hi] = static_cast<std::uint32_t>(r >> 32);
    if constexpr (S) {
      c.n_ = static_cast<std::uint32_t>(r >> 32);
      c.z_ = r != 0;
    }
    return multiply_cycles(rs, Signed) + 1 + (A ? 1 : 0);
  }

  template <bool B>
  static std::uint64_t swp(C& c, std::uint32_t op) {
    const std::uint32_t addr = c.r_[(op >> 16) & 15];
    const std::uint32_t src = c.r_[op & 15];
    std::uint64_t spent = 0;
    std::uint32_t v;
    if constexpr (B) {
      v = c.load(addr, 1, false, spent);
      if (!c.abort_) c.store(addr, src & 0xFF, 1, false, spent);
    } else {
      v = ror(c.load(addr & ~3u, 4, false, spent), (addr & 3) * 8);
      if (!c.abort_) c.store(addr & ~3u, src, 4, false, spent);
    }
    if (!c.abort_) c.r_[(op >> 12) & 15] = v;
    return spent + 1;
  }

  // LDR, STR, LDRB, STRB.
  template <bool L, bool B, bool Reg, bool P, bool U, bool W>
  static std::uint64_t transfer(C& c, std::uint32_t op) {
    const unsigned rn = (op >> 16) & 15, rd = (op >> 12) & 15;
    std::uint32_t off;
    if constexpr (Reg) {
      bool ignored = carry(c);
      off = shift_imm(c.r_[op & 15], (op >> 5) & 3, (op >> 7) & 31, ignored);
    } else {
      off = op & 0xFFF;
    }
    const std::uint32_t base = c.r_[rn];
    const std::uint32_t moved = U ? base + off : base - off;
    const std::uint32_t addr = P ? moved : base;
    constexpr bool kWb = !P || W;
    std::uint64_t spent = 0;
    if constexpr (L) {
      std::uint32_t v;
      if constexpr (B)
        v = c.load(addr, 1, false, spent);
      else
        v = ror(c.load(addr & ~3u, 4, false, spent), (addr & 3) * 8);
      return load_done(c, rn, rd, kWb, moved, v, spent);
    } else {
      const std::uint32_t v = store_source(c, rd);
      if constexpr (B)
        c.store(addr, v & 0xFF, 1, false, spent);
      else
        c.store(addr & ~3u, v, 4, false, spent);
      return store_done(c, rn, kWb, moved, spent);
    }
  }

  // After a single load: the base written back (also when the load aborted: the base-updated
  // model), then the register loaded (into the PC: a jump in the same state). Returns the
  // instruction's cycles, `spent` those of its access.
  static std::uint64_t load_done(C& c, unsigned rn, unsigned rd, bool wb, std::uint32_t moved,
                                 std::uint32_t v, std::uint64_t spent) {
    spent += 1;
    if (wb && rn != 15) c.r_[rn] = moved;
    if (c.abort_) return spent;
    if (rd == 15) return spent + c.branch(v & ~3u);
    c.r_[rd] = v;
    return spent;
  }
  // What a single store stores: the PC as its address + 12.
  static std::uint32_t store_source(const C& c, unsigned rd) {
    return rd == 15 ? c.r_[15] + 4 : c.r_[rd];
  }
  // After a single store: the next fetch is non-sequential; the base written back.
  static std::uint64_t store_done(C& c, unsigned rn, bool wb, std::uint32_t moved,
                                  std::uint64_t spent) {
    if (wb && rn != 15) c.r_[rn] = moved;
    return spent + c.fetch_n_ - c.fetch_s_;
  }

  // Loads of the value at `addr` as LDRH, LDRSB and LDRSH do it on the ARM7TDMI.
  static std::uint32_t load_half(C& c, std::uint32_t addr, unsigned sh, std::uint64_t& spent) {
    switch (sh) {
      case 1:  // an odd address reads the half-word around it, rotated
        return ror(c.load(addr & ~1u, 2, false, spent), (addr & 1) * 8);
      case 2:
        return static_cast<std::uint32_t>(static_cast<std::int8_t>(c.load(addr, 1, false, spent)));
      default:  // from an odd address: the sign-extended byte
        if (addr & 1)
          return static_cast<std::uint32_t>(
              static_cast<std::int8_t>(c.load(addr, 1, false, spent)));
        return static_cast<std::uint32_t>(static_cast<std::int16_t>(c.load(addr, 2, false, spent)));
    }
  }

  // LDRH, STRH, LDRSB, LDRSH.
  template <bool L, bool P, bool U, bool I, bool W>
  static std::uint64_t transfer_half(C& c, std::uint32_t op) {
    const unsigned rn = (op >> 16) & 15, rd = (op >> 12) & 15;
    const std::uint32_t off = I ? (((op >> 4) & 0xF0) | (op & 0xF)) : c.r_[op & 15];
    const std::uint32_t base = c.r_[rn];
    const std::uint32_t moved = U ? base + off : base - off;
    const std::uint32_t addr = P ? moved : base;
    constexpr bool kWb = !P || W;
    std::uint64_t spent = 0;
    if constexpr (L) {
      const std::uint32_t v = load_half(c, addr, (op >> 5) & 3, spent);
      return load_done(c, rn, rd, kWb, moved, v, spent);
    } else {
      c.store(addr & ~1u, store_source(c, rd) & 0xFFFF, 2, false, spent);
      return store_done(c, rn, kWb, moved, spent);
    }
  }

  // r8-r14 of the User bank, from any mode (LDM/STM with the S bit).
  static std::uint32_t& user_reg(C& c, unsigned i) {
    const unsigned b = bank_of(c.cpsr_);
    if (i >= 8 && i <= 12 && b == 1) return c.usr_r8_[i - 8];
    if (i >= 13 && i <= 14 && b != 0) return c.r13_14_[0][i - 13];
    return c.r_[i];
  }

  // What STM stores for register i: the PC as +12 (Thumb +6), the written-back base when the
  // base is in the list but not first, the User bank's registers with the S bit.
  static std::uint32_t stored_value(C& c, unsigned i, unsigned rn, unsigned first, bool wb,
                                    std::uint32_t moved, bool user) {
    if (i == 15) return c.r_[15] + (c.thumb() ? 2 : 4);
    if (wb && i == rn && i != first) return moved;
    return user ? user_reg(c, i) : c.r_[i];
  }

  // LDM and STM; also the Thumb PUSH, POP, LDMIA and STMIA. An empty list transfers the PC and
  // moves the base by 0x40.
  static std::uint64_t block(C& c, unsigned rn, std::uint32_t list, bool load, bool pre, bool up,
                             bool wb, bool s_bit) {
    const std::uint32_t base = c.r_[rn];
    const bool empty = list == 0;
    if (empty) list = 1u << 15;
    const std::uint32_t size = empty ? 0x40 : 4u * count_regs(list);
    const std::uint32_t moved = up ? base + size : base - size;
    std::uint32_t addr = up ? base + (pre ? 4 : 0) : base - size + (pre ? 0 : 4);
    const bool user = s_bit && (!load || !(list & 0x8000));
    std::uint64_t spent = 0;
    if (!s_bit && fast_block(c, rn, list, load, wb, addr, size, moved, spent)) return spent;
    bool seq = false;
    if (!load) {
      const unsigned first = static_cast<unsigned>(std::countr_zero(list));
      for (unsigned i = 0; i < 16; ++i) {
        if (!(list & (1u << i))) continue;
        const std::uint32_t v = stored_value(c, i, rn, first, wb, moved, user);
        c.store(addr & ~3u, v, 4, seq, spent);
        seq = true;
        addr += 4;
      }
      if (wb && rn != 15) c.r_[rn] = moved;
      return spent + c.fetch_n_ - c.fetch_s_;
    }
    if (wb && rn != 15) c.r_[rn] = moved;
    std::uint32_t pc_value = 0;
    bool pc_loaded = false;
    for (unsigned i = 0; i < 16; ++i) {
      if (!(list & (1u << i))) continue;
      const std::uint32_t v = c.load(addr & ~3u, 4, seq, spent);
      seq = true;
      addr += 4;
      if (c.abort_) break;
      if (i == 15) {
        pc_value = v;
        pc_loaded = true;
      } else if (user) {
        user_reg(c, i) = v;
      } else {
        c.r_[i] = v;
      }
    }
    spent += 1;
    if (c.abort_) {
      // The base keeps its written-back (or original) value even if the list overwrote it.
      if (list & (1u << rn)) c.r_[rn] = wb ? moved : base;
      return spent;
    }
    if (pc_loaded) {
      if (s_bit) restore_cpsr(c);
      spent += write_pc(c, pc_value);
    }
    return spent;
  }

  // The common case of a block transfer wholly inside the near region and away from code: no
  // bus port, no watchpoint, no decoded code to drop, no footprint to note. Returns false when it
  // does not apply; else the instruction's cycles are in `spent`.
  [[gnu::always_inline]] static bool fast_block(C& c, unsigned rn, std::uint32_t list, bool load,
                                                bool wb, std::uint32_t addr, std::uint32_t size,
                                                std::uint32_t moved, std::uint64_t& spent) {
    const C::Near& near = c.near_;
    const std::uint32_t off = (addr & ~3u) - near.base;
    const std::uint32_t room = load ? near.load_size : near.store_size;
    if (off >= room || size > room - off) return false;
    if (!load && (near.slow[off >> near.shift] || near.slow[(off + size - 1) >> near.shift]))
      return false;
    const unsigned n = count_regs(list);
    spent += near.timing->n[2] + (n - 1) * near.timing->s[2];
    std::uint8_t* p = near.host + off;
    if (!load) {
      const unsigned first = static_cast<unsigned>(std::countr_zero(list));
      for (std::uint32_t l = list; l; l &= l - 1) {
        const auto i = static_cast<unsigned>(std::countr_zero(l));
        const std::uint32_t v =
            i == 15 || i == rn ? stored_value(c, i, rn, first, wb, moved, false) : c.r_[i];
        std::memcpy(p, &v, 4);
        p += 4;
      }
      c.stores_ += n;
      if (wb && rn != 15) c.r_[rn] = moved;
      spent += c.fetch_n_;
      spent -= c.fetch_s_;
      return true;
    }
    if (wb && rn != 15) c.r_[rn] = moved;
    for (std::uint32_t l = list & 0x7FFF; l; l &= l - 1) {
      c.r_[static_cast<unsigned>(std::countr_zero(l))] = rd32(p);
      p += 4;
    }
    spent += 1;
    if (list & 0x8000) spent += write_pc(c, rd32(p));
    return true;
  }

  template <bool L, bool P, bool U, bool S, bool W>
  static std::uint64_t block_arm(C& c, std::uint32_t op) {
    return block(c, (op >> 16) & 15, op & 0xFFFF, L, P, U, W, S);
  }

  static std::uint64_t branch_to(C& c, std::uint32_t target) {
    const std::uint64_t spent = c.branch(target);
    const std::uint64_t now = c.cycles_ + spent;
    if (target == c.here() && !c.stepping_ && !c.exact_ && c.limit_ > now &&
        c.limit_ < (~std::uint64_t{0} >> 1)) {
      // A loop on itself waits for an interrupt: let the time pass at once, in whole turns. (The
      // run loop ends here: it is at its limit.)
      const std::uint64_t turn = c.fetch_s_ + c.fetch_n_ + c.fetch_s_;
      if (turn) {
        const std::uint64_t n = (c.limit_ - now + turn - 1) / turn;
        c.instructions_ += n;
        return spent + n * turn;
      }
    }
    return spent;
  }

  // B and BL. Their condition is checked here (the entry says AL): the flags are tested
  // directly.
  template <bool Link, unsigned Cond>
  static std::uint64_t b(C& c, std::uint32_t op) {
    if (!passes<Cond>(c)) return 0;
    const std::uint32_t off = static_cast<std::uint32_t>(static_cast<std::int32_t>(op << 8) >> 6);
    if constexpr (Link) {
      c.r_[14] = c.here() + 4;
      return branch_to(c, c.r_[15] + off);
    }
    return c.branch(c.r_[15] + off);
  }
  // B to itself (decoded apart: the other branches need not look).
  static std::uint64_t b_self(C& c, std::uint32_t) { return branch_to(c, c.here()); }
  // The branch back of a counted loop: its entry keeps its condition (checked by the caller).
  static std::uint64_t b_counted(C& c, std::uint32_t op) {
    const std::uint32_t off = static_cast<std::uint32_t>(static_cast<std::int32_t>(op << 8) >> 6);
    const std::uint64_t spent = c.branch(c.r_[15] + off);
    return spent + c.leave_out_rounds(spent);
  }
};

}  // namespace sim::cpu
