#include "cpu/round_trace.hpp"

#include <cstring>
#include <utility>

#include "cpu/alu.hpp"

namespace sim::cpu {
namespace {

std::uint32_t sign_extend(std::uint32_t v, unsigned bits) {
  const unsigned s = 32 - bits;
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(v << s) >> s);
}

// Data processing `Op` whose second operand is an immediate (`Operand` 0), a register (1) or a
// register shifted by an immediate (2).
template <unsigned Op, unsigned Operand>
bool run_data(const RoundOp& o, RoundRegs& s, RoundPort&, std::uint32_t&, std::uint8_t&) {
  const bool cin = (s.cpsr & kC) != 0;
  bool carry = cin;
  std::uint32_t b = 0;
  if constexpr (Operand == 0) {
    b = o.value;
    if (o.rotated) carry = o.value >> 31;
  } else {
    b = o.rm == 15 ? o.pc + 8 : s.r[o.rm];
    if constexpr (Operand == 2) b = Arm7tdmi::Alu::shift_imm(b, o.shift, o.amount, carry);
  }
  const std::uint32_t a = o.rn == 15 ? o.pc + 8 : s.r[o.rn];
  std::uint32_t r = 0;
  bool c = carry, v = false;
  constexpr bool kArith = (Op >= 0x2 && Op <= 0x7) || Op == 0xA || Op == 0xB;
  const auto add = [&](std::uint32_t x, std::uint32_t y, bool ci) {
    const std::uint64_t wide = std::uint64_t{x} + y + (ci ? 1 : 0);
    r = static_cast<std::uint32_t>(wide);
    c = wide >> 32;
    v = ((x ^ r) & (y ^ r)) >> 31;
  };
  const auto sub = [&](std::uint32_t x, std::uint32_t y, bool ci) { add(x, ~y, ci); };
  if constexpr (Op == 0x0 || Op == 0x8) r = a & b;
  if constexpr (Op == 0x1 || Op == 0x9) r = a ^ b;
  if constexpr (Op == 0x2 || Op == 0xA) sub(a, b, true);
  if constexpr (Op == 0x3) sub(b, a, true);
  if constexpr (Op == 0x4 || Op == 0xB) add(a, b, false);
  if constexpr (Op == 0x5) add(a, b, cin);
  if constexpr (Op == 0x6) sub(a, b, cin);
  if constexpr (Op == 0x7) sub(b, a, cin);
  if constexpr (Op == 0xC) r = a | b;
  if constexpr (Op == 0xD) r = b;
  if constexpr (Op == 0xE) r = a & ~b;
  if constexpr (Op == 0xF) r = ~b;
  if constexpr (Op < 8 || Op > 11) s.r[o.rd] = r;
  if (o.set) {
    std::uint32_t f = (r & kN) | (r == 0 ? kZ : 0) | (c ? kC : 0);
    f |= kArith ? (v ? kV : 0) : (s.cpsr & kV);
    s.cpsr = (s.cpsr & ~kFlags) | f;
  }
  return true;
}

template <unsigned Operand, std::size_t... Op>
constexpr std::array<RoundOp::Run, 16> data_runs(std::index_sequence<Op...>) {
  return {&run_data<Op, Operand>...};
}
constexpr std::array<std::array<RoundOp::Run, 16>, 3> kDataRuns{
    data_runs<0>(std::make_index_sequence<16>()), data_runs<1>(std::make_index_sequence<16>()),
    data_runs<2>(std::make_index_sequence<16>())};

bool run_mrs(const RoundOp& o, RoundRegs& s, RoundPort&, std::uint32_t&, std::uint8_t&) {
  s.r[o.rd] = s.cpsr;
  return true;
}

bool run_msr(const RoundOp& o, RoundRegs& s, RoundPort&, std::uint32_t&, std::uint8_t&) {
  const std::uint32_t v = o.imm ? o.value : s.r[o.rm];
  // Only the interrupt masks may change here, in a privileged mode.
  if ((s.cpsr & kPsrMode) == static_cast<std::uint32_t>(Mode::User)) return false;
  const std::uint32_t to = (s.cpsr & ~0xFFu) | (v & 0xFF);
  if ((to ^ s.cpsr) & (kPsrMode | kPsrT)) return false;
  s.cpsr = to;
  return true;
}

bool run_b(const RoundOp& o, RoundRegs& s, RoundPort&, std::uint32_t& next, std::uint8_t&) {
  if (o.word >> 24 & 1) s.r[14] = o.pc + 4;
  next = o.value;
  return true;
}

bool run_bx(const RoundOp& o, RoundRegs& s, RoundPort&, std::uint32_t& next, std::uint8_t&) {
  const std::uint32_t t = o.rm == 15 ? o.pc + 8 : s.r[o.rm];
  if (t & 3) return false;  // into Thumb code, or not aligned
  next = t;
  return true;
}

// A load or store: LDR/STR(B) (`Half` false) or LDRH/LDRSH/LDRSB/STRH.
template <bool Load, bool Half>
bool run_memory(const RoundOp& o, RoundRegs& s, RoundPort& port, std::uint32_t&,
                std::uint8_t& region) {
  const std::uint32_t offset = !Half || o.imm ? o.value : s.r[o.rm];
  const unsigned size = o.size;
  const std::uint32_t base = o.rn == 15 ? o.pc + 8 : s.r[o.rn];
  const std::uint32_t moved = o.up ? base + offset : base - offset;
  const std::uint32_t addr = o.pre ? moved : base;
  if (addr & (size - 1)) return false;
  RoundPort::Region where = RoundPort::kDevice;
  if constexpr (Load) {
    std::uint32_t v = 0;
    if (const std::uint8_t* p = port.memory(addr, size, where)) {
      v = rd_sized(p, size);
    } else if (!port.device_read(addr, size, v)) {
      return false;
    }
    if (Half && o.sign) v = sign_extend(v, size * 8);
    if (o.wb || !o.pre) s.r[o.rn] = moved;
    s.r[o.rd] = v;
  } else {
    std::uint32_t v = s.r[o.rd];
    if (size == 1) v &= 0xFF;
    if (size == 2) v &= 0xFFFF;
    if (port.memory(addr, size, where) || !port.device_write(addr, v, size)) return false;
    if (o.wb || !o.pre) s.r[o.rn] = moved;
  }
  region = where;
  return true;
}

// The registers an instruction whose condition held wrote.
std::uint16_t op_writes(const RoundOp& op) {
  const std::uint32_t w = op.word;
  const unsigned rd = w >> 12 & 15, rn = w >> 16 & 15;
  const bool indexed = (w >> 21 & 1) || !(w >> 24 & 1);  // write-back or post-index
  switch (op.kind) {
    case RoundOp::kData: {
      const unsigned code = w >> 21 & 15;
      return code >= 8 && code <= 11 ? 0 : static_cast<std::uint16_t>(1u << rd);
    }
    case RoundOp::kMrs:
      return static_cast<std::uint16_t>(1u << rd);
    case RoundOp::kLoad:
    case RoundOp::kHalfLoad:
      return static_cast<std::uint16_t>(1u << rd | (indexed ? 1u << rn : 0));
    case RoundOp::kStore:
    case RoundOp::kHalfStore:
      return static_cast<std::uint16_t>(indexed ? 1u << rn : 0);
    case RoundOp::kB:
      return static_cast<std::uint16_t>((w >> 24 & 1) ? 1u << 14 : 0);
    default:
      return 0;
  }
}

}  // namespace

