// What the parts of the ARM7TDMI interpreter share: host memory read in place, the mode banks,
// the flags with the condition table, and the ALU and barrel shifter as the handlers use them
// (Arm7tdmi::Alu, the base of the handler sets).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "cpu/arm7tdmi.hpp"
#include "cpu/conditions.hpp"

namespace sim::cpu {

static_assert(std::endian::native == std::endian::little, "guest memory is read in place");

constexpr std::uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;
constexpr std::uint32_t kFlags = kN | kZ | kC | kV;
constexpr std::uint32_t kPageSize = kFootprintPage;
constexpr std::uint32_t kPageMask = ~(kPageSize - 1);

inline std::uint32_t ror(std::uint32_t v, unsigned n) {
  return std::rotr(v, static_cast<int>(n & 31));
}

inline std::uint32_t rd32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint16_t rd16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
// A byte, half-word or word of host memory, as the access size says.
inline std::uint32_t rd_sized(const std::uint8_t* p, unsigned size) {
  return size == 4 ? rd32(p) : size == 2 ? rd16(p) : *p;
}
inline void wr_sized(std::uint8_t* p, std::uint32_t value, unsigned size) {
  if (size == 4) {
    std::memcpy(p, &value, 4);
  } else if (size == 2) {
    const auto h = static_cast<std::uint16_t>(value);
    std::memcpy(p, &h, 2);
  } else {
    *p = static_cast<std::uint8_t>(value);
  }
}

// Index of a mode's bank: User/System 0, FIQ 1, IRQ 2, Supervisor 3, Abort 4, Undefined 5.
// The reserved mode numbers use the User bank.
inline unsigned bank_of(std::uint32_t mode) {
  switch (mode & kPsrMode) {
    case 0x11:
      return 1;
    case 0x12:
      return 2;
    case 0x13:
      return 3;
    case 0x17:
      return 4;
    case 0x1b:
      return 5;
    default:
      return 0;
  }
}

// Registers in a block transfer's list (std::popcount may be a library call without POPCNT).
constexpr unsigned count_regs(std::uint32_t list) {
  list = list - ((list >> 1) & 0x5555u);
  list = (list & 0x3333u) + ((list >> 2) & 0x3333u);
  list = (list + (list >> 4)) & 0x0F0Fu;
  return (list + (list >> 8)) & 0x1Fu;
}
static_assert(count_regs(0xFFFF) == 16 && count_regs(0x8001) == 2 && count_regs(0x07F8) == 8);

// Internal cycles of a multiply by `rs`: one for each significant byte beyond the first. Signed
// forms count leading bytes of all ones as insignificant too.
inline unsigned multiply_cycles(std::uint32_t rs, bool signed_form) {
  auto insignificant = [&](std::uint32_t mask) {
    return (rs & mask) == 0 || (signed_form && (rs & mask) == mask);
  };
  if (insignificant(0xFFFFFF00u)) return 1;
  if (insignificant(0xFFFF0000u)) return 2;
  if (insignificant(0xFF000000u)) return 3;
  return 4;
}

struct Arm7tdmi::Alu {
  using C = Arm7tdmi;

  static void set_nz(C& c, std::uint32_t r) {
    c.n_ = r;
    c.z_ = r;
  }
  static void set_nzc(C& c, std::uint32_t r, bool carry) {
    set_nz(c, r);
    c.c_ = carry;
  }
  static void set_nzcv(C& c, std::uint32_t r, bool carry, bool overflow) {
    set_nzc(c, r, carry);
    c.v_ = overflow;
  }
  static bool carry(const C& c) { return c.c_; }

  // Condition `Cond` on the current flags, for handlers that check their own condition.
  template <unsigned Cond>
  static bool passes(const C& c) {
    return condition_holds(Cond, c.n_ >> 31, c.z_ == 0, c.c_, c.v_);
  }

  // a + b + cin and a - b - !cin with their flags.
  static std::uint32_t add(C& c, std::uint32_t a, std::uint32_t b, bool cin, bool flags) {
    const std::uint32_t r = a + b + (cin ? 1 : 0);
    const bool cout = cin ? r <= a : r < a;  // the sum wrapped past 2^32
    if (flags) set_nzcv(c, r, cout, ((a ^ r) & (b ^ r)) >> 31);
    return r;
  }
  static std::uint32_t sub(C& c, std::uint32_t a, std::uint32_t b, bool cin, bool flags) {
    const std::uint32_t r = a - b - (cin ? 0 : 1);
    if (flags)
      set_nzcv(c, r, std::uint64_t{a} >= std::uint64_t{b} + (cin ? 0 : 1),
               ((a ^ b) & (a ^ r)) >> 31);
    return r;
  }

