#include "cpu/counted_loop.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "cpu/conditions.hpp"

namespace sim::cpu {
namespace {

// What a register holds during a round, as far as the counter goes.
struct Value {
  enum Kind : std::uint8_t { Entry, Const, Counter, Unknown } kind = Entry;
  std::uint32_t c = 0;  // Const: the value; Entry: the register
  // Counter: ((the load's extension of the counter) + add), kept to `bits` bits, then << shl.
  unsigned version = 0;
  bool load_signed = false;
  std::uint32_t add = 0;
  unsigned bits = 32;
  bool bits_signed = false;
  unsigned shl = 0;
};

constexpr Value unknown() {
  Value v;
  v.kind = Value::Unknown;
  return v;
}
constexpr Value constant(std::uint32_t c) {
  Value v;
  v.kind = Value::Const;
  v.c = c;
  return v;
}

constexpr std::uint32_t ror(std::uint32_t v, unsigned n) {
  n &= 31;
  return n ? (v >> n) | (v << (32 - n)) : v;
}

// A shift by an immediate (LSL, LSR, ASR by 1..31; LSL #0).
Value shifted(Value v, unsigned type, unsigned amount) {
  if (amount == 0) return type == 0 ? v : unknown();  // LSR/ASR #32 and RRX are not taken
  if (v.kind == Value::Const) {
    switch (type) {
      case 0:
        return constant(v.c << amount);
      case 1:
        return constant(v.c >> amount);
      case 2:
        return constant(static_cast<std::uint32_t>(static_cast<std::int32_t>(v.c) >> amount));
      default:
        return constant(ror(v.c, amount));
    }
  }
  if (v.kind != Value::Counter) return unknown();
  if (type == 0 && v.shl == 0) {
    v.shl = amount;
    return v;
  }
  if ((type == 1 || type == 2) && v.shl == amount) {
    // (x << s) >> s keeps the low 32 - s bits of x, extended as the shift extends them.
    const unsigned keep = 32 - amount;
    if (v.bits >= keep) v.bits_signed = type == 2;
    v.bits = std::min(v.bits, keep);
    v.shl = 0;
    return v;
  }
  return unknown();
}

bool low_mask(std::uint32_t m, unsigned& bits) {
  if (m == 0 || (m & (m + 1)) != 0) return false;
  bits = static_cast<unsigned>(std::popcount(m));
  return true;
}

// Data processing of the loop: MOV, ADD, SUB, AND on a counter value; anything on constants.
Value operate(unsigned op, const Value& a, const Value& b) {
  const bool consts = a.kind == Value::Const && b.kind == Value::Const;
  switch (op) {
    case 13:
      return b;  // MOV
    case 15:
      return b.kind == Value::Const ? constant(~b.c) : unknown();  // MVN
    case 0:                                                        // AND
      if (consts) return constant(a.c & b.c);
      if (a.kind == Value::Counter && a.shl == 0 && b.kind == Value::Const) {
        unsigned m = 0;
        if (!low_mask(b.c, m)) return unknown();
        if (m >= a.bits && !a.bits_signed) return a;
        if (m > a.bits) return unknown();
        Value v = a;
        v.bits = m;
        v.bits_signed = false;
        return v;
      }
      return unknown();
    case 2:  // SUB
    case 4:  // ADD
      if (consts) return constant(op == 4 ? a.c + b.c : a.c - b.c);
      if (a.kind == Value::Counter && a.shl == 0 && a.bits == 32 && b.kind == Value::Const) {
        Value v = a;
        v.add += op == 4 ? b.c : 0u - b.c;
        return v;
      }
      if (op == 4 && b.kind == Value::Counter) return operate(4, b, a);
      return unknown();
    case 1:
      return consts ? constant(a.c ^ b.c) : unknown();
    case 3:
      return consts ? constant(b.c - a.c) : unknown();
    case 12:
      return consts ? constant(a.c | b.c) : unknown();
    case 14:
      return consts ? constant(a.c & ~b.c) : unknown();
    default:
      return unknown();
  }
}

constexpr bool counter_operand(const Value& v) {
  return v.kind == Value::Counter && v.shl == 0;
}
constexpr bool fixed_operand(const Value& v) {
  return v.kind == Value::Const || v.kind == Value::Entry;
}

}  // namespace

CountedLoop counted_loop_shape(std::span<const std::uint32_t> code) {
  const std::size_t n = code.size();
  if (n < 3 || n > 16) return {};
  std::array<Value, 16> reg{};
  for (unsigned r = 0; r < 16; ++r) reg[r].c = r;
  std::uint32_t written = 0, live = 0;
  CountedLoop loop;
  bool have_access = false, have_flags = false;
  Value lhs, rhs;
  const auto read = [&](unsigned r) -> Value {
    if (!(written >> r & 1)) live |= 1u << r;
    return reg[r];
  };
  const auto write = [&](unsigned r, const Value& v) {
    written |= 1u << r;
    reg[r] = v;
  };
  // The one counter every access reaches.
  const auto access = [&](unsigned base, std::int32_t offset, unsigned size) {
    if (base == 15 || (written >> base & 1)) return false;
    read(base);
    if (!have_access) {
      loop.base = base, loop.offset = offset, loop.size = size;
      have_access = true;
    }
    return loop.base == base && loop.offset == offset && loop.size == size;
  };
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const std::uint32_t w = code[i];
    if (w >> 28 != 0xE) return {};
    const unsigned rn = w >> 16 & 15, rd = w >> 12 & 15;
    const bool load = w >> 20 & 1;
    const bool pre_no_wb = (w >> 24 & 1) && !(w >> 21 & 1);
    const bool up = w >> 23 & 1;
    if ((w & 0x0E000000) == 0x04000000 || ((w & 0x0E400090) == 0x00400090 && (w & 0x60))) {
      // LDR/STR(B) or LDRH/STRH/LDRSB/LDRSH with an immediate offset, no write-back.
      const bool half_form = (w & 0x0E000000) == 0;
      const unsigned sh = w >> 5 & 3;
      const std::uint32_t imm = half_form ? ((w >> 4) & 0xF0) | (w & 0xF) : w & 0xFFF;
      const unsigned size = half_form ? (sh == 2 ? 1 : 2) : (w >> 22 & 1) ? 1 : 4;
      if (!pre_no_wb || rd == 15 || rd == rn) return {};
      if (half_form && !load && sh != 1) return {};  // the v5 doubleword forms
      const auto offset = static_cast<std::int32_t>(up ? imm : 0u - imm);
      if (!access(rn, offset, size)) return {};
      if (load) {
        Value v;
        v.kind = Value::Counter;
        v.version = loop.stores;
        v.load_signed = half_form && sh >= 2;
        write(rd, v);
      } else {
        const Value v = read(rd);
        if (loop.stores || v.kind != Value::Counter || v.version != 0 || v.shl != 0 ||
            v.bits < 8 * size)
          return {};
        loop.step = v.add;
        ++loop.stores;
      }
      continue;
    }
    // Data processing with an immediate or a register shifted by an immediate.
    if ((w & 0x0C000000) != 0) return {};
    const bool imm = w >> 25 & 1, s = w >> 20 & 1;
    const unsigned op = w >> 21 & 15;
    if (!imm && (w & 0x10)) return {};         // register shift, multiply, extra load or store
    if (op >= 5 && op <= 7) return {};         // ADC, SBC, RSC read the carry
    if (op >= 8 && op <= 11 && !s) return {};  // status register transfer, BX
    if (s && op != 10) return {};              // the flags come from a CMP alone
    if (rd == 15 && op != 10) return {};
    Value b;
    if (imm) {
      b = constant(ror(w & 0xFF, 2 * (w >> 8 & 15)));
    } else {
      const unsigned rm = w & 15;
      if (rm == 15) return {};
      b = shifted(read(rm), w >> 5 & 3, w >> 7 & 31);
    }
    Value a;
    if (op != 13 && op != 15) {
      if (rn == 15) return {};
      a = read(rn);
    }
    if (op == 10) {
      lhs = a, rhs = b;
      have_flags = true;
      continue;
    }
    write(rd, operate(op, a, b));
  }
  // The branch back to the first instruction, on the flags of the CMP.
  const std::uint32_t br = code[n - 1];
  const unsigned cond = br >> 28;
  if ((br & 0x0F000000) != 0x0A000000) return {};
  const auto off = static_cast<std::int32_t>(br << 8) >> 6;
  if (static_cast<std::int64_t>(n - 1) * 4 + 8 + off != 0) return {};
  if (cond > 13 || (cond >= 4 && cond <= 7)) return {};
  if (!have_flags || loop.stores != 1 || (live & written)) return {};
  const bool swapped = !counter_operand(lhs);
  const Value& v = swapped ? rhs : lhs;
  const Value& f = swapped ? lhs : rhs;
  if (!counter_operand(v) || !fixed_operand(f)) return {};
  loop.len = static_cast<unsigned>(n);
  std::copy(code.begin(), code.end(), loop.code.begin());
  loop.version = v.version;
  loop.load_signed = v.load_signed;
  loop.add = v.add;
  loop.bits = v.bits;
  loop.bits_signed = v.bits_signed;
  loop.swapped = swapped;
  loop.rhs_is_reg = f.kind == Value::Entry;
  if (loop.rhs_is_reg) {
    if (f.c == 15) return {};
    loop.rhs_reg = f.c;
  } else {
    loop.rhs_imm = f.c;
  }
  loop.cond = cond;
  return loop;
}

