/*
 * Proves that a recorded loop round repeats with predictable registers, then gives the state and
 * stores of later rounds by arithmetic. analyse() guesses each register's kind from two round
 * starts; walk() runs the ops on round 0's values and on kinds together, and weakens the guesses
 * until the kinds at the end match those at the start. Each walk rebuilds loads_, writes_ and
 * rounds_, so end_of() needs an analyse() that returned true. The trace and regions are held by
 * reference and must outlive that use.
 */
#include "cpu/steady_round.hpp"

#include <algorithm>
#include <bit>

#include "cpu/alu.hpp"

namespace sim::cpu {
namespace {

constexpr std::uint64_t kEndless = ~std::uint64_t{0};
// Enough for the kinds to settle: a register is weakened at most twice (to carried, then to
// unknown) and the flags once, so at most 15 * 2 + 1 = 31 walks change something.
constexpr unsigned kMaxWalks = 40;

// The device reads of a round as listed, its device writes taken as they come.
class ListPort final : public RoundPort {
 public:
  ListPort(std::span<const cpu::Region> regions, std::span<const std::uint32_t> reads)
      : RoundPort(regions), reads_(reads) {}
  bool device_read(std::uint32_t, unsigned, std::uint32_t& value) override {
    if (next_ == reads_.size()) return false;
    value = reads_[next_++];
    return true;
  }
  bool device_write(std::uint32_t, std::uint32_t value, unsigned) override {
    written.push_back(value);
    return true;
  }
  bool all_read() const { return next_ == reads_.size(); }
  std::vector<std::uint32_t> written;

