// Decoding: the handler tables (ARM on bits 27-20 and 7-4, Thumb on bits 15-6) built at compile
// time from the encodings, the forms decoded apart, the hot handlers the run loop calls
// directly, and the entries of the decoded-code pages.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "cpu/thumb_exec.hpp"

namespace sim::cpu {

// What a fresh entry holds: the stub, with an op whose condition always passes.
constexpr std::uint32_t kStubOp = 0xE0000000u;

// clang-format off
#define S3CEV40_ARM_HOT(X) \
  X(subs_imm, (dp<2, true, 0>))                                     /* SUBS rd, rn, #imm */ \
  X(add_imm, (dp<4, false, 0>))                                     /* ADD rd, rn, #imm */ \
  X(sub_imm, (dp<2, false, 0>))                                     /* SUB rd, rn, #imm */ \
  X(mov_imm, (dp<13, false, 0>))                                    /* MOV rd, #imm */ \
  X(cmp_imm, (dp<10, true, 0>))                                     /* CMP rn, #imm */ \
  X(cmp_reg, (dp<10, true, 3>))                                     /* CMP rn, rm */ \
  X(mov_reg, (dp<13, false, 3>))                                    /* MOV rd, rm */ \
  X(add_reg, (dp<4, false, 3>))                                     /* ADD rd, rn, rm */ \
  X(and_imm, (dp<0, false, 0>))                                     /* AND rd, rn, #imm */ \
  X(mov_shift, (dp<13, false, 1>))                                  /* MOV rd, rm, shift #n */ \
  X(add_shift, (dp<4, false, 1>))                                   /* ADD rd, rn, rm, shift #n */ \
  X(mvn_reg, (dp<15, false, 3>))                                    /* MVN rd, rm */ \
  X(orr_shift, (dp<12, false, 1>))                                  /* ORR rd, rn, rm, shift #n */ \
  X(ldr_imm, (transfer<true, false, false, true, true, false>))     /* LDR rd, [rn, #imm] */ \
  X(str_imm, (transfer<false, false, false, true, true, false>))    /* STR rd, [rn, #imm] */ \
  X(ldrb_imm, (transfer<true, true, false, true, true, false>))     /* LDRB rd, [rn, #imm] */ \
  X(strb_imm, (transfer<false, true, false, true, true, false>))    /* STRB rd, [rn, #imm] */ \
  X(ldr_post, (transfer<true, false, false, false, true, false>))   /* LDR rd, [rn], #imm */ \
  X(str_post, (transfer<false, false, false, false, true, false>))  /* STR rd, [rn], #imm */ \
  X(strb_post, (transfer<false, true, false, false, true, false>))  /* STRB rd, [rn], #imm */ \
  X(ldrb_pre, (transfer<true, true, false, true, true, true>))      /* LDRB rd, [rn, #imm]! */ \
  X(strb_pre, (transfer<false, true, false, true, true, true>))     /* STRB rd, [rn, #imm]! */ \
  X(beq, (b<false, 0>)) \
  X(bne, (b<false, 1>)) \
  X(bcs, (b<false, 2>)) \
  X(bcc, (b<false, 3>)) \
  X(bhi, (b<false, 8>)) \
  X(bge, (b<false, 10>)) \
  X(blt, (b<false, 11>)) \
  X(bgt, (b<false, 12>)) \
  X(ble, (b<false, 13>)) \
  X(b, (b<false, 14>)) \
  X(bl, (b<true, 14>))

#define S3CEV40_THUMB_HOT(X) \
  X(mov_imm, (t_imm<0>))                                            /* MOV rd, #imm */ \
  X(cmp_imm, (t_imm<1>))                                            /* CMP rd, #imm */ \
  X(add_imm, (t_imm<2>))                                            /* ADD rd, #imm */ \
  X(sub_imm, (t_imm<3>))                                            /* SUB rd, #imm */ \
  X(ldr_imm, (t_ldst_imm<false, true>))                             /* LDR rd, [rb, #imm] */ \
  X(str_imm, (t_ldst_imm<false, false>))                            /* STR rd, [rb, #imm] */ \
  X(ldrb_imm, (t_ldst_imm<true, true>))                             /* LDRB rd, [rb, #imm] */ \
  X(strb_imm, (t_ldst_imm<true, false>))                            /* STRB rd, [rb, #imm] */ \
  X(lsl_imm, (t_shift<0>))                                          /* LSL rd, rm, #n */ \
  X(lsr_imm, (t_shift<1>))                                          /* LSR rd, rm, #n */ \
  X(add_reg, (t_addsub<false, false>))                              /* ADD rd, rn, rm */ \
  X(add3_imm, (t_addsub<true, false>))                              /* ADD rd, rn, #imm */ \
  X(sub3_imm, (t_addsub<true, true>))                               /* SUB rd, rn, #imm */ \
  X(beq, (t_bcond<0>)) \
  X(bne, (t_bcond<1>)) \
  X(b, (t_b))
// clang-format on

struct Arm7tdmi::Exec : ThumbExec {
  // ARM: by bits 27-20 (Hi) and 7-4 (Lo) of the instruction.
  template <unsigned I>
  static constexpr Handler arm_for() {
    constexpr unsigned hi = I >> 4, lo = I & 15;
    constexpr unsigned opc = (hi >> 1) & 15;
    constexpr bool s = hi & 1;
    constexpr bool p = (hi >> 4) & 1, u = (hi >> 3) & 1, b22 = (hi >> 2) & 1, w = (hi >> 1) & 1;
    constexpr bool l = hi & 1;
    switch (hi >> 5) {
      case 0:
        if constexpr ((lo & 9) == 9) {
          if constexpr (lo == 9) {
            if constexpr ((hi & 0xFC) == 0x00) return &mul<(hi >> 1) & 1, s>;
            if constexpr ((hi & 0xF8) == 0x08) return &mull<(hi >> 2) & 1, (hi >> 1) & 1, s>;
            if constexpr (hi == 0x10 || hi == 0x14) return &swp<(hi >> 2) & 1>;
            return &undefined;
          } else {
            // LDRD and STRD (ARMv5TE) are the stores with a signed form.
            if constexpr (!l && ((lo >> 1) & 3) >= 2) return &undefined;
            return &transfer_half<l, p, u, b22, w>;
          }
        } else if constexpr (opc >= 8 && opc <= 11 && !s) {
          if constexpr ((hi == 0x10 || hi == 0x14) && lo == 0) return &mrs<(hi >> 2) & 1>;
          if constexpr ((hi == 0x12 || hi == 0x16) && lo == 0) return &msr<(hi >> 2) & 1, false>;
          if constexpr (hi == 0x12 && lo == 1) return &bx;
          return &undefined;  // BLX, CLZ, BKPT, QADD..., SMLAxy... (ARMv5 and later)
        } else {
          return &dp < opc, s, (lo & 1) ? 2 : 1 > ;
        }
      case 1:
        if constexpr (opc >= 8 && opc <= 11 && !s) {
          if constexpr (hi == 0x32 || hi == 0x36) return &msr<(hi >> 2) & 1, true>;
          return &undefined;
        } else {
          return &dp<opc, s, 0>;
        }
      case 2:
        return &transfer<l, b22, false, p, u, w>;
      case 3:
        if constexpr (lo & 1) return &undefined;
        return &transfer<l, b22, true, p, u, w>;
      case 4:
        return &block_arm<l, p, u, b22, w>;
      case 5:
        return &b<((hi >> 4) & 1) != 0, 0xE>;
      case 6:
        return &undefined;  // coprocessor transfers: the chip has no coprocessor
      default:
        if constexpr (hi & 0x10) return &swi;
        return &undefined;
    }
  }

