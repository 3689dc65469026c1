// The core's side of counted loops (counted_loop.hpp): recognised when their branch back is
// decoded, run in one step when that branch goes back.
#include <cstring>

#include "cpu/alu.hpp"
#include "cpu/arm7tdmi.hpp"

namespace sim::cpu {

bool Arm7tdmi::learn_counted_loop(std::uint32_t op) {
  if ((op & 0x0F000000) != 0x0A000000 || op >> 28 >= 0xE) return false;  // a conditional B
  const auto back = -(static_cast<std::int64_t>(static_cast<std::int32_t>(op << 8) >> 6) + 8);
  if (back < 8 || back > 60) return false;  // 3 to 16 instructions
  const std::uint32_t pc = here(), head = pc - static_cast<std::uint32_t>(back);
  if (head / kPageSize != pc / kPageSize) return false;
  std::array<std::uint32_t, 16> words{};
  const std::size_t n = static_cast<std::size_t>(back / 4) + 1;
  std::memcpy(words.data(), page_host_ + head % kPageSize, 4 * n);
  return counted_.learn(pc, std::span(words.data(), n));
}

std::uint64_t Arm7tdmi::leave_out_rounds(std::uint64_t spent) {
  const std::uint32_t pc = here();
  const std::uint64_t end = cycles_ + spent;
  CountedLoops::Known* k = counted_.round_ended(pc, end, instructions_);
  if (!k || !k->confirmed || exact_ || debugging() || limit_ > (~std::uint64_t{0} >> 1)) return 0;
  const CountedLoop& l = k->loop;
  // The loop's code is still what was recognised (the fast loop is on its page).
  const std::uint32_t head = pc - 4 * (l.len - 1);
  if (std::memcmp(page_host_ + head % kPageSize, l.code.data(), 4 * l.len) != 0) return 0;
  // The counter: aligned, in writable memory, in a page that holds no decoded code, in a line
  // stored into before when footprints are noted.
  const std::uint32_t addr = r_[l.base] + static_cast<std::uint32_t>(l.offset);
  CodeRegion* rg = region_of(addr);
  if (addr % l.size || !rg || !rg->mem.writable || addr - rg->mem.base > rg->mem.size - l.size ||
      rg->slow[(addr - rg->mem.base) >> slow_shift_])
    return 0;
  std::uint8_t* host = rg->mem.host + (addr - rg->mem.base);
  std::uint32_t counter = 0;
  std::memcpy(&counter, host, l.size);
  const std::uint32_t rhs = l.rhs_is_reg ? r_[l.rhs_reg] : l.rhs_imm;
  const std::uint64_t rounds = CountedLoops::rounds_to_leave_out(*k, counter, rhs, limit_);
  if (!rounds) return 0;
  const std::uint32_t after = counter_after(l, counter, rounds);
  std::memcpy(host, &after, l.size);
  stores_ += rounds * l.stores;
  const std::uint64_t cycles = rounds * k->period;
  counted_.left_out(*k, rounds, end + cycles);
  return cycles;
}

}  // namespace sim::cpu
