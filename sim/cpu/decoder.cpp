#include "cpu/decoder.hpp"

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

std::uint64_t Arm7tdmi::Exec::stub(C& c, std::uint32_t) {
  const bool t = c.thumb();
  const std::uint32_t off = c.here() & (kPageSize - 1);
  Decoded& d = c.page_[t ? off >> 1 : off >> 2];
  if (c.is_breakpoint(c.here())) return trap(c, 0);
  const std::uint32_t op = t ? rd16(c.page_host_ + off) : rd32(c.page_host_ + off);
  d = decode(op, t);
  if (!t && c.learn_counted_loop(op)) d = {&b_counted, op};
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
    const std::size_t per_page = kPageSize >> slow_shift_;
    for (std::size_t l = pg * per_page; l < (pg + 1) * per_page; ++l) rg->slow[l] |= kInCode;
  }
  if (footprints_) note_ran(*rg, pg);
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
  ++code_writes_;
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

}  // namespace sim::cpu
