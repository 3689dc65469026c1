/*
 * Keeps the processor's registers, mode banks and status, enters exceptions, and carries out the
 * memory accesses that the inlined load() and store() can't finish. Memory regions are used in
 * place, with tables per page and per line that send stores into code, or into lines not yet noted
 * for a footprint, the slow way; other addresses go to the port. Changes that the run loop must
 * notice clear limit_ to stop it, forget page_base_ so the code page is looked up again, or drop
 * the held prefetched words through pipe_count_.
 */
#include "cpu/arm7tdmi.hpp"

#include <algorithm>

#include "cpu/decoder.hpp"

namespace sim::cpu {

// ---------------------------------------------------------------------------------------------
// Construction, registers and banks
// ---------------------------------------------------------------------------------------------

Arm7tdmi::Arm7tdmi(BusPort& port) : port_(port) {
  // The regions come first because reset() ends in a branch whose cost is looked up in them.
  remap();
  reset();
}

Arm7tdmi::~Arm7tdmi() = default;

void Arm7tdmi::remap() {
  ++code_writes_;  // the pages start again with no code
  regions_.clear();
  for (const Region& r : port_.regions()) {
    CodeRegion cr;
    cr.mem = r;
    const std::size_t pages = r.size / kPageSize;
    cr.arm.resize(pages);
    cr.thumb.resize(pages);
    cr.code.assign(pages, 0);
    cr.ran.assign(pages, 0);
    regions_.push_back(std::move(cr));
  }
  // size_slow() allocates the slow tables, arm_footprints() marks them, and update_near() comes
  // last because near_ keeps a pointer into the first one.
  size_slow();
  page_base_ = kNoPage;
  pipe_count_ = 0;
  footprint_ = {};
  arm_footprints();
  update_near();
}

// ---------------------------------------------------------------------------------------------
// Footprints
// ---------------------------------------------------------------------------------------------

void Arm7tdmi::set_footprints(bool on) {
  footprints_ = on;
  footprint_ = {};
  for (CodeRegion& rg : regions_) std::fill(rg.ran.begin(), rg.ran.end(), 0);
  size_slow();
  arm_footprints();
  update_near();
}

// Lines while footprints are on, pages otherwise (a smaller table, cheaper stores); the pages
// holding code marked.
void Arm7tdmi::size_slow() {
  slow_shift_ = footprints_ ? kLineShift : 12;
  const std::size_t per_page = kPageSize >> slow_shift_;
  for (CodeRegion& rg : regions_) {
    rg.slow.assign(rg.mem.size >> slow_shift_, 0);
    // The assign above wiped the code marks. Without them a store into code would take the inlined
    // path and never reach code_written().
    for (std::size_t pg = 0; pg < rg.code.size(); ++pg)
      if (rg.code[pg])
        std::fill_n(rg.slow.begin() + static_cast<std::ptrdiff_t>(pg * per_page), per_page,
                    kInCode);
  }
}

// Every writable line not noted yet sends its next store the far way, and the page the fast loop
// runs in is entered again.
void Arm7tdmi::arm_footprints() {
  page_base_ = kNoPage;
  limit_ = 0;
  if (!footprints_) return;
  // The mark is or-ed in so that kInCode on the same line survives.
  for (CodeRegion& rg : regions_)
    if (rg.mem.writable)
      for (std::uint8_t& line : rg.slow) line |= kUnnoted;
}

// Hands over the lines and pages noted since the last call and starts a new footprint. Only the
// entries listed are armed again, so the work grows with the footprint and not with the size of
// memory.
Arm7tdmi::Footprint Arm7tdmi::take_footprint() {
  Footprint f = std::move(footprint_);
  footprint_ = {};
  for (std::uint32_t a : f.lines)
    if (CodeRegion* rg = region_of(a)) rg->slow[(a - rg->mem.base) >> slow_shift_] |= kUnnoted;
  for (std::uint32_t a : f.pages)
    if (CodeRegion* rg = region_of(a)) rg->ran[(a - rg->mem.base) / kPageSize] = 0;
  page_base_ = kNoPage;
  limit_ = 0;
  return f;
}

// Clearing the mark lists each line once per footprint and, unless the line holds code, lets its
// next stores take the inlined path again. The address recorded is the start of the line.
[[gnu::noinline, gnu::cold]] void Arm7tdmi::note_store(CodeRegion& rg, std::uint32_t off) {
  rg.slow[off >> slow_shift_] &= static_cast<std::uint8_t>(~kUnnoted);
  footprint_.lines.push_back(rg.mem.base + (off & ~((1u << kLineShift) - 1)));
}

void Arm7tdmi::note_code(std::uint32_t addr, std::uint32_t len) {
  if (!footprints_) return;
  // Counted in 64 bits, as the end of a range at the top of the address space is 2^32, which would
  // wrap to 0.
  for (std::uint64_t a = addr & kPageMask; a < std::uint64_t{addr} + len; a += kPageSize)
    if (CodeRegion* rg = region_of(static_cast<std::uint32_t>(a)))
      note_ran(*rg, (static_cast<std::uint32_t>(a) - rg->mem.base) / kPageSize);
}

void Arm7tdmi::note_ran(CodeRegion& rg, std::size_t page) {
  // The flag keeps a page from being listed twice until take_footprint() clears it.
  if (rg.ran[page]) return;
  rg.ran[page] = 1;
  footprint_.pages.push_back(rg.mem.base + static_cast<std::uint32_t>(page * kPageSize));
}

// Clears the registers and banks and starts at address 0 in Supervisor mode with both interrupts
// masked. The request lines and the instruction and store counts keep their values, and cycles_
// goes on from where it was.
void Arm7tdmi::reset() {
  r_.fill(0);
  usr_r8_.fill(0);
  fiq_r8_.fill(0);
  for (auto& b : r13_14_) b.fill(0);
  spsr_.fill(0);
  // The banks are already zero, so the switch made here moves only zeros. It must precede
  // branch(0), whose cost depends on the Thumb bit.
  write_cpsr(static_cast<std::uint32_t>(Mode::Svc) | kPsrI | kPsrF);
  next_ = 0;
  cur_ = 0;
  abort_ = false;
  yield_ = false;
  pipe_count_ = 0;
  page_base_ = kNoPage;
  counted_.forget();
  // The reset sequence refills the pipeline at the vector like a branch.
  cycles_ += branch(0);
}

Arm7tdmi::State Arm7tdmi::state() const {
  State s;
  s.r = r_;
  s.cpsr = cpsr();
  s.next = next_;
  s.cur = cur_;
  s.usr_r8 = usr_r8_;
  s.fiq_r8 = fiq_r8_;
  s.r13_14 = r13_14_;
  s.spsr = spsr_;
  for (unsigned i = 0; i < pipe_count_; ++i) s.pipe[i] = {pipe_[i].addr, pipe_[i].op};
  s.pipe_count = pipe_count_;
  s.irq = irq_;
  s.fiq = fiq_;
  s.cycles = cycles();
  s.instructions = instructions_;
  s.stores = stores_;
  return s;
}

void Arm7tdmi::set_state(const State& s) {
  r_ = s.r;
  // The PSR as write_cpsr() sets it, without switching banks: the banks come whole.
  cpsr_ = s.cpsr & ~kFlags;
  // Flags are kept in the form the ALU leaves them: N is bit 31 of n_, and Z is set when z_ is 0.
  // Two words are needed because a PSR can have N and Z both set, which no single result can. For
  // 0x60000013, z_ is 0, c_ is true, and N and V are clear.
  n_ = s.cpsr;
  z_ = (s.cpsr & kZ) ? 0 : 1;
  c_ = s.cpsr & kC;
  v_ = s.cpsr & kV;
  next_ = s.next;
  cur_ = s.cur;
  usr_r8_ = s.usr_r8;
  fiq_r8_ = s.fiq_r8;
  r13_14_ = s.r13_14;
  spsr_ = s.spsr;
  // At most two instructions are prefetched behind the executing one, so a larger count is cut to
  // 2.
  pipe_count_ = std::min<std::uint32_t>(s.pipe_count, 2);
  for (unsigned i = 0; i < pipe_count_; ++i) pipe_[i] = {s.pipe[i][0], s.pipe[i][1]};
  irq_ = s.irq;
  fiq_ = s.fiq;
  cycles_ = s.cycles;
  pending_ = 0;
  instructions_ = s.instructions;
  stores_ = s.stores;
  abort_ = false;
  yield_ = false;
  page_base_ = kNoPage;
  limit_ = 0;
}

std::uint32_t Arm7tdmi::reg(int n) const {
  // R15 reads as the next instruction to run, with no pipeline offset added.
  if (n == 15) return next_;
  return r_[static_cast<unsigned>(n)];
}

void Arm7tdmi::set_reg(int n, std::uint32_t v) {
  if (n == 15) return set_pc(v);
  r_[static_cast<unsigned>(n)] = v;
}

// Aligns for the current state: 0x8003 becomes 0x8000 in ARM and 0x8002 in Thumb, so a change of
// state has to be made before this call. Held prefetched words belong to the old path and are
// dropped; no cycles are charged.
void Arm7tdmi::set_pc(std::uint32_t v) {
  next_ = v & (thumb() ? ~1u : ~3u);
  pipe_count_ = 0;
  page_base_ = kNoPage;
  limit_ = 0;
}

// r_ always holds the registers of the current mode; the arrays hold those of the others. User and
// System share bank 0, so going between them moves nothing.
void Arm7tdmi::switch_bank(std::uint32_t from, std::uint32_t to) {
  const unsigned bf = bank_of(from), bt = bank_of(to);
  if (bf == bt) return;
  r13_14_[bf] = {r_[13], r_[14]};
  r_[13] = r13_14_[bt][0];
  r_[14] = r13_14_[bt][1];
  // R8 to R12 have only two sets, one for FIQ and one for all other modes. IRQ to Supervisor swaps
  // just R13 and R14, while Supervisor to FIQ also saves R8 to R12 in usr_r8_ and loads fiq_r8_.
  if ((bf == 1) != (bt == 1)) {
    auto& save = bf == 1 ? fiq_r8_ : usr_r8_;
    auto& load = bt == 1 ? fiq_r8_ : usr_r8_;
    std::copy(r_.begin() + 8, r_.begin() + 13, save.begin());
    std::copy(load.begin(), load.end(), r_.begin() + 8);
  }
}

void Arm7tdmi::write_cpsr(std::uint32_t v) {
  // Must run while cpsr_ still holds the old mode, as must the comparison of the Thumb bit below.
  switch_bank(cpsr_, v);
  // The run loop stops after this instruction when the state changed, or when an interrupt
  // waiting on its line is no longer masked; masking, a mode and flags go on in the loop.
  if ((v ^ cpsr_) & kPsrT) {
    page_base_ = kNoPage;
    limit_ = 0;
  }
  if ((irq_ && !(v & kPsrI)) || (fiq_ && !(v & kPsrF))) limit_ = 0;
  // cpsr_ never holds the flags; they live in n_, z_, c_ and v_.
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
  // User and System have no SPSR: a read gives the CPSR, and set_spsr() ignores the write.
  return b ? spsr_[b] : cpsr();
}

void Arm7tdmi::set_spsr(std::uint32_t v) {
  if (const unsigned b = bank_of(cpsr_)) spsr_[b] = v;
}

// Reads a register as another mode would see it, from r_ when that mode shares the live copy and
// from the save arrays otherwise.
std::uint32_t Arm7tdmi::banked(Mode mode, int n) const {
  const unsigned b = bank_of(static_cast<std::uint32_t>(mode));
  const unsigned cur = bank_of(cpsr_);
  if (n >= 13 && n <= 14) {
    if (b == cur) return r_[static_cast<unsigned>(n)];
    return r13_14_[b][static_cast<unsigned>(n - 13)];
  }
  if (n >= 8 && n <= 12) {
    // Sharing depends on FIQ alone: in Supervisor mode the R8 of IRQ is the live one, but in FIQ
    // mode it's in usr_r8_.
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
    // R15 ends in set_pc(), with its alignment and its stop of the run loop.
    set_reg(n, v);
  }
}

std::uint32_t Arm7tdmi::spsr_of(Mode mode) const {
  // Unlike spsr(), this reads slot 0 for User and System instead of the CPSR.
  return spsr_[bank_of(static_cast<std::uint32_t>(mode))];
}

void Arm7tdmi::set_spsr_of(Mode mode, std::uint32_t v) {
  if (const unsigned b = bank_of(static_cast<std::uint32_t>(mode))) spsr_[b] = v;
}

// Saves the CPSR in the new mode's SPSR, masks IRQ (and FIQ if asked), clears the Thumb bit and
// returns the cycles of the refill at the vector. A SWI at 0x8000 in ARM User mode with CPSR 0x10
// gives CPSR 0x93, SPSR 0x10 and R14 0x8004.
std::uint64_t Arm7tdmi::enter_exception(Mode mode, std::uint32_t vector, std::uint32_t lr,
                                        bool fiq_mask) {
  const std::uint32_t old = cpsr();
  std::uint32_t now = (old & ~(kPsrMode | kPsrT)) | static_cast<std::uint32_t>(mode) | kPsrI;
  if (fiq_mask) now |= kPsrF;
  // The bank is switched before R14 is written; the other way round, the return address would
  // overwrite the R14 of the interrupted mode.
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

// A refill is one non-sequential and one sequential fetch, of half-words in Thumb and words in
// ARM. Outside the regions it counts one cycle for each.
std::uint64_t Arm7tdmi::refill_cost(std::uint32_t target) {
  const unsigned i = thumb() ? 1 : 2;
  if (const Timing* t = timing_at(target)) return t->n[i] + t->s[i];
  return 2;
}

// Sets the window that the inlined load() and store() use, the first region only. An empty window
// has size 0, so every access goes the far way, which is how watching sees them all. A read-only
// region gets a store size of 0. Call this again whenever the slow tables are reallocated.
void Arm7tdmi::update_near() {
  near_ = {};
  if (regions_.empty() || watching_) return;
  const CodeRegion& rg = regions_.front();
  near_ = {rg.mem.base, rg.mem.size,   rg.mem.writable ? rg.mem.size : 0,
           rg.mem.host, rg.mem.timing, rg.slow.data(),
           slow_shift_};
}

[[gnu::noinline]] Arm7tdmi::PortAccess Arm7tdmi::far_load(std::uint32_t addr, unsigned size,
                                                          bool seq, std::uint64_t spent) {
  if (watching_) watch_check(addr, size, kWatchRead);
  for (CodeRegion& rg : regions_) {
    // One unsigned comparison tests both ends: an address below the base wraps to a huge offset.
    // Address 0xFFC against base 0x1000 gives 0xFFFFFFFC.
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
  // pending_ holds the cycles this instruction has spent so far while the port is at work, and
  // goes back to 0 afterwards.
  pending_ = spent;
  // A refused read loads 0, raises abort_ and stops the run loop; the cycles the port reported are
  // still charged.
  if (!port_.read(addr, size, seq, got.value, got.cycles)) {
    abort_ = true;
    limit_ = 0;
    got.value = 0;
  }
  pending_ = 0;
  return got;
}

[[gnu::noinline]] std::uint64_t Arm7tdmi::far_store(std::uint32_t addr, std::uint32_t value,
                                                    unsigned size, bool seq, std::uint64_t spent) {
  if (watching_) watch_check(addr, size, kWatchWrite);
  for (CodeRegion& rg : regions_) {
    const std::uint32_t off = addr - rg.mem.base;
    if (off >= rg.mem.size) continue;
    // Loads from a read-only region are served in place, but stores to it are left to the port to
    // accept or refuse.
    if (!rg.mem.writable) break;
    if (rg.code[off / kPageSize]) {
      // Both calls come before the write: capture_prefetch() has to read the old instruction words
      // from memory.
      capture_prefetch(addr, size);
      code_written(rg, off, size);
    }
    if (rg.slow[off >> slow_shift_] & kUnnoted) note_store(rg, off);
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
  // A refused write raises abort_ and stops the run loop, as in port_load().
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
    // Only a slot the store overlaps is kept. A word store at 0x8000 to 0x8004 in ARM code
    // captures 0x8004 and skips 0x8008.
    if (addr + size <= slot || addr >= slot + len) continue;
    bool held = false;
    // A slot already held was fetched before an earlier store changed it; reading it again would
    // pick up the changed word.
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

// True only when one region contains the whole range and every page it touches is marked as code;
// a range that runs past the end of a region gives false.
bool Arm7tdmi::holds_code(std::uint32_t addr, std::uint32_t len) const {
  for (const CodeRegion& rg : regions_) {
    const std::uint32_t off = addr - rg.mem.base;
    if (off >= rg.mem.size || len > rg.mem.size - off) continue;
    for (std::uint32_t pg = off / kPageSize; pg <= (off + len - 1) / kPageSize; ++pg)
      if (!rg.code[pg]) return false;
    return len != 0;
  }
  return false;
}

// Reports a changed range to code_written() page by page, clipped to each region and skipping
// pages without code. Ends are computed in 64 bits so that a range reaching 2^32 doesn't wrap.
void Arm7tdmi::invalidate(std::uint32_t addr, std::uint32_t len) {
  for (CodeRegion& rg : regions_) {
    const std::uint64_t lo = std::max<std::uint64_t>(addr, rg.mem.base);
    const std::uint64_t hi = std::min<std::uint64_t>(std::uint64_t{addr} + len,
                                                     std::uint64_t{rg.mem.base} + rg.mem.size);
    for (std::uint64_t a = lo & kPageMask; a < hi; a += kPageSize) {
      const std::uint32_t off = static_cast<std::uint32_t>(a - rg.mem.base);
      if (!rg.code[off / kPageSize]) continue;
      // The first and last pages may be covered only in part, so only the bytes inside the range
      // are passed on.
      const std::uint64_t from = std::max(a, lo), to = std::min(a + kPageSize, hi);
      code_written(rg, static_cast<std::uint32_t>(from - rg.mem.base),
                   static_cast<unsigned>(to - from));
    }
  }
  page_base_ = kNoPage;
}

}  // namespace sim::cpu