namespace {

constexpr std::uint64_t kEndless = std::numeric_limits<std::uint64_t>::max();

std::uint32_t width_mask(const CountedLoop& l) {
  return l.size == 4 ? ~0u : (1u << (8 * l.size)) - 1;
}

// `v` kept to `bits` bits, zero- or sign-extended, as a number.
std::int64_t extend(std::uint32_t v, unsigned bits, bool is_signed) {
  if (bits < 32) v &= (1u << bits) - 1;
  if (is_signed && bits > 0 && (v >> (bits - 1) & 1))
    return static_cast<std::int64_t>(v) - (std::int64_t{1} << bits);
  return v;
}
std::int64_t range_low(unsigned bits, bool is_signed) {
  return is_signed ? -(std::int64_t{1} << (bits - 1)) : 0;
}
std::int64_t range_high(unsigned bits, bool is_signed) {
  return is_signed ? (std::int64_t{1} << (bits - 1)) - 1 : (std::int64_t{1} << bits) - 1;
}
// Steps of `k` from x0 that stay within [lo, hi], x0 included.
std::uint64_t steps_within(std::int64_t x0, std::int64_t k, std::int64_t lo, std::int64_t hi) {
  if (k > 0) return static_cast<std::uint64_t>((hi - x0) / k) + 1;
  return static_cast<std::uint64_t>((x0 - lo) / -k) + 1;
}
// The first i at which q0 + i*k < c no longer holds.
std::uint64_t first_not_below(std::int64_t q0, std::int64_t k, std::int64_t c) {
  if (q0 >= c) return 0;
  if (k <= 0) return kEndless;
  return static_cast<std::uint64_t>((c - q0 + k - 1) / k);
}
constexpr bool signed_cond(unsigned cond) {
  return cond >= 10;
}

// The counted value of the round starting with `counter`, as the CMP sees it (a pattern).
std::uint32_t compared_pattern(const CountedLoop& l, std::uint32_t counter) {
  const std::uint32_t m = width_mask(l);
  const std::uint32_t u = (counter + (l.version ? l.step : 0)) & m;
  const auto y = static_cast<std::uint32_t>(extend(u, 8 * l.size, l.load_signed));
  return static_cast<std::uint32_t>(extend(y + l.add, l.bits, l.bits_signed));
}

}  // namespace