bool round_op_kind(std::uint32_t w, RoundOp::Kind& kind) {
  if (w >> 28 == 0xF) return false;
  if ((w & 0x0FFFFFF0) == 0x012FFF10) return kind = RoundOp::kBx, true;
  if ((w & 0x0FFF0FFF) == 0x010F0000) return kind = RoundOp::kMrs, true;  // MRS Rd, CPSR
  // MSR CPSR_c, Rm or #imm
  if ((w & 0x0FFFFFF0) == 0x0121F000 || (w & 0x0FFFF000) == 0x0321F000)
    return kind = RoundOp::kMsr, true;
  if ((w & 0x0E000000) == 0x0A000000) return kind = RoundOp::kB, true;
  if ((w & 0x0E000000) == 0x04000000) {  // LDR/STR(B) with an immediate offset
    const bool pre = w >> 24 & 1, wb = w >> 21 & 1;
    const unsigned rn = w >> 16 & 15, rd = w >> 12 & 15;
    if ((!pre && wb) || rd == 15 || ((wb || !pre) && (rn == 15 || rn == rd))) return false;
    return kind = (w >> 20 & 1) ? RoundOp::kLoad : RoundOp::kStore, true;
  }
  if ((w & 0x0E000090) == 0x00000090 && (w & 0x60)) {  // LDRH/LDRSH/LDRSB/STRH
    const bool pre = w >> 24 & 1, wb = w >> 21 & 1, load = w >> 20 & 1;
    const unsigned rn = w >> 16 & 15, rd = w >> 12 & 15;
    if ((!pre && wb) || rd == 15 || ((wb || !pre) && (rn == 15 || rn == rd))) return false;
    if (!(w >> 22 & 1) && (w & 15) == 15) return false;
    if (!load && (w & 0x60) != 0x20) return false;  // the ARMv5 doubleword forms
    return kind = load ? RoundOp::kHalfLoad : RoundOp::kHalfStore, true;
  }
  if ((w & 0x0C000000) == 0) {  // data processing
    const unsigned op = w >> 21 & 15;
    const bool imm = w >> 25 & 1, set = w >> 20 & 1;
    if (!imm && (w & 0x10)) return false;  // register shift, multiply, other loads
    if (op >= 8 && op <= 11 && !set) return false;
    if ((w >> 12 & 15) == 15) return false;  // writes the PC, or the old TSTP forms
    return kind = RoundOp::kData, true;
  }
  return false;
}