  // Thumb: by bits 15-6.
  template <unsigned I>
  static constexpr Handler thumb_for() {
    constexpr unsigned op = I << 6;
    if constexpr ((op >> 13) == 0) {
      if constexpr (((op >> 11) & 3) != 3) return &t_shift<(op >> 11) & 3>;
      return &t_addsub<((op >> 10) & 1) != 0, ((op >> 9) & 1) != 0>;
    } else if constexpr ((op >> 13) == 1) {
      return &t_imm<(op >> 11) & 3>;
    } else if constexpr ((op >> 10) == 0x10) {
      return &t_alu<(op >> 6) & 15>;
    } else if constexpr ((op >> 10) == 0x11) {
      if constexpr (((op >> 8) & 3) == 3 && (op & 0x80)) return &undefined;  // BLX
      return &t_hi<(op >> 8) & 3, ((op >> 7) & 1) != 0, ((op >> 6) & 1) != 0>;
    } else if constexpr ((op >> 11) == 0x09) {
      return &t_ldr_pc;
    } else if constexpr ((op >> 12) == 0x5) {
      if constexpr (op & 0x200)
        return &t_ldst_half_reg<((op >> 11) & 1) != 0, ((op >> 10) & 1) != 0>;
      return &t_ldst_reg<((op >> 11) & 1) != 0, ((op >> 10) & 1) != 0>;
    } else if constexpr ((op >> 13) == 3) {
      return &t_ldst_imm<((op >> 12) & 1) != 0, ((op >> 11) & 1) != 0>;
    } else if constexpr ((op >> 12) == 0x8) {
      return &t_ldst_half_imm<((op >> 11) & 1) != 0>;
    } else if constexpr ((op >> 12) == 0x9) {
      return &t_sp_rel<((op >> 11) & 1) != 0>;
    } else if constexpr ((op >> 12) == 0xA) {
      return &t_add_addr<((op >> 11) & 1) != 0>;
    } else if constexpr ((op >> 12) == 0xB) {
      if constexpr (((op >> 8) & 15) == 0) return &t_add_sp;
      if constexpr (((op >> 9) & 3) == 2)
        return &t_push_pop<((op >> 11) & 1) != 0, ((op >> 8) & 1) != 0>;
      return &undefined;  // BKPT (ARMv5) and the later additions
    } else if constexpr ((op >> 12) == 0xC) {
      return &t_ldm_stm<((op >> 11) & 1) != 0>;
    } else if constexpr ((op >> 12) == 0xD) {
      if constexpr (((op >> 8) & 15) == 15) return &swi;
      if constexpr (((op >> 8) & 15) == 14) return &undefined;
      return &t_bcond<(op >> 8) & 15>;
    } else if constexpr ((op >> 11) == 0x1C) {
      return &t_b;
    } else if constexpr ((op >> 11) == 0x1D) {
      return &undefined;  // BLX suffix (ARMv5)
    } else if constexpr ((op >> 11) == 0x1E) {
      return &t_bl_hi;
    } else {
      return &t_bl_lo;
    }
  }

