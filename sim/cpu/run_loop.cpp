#include <algorithm>

#include "cpu/decoder.hpp"

namespace sim::cpu {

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
    if (CodeRegion* rg = footprints_ ? region_of(a) : nullptr)
      note_ran(*rg, (a - rg->mem.base) / kPageSize);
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