void take_apart(RoundOp& o) {
  const std::uint32_t w = o.word;
  o.cond = static_cast<std::uint8_t>(w >> 28);
  o.op = w >> 21 & 15;
  o.rn = w >> 16 & 15;
  o.rd = w >> 12 & 15;
  o.rm = w & 15;
  o.shift = w >> 5 & 3;
  o.amount = w >> 7 & 31;
  o.set = w >> 20 & 1;
  o.pre = w >> 24 & 1;
  o.up = w >> 23 & 1;
  o.wb = w >> 21 & 1;
  o.imm = w >> 25 & 1;
  const unsigned rot = (w >> 8 & 15) * 2;
  switch (o.kind) {
    case RoundOp::kData:
    case RoundOp::kMsr:
      o.value = ror(w & 0xFF, rot);
      o.rotated = rot != 0;
      break;
    case RoundOp::kLoad:
    case RoundOp::kStore:
      o.value = w & 0xFFF;
      o.size = (w >> 22 & 1) ? 1 : 4;
      break;
    case RoundOp::kHalfLoad:
    case RoundOp::kHalfStore:
      o.imm = w >> 22 & 1;
      o.value = (w >> 4 & 0xF0) | (w & 15);
      o.size = (w & 0x60) == 0x40 ? 1 : 2;
      o.sign = w & 0x40;
      break;
    case RoundOp::kB:
      o.value = o.pc + 8 + (sign_extend(w & 0xFFFFFF, 24) << 2);
      break;
    default:
      break;
  }
  // In the order of RoundOp::Kind; data processing by its operation and second operand.
  static constexpr RoundOp::Run kRuns[] = {nullptr,
                                           run_mrs,
                                           run_msr,
                                           run_memory<true, false>,
                                           run_memory<false, false>,
                                           run_memory<true, true>,
                                           run_memory<false, true>,
                                           run_b,
                                           run_bx};
  const unsigned operand = o.imm ? 0 : o.shift == 0 && o.amount == 0 ? 1 : 2;
  o.run = o.kind == RoundOp::kData ? kDataRuns[operand][o.op] : kRuns[o.kind];
}

