// 64 KB of RAM at address 0 for a bare core, with the wait states given; nothing through the
// port (an access outside the RAM aborts).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cpu/bus_port.hpp"

namespace test {

// Where the tests on it put their code and their data.
inline constexpr std::uint32_t kMemSize = 0x10000, kCode = 0x1000, kData = 0x8000;

class FlatRam : public sim::cpu::BusPort {
 public:
  explicit FlatRam(sim::cpu::Timing t) : timing(t) {
    region = {0, kMemSize, mem.data(), true, &timing};
  }
  std::span<const sim::cpu::Region> regions() override { return {&region, 1}; }
  bool read(std::uint32_t, unsigned, bool, std::uint32_t&, std::uint64_t& cycles) override {
    cycles = 1;
    return false;
  }
  bool write(std::uint32_t, std::uint32_t, unsigned, bool, std::uint64_t& cycles) override {
    cycles = 1;
    return false;
  }
  std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(kMemSize);
  sim::cpu::Timing timing;
  sim::cpu::Region region;
};

}  // namespace test
