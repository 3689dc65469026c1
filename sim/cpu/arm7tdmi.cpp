#include "cpu/arm7tdmi.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace sim::cpu {

static_assert(std::endian::native == std::endian::little, "guest memory is read in place");

namespace {

constexpr std::uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;
constexpr std::uint32_t kFlags = kN | kZ | kC | kV;
constexpr std::uint32_t kPageSize = 4096;
constexpr std::uint32_t kPageMask = ~(kPageSize - 1);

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

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction, registers and banks
// ---------------------------------------------------------------------------------------------

Arm7tdmi::Arm7tdmi(BusPort& port) : port_(port) {
  remap();
  reset();
}

Arm7tdmi::~Arm7tdmi() = default;

void Arm7tdmi::remap() {
  regions_.clear();
  for (const Region& r : port_.regions()) {
    CodeRegion cr;
    cr.mem = r;
    const std::size_t pages = r.size / kPageSize;
    cr.arm.resize(pages);
    cr.thumb.resize(pages);
    cr.code.assign(pages, 0);
    regions_.push_back(std::move(cr));
  }
  page_base_ = kNoPage;
  pipe_count_ = 0;
  update_near();
}

void Arm7tdmi::reset() {
  r_.fill(0);
  usr_r8_.fill(0);
  fiq_r8_.fill(0);
  for (auto& b : r13_14_) b.fill(0);
  spsr_.fill(0);
  write_cpsr(static_cast<std::uint32_t>(Mode::Svc) | kPsrI | kPsrF);
  next_ = 0;
  cur_ = 0;
  abort_ = false;
  yield_ = false;
  pipe_count_ = 0;
  page_base_ = kNoPage;
  // The reset sequence refills the pipeline at the vector like a branch.
  cycles_ += branch(0);
}

std::uint32_t Arm7tdmi::reg(int n) const {
  if (n == 15) return next_;
  return r_[static_cast<unsigned>(n)];
}

void Arm7tdmi::set_reg(int n, std::uint32_t v) {
  if (n == 15) return set_pc(v);
  r_[static_cast<unsigned>(n)] = v;
}

void Arm7tdmi::set_pc(std::uint32_t v) {
  next_ = v & (thumb() ? ~1u : ~3u);
  pipe_count_ = 0;
  page_base_ = kNoPage;
  limit_ = 0;
}

void Arm7tdmi::switch_bank(std::uint32_t from, std::uint32_t to) {
  const unsigned bf = bank_of(from), bt = bank_of(to);
  if (bf == bt) return;
  r13_14_[bf] = {r_[13], r_[14]};
  r_[13] = r13_14_[bt][0];
  r_[14] = r13_14_[bt][1];
  if ((bf == 1) != (bt == 1)) {
    auto& save = bf == 1 ? fiq_r8_ : usr_r8_;
    auto& load = bt == 1 ? fiq_r8_ : usr_r8_;
    std::copy(r_.begin() + 8, r_.begin() + 13, save.begin());
    std::copy(load.begin(), load.end(), r_.begin() + 8);
  }
}

void Arm7tdmi::write_cpsr(std::uint32_t v) {
  switch_bank(cpsr_, v);
  // The run loop stops after this instruction when the state changed, or when an interrupt
  // waiting on its line is no longer masked; masking, a mode and flags go on in the loop.
  if ((v ^ cpsr_) & kPsrT) {
    page_base_ = kNoPage;
    limit_ = 0;
  }
  if ((irq_ && !(v & kPsrI)) || (fiq_ && !(v & kPsrF))) limit_ = 0;
  cpsr_ = v & ~kFlags;
  n_ = v;
  z_ = (v & kZ) ? 0 : 1;
  c_ = v & kC;
  v_ = v & kV;
}

void Arm7tdmi::set_cpsr(std::uint32_t v) {
  write_cpsr(v);
}

std::uint32_t Arm7tdmi::spsr() const {
  const unsigned b = bank_of(cpsr_);
  return b ? spsr_[b] : cpsr();
}

void Arm7tdmi::set_spsr(std::uint32_t v) {
  if (const unsigned b = bank_of(cpsr_)) spsr_[b] = v;
}

std::uint32_t Arm7tdmi::banked(Mode mode, int n) const {
  const unsigned b = bank_of(static_cast<std::uint32_t>(mode));
  const unsigned cur = bank_of(cpsr_);
  if (n >= 13 && n <= 14) {
    if (b == cur) return r_[static_cast<unsigned>(n)];
    return r13_14_[b][static_cast<unsigned>(n - 13)];
  }
  if (n >= 8 && n <= 12) {
    if ((b == 1) == (cur == 1)) return r_[static_cast<unsigned>(n)];
    return (b == 1 ? fiq_r8_ : usr_r8_)[static_cast<unsigned>(n - 8)];
  }
  return reg(n);
}

void Arm7tdmi::set_banked(Mode mode, int n, std::uint32_t v) {
  const unsigned b = bank_of(static_cast<std::uint32_t>(mode));
  const unsigned cur = bank_of(cpsr_);
  if (n >= 13 && n <= 14) {
    if (b == cur)
      r_[static_cast<unsigned>(n)] = v;
    else
      r13_14_[b][static_cast<unsigned>(n - 13)] = v;
  } else if (n >= 8 && n <= 12) {
    if ((b == 1) == (cur == 1))
      r_[static_cast<unsigned>(n)] = v;
    else
      (b == 1 ? fiq_r8_ : usr_r8_)[static_cast<unsigned>(n - 8)] = v;
  } else {
    set_reg(n, v);
  }
}

std::uint32_t Arm7tdmi::spsr_of(Mode mode) const {
  return spsr_[bank_of(static_cast<std::uint32_t>(mode))];
}

void Arm7tdmi::set_spsr_of(Mode mode, std::uint32_t v) {
  if (const unsigned b = bank_of(static_cast<std::uint32_t>(mode))) spsr_[b] = v;
}

std::uint64_t Arm7tdmi::enter_exception(Mode mode, std::uint32_t vector, std::uint32_t lr,
                                        bool fiq_mask) {
  const std::uint32_t old = cpsr();
  std::uint32_t now = (old & ~(kPsrMode | kPsrT)) | static_cast<std::uint32_t>(mode) | kPsrI;
  if (fiq_mask) now |= kPsrF;
  write_cpsr(now);
  spsr_[bank_of(now)] = old;
  r_[14] = lr;
  return branch(vector);
}

// ---------------------------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------------------------

const Timing* Arm7tdmi::timing_at(std::uint32_t addr) {
  if (CodeRegion* rg = region_of(addr)) return rg->mem.timing;
  return nullptr;
}

[[gnu::always_inline]] inline std::uint64_t Arm7tdmi::branch(std::uint32_t target) {
  next_ = target;
  pipe_count_ = 0;
  // Within the page the fast loop fetches from, the fetch costs are at hand.
  if ((target & kPageMask) == page_base_) return fetch_n_ + fetch_s_;
  return refill_cost(target);
}

std::uint64_t Arm7tdmi::refill_cost(std::uint32_t target) {
  const unsigned i = thumb() ? 1 : 2;
  if (const Timing* t = timing_at(target)) return t->n[i] + t->s[i];
  return 2;
}

void Arm7tdmi::update_near() {
  near_ = {};
  if (regions_.empty() || watching_) return;
  const CodeRegion& rg = regions_.front();
  near_ = {rg.mem.base, rg.mem.size,   rg.mem.writable ? rg.mem.size : 0,
           rg.mem.host, rg.mem.timing, rg.code.data()};
}

// Inlined into every handler, where the size is known and `spent` stays in a register.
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

[[gnu::noinline]] Arm7tdmi::PortAccess Arm7tdmi::far_load(std::uint32_t addr, unsigned size,
                                                          bool seq, std::uint64_t spent) {
  if (watching_) watch_check(addr, size, kWatchRead);
  for (CodeRegion& rg : regions_) {
    const std::uint32_t off = addr - rg.mem.base;
    if (off >= rg.mem.size) continue;
    const unsigned i = size_index(size);
    return {rd_sized(rg.mem.host + off, size), seq ? rg.mem.timing->s[i] : rg.mem.timing->n[i]};
  }
  return port_load(addr, size, seq, spent);
}

[[gnu::noinline, gnu::cold]] Arm7tdmi::PortAccess Arm7tdmi::port_load(std::uint32_t addr,
                                                                      unsigned size, bool seq,
                                                                      std::uint64_t spent) {
  PortAccess got;
  pending_ = spent;
  if (!port_.read(addr, size, seq, got.value, got.cycles)) {
    abort_ = true;
    limit_ = 0;
    got.value = 0;
  }
  pending_ = 0;
  return got;
}

[[gnu::always_inline]] inline void Arm7tdmi::store(std::uint32_t addr, std::uint32_t value,
                                                   unsigned size, bool seq, std::uint64_t& spent) {
  ++stores_;
  const std::uint32_t off = addr - near_.base;
  if (off < near_.store_size && !near_.code[off / kPageSize]) [[likely]] {
    const unsigned i = size_index(size);
    spent += seq ? near_.timing->s[i] : near_.timing->n[i];
    wr_sized(near_.host + off, value, size);
    return;
  }
  spent += far_store(addr, value, size, seq, spent);
}

[[gnu::noinline]] std::uint64_t Arm7tdmi::far_store(std::uint32_t addr, std::uint32_t value,
                                                    unsigned size, bool seq, std::uint64_t spent) {
  if (watching_) watch_check(addr, size, kWatchWrite);
  for (CodeRegion& rg : regions_) {
    const std::uint32_t off = addr - rg.mem.base;
    if (off >= rg.mem.size) continue;
    if (!rg.mem.writable) break;
    if (rg.code[off / kPageSize]) {
      capture_prefetch(addr, size);
      code_written(rg, off, size);
    }
    wr_sized(rg.mem.host + off, value, size);
    const unsigned i = size_index(size);
    return seq ? rg.mem.timing->s[i] : rg.mem.timing->n[i];
  }
  return port_store(addr, value, size, seq, spent);
}

[[gnu::noinline, gnu::cold]] std::uint64_t Arm7tdmi::port_store(std::uint32_t addr,
                                                                std::uint32_t value, unsigned size,
                                                                bool seq, std::uint64_t spent) {
  std::uint64_t cost = 0;
  pending_ = spent;
  if (!port_.write(addr, value, size, seq, cost)) {
    abort_ = true;
    limit_ = 0;
  }
  pending_ = 0;
  return cost;
}

// The instruction executing stores into code. The two instructions after it are already in the
// pipeline: should the store change them, they still run as they were fetched.
[[gnu::noinline, gnu::cold]] void Arm7tdmi::capture_prefetch(std::uint32_t addr, unsigned size) {
  const std::uint32_t len = thumb() ? 2 : 4;
  for (std::uint32_t k = 1; k <= 2; ++k) {
    const std::uint32_t slot = here() + k * len;
    if (addr + size <= slot || addr >= slot + len) continue;
    bool held = false;
    for (unsigned j = 0; j < pipe_count_; ++j) held |= pipe_[j].addr == slot;
    if (held) continue;
    CodeRegion* rg = region_of(slot);
    if (!rg || pipe_count_ >= pipe_.size()) continue;
    const std::uint8_t* p = rg->mem.host + (slot - rg->mem.base);
    pipe_[pipe_count_++] = {slot, len == 4 ? rd32(p) : rd16(p)};
    limit_ = 0;
  }
  // Keep the held words in program order.
  if (pipe_count_ == 2 && pipe_[0].addr > pipe_[1].addr) std::swap(pipe_[0], pipe_[1]);
}

void Arm7tdmi::invalidate(std::uint32_t addr, std::uint32_t len) {
  for (CodeRegion& rg : regions_) {
    const std::uint64_t lo = std::max<std::uint64_t>(addr, rg.mem.base);
    const std::uint64_t hi = std::min<std::uint64_t>(std::uint64_t{addr} + len,
                                                     std::uint64_t{rg.mem.base} + rg.mem.size);
    for (std::uint64_t a = lo & kPageMask; a < hi; a += kPageSize) {
      const std::uint32_t off = static_cast<std::uint32_t>(a - rg.mem.base);
      if (!rg.code[off / kPageSize]) continue;
      const std::uint64_t from = std::max(a, lo), to = std::min(a + kPageSize, hi);
      code_written(rg, static_cast<std::uint32_t>(from - rg.mem.base),
                   static_cast<unsigned>(to - from));
    }
  }
  page_base_ = kNoPage;
}

// ---------------------------------------------------------------------------------------------
// Instructions
// ---------------------------------------------------------------------------------------------

struct Arm7tdmi::Exec {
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