namespace {

// The registers an instruction's result depends on, and those it writes, for its memo.
void take_inputs(RoundOp& o) {
  std::array<std::uint8_t, 3> in{15, 15, 15};
  unsigned n = 0;
  const auto use = [&](unsigned reg) {
    if (reg != 15) in[n++] = static_cast<std::uint8_t>(reg);
  };
  const bool cond = o.cond != 0xE;
  o.memo = true;
  switch (o.kind) {
    case RoundOp::kData:
      if (o.op != 0xD && o.op != 0xF) use(o.rn);
      if (!o.imm) use(o.rm);
      if (cond && (o.op < 8 || o.op > 11)) use(o.rd);  // kept when the condition fails
      if (o.op < 8 || o.op > 11) o.out[0] = o.rd;
      break;
    case RoundOp::kMrs:
      if (cond) use(o.rd);
      o.out[0] = o.rd;
      break;
    case RoundOp::kMsr:
      if (!o.imm) use(o.rm);
      break;
    case RoundOp::kB:
      if (o.word >> 24 & 1) {
        if (cond) use(14);
        o.out[0] = 14;
      }
      break;
    case RoundOp::kBx:
      use(o.rm);
      break;
    case RoundOp::kLoad:
    case RoundOp::kHalfLoad:
      // Memory is the same while the memo holds (forget()); a device is never taken so.
      o.memo = o.region != RoundPort::kDevice;
      use(o.rn);
      if (o.kind == RoundOp::kHalfLoad && !o.imm) use(o.rm);
      if (cond) use(o.rd);
      o.out[0] = o.rd;
      if (o.wb || !o.pre) o.out[1] = o.rn;
      break;
    case RoundOp::kStore:
    case RoundOp::kHalfStore:
      o.memo = false;
      if (o.wb || !o.pre) o.out[0] = o.rn;
      break;
    default:
      o.memo = false;
  }
  o.in = in;
  o.in_mask = 1u << 15;  // the CPSR: every instruction is taken to read it
  for (std::uint8_t reg : in)
    if (reg != 15) o.in_mask |= static_cast<std::uint16_t>(1u << reg);
  o.out_mask = 1u << 15;
  for (std::uint8_t reg : o.out)
    if (reg != 15) o.out_mask |= static_cast<std::uint16_t>(1u << reg);
}

}  // namespace

bool RoundTrace::record(std::uint32_t pc, RoundRegs& regs, RoundPort& port) {
  ops_.clear();
  written_ = 0;
  stores_ = 0;
  std::uint32_t at = pc;
  while (ops_.size() < kMaxOps) {
    RoundOp op;
    op.pc = at;
    RoundPort::Region where{};
    const std::uint8_t* code = port.memory(at, 4, where);
    if (!code) return false;
    std::memcpy(&op.word, code, 4);
    if (!round_op_kind(op.word, op.kind)) return false;
    take_apart(op);
    op.check = op.cond != 0xE || op.kind == RoundOp::kBx || op.kind == RoundOp::kLoad ||
               op.kind == RoundOp::kStore || op.kind == RoundOp::kHalfLoad ||
               op.kind == RoundOp::kHalfStore;
    if (!run_round_op(op, regs, port, op.passed, op.next, op.region)) return false;
    take_inputs(op);
    if (op.passed) written_ |= op_writes(op);
    if (op.passed && (op.kind == RoundOp::kStore || op.kind == RoundOp::kHalfStore)) ++stores_;
    ops_.push_back(op);
    if (op.next == pc) return true;
    at = op.next;
  }
  return false;
}

