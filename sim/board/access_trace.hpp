// The device accesses the core makes, in order: a running hash of each one's cycle, address,
// value, width and direction, a checkpoint of that hash every kBlock accesses, and the accesses
// of one chosen stretch kept whole with the core's registers at each. Two runs that should be
// the same compare their hashes; when they differ the checkpoints name the first block that
// differs, and a second pair of runs keeping that block finds the first access that differs.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

struct DeviceAccess {
  std::uint64_t cycle = 0;
  std::uint32_t addr = 0, value = 0, pc = 0;
  std::uint8_t size = 0;
  bool write = false;
  bool operator==(const DeviceAccess& o) const {
    return cycle == o.cycle && addr == o.addr && value == o.value && size == o.size &&
           write == o.write;
  }
};

class AccessTrace {
 public:
  static constexpr std::uint64_t kBlock = 4096;
  struct Kept {
    DeviceAccess access;
    std::array<std::uint32_t, 16> regs{};  // r0-r14 of the current mode, r15 unused
    std::uint32_t cpsr = 0;
  };

  // Accesses number `from` (counting from 0) up to `to` are kept whole.
  void keep(std::uint64_t from, std::uint64_t to) {
    keep_from_ = from;
    keep_to_ = to;
  }
  bool keeping_next() const { return count_ >= keep_from_ && count_ < keep_to_; }
  // Some accesses are still to be kept whole.
  bool keeping() const { return count_ < keep_to_; }

  void note(const DeviceAccess& a) {
    for (const std::uint64_t w : {a.cycle, std::uint64_t{a.addr}, std::uint64_t{a.value},
                                  std::uint64_t{a.size} << 1 | std::uint64_t{a.write}})
      hash_ = (hash_ ^ w) * 0x100000001B3ULL;
    if (++count_ % kBlock == 0) checkpoints_.push_back(hash_);
  }
  void note(const DeviceAccess& a, const std::array<std::uint32_t, 16>& regs, std::uint32_t cpsr) {
    if (keeping_next()) kept_.push_back({a, regs, cpsr});
    note(a);
  }

  std::uint64_t hash() const { return hash_; }
  std::uint64_t count() const { return count_; }
  const std::vector<std::uint64_t>& checkpoints() const { return checkpoints_; }
  const std::vector<Kept>& kept() const { return kept_; }

 private:
  std::uint64_t hash_ = 0xCBF29CE484222325ULL;
  std::uint64_t count_ = 0;
  std::vector<std::uint64_t> checkpoints_;
  std::uint64_t keep_from_ = 0, keep_to_ = 0;
  std::vector<Kept> kept_;
};

}  // namespace sim