  // The barrel shifter with an immediate amount (type LSL, LSR, ASR, ROR; amount 0 means no
  // shift, 32, 32 and RRX).
  static std::uint32_t shift_imm(std::uint32_t v, unsigned type, unsigned amt, bool& cout) {
    switch (type) {
      case 0:
        if (amt == 0) return v;
        cout = (v >> (32 - amt)) & 1;
        return v << amt;
      case 1:
        if (amt == 0) {
          cout = v >> 31;
          return 0;
        }
        cout = (v >> (amt - 1)) & 1;
        return v >> amt;
      case 2:
        if (amt == 0) {
          cout = v >> 31;
          return static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> 31);
        }
        cout = (v >> (amt - 1)) & 1;
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> amt);
      default:
        if (amt == 0) {
          const bool old = cout;
          cout = v & 1;
          return (old ? 0x80000000u : 0) | (v >> 1);
        }
        cout = (v >> (amt - 1)) & 1;
        return ror(v, amt);
    }
  }
  // ... with an amount from a register (its bottom byte).
  static std::uint32_t shift_reg(std::uint32_t v, unsigned type, unsigned amt, bool& cout) {
    if (amt == 0) return v;
    switch (type) {
      case 0:
        if (amt < 32) {
          cout = (v >> (32 - amt)) & 1;
          return v << amt;
        }
        cout = amt == 32 ? (v & 1) : false;
        return 0;
      case 1:
        if (amt < 32) {
          cout = (v >> (amt - 1)) & 1;
          return v >> amt;
        }
        cout = amt == 32 ? (v >> 31) : false;
        return 0;
      case 2:
        if (amt < 32) {
          cout = (v >> (amt - 1)) & 1;
          return static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> amt);
        }
        cout = v >> 31;
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> 31);
      default:
        amt &= 31;
        if (amt == 0) {
          cout = v >> 31;
          return v;
        }
        cout = (v >> (amt - 1)) & 1;
        return ror(v, amt);
    }
  }

  // Writes the PC from an instruction: ARM code is word aligned, Thumb code half-word aligned.
  static std::uint64_t write_pc(C& c, std::uint32_t v) {
    return c.branch(v & (c.thumb() ? ~1u : ~3u));
  }

  // CPSR <- SPSR (exception return); nothing in User and System mode, which have no SPSR.
  static void restore_cpsr(C& c) {
    if (const unsigned b = bank_of(c.cpsr_)) c.write_cpsr(c.spsr_[b]);
  }

  static std::uint64_t undefined(C& c, std::uint32_t) {
    return 1 + c.enter_exception(Mode::Undef, 0x04, c.here() + (c.thumb() ? 2 : 4), false);
  }
  static std::uint64_t swi(C& c, std::uint32_t) {
    return c.enter_exception(Mode::Svc, 0x08, c.here() + (c.thumb() ? 2 : 4), false);
  }
};

// The accesses every handler makes, inlined into each, where the size is known and `spent`
// stays in a register.
[[gnu::always_inline]] inline std::uint64_t Arm7tdmi::branch(std::uint32_t target) {
  next_ = target;
  pipe_count_ = 0;
  // Within the page the fast loop fetches from, the fetch costs are at hand.
  if ((target & kPageMask) == page_base_) return fetch_n_ + fetch_s_;
  return refill_cost(target);
}

[[gnu::always_inline]] inline std::uint32_t Arm7tdmi::load(std::uint32_t addr, unsigned size,
                                                           bool seq, std::uint64_t& spent) {
  const std::uint32_t off = addr - near_.base;
  if (off < near_.load_size) [[likely]] {
    const unsigned i = size_index(size);
    spent += seq ? near_.timing->s[i] : near_.timing->n[i];
    return rd_sized(near_.host + off, size);
  }
  const PortAccess got = far_load(addr, size, seq, spent);
  spent += got.cycles;
  return got.value;
}

[[gnu::always_inline]] inline void Arm7tdmi::store(std::uint32_t addr, std::uint32_t value,
                                                   unsigned size, bool seq, std::uint64_t& spent) {
  ++stores_;
  const std::uint32_t off = addr - near_.base;
  if (off < near_.store_size && !near_.slow[off >> near_.shift]) [[likely]] {
    const unsigned i = size_index(size);
    spent += seq ? near_.timing->s[i] : near_.timing->n[i];
    wr_sized(near_.host + off, value, size);
    return;
  }
  spent += far_store(addr, value, size, seq, spent);
}

}  // namespace sim::cpu