// The first round after forget() runs every instruction and is kept as the reference: each
// instruction's registers and CPSR as it read and left them. In a later round a register (bit
// 15: the CPSR) is marked where it may differ from the reference's at the same point: at the
// start where it differs, after an instruction that ran where what it wrote differs. An
// instruction that can be taken from its memo and reads nothing marked leaves what it left in
// the reference (its inputs are the same), without being run. Such a round is kept as the steps
// of the later ones that start with no other register marked.
bool RoundTrace::replay(RoundRegs& regs, RoundPort& port) {
  auto& r = regs.r;
  if (!reference_) {
    start_ = regs;
    for (RoundOp& op : ops_) {
      bool passed = false;
      std::uint32_t next = 0;
      std::uint8_t region = 0;
      if (!run_round_op(op, regs, port, passed, next, region)) return false;
      if (op.check && (passed != op.passed || next != op.next || region != op.region)) return false;
      op.seen.out = {r[op.out[0]], r[op.out[1]]};
      op.seen.cpsr_out = regs.cpsr;
    }
    reference_ = true;
    compiled_ = false;
    return true;
  }
  std::uint32_t differ = 0;
  for (unsigned n = 0; n < 15; ++n) differ |= (r[n] != start_.r[n] ? 1u : 0u) << n;
  differ |= (regs.cpsr != start_.cpsr ? 1u : 0u) << 15;
  if (!compiled_ || (differ & ~marked_)) {
    marked_ = differ;
    return compiled_ = run_marked(regs, port, 0, differ, true);
  }
  // As the kept round went: with no more marked at the start, an instruction it took from the
  // reference reads nothing marked now either, while what each instruction run wrote that was the
  // reference's then is so again (checked; where it is not, the round goes on marking).
  for (const Step& st : steps_) {
    if (st.op == Step::kSet) {
      (st.reg == 16 ? regs.cpsr : r[st.reg]) = st.value;
      continue;
    }
    const RoundOp& op = ops_[st.op];
    bool passed = false;
    std::uint32_t next = 0;
    std::uint8_t region = 0;
    if (!run_round_op(op, regs, port, passed, next, region)) return false;
    if (op.check && (passed != op.passed || next != op.next || region != op.region)) return false;
    bool same = !(st.same >> 15 & 1) || regs.cpsr == op.seen.cpsr_out;
    for (unsigned j = 0; j < 2; ++j)
      if (op.out[j] != 15 && (st.same >> op.out[j] & 1)) same &= r[op.out[j]] == op.seen.out[j];
    if (!same) return run_marked(regs, port, st.op + 1u, st.after | op.out_mask, false);
  }
  return true;
}

// The round from instruction `from` on, with the registers in `differ` marked (see replay());
// `keep`: the round is kept as the steps of later ones.
bool RoundTrace::run_marked(RoundRegs& regs, RoundPort& port, std::size_t from,
                            std::uint32_t differ, bool keep) {
  auto& r = regs.r;
  std::array<bool, 17>
      pending{};  // set by instructions taken from the reference, since the last run
  const auto set = [&] {
    for (std::uint8_t reg = 0; reg < 17; ++reg)
      if (pending[reg]) {
        steps_.push_back({Step::kSet, reg, 0, 0, reg == 16 ? regs.cpsr : r[reg]});
        pending[reg] = false;
      }
  };
  if (keep) steps_.clear();
  for (std::size_t i = from; i < ops_.size(); ++i) {
    RoundOp& op = ops_[i];
    const RoundOp::Seen& m = op.seen;
    if (op.memo && !(op.in_mask & differ)) {
      r[op.out[0]] = m.out[0];
      r[op.out[1]] = m.out[1];
      regs.cpsr = m.cpsr_out;
      differ &= ~std::uint32_t{op.out_mask};
      if (keep) {
        for (unsigned j = 0; j < 2; ++j)
          if (op.out[j] != 15) pending[op.out[j]] = true;
        pending[16] = true;
      }
      continue;
    }
    if (keep) set();
    bool passed = false;
    std::uint32_t next = 0;
    std::uint8_t region = 0;
    if (!run_round_op(op, regs, port, passed, next, region)) return false;
    if (op.check && (passed != op.passed || next != op.next || region != op.region)) return false;
    for (unsigned j = 0; j < 2; ++j) {
      const unsigned reg = op.out[j];
      if (reg == 15) continue;
      differ = (differ & ~(1u << reg)) | (r[reg] != m.out[j] ? 1u : 0u) << reg;
    }
    differ = (differ & ~(1u << 15)) | (regs.cpsr != m.cpsr_out ? 1u : 0u) << 15;
    if (keep)
      steps_.push_back({static_cast<std::uint8_t>(i), 0,
                        static_cast<std::uint16_t>(op.out_mask & ~differ),
                        static_cast<std::uint16_t>(differ), 0});
  }
  if (keep) set();
  return true;
}

void RoundTrace::forget() {
  reference_ = compiled_ = false;
}

bool RoundTrace::operator==(const RoundTrace& o) const {
  if (ops_.size() != o.ops_.size()) return false;
  for (std::size_t i = 0; i < ops_.size(); ++i) {
    const RoundOp &a = ops_[i], &b = o.ops_[i];
    if (a.pc != b.pc || a.word != b.word || a.passed != b.passed || a.region != b.region ||
        a.next != b.next)
      return false;
  }
  return true;
}

}  // namespace sim::cpu