  // ---- ARM -----------------------------------------------------------------------------------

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
  // bus port, no watchpoint, no decoded code to drop. Returns false when it does not apply; else
  // the instruction's cycles are in `spent`.
  [[gnu::always_inline]] static bool fast_block(C& c, unsigned rn, std::uint32_t list, bool load,
                                                bool wb, std::uint32_t addr, std::uint32_t size,
                                                std::uint32_t moved, std::uint64_t& spent) {
    const C::Near& near = c.near_;
    const std::uint32_t off = (addr & ~3u) - near.base;
    const std::uint32_t room = load ? near.load_size : near.store_size;
    if (off >= room || size > room - off) return false;
    if (!load && (near.code[off / kPageSize] || near.code[(off + size - 1) / kPageSize]))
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

  // ---- Thumb ---------------------------------------------------------------------------------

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
        if (vs & 1) return c.branch(vs & ~1u);
        c.write_cpsr(c.cpsr() & ~kPsrT);
        return c.branch(vs & ~3u);
    }
  }

  static std::uint64_t t_load(C& c, unsigned rd, std::uint32_t v, std::uint64_t spent) {
    if (!c.abort_) c.r_[rd] = v;
    return spent + 1;
  }
  static std::uint64_t t_store(C& c, std::uint32_t addr, std::uint32_t v, unsigned size) {
    std::uint64_t spent = 0;
    c.store(addr, v, size, false, spent);
    return spent + c.fetch_n_ - c.fetch_s_;
  }
  static std::uint32_t load_word(C& c, std::uint32_t addr, std::uint64_t& spent) {
    return ror(c.load(addr & ~3u, 4, false, spent), (addr & 3) * 8);
  }