 private:
  std::span<const std::uint32_t> reads_;
  std::size_t next_ = 0;
};

// Runs `op` on `regs` and checks that it went as recorded.
bool run_as_recorded(const RoundOp& op, RoundRegs& regs, RoundPort& port) {
  bool passed = false;
  std::uint32_t next = 0;
  std::uint8_t region = 0;
  return run_round_op(op, regs, port, passed, next, region) && passed == op.passed &&
         next == op.next && region == op.region;
}

// Rounds k >= 0, from one whose result is `z` moving by `step` a round, before the result's zero
// test goes the other way.
std::uint64_t rounds_to_turn(std::uint32_t z, std::uint32_t step) {
  // `step` must not be 0. From z = 0 the next result is `step` itself, so the test turns after one
  // round.
  if (z == 0) return 1;
  const unsigned t = static_cast<unsigned>(std::countr_zero(step));
  if (z & ((1u << t) - 1)) return kEndless;  // z + k * step is never 0
  // Solves z + k * step = 0 modulo 2^32 with both sides divided by 2^t. For z = 6 and step = -2: t
  // = 1, the inverse is -1 modulo 2^31, -6 >> 1 is -3, and k = 3, so rounds 0 to 2 see a nonzero
  // result.
  const std::uint32_t odd = step >> t;
  std::uint32_t inverse = odd;  // modulo 2^32, by Newton's steps from 3 correct bits
  for (int i = 0; i < 5; ++i) inverse *= 2 - odd * inverse;
  // Dividing by 2^t leaves k fixed only modulo 2^(32 - t); the mask picks the smallest.
  const std::uint32_t mask = t == 0 ? ~0u : (1u << (32 - t)) - 1;
  return ((0u - z) >> t) * inverse & mask;
}

bool is_load(const RoundOp& op) {
  return op.kind == RoundOp::kLoad || op.kind == RoundOp::kHalfLoad;
}

}  // namespace

bool SteadyRound::analyse(const RoundTrace& trace, const RoundRegs& prev, const RoundRegs& cur,
                          std::span<const std::uint32_t> reads, const After& after,
                          std::span<const Region> regions) {
  trace_ = &trace;
  regions_ = regions;
  cur_ = cur;
  reads_.assign(reads.begin(), reads.end());
  after_ = after;
  for (unsigned n = 0; n < 15; ++n) {
    const std::uint32_t d = cur.r[n] - prev.r[n];
    start_[n] = d ? Sym{kStep, d, 0} : Sym{};
  }
  start_[15] = Sym{};
  start_flags_ = (cur.cpsr ^ prev.cpsr) & kFlags ? Sym{kUnknown, 0, 0} : Sym{};
  for (unsigned n = 0; n < kMaxWalks; ++n) {
    const int w = walk();
    if (w >= 0) return w == 1 && rounds_ >= 1;
  }
  return false;
}

bool SteadyRound::condition(const RoundOp& op, const Sym& flags, std::uint32_t z) {
  if (op.cond == 0xE || flags.kind == kSame) return true;
  if (flags.kind != kStep || (op.cond != 0 && op.cond != 1)) return false;  // EQ, NE only
  // Applies to a condition that failed too, because the turn would make it pass.
  rounds_ = std::min(rounds_, rounds_to_turn(z, flags.step));
  return true;
}

int SteadyRound::walk() {
  std::array<Sym, 16> s = start_;
  Sym flags = start_flags_;
  std::uint32_t z = 0;  // flags kStep: the result tested, in this round
  RoundRegs regs = cur_;
  ListPort port(regions_, reads_);
  loads_.clear();
  writes_.clear();
  rounds_ = kEndless;
  for (const RoundOp& op : trace_->ops()) {
    if (!condition(op, flags, z)) return 0;
    // The op may overwrite its own operands, so the kinds are worked out from the values before
    // it.
    const RoundRegs in = regs;
    if (!run_as_recorded(op, regs, port)) return 0;
    if (!op.passed) continue;
    switch (op.kind) {
      case RoundOp::kData:
        if (!data(op, in, s, flags, z)) return 0;
        break;
      case RoundOp::kMrs:
        if (flags.kind == kUnknown) return 0;
        s[op.rd] = flags.kind == kSame ? Sym{} : Sym{kVaries, 0, 0};
        break;
      case RoundOp::kMsr:
        if (!op.imm && s[op.rm].kind != kSame) return 0;
        break;
      case RoundOp::kB:
        if (op.word >> 24 & 1) s[14] = Sym{};
        break;
      case RoundOp::kBx:
        if (s[op.rm].kind != kSame) return 0;
        break;
      default:
        if (!memory(op, in, s)) return 0;
    }
  }
  if (!port.all_read()) return 0;
  for (Write& w : writes_) {  // a carried load may come later in the round than its store
    if (w.source != Write::kLoad && w.source != Write::kLastLoad) continue;
    if (w.load >= loads_.size()) return 0;
    const Load& l = loads_[w.load];
    w.load_size = l.size;
    w.sign = l.sign;
    w.step = l.step;
    w.host = l.host;
  }
  // The code after the round: what it reads must be the same every round; what it sets is.
  for (unsigned m = after_.reads; m; m &= m - 1)
    if (s[std::countr_zero(m)].kind != kSame) return 0;
  if (after_.reads_flags && flags.kind != kSame) return 0;
  for (unsigned m = after_.sets; m; m &= m - 1) {
    const int n = std::countr_zero(m);
    s[n] = Sym{};
    regs.r[n] = cur_.r[n];
  }
  if (after_.sets_flags) {
    flags = Sym{};
    regs.cpsr = (regs.cpsr & ~kFlags) | (cur_.cpsr & kFlags);
  }
  if ((regs.cpsr ^ cur_.cpsr) & ~kFlags) return 0;  // the mode and masks come back
  // Every register as its start said: else its start is taken as less known, and walked again.
  bool again = false;
  for (unsigned n = 0; n < 15; ++n) {
    const Sym& a = start_[n];
    const Sym& e = s[n];
    bool back = false;
    // kSame needs the value as well as the kind: after MOV r0, #5 the kind is same, yet if r0
    // began as 7 the next round begins differently. A stepping register that began at 100 with
    // step 4 must end at 104.
    switch (a.kind) {
      case kSame:
        back = e.kind == kSame && regs.r[n] == cur_.r[n];
        break;
      case kStep:
        back = e == a && regs.r[n] == cur_.r[n] + a.step;
        break;
      case kCarried:
        back = e.kind == kLoaded && e.load == a.load && a.load < loads_.size();
        break;
      default:
        back = true;  // unknown: never read before it is written
    }
    if (back) continue;
    // Kinds only weaken: a register ending on a load becomes carried once, and a carried one that
    // fails becomes unknown, so the repeated walks end.
    start_[n] =
        e.kind == kLoaded && a.kind != kCarried ? Sym{kCarried, 0, e.load} : Sym{kUnknown, 0, 0};
    again = true;
  }
  if (start_flags_.kind == kSame && (flags.kind != kSame || (regs.cpsr ^ cur_.cpsr) & kFlags)) {
    start_flags_ = Sym{kUnknown, 0, 0};
    again = true;
  }
  return again ? -1 : 1;
}

bool SteadyRound::data(const RoundOp& o, const RoundRegs& in, std::array<Sym, 16>& s, Sym& flags,
                       std::uint32_t& z) {
  const unsigned op = o.op;
  const bool logical = op == 0x0 || op == 0x1 || op == 0x8 || op == 0x9 || op >= 0xC;
  const bool rrx = !o.imm && o.shift == 3 && o.amount == 0;
  const bool carry_in = op == 0x5 || op == 0x6 || op == 0x7 || rrx;
  // A logical op's flags keep V and may keep C: the same flags before are needed.
  if ((carry_in || (o.set && logical)) && flags.kind != kSame) return false;
  const auto sym = [&](unsigned r) { return r == 15 ? Sym{} : s[r]; };
  const Sym a = op == 0xD || op == 0xF ? Sym{} : sym(o.rn);
  Sym b = o.imm ? Sym{} : sym(o.rm);
  if (a.kind == kUnknown || b.kind == kUnknown) return false;
  if (b.kind == kStep) {
    // A shifted step can leave the word, as 0x80000000 << 1 is 0. The value is then the same in
    // each round, and it must not stay kStep because rounds_to_turn() needs a nonzero step.
    if (o.shift != 0)
      b = Sym{kVaries, 0, 0};  // only (v + k * d) << n steps
    else if (!(b.step <<= o.amount))
      b = Sym{};
  }
  const auto plain = [](const Sym& x) { return x.kind == kSame || x.kind == kStep; };
  Sym r{kVaries, 0, 0};
  bool linear = false;
  std::uint32_t step = 0;
  if (plain(a) && plain(b)) {
    linear = true;
    switch (op) {
      case 0x4:
      case 0xB:
        step = a.step + b.step;
        break;
      case 0x2:
      case 0xA:
        step = a.step - b.step;
        break;
      case 0x3:
        step = b.step - a.step;
        break;
      case 0xD:
        step = b.step;
        break;
      case 0xF:
        // ~x is -x - 1, so the step changes sign.
        step = 0u - b.step;
        break;
      default:
        linear = a.kind == kSame && b.kind == kSame;
    }
    if (linear) r = step ? Sym{kStep, step, 0} : Sym{};
  }
  if (o.set) {
    const bool same = a.kind == kSame && b.kind == kSame;
    const bool arith = op == 0x2 || op == 0x3 || op == 0x4 || op == 0xA || op == 0xB;
    if (same) {
      flags = Sym{};
    } else if (linear && step && arith) {
      // z is round 0's result, from the operands before the op. SUBS r0, r0, #1 with r0 = 3 gives
      // z = 2 and step -1, so a BNE after it holds for 2 rounds.
      bool carry = false;
      const std::uint32_t x = o.rn == 15 ? o.pc + 8 : in.r[o.rn];
      const std::uint32_t y = o.imm ? o.value
                                    : Arm7tdmi::Alu::shift_imm(o.rm == 15 ? o.pc + 8 : in.r[o.rm],
                                                               o.shift, o.amount, carry);
      z = op == 0x4 || op == 0xB ? x + y : op == 0x3 ? y - x : x - y;
      flags = Sym{kStep, step, 0};
    } else {
      // Includes steps that cancel: the result is constant, but its carry may not be.
      flags = Sym{kVaries, 0, 0};
    }
  }
  if (op < 8 || op > 11) s[o.rd] = r;
  return true;
}

bool SteadyRound::memory(const RoundOp& o, const RoundRegs& in, std::array<Sym, 16>& s) {
  const bool half = o.kind == RoundOp::kHalfLoad || o.kind == RoundOp::kHalfStore;
  const Sym base = o.rn == 15 ? Sym{} : s[o.rn];
  const Sym off = half && !o.imm ? s[o.rm] : Sym{};
  const auto plain = [](const Sym& x) { return x.kind == kSame || x.kind == kStep; };
  if (!plain(base) || !plain(off)) return false;
  // A constant offset adds nothing to the step: LDR r0, [r1], #4 with r1 stepping by 4 reads
  // addresses that step by 4.
  const std::uint32_t moved = o.up ? base.step + off.step : base.step - off.step;
  const std::uint32_t at = o.pre ? moved : base.step;  // the address's step
  const std::uint32_t bv = o.rn == 15 ? o.pc + 8 : in.r[o.rn];
  const std::uint32_t ov = !half || o.imm ? o.value : in.r[o.rm];
  const std::uint32_t addr = o.pre ? (o.up ? bv + ov : bv - ov) : bv;
  const Sym value = s[o.rd];
  if (o.wb || !o.pre) s[o.rn] = moved ? Sym{kStep, moved, 0} : Sym{};
  if (is_load(o)) {
    Sym v{};
    // A load at a fixed address counts as same: stores outside devices are refused, and device
    // reads are taken as given.
    if (at) {
      // The step must be a multiple of the size, so the alignment stays that of round 0.
      if (o.region == RoundPort::kDevice || at % o.size || o.region >= regions_.size())
        return false;
      const Region& rg = regions_[o.region];
      const std::uint64_t from = addr - rg.base;
      const auto st = static_cast<std::int32_t>(at);
      // Rounds whose whole access stays in the region. Size 256, word at 240, step 4: (256 - 4 -
      // 240) / 4 + 1 = 4. Downward from 8 by 4: 8 / 4 + 1 = 3.
      const std::uint64_t left =
          st > 0 ? (rg.size - o.size - from) / static_cast<std::uint64_t>(st) + 1
                 : from / static_cast<std::uint64_t>(-static_cast<std::int64_t>(st)) + 1;
      rounds_ = std::min(rounds_, left);
      // Sym::load is a byte, so the number of loads has to stay within it.
      if (loads_.size() == 255) return false;
      loads_.push_back({o.size, o.sign, at, rg.host + from});
      v = Sym{kLoaded, 0, static_cast<std::uint8_t>(loads_.size() - 1)};
    }
    s[o.rd] = v;
    return true;
  }
  if (at || o.region != RoundPort::kDevice) return false;  // a store: to the same device register
  Write w;
  w.size = o.size;
  w.value = in.r[o.rd];
  switch (value.kind) {
    case kSame:
      break;
    case kStep:
      w.source = Write::kStep;
      w.step = value.step;
      break;
    case kLoaded:
    case kCarried:
      // A carried value was loaded a round earlier, so Write::in() uses `value` in round 0 and the
      // load of round k - 1 after it.
      w.source = value.kind == kLoaded ? Write::kLoad : Write::kLastLoad;
      w.load = value.load;
      break;
    default:
      return false;
  }
  writes_.push_back(w);
  return true;
}

bool SteadyRound::end_of(std::uint64_t k, RoundRegs& regs) const {
  // Unknown registers keep round 0's values, which is enough because the walk refused a read of
  // them before a write. On false, `regs` holds a partly run round.
  regs = cur_;
  for (unsigned n = 0; n < 15; ++n) {
    const Sym& a = start_[n];
    if (a.kind == kStep) regs.r[n] = cur_.r[n] + static_cast<std::uint32_t>(k) * a.step;
    if (a.kind == kCarried && k > 0) {
      const Load& l = loads_[a.load];
      regs.r[n] =
          load_value(l.host + static_cast<std::ptrdiff_t>(static_cast<std::int32_t>(l.step)) *
                                  static_cast<std::ptrdiff_t>(k - 1),
                     l.size, l.sign);
    }
  }
  ListPort port(regions_, reads_);
  // Running the ops once also yields the varying registers, which have no formula.
  for (const RoundOp& op : trace_->ops())
    if (!run_as_recorded(op, regs, port)) return false;
  if (!port.all_read() || port.written.size() != writes_.size()) return false;
  for (std::size_t i = 0; i < writes_.size(); ++i)  // the stores as the stretch makes them
    if (port.written[i] != writes_[i].in(k)) return false;
  for (unsigned m = after_.sets; m; m &= m - 1) {
    const int n = std::countr_zero(m);
    regs.r[n] = cur_.r[n];
  }
  if (after_.sets_flags) regs.cpsr = (regs.cpsr & ~kFlags) | (cur_.cpsr & kFlags);
  return true;
}

}  // namespace sim::cpu