bool round_goes_on(const CountedLoop& l, std::uint32_t counter, std::uint32_t rhs) {
  const std::uint32_t v = compared_pattern(l, counter);
  const std::uint32_t a = l.swapped ? rhs : v, b = l.swapped ? v : rhs;
  const std::uint32_t r = a - b;
  const bool n = r >> 31, z = r == 0, c = a >= b, ov = ((a ^ b) & (a ^ r)) >> 31;
  return condition_holds(l.cond, n, z, c, ov);
}

std::uint32_t counter_after(const CountedLoop& l, std::uint32_t counter, std::uint64_t n) {
  return (counter + static_cast<std::uint32_t>(n) * l.step) & width_mask(l);
}

// Over the rounds i = 0, 1, ... the compared value moves by the step as long as it wraps out of
// none of its ranges: the load's, the kept bits', the comparison's signed or unsigned reading.
// Within that stretch the relation of the CMP holds up to a point found by division.
std::uint64_t rounds_going_on(const CountedLoop& l, std::uint32_t counter, std::uint32_t rhs,
                              std::uint64_t most) {
  const unsigned w = 8 * l.size;
  const std::int64_t k = extend(l.step, w, true);
  if (k == 0) return round_goes_on(l, counter, rhs) ? most : 0;
  const bool dom_signed = signed_cond(l.cond);
  // The load's value.
  const std::uint32_t u = (counter + (l.version ? l.step : 0)) & width_mask(l);
  const std::int64_t y0 = extend(u, w, l.load_signed);
  std::uint64_t stretch =
      steps_within(y0, k, range_low(w, l.load_signed), range_high(w, l.load_signed));
  // The kept bits, read as the comparison reads them.
  const auto y_pattern = static_cast<std::uint32_t>(y0) + l.add;
  std::int64_t q0;
  if (l.bits < 32) {
    const std::int64_t z0 = extend(y_pattern, l.bits, l.bits_signed);
    stretch = std::min(stretch, steps_within(z0, k, range_low(l.bits, l.bits_signed),
                                             range_high(l.bits, l.bits_signed)));
    q0 = z0;
    if (l.bits_signed && !dom_signed) {  // negative values read as large ones
      if (z0 >= 0 && k < 0) stretch = std::min(stretch, static_cast<std::uint64_t>(z0 / -k) + 1);
      if (z0 < 0 && k > 0)
        stretch = std::min(stretch, static_cast<std::uint64_t>((-1 - z0) / k) + 1);
      if (z0 < 0) q0 += std::int64_t{1} << 32;
    }
  } else {
    q0 = extend(y_pattern, 32, dom_signed);
    stretch = std::min(stretch,
                       steps_within(q0, k, range_low(32, dom_signed), range_high(32, dom_signed)));
  }
  const std::int64_t c = extend(rhs, 32, dom_signed);
  // The relation on the compared value: <, <=, >, >=, == or != against c.
  unsigned rel = l.cond;
  if (l.swapped) {
    static constexpr unsigned kMirror[14] = {0, 1, 9, 8, 4, 5, 6, 7, 3, 2, 13, 12, 11, 10};
    rel = kMirror[rel];
  }
  std::uint64_t fail;
  switch (rel) {
    case 0:
      fail = q0 != c ? 0 : 1;
      break;   // ==
    case 1: {  // !=
      const std::int64_t d = c - q0;
      fail = d == 0 ? 0 : (d % k == 0 && d / k > 0) ? static_cast<std::uint64_t>(d / k) : kEndless;
      break;
    }
    case 3:
    case 11:
      fail = first_not_below(q0, k, c);
      break;  // <
    case 9:
    case 13:
      fail = first_not_below(q0, k, c + 1);
      break;  // <=
    case 8:
    case 12:
      fail = first_not_below(-q0, -k, -c);
      break;  // >
    case 2:
    case 10:
      fail = first_not_below(-q0, -k, -c + 1);
      break;  // >=
    default:
      return 0;
  }
  return std::min({fail, stretch, most});
}

}  // namespace sim::cpu