  static std::uint64_t t_ldr_pc(C& c, std::uint32_t op) {
    std::uint64_t spent = 0;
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
      const std::uint32_t v = load_half(c, addr, S ? (H ? 3 : 2) : 1, spent);
      return t_load(c, rd, v, spent);
    }
  }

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
    const std::uint32_t off = static_cast<std::uint32_t>(static_cast<std::int8_t>(op & 0xFF)) << 1;
    return c.branch(c.r_[15] + off);
  }

  static std::uint64_t t_b(C& c, std::uint32_t op) {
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
    c.r_[14] = c.r_[15] + off;
    return 0;
  }

  static std::uint64_t t_bl_lo(C& c, std::uint32_t op) {
    const std::uint32_t target = c.r_[14] + ((op & 0x7FF) << 1);
    c.r_[14] = (c.here() + 2) | 1;
    return c.branch(target & ~1u);
  }

  // ---- Decoding ------------------------------------------------------------------------------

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
  // they are compiled into it: the commonest forms in the firmware's code. Index 0 is none.
  static constexpr Handler kArmHot[] = {
      nullptr,
      &dp<2, true, 0>,                                     // SUBS rd, rn, #imm
      &dp<4, false, 0>,                                    // ADD rd, rn, #imm
      &dp<2, false, 0>,                                    // SUB rd, rn, #imm
      &dp<13, false, 0>,                                   // MOV rd, #imm
      &dp<10, true, 0>,                                    // CMP rn, #imm
      &dp<10, true, 3>,                                    // CMP rn, rm
      &dp<13, false, 3>,                                   // MOV rd, rm
      &dp<4, false, 3>,                                    // ADD rd, rn, rm
      &dp<0, false, 0>,                                    // AND rd, rn, #imm
      &dp<13, false, 1>,                                   // MOV rd, rm, shift #n
      &dp<4, false, 1>,                                    // ADD rd, rn, rm, shift #n
      &dp<15, false, 3>,                                   // MVN rd, rm
      &dp<12, false, 1>,                                   // ORR rd, rn, rm, shift #n
      &transfer<true, false, false, true, true, false>,    // LDR rd, [rn, #imm]
      &transfer<false, false, false, true, true, false>,   // STR rd, [rn, #imm]
      &transfer<true, true, false, true, true, false>,     // LDRB rd, [rn, #imm]
      &transfer<false, true, false, true, true, false>,    // STRB rd, [rn, #imm]
      &transfer<true, false, false, false, true, false>,   // LDR rd, [rn], #imm
      &transfer<false, false, false, false, true, false>,  // STR rd, [rn], #imm
      &transfer<false, true, false, false, true, false>,   // STRB rd, [rn], #imm
      &transfer<true, true, false, true, true, true>,      // LDRB rd, [rn, #imm]!
      &transfer<false, true, false, true, true, true>,     // STRB rd, [rn, #imm]!
      &b<false, 0>,
      &b<false, 1>,
      &b<false, 2>,
      &b<false, 3>,
      &b<false, 8>,
      &b<false, 10>,
      &b<false, 11>,
      &b<false, 12>,
      &b<false, 13>,
      &b<false, 14>,
      &b<true, 14>,
  };
  static constexpr Handler kThumbHot[] = {
      nullptr,
      &t_imm<0>,                  // MOV rd, #imm
      &t_imm<1>,                  // CMP rd, #imm
      &t_imm<2>,                  // ADD rd, #imm
      &t_imm<3>,                  // SUB rd, #imm
      &t_ldst_imm<false, true>,   // LDR rd, [rb, #imm]
      &t_ldst_imm<false, false>,  // STR rd, [rb, #imm]
      &t_ldst_imm<true, true>,    // LDRB rd, [rb, #imm]
      &t_ldst_imm<true, false>,   // STRB rd, [rb, #imm]
      &t_shift<0>,                // LSL rd, rm, #n
      &t_shift<1>,                // LSR rd, rm, #n
      &t_addsub<false, false>,    // ADD rd, rn, rm
      &t_addsub<true, false>,     // ADD rd, rn, #imm
      &t_addsub<true, true>,      // SUB rd, rn, #imm
      &t_bcond<0>,
      &t_bcond<1>,
      &t_b,
  };
  static constexpr std::uint32_t hot_index(const Handler* list, std::size_t n, Handler h) {
    for (std::size_t i = 1; i < n; ++i)
      if (list[i] == h) return static_cast<std::uint32_t>(i);
    return 0;
  }

  // Runs an entry: a listed handler by a direct call (a jump table rather than a call through a
  // pointer), any other through its pointer.
  template <bool Thumb>
  [[gnu::always_inline]] static std::uint64_t dispatch(C& c, const Decoded& d) {
    const std::uint32_t op = d.op;
#define HOT(i) \
  case i:      \
    return list[i](c, op);
    // clang-format off
    if constexpr (Thumb) {
      constexpr const auto& list = kThumbHot;
      static_assert(std::size(list) == 17);
      switch (d.hot) {
        HOT(1) HOT(2) HOT(3) HOT(4) HOT(5) HOT(6) HOT(7) HOT(8) HOT(9) HOT(10) HOT(11) HOT(12)
        HOT(13) HOT(14) HOT(15) HOT(16)
        case 0: return d.fn(c, op);
        default: __builtin_unreachable();
      }
    } else {
      constexpr const auto& list = kArmHot;
      static_assert(std::size(list) == 34);
      switch (d.hot) {
        HOT(1) HOT(2) HOT(3) HOT(4) HOT(5) HOT(6) HOT(7) HOT(8) HOT(9) HOT(10) HOT(11) HOT(12)
        HOT(13) HOT(14) HOT(15) HOT(16) HOT(17) HOT(18) HOT(19) HOT(20) HOT(21) HOT(22) HOT(23)
        HOT(24) HOT(25) HOT(26) HOT(27) HOT(28) HOT(29) HOT(30) HOT(31) HOT(32) HOT(33)
        case 0: return d.fn(c, op);
        default: __builtin_unreachable();
      }
    }
    // clang-format on
#undef HOT
  }

  // A decoded-code entry not filled yet (or reset by a store): decode it now and run it.
  static std::uint64_t stub(C& c, std::uint32_t);
  // A breakpoint: the instruction does not run; the core stops before it.
  static std::uint64_t trap(C& c, std::uint32_t);
};

}  // namespace sim::cpu