  // ARM data processing with a register not shifted, by bits 27-20 (none: not that form).
  template <unsigned Hi>
  static constexpr Handler arm_plain_for() {
    constexpr unsigned opc = (Hi >> 1) & 15;
    constexpr bool s = Hi & 1;
    if constexpr ((Hi >> 5) != 0 || (opc >= 8 && opc <= 11 && !s)) return nullptr;
    return &dp<opc, s, 3>;
  }

  // B and BL by condition (index: L bit and condition).
  template <std::size_t... I>
  static constexpr std::array<Handler, 32> branch_table(std::index_sequence<I...>) {
    return {&b<(I >> 4) != 0, I & 15>...};
  }
  template <std::size_t... I>
  static constexpr std::array<Handler, sizeof...(I)> arm_table(std::index_sequence<I...>) {
    return {arm_for<I>()...};
  }
  template <std::size_t... I>
  static constexpr std::array<Handler, sizeof...(I)> arm_plain_table(std::index_sequence<I...>) {
    return {arm_plain_for<I>()...};
  }
  template <std::size_t... I>
  static constexpr std::array<Handler, sizeof...(I)> thumb_table(std::index_sequence<I...>) {
    return {thumb_for<I>()...};
  }
  static Decoded decode(std::uint32_t op, bool thumb);
  static Decoded decode_handler(std::uint32_t op, bool thumb);

  // The handlers the run loop calls directly rather than through the entry's pointer, so that
  // they are compiled into it: the commonest forms in the firmware's code. Each list is written
  // once (above the struct) and makes the names of the indices an entry keeps (from 1; 0 is
  // none), the handler of each index and the run loop's cases.
#define S3CEV40_HOT_NAME(name, h) , name
#define S3CEV40_HOT_ENTRY(name, h) , &h
  enum class ArmHot : std::uint32_t { cold S3CEV40_ARM_HOT(S3CEV40_HOT_NAME) };
  enum class ThumbHot : std::uint32_t { cold S3CEV40_THUMB_HOT(S3CEV40_HOT_NAME) };
  static constexpr Handler kArmHot[] = {nullptr S3CEV40_ARM_HOT(S3CEV40_HOT_ENTRY)};
  static constexpr Handler kThumbHot[] = {nullptr S3CEV40_THUMB_HOT(S3CEV40_HOT_ENTRY)};
#undef S3CEV40_HOT_NAME
#undef S3CEV40_HOT_ENTRY
  static std::uint32_t hot_index(const Handler* list, std::size_t n, Handler h) {
    for (std::size_t i = 1; i < n; ++i)
      if (list[i] == h) return static_cast<std::uint32_t>(i);
    return 0;
  }

  // Runs an entry: a listed handler by a direct call (a jump table rather than a call through a
  // pointer), any other through its pointer.
  template <bool Thumb>
  [[gnu::always_inline]] static std::uint64_t dispatch(C& c, const Decoded& d) {
    const std::uint32_t op = d.op;
#define S3CEV40_HOT_CASE(name, h) \
  case Hot::name:                 \
    return h(c, op);
    if constexpr (Thumb) {
      using Hot = ThumbHot;
      switch (static_cast<Hot>(d.hot)) {
        S3CEV40_THUMB_HOT(S3CEV40_HOT_CASE)
        case Hot::cold:
          return d.fn(c, op);
      }
    } else {
      using Hot = ArmHot;
      switch (static_cast<Hot>(d.hot)) {
        S3CEV40_ARM_HOT(S3CEV40_HOT_CASE)
        case Hot::cold:
          return d.fn(c, op);
      }
    }
    __builtin_unreachable();
#undef S3CEV40_HOT_CASE
  }

  // A decoded-code entry not filled yet (or reset by a store): decode it now and run it.
  static std::uint64_t stub(C& c, std::uint32_t);
  // A breakpoint: the instruction does not run; the core stops before it.
  static std::uint64_t trap(C& c, std::uint32_t);
};

#undef S3CEV40_ARM_HOT
#undef S3CEV40_THUMB_HOT

}  // namespace sim::cpu