namespace sim::cpu {

bool CountedLoops::learn(std::uint32_t pc, std::span<const std::uint32_t> code) {
  Known& k = known_[(pc >> 2) % known_.size()];
  const CountedLoop loop = counted_loop_shape(code);
  if (!loop.len) {
    if (k.pc == pc) k = Known{};
    return false;
  }
  k = Known{};
  k.pc = pc;
  k.loop = loop;
  return true;
}

CountedLoops::Known* CountedLoops::round_ended(std::uint32_t pc, std::uint64_t end,
                                               std::uint64_t count) {
  Known& k = known_[(pc >> 2) % known_.size()];
  if (k.pc != pc) return nullptr;
  // A round is measured from the end of the one before (no interrupt or wait in between: the
  // instructions of one round alone, and the same cycles twice in a row).
  const std::uint64_t period = count - k.count == k.loop.len && end > k.end ? end - k.end : 0;
  k.confirmed = period != 0 && period == k.period;
  k.period = period;
  k.end = end;
  k.count = count;
  return &k;
}

std::uint64_t CountedLoops::rounds_to_leave_out(const Known& k, std::uint32_t counter,
                                                std::uint32_t rhs, std::uint64_t limit) {
  if (!k.confirmed || limit <= k.end) return 0;
  const std::uint64_t fit = (limit - k.end) / k.period;  // whole rounds that end by `limit`
  if (fit < 2) return 0;
  return rounds_going_on(k.loop, counter, rhs, fit - 1);
}

void CountedLoops::left_out(Known& k, std::uint64_t rounds, std::uint64_t end) {
  ++batches_;
  rounds_ += rounds;
  instructions_ += rounds * k.loop.len;
  k.end = end;
  k.period = 0;
  k.confirmed = false;
}

void CountedLoops::forget() {
  for (Known& k : known_) k.period = 0, k.confirmed = false;
}

}  // namespace sim::cpu