namespace sim::cpu {

namespace {
constexpr auto kArmHandlers = Arm7tdmi::Exec::arm_table(std::make_index_sequence<4096>());
constexpr auto kBranchHandlers = Arm7tdmi::Exec::branch_table(std::make_index_sequence<32>());
constexpr auto kArmPlainHandlers = Arm7tdmi::Exec::arm_plain_table(std::make_index_sequence<256>());
constexpr auto kThumbHandlers = Arm7tdmi::Exec::thumb_table(std::make_index_sequence<1024>());
}  // namespace

// ARM code with the NV condition is the space of ARMv5's unconditional instructions (BLX, PLD):
// undefined here.
// The commonest forms have handlers of their own: data processing with a register not shifted,
// and (apart from the other branches) the branches to themselves.
// A conditional B or BL checks its condition itself: its entry holds the AL condition.
Arm7tdmi::Decoded Arm7tdmi::Exec::decode(std::uint32_t op, bool thumb) {
  Decoded d = decode_handler(op, thumb);
  d.hot = thumb ? hot_index(kThumbHot, std::size(kThumbHot), d.fn)
                : hot_index(kArmHot, std::size(kArmHot), d.fn);
  return d;
}

Arm7tdmi::Decoded Arm7tdmi::Exec::decode_handler(std::uint32_t op, bool thumb) {
  if (thumb) {
    if ((op & 0xF800) == 0xE000 && (op & 0x7FF) == 0x7FE) return {&t_b_self, op};
    if ((op & 0xF000) == 0xD000 && (op & 0xFF) == 0xFE && ((op >> 8) & 15) < 14)
      return {&t_bcond_self, op};
    return {kThumbHandlers[(op >> 6) & 0x3FF], op};
  }
  const std::uint32_t cond = op >> 28;
  if (cond == 0xF) return {&undefined, op};
  if ((op & 0x0FFFFFFF) == 0x0AFFFFFE) return {&b_self, op};
  if ((op & 0x0E000000) == 0x0A000000)
    return {kBranchHandlers[((op >> 20) & 0x10) | cond], (op & 0x0FFFFFFF) | 0xE0000000};
  if ((op & 0x0E000FF0) == 0)
    if (const Handler h = kArmPlainHandlers[(op >> 20) & 0xFF]) return {h, op};
  return {kArmHandlers[((op >> 16) & 0xFF0) | ((op >> 4) & 0xF)], op};
}

// ---------------------------------------------------------------------------------------------
// Decoded code
// ---------------------------------------------------------------------------------------------

namespace {
// What a fresh entry holds: the stub, with an op whose condition always passes.
constexpr std::uint32_t kStubOp = 0xE0000000u;
}  // namespace

std::uint64_t Arm7tdmi::Exec::stub(C& c, std::uint32_t) {
  const bool t = c.thumb();
  const std::uint32_t off = c.here() & (kPageSize - 1);
  Decoded& d = c.page_[t ? off >> 1 : off >> 2];
  if (c.is_breakpoint(c.here())) return trap(c, 0);
  d = decode(t ? rd16(c.page_host_ + off) : rd32(c.page_host_ + off), t);
  if (t || cond_passes(d.op >> 28, c.nzcv())) return d.fn(c, d.op);
  return 0;
}

// Makes the page holding `addr` the fast loop's, for the current state. False when no region
// holds it.
bool Arm7tdmi::enter_page(std::uint32_t addr, bool thumb) {
  CodeRegion* rg = region_of(addr);
  if (!rg) return false;
  const std::uint32_t off = (addr - rg->mem.base) & kPageMask;
  const std::size_t pg = off / kPageSize;
  auto& table = thumb ? rg->thumb : rg->arm;
  if (!table[pg]) {
    const std::size_t n = thumb ? kPageSize / 2 : kPageSize / 4;
    table[pg] = std::make_unique<Decoded[]>(n);
    for (std::size_t i = 0; i < n; ++i) table[pg][i] = {&Exec::stub, kStubOp};
    rg->code[pg] = 1;
  }
  page_ = table[pg].get();
  page_host_ = rg->mem.host + off;
  page_base_ = addr & kPageMask;
  const unsigned i = thumb ? 1 : 2;
  fetch_s_ = rg->mem.timing->s[i];
  fetch_n_ = rg->mem.timing->n[i];
  return true;
}

[[gnu::noinline, gnu::cold]] void Arm7tdmi::code_written(CodeRegion& rg, std::uint32_t off,
                                                         unsigned size) {
  const std::size_t pg = off / kPageSize;
  const std::uint32_t in = off & (kPageSize - 1);
  const std::uint32_t end = std::min<std::uint32_t>(in + size, kPageSize);
  if (auto& a = rg.arm[pg])
    for (std::uint32_t w = in >> 2; w <= (end - 1) >> 2; ++w) a[w] = {&Exec::stub, kStubOp};
  if (auto& t = rg.thumb[pg])
    for (std::uint32_t h = in >> 1; h <= (end - 1) >> 1; ++h) t[h] = {&Exec::stub, kStubOp};
  // A write crossing into the next page.
  if (in + size > kPageSize && (pg + 1) < rg.code.size() && rg.code[pg + 1])
    code_written(rg, static_cast<std::uint32_t>((pg + 1) * kPageSize), in + size - kPageSize);
}

// ---------------------------------------------------------------------------------------------
// Running
// ---------------------------------------------------------------------------------------------

// The entry costs what a branch costs (2S + 1N): its first S is the fetch at the current PC, in
// the current state, at that memory's cost.
unsigned Arm7tdmi::fetch_cost_here() {
  const Timing* t = timing_at(next_);
  return t ? t->s[thumb() ? 1 : 2] : 1;
}

bool Arm7tdmi::take_interrupts() {
  if (fiq_ && !(cpsr_ & kPsrF)) {
    cycles_ += fetch_cost_here();
    cycles_ += enter_exception(Mode::Fiq, 0x1C, next_ + 4, true);
    return true;
  }
  if (irq_ && !(cpsr_ & kPsrI)) {
    cycles_ += fetch_cost_here();
    cycles_ += enter_exception(Mode::Irq, port_.irq_vector(), next_ + 4, false);
    return true;
  }
  return false;
}

// Runs decoded entries while the cycles are below limit_. The time, the PC and the count live in
// locals; cycles_, instructions_ and r15 are written before each instruction for the bus port and
// the handlers to see (cur_ only at the end: here() gives the address meanwhile). A handler that
// changes them itself (the breakpoint trap, the wait of a loop on itself) ends the loop: it stops
// at the limit. So does anything that changes the fetch costs, the state or the interrupt lines
// (limit_ = 0).
template <bool Thumb>
void Arm7tdmi::fast_loop() {
  constexpr std::uint32_t kLen = Thumb ? 2 : 4;
  std::uint64_t cyc = cycles_, count = instructions_;
  std::uint32_t last = cur_;
  running_ = true;
  while (cyc < limit_) {
    std::uint32_t a = next_;
    if ((a & kPageMask) != page_base_ && !enter_page(a, Thumb))
      break;  // the slow path raises the prefetch abort
    // A straight run within the page: the next entry is the next one of the table.
    const Decoded* d = page_ + (a & (kPageSize - 1)) / kLen;
    const unsigned fetch = fetch_s_;
    for (;;) {
      r_[15] = a + 2 * kLen;
      a += kLen;
      next_ = a;
      cyc += fetch;
      cycles_ = cyc;
      instructions_ = ++count;
      // Most instructions are unconditional: their flags need not be looked at.
      if (Thumb || (d->op >> 28) == 0xE || cond_passes(d->op >> 28, nzcv()))
        cyc += Exec::dispatch<Thumb>(*this, *d);
      ++d;
      if (next_ != a || cyc >= limit_ || (a & (kPageSize - 1)) == 0) break;
    }
    last = a - kLen;
  }
  cycles_ = cyc;
  cur_ = last;
  running_ = false;
}

// One instruction, the careful way: from the pipeline's held words, from a device window, or
// with a prefetch abort.
void Arm7tdmi::step_one() {
  const bool t = thumb();
  const std::uint32_t len = t ? 2 : 4;
  const std::uint32_t a = next_;
  std::uint32_t op = 0;
  // The held words stay valid while the code runs on in sequence (a jump empties the pipe).
  unsigned held = 0;
  while (held < pipe_count_ && pipe_[held].addr != a) ++held;
  if (held < pipe_count_) {
    op = pipe_[held].op;
    for (unsigned j = held + 1; j < pipe_count_; ++j) pipe_[j - 1] = pipe_[j];
    --pipe_count_;
  } else if ((a & kPageMask) == page_base_ || enter_page(a, t)) {
    const std::uint32_t off = a & (kPageSize - 1);
    op = t ? rd16(page_host_ + off) : rd32(page_host_ + off);
  } else {
    std::uint64_t cost = 0;
    if (!port_.read(a, len, true, op, cost)) {
      // Prefetch abort: raised as the instruction would execute.
      cur_ = a;
      cycles_ += 1;
      cycles_ += enter_exception(Mode::Abort, 0x0C, a + 4, false);
      return;
    }
    fetch_s_ = static_cast<unsigned>(cost);
    fetch_n_ = static_cast<unsigned>(cost);
    page_base_ = kNoPage;
  }
  const Decoded d = Exec::decode(op, t);
  cur_ = a;
  r_[15] = a + 2 * len;
  next_ = a + len;
  cycles_ += fetch_s_;
  ++instructions_;
  if (t || cond_passes(d.op >> 28, nzcv())) cycles_ += d.fn(*this, d.op);
}

Arm7tdmi::Exit Arm7tdmi::run(std::uint64_t limit) {
  run_limit_ = limit;
  // Resuming from a breakpoint: that instruction runs (unless an interrupt comes first).
  bool resume = next_ == bp_skip_;
  bp_skip_ = kNoPage;
  for (;;) {
    if (abort_) {
      abort_ = false;
      cycles_ += enter_exception(Mode::Abort, 0x10, cur_ + 8, false);
    }
    if (bp_fired_) {
      bp_fired_ = false;
      return Exit::Breakpoint;
    }
    if (watch_fired_) {
      watch_fired_ = false;
      return Exit::Watchpoint;
    }
    if (yield_) {
      yield_ = false;
      return Exit::Yield;
    }
    if (stepping_ && instructions_ >= step_stop_) {
      stepping_ = false;
      return Exit::Step;
    }
    if (cycles_ >= run_limit_) return Exit::Limit;
    if (take_interrupts()) resume = false;
    limit_ = run_limit_;
    if (resume || stepping_ || pipe_count_) {
      if (!resume && is_breakpoint(next_)) {
        bp_skip_ = next_;
        return Exit::Breakpoint;
      }
      resume = false;
      step_one();
      continue;
    }
    const std::uint64_t before = instructions_;
    if (thumb())
      fast_loop<true>();
    else
      fast_loop<false>();
    // Nothing ran: the next fetch is outside the regions.
    if (instructions_ == before && limit_ != 0 && cycles_ < limit_ && !bp_fired_) step_one();
  }
}

// ---------------------------------------------------------------------------------------------
// Debugging
// ---------------------------------------------------------------------------------------------

bool Arm7tdmi::is_breakpoint(std::uint32_t addr) const {
  return !breakpoints_.empty() &&
         std::binary_search(breakpoints_.begin(), breakpoints_.end(), addr);
}

// Breakpoints live in the decoded tables as trap entries: the fast loop meets them at no cost.
// A fresh (stub) entry checks the list when it is decoded.
std::uint64_t Arm7tdmi::Exec::trap(C& c, std::uint32_t) {
  c.next_ = c.here();
  --c.instructions_;
  c.bp_skip_ = c.next_;
  c.bp_fired_ = true;
  c.limit_ = 0;
  // The fetch is given back (the cycles count modulo 2^64).
  return std::uint64_t{0} - c.fetch_s_;
}

void Arm7tdmi::mark_breakpoint(std::uint32_t addr, bool on) {
  CodeRegion* rg = region_of(addr);
  if (!rg) return;
  const std::uint32_t off = addr - rg->mem.base;
  const std::size_t pg = off / kPageSize;
  const Decoded entry = {on ? &Exec::trap : &Exec::stub, kStubOp};
  if (auto& a = rg->arm[pg]; a && !(addr & 3)) a[(off & (kPageSize - 1)) >> 2] = entry;
  if (auto& t = rg->thumb[pg]; t && !(addr & 1)) t[(off & (kPageSize - 1)) >> 1] = entry;
}

bool Arm7tdmi::breakpoint_within(std::uint32_t from, std::uint32_t to) const {
  const auto it = std::lower_bound(breakpoints_.begin(), breakpoints_.end(), from);
  return it != breakpoints_.end() && *it < to;
}

bool Arm7tdmi::watched(std::uint32_t addr, std::uint32_t len, unsigned kinds) const {
  for (const Watch& w : watches_)
    if ((w.kinds & kinds) && addr < w.addr + w.len && w.addr < addr + len) return true;
  return false;
}

void Arm7tdmi::add_breakpoint(std::uint32_t addr) {
  const auto it = std::lower_bound(breakpoints_.begin(), breakpoints_.end(), addr);
  if (it == breakpoints_.end() || *it != addr) breakpoints_.insert(it, addr);
  mark_breakpoint(addr, true);
  limit_ = 0;
}

void Arm7tdmi::remove_breakpoint(std::uint32_t addr) {
  const auto it = std::lower_bound(breakpoints_.begin(), breakpoints_.end(), addr);
  if (it == breakpoints_.end() || *it != addr) return;
  breakpoints_.erase(it);
  mark_breakpoint(addr, false);
}

void Arm7tdmi::clear_breakpoints() {
  while (!breakpoints_.empty()) remove_breakpoint(breakpoints_.back());
}

void Arm7tdmi::stop_after(std::uint64_t n) {
  step_stop_ = instructions_ + n;
  stepping_ = true;
  limit_ = 0;
}

void Arm7tdmi::add_watchpoint(std::uint32_t addr, std::uint32_t len, unsigned kinds) {
  watches_.push_back({addr, len ? len : 1, kinds});
  watching_ = true;
  update_near();
}

void Arm7tdmi::remove_watchpoint(std::uint32_t addr, std::uint32_t len, unsigned kinds) {
  std::erase_if(watches_, [&](const Watch& w) {
    return w.addr == addr && w.len == (len ? len : 1) && w.kinds == kinds;
  });
  watching_ = !watches_.empty();
  update_near();
}

[[gnu::noinline, gnu::cold]] void Arm7tdmi::watch_check(std::uint32_t addr, unsigned size,
                                                        unsigned kind) {
  for (const Watch& w : watches_) {
    if (!(w.kinds & kind)) continue;
    if (addr + size <= w.addr || addr >= w.addr + w.len) continue;
    watch_hit_ = addr;
    watch_hit_kind_ = kind;
    watch_fired_ = true;
    limit_ = 0;
    return;
  }
}

}  // namespace sim::cpu
