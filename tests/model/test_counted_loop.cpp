// Counted loops run in one step: each loop runs on two cores, one exact (every round executed)
// and one that leaves rounds out, stopped at the same run limits (as the board stops the core at
// its events); after every run both hold the same cycles, registers, flags and memory. The
// closed count of the rounds that go on is also checked against counting them one by one.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

#include "cpu/arm7tdmi.hpp"
#include "cpu/counted_loop.hpp"
#include "flat_ram.hpp"

namespace {

using sim::cpu::Arm7tdmi;
using test::kCode;
using test::kData;
using test::kMemSize;

// 64 KB of RAM with wait states.
struct Ram : test::FlatRam {
  Ram() : FlatRam({{3, 3, 4}, {2, 2, 3}}) {}
};

struct Loop {
  const char* what;
  std::vector<std::uint32_t> code;  // the loop, at kCode
  std::uint32_t counter_at;         // byte offset of the counter from r0
  std::uint32_t counter;            // its first value (its width's bytes are written)
  unsigned width;
  std::uint32_t r1 = 0, r2 = 0;
  bool batched = true;  // rounds are left out
  std::uint32_t data = kData;
  bool watch = false;  // a watchpoint on a word the loop never touches
};

void PrintTo(const Loop& l, std::ostream* os) {
  *os << l.what;
}

struct Machine {
  explicit Machine(const Loop& l, bool exact) {
    std::uint32_t a = kCode;
    for (std::uint32_t w : l.code) std::memcpy(port.mem.data() + a, &w, 4), a += 4;
    // After the loop: r5 = 1, then a loop on itself.
    for (std::uint32_t w : {0xE3A05001u, 0xEAFFFFFEu})
      std::memcpy(port.mem.data() + a, &w, 4), a += 4;
    std::memcpy(port.mem.data() + l.data + l.counter_at, &l.counter, l.width);
    core.invalidate(0, kMemSize);
    core.set_cpsr(0xD3);
    core.set_pc(kCode);
    core.set_reg(0, l.data);
    core.set_reg(1, l.r1);
    core.set_reg(2, l.r2);
    core.set_exact(exact);
    if (l.watch) core.add_watchpoint(kData + 0x100, 4, Arm7tdmi::kWatchWrite);
  }
  Ram port;
  Arm7tdmi core{port};
};

class CountedLoops : public ::testing::TestWithParam<Loop> {};

TEST_P(CountedLoops, EndAsRunningEveryRoundEnds) {
  const Loop& l = GetParam();
  Machine exact(l, true), fast(l, false);
  // Run limits at uneven places, as events fall; then to the end of the loop and beyond.
  std::uint64_t limit = 0;
  const std::uint64_t chunks[] = {5, 97, 1000, 4099, 20011, 3, 150'000, 1'000'000, 4'000'000};
  for (std::uint64_t chunk : chunks) {
    limit += chunk;
    exact.core.run(limit);
    fast.core.run(limit);
    SCOPED_TRACE(limit);
    ASSERT_EQ(exact.core.cycles(), fast.core.cycles());
    ASSERT_EQ(exact.core.cpsr(), fast.core.cpsr());
    for (int r = 0; r < 16; ++r) ASSERT_EQ(exact.core.reg(r), fast.core.reg(r)) << "r" << r;
    ASSERT_EQ(exact.port.mem, fast.port.mem);
  }
  EXPECT_EQ(fast.core.reg(5), 1u) << "the loop ended";
  EXPECT_EQ(exact.core.stores(), fast.core.stores());
  EXPECT_EQ(exact.core.counted_loops().rounds(), 0u);
  if (l.batched)
    EXPECT_GT(fast.core.counted_loops().rounds(), 0u);
  else
    EXPECT_EQ(fast.core.counted_loops().rounds(), 0u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Shapes, CountedLoops, ::testing::Values(
    // ldr r3,[r0,#4]; sub r3,r3,#1; str r3,[r0,#4]; ldr r3,[r0,#4]; cmp r3,#0; bne
    Loop{"word down to zero", {0xE5903004, 0xE2433001, 0xE5803004, 0xE5903004, 0xE3530000,
                               0x1AFFFFF9}, 4, 50'000, 4},
    // ... add r3,r3,#1 ...; cmp r3,r2; blt (from below zero)
    Loop{"word up to a register, signed", {0xE5903004, 0xE2833001, 0xE5803004, 0xE5903004,
                                           0xE1530002, 0xBAFFFFF9}, 4, 0xFFFFFF00, 4, 0, 40'000},
    // ldrb r3,[r0,#5]; add r3,r3,#1; lsl r3,r3,#24; asr r3,r3,#24; strb r3,[r0,#5]; ldrb;
    // lsl; asr; cmp r3,#3; ble (an int8 from -100)
    Loop{"signed byte by shifts", {0xE5D03005, 0xE2833001, 0xE1A03C03, 0xE1A03C43, 0xE5C03005,
                                   0xE5D03005, 0xE1A03C03, 0xE1A03C43, 0xE3530003, 0xDAFFFFF5},
         5, 0x9C, 1},
    // the same with cmp r3,#3; bhi: the sign-extended byte read unsigned
    Loop{"signed byte read unsigned", {0xE5D03005, 0xE2833001, 0xE1A03C03, 0xE1A03C43,
                                       0xE5C03005, 0xE5D03005, 0xE1A03C03, 0xE1A03C43,
                                       0xE3530003, 0x8AFFFFF5}, 5, 0x9C, 1},
    // ldrb r3,[r0,#1]; cmp r2,r3; add r3,r3,#3; strb r3,[r0,#1]; bne: compared before the
    // store, wrapping round the byte three times before it meets r2
    Loop{"byte wrapping, compared first", {0xE5D03001, 0xE1520003, 0xE2833003, 0xE5C03001,
                                           0x1AFFFFFA}, 1, 250, 1, 0, 7},
    // ldrsh r3,[r0,#2]; sub r3,r3,#2; strh r3,[r0,#2]; ldrh r1,[r0,#2]; and r1,r1,#255;
    // cmp r1,#10; bhi
    Loop{"half-word, masked", {0xE1D030F2, 0xE2433002, 0xE1C030B2, 0xE1D010B2, 0xE20110FF,
                               0xE351000A, 0x8AFFFFF8}, 2, 30'000, 2},
    // ldr r3,[r0]; add r3,r3,#256; str r3,[r0]; cmp r3,r2; bls: unsigned across 2^31
    Loop{"word up across the sign bit, unsigned", {0xE5903000, 0xE2833C01, 0xE5803000,
                                                   0xE1530002, 0x9AFFFFFA},
         0, 0x7FF00000, 4, 0, 0x80100000},
    // ldr r3,[r0,#4]; add r3,r3,r1; add r1,r1,#1; str r3,[r0,#4]; cmp r3,r2; blt: r1 is
    // carried from round to round
    Loop{"a register carried: not taken", {0xE5903004, 0xE0833001, 0xE2811001, 0xE5803004,
                                           0xE1530002, 0xBAFFFFF9}, 4, 0, 4, 1, 5'000'000,
         false},
    // the first loop with its counter in the page of its own code
    Loop{"counter beside the code: not taken", {0xE5903004, 0xE2433001, 0xE5803004,
                                                0xE5903004, 0xE3530000, 0x1AFFFFF9},
         4, 50'000, 4, 0, 0, false, kCode + 0x800},
    Loop{"a watchpoint set: not taken", {0xE5903004, 0xE2433001, 0xE5803004, 0xE5903004,
                                         0xE3530000, 0x1AFFFFF9},
         4, 50'000, 4, 0, 0, false, kData, true}));
// clang-format on

TEST(CountedLoopRounds, AreCountedAsRoundByRound) {
  // Each shape above, from counters around the edges of its ranges.
  const std::vector<std::vector<std::uint32_t>> codes = {
      {0xE5903004, 0xE2433001, 0xE5803004, 0xE5903004, 0xE3530000, 0x1AFFFFF9},
      {0xE5903004, 0xE2833001, 0xE5803004, 0xE5903004, 0xE1530002, 0xBAFFFFF9},
      {0xE5D03005, 0xE2833001, 0xE1A03C03, 0xE1A03C43, 0xE5C03005, 0xE5D03005, 0xE1A03C03,
       0xE1A03C43, 0xE3530003, 0xDAFFFFF5},
      {0xE5D03005, 0xE2833001, 0xE1A03C03, 0xE1A03C43, 0xE5C03005, 0xE5D03005, 0xE1A03C03,
       0xE1A03C43, 0xE3530003, 0x8AFFFFF5},
      {0xE5D03001, 0xE1520003, 0xE2833003, 0xE5C03001, 0x1AFFFFFA},
      {0xE1D030F2, 0xE2433002, 0xE1C030B2, 0xE1D010B2, 0xE20110FF, 0xE351000A, 0x8AFFFFF8},
      {0xE5903000, 0xE2833C01, 0xE5803000, 0xE1530002, 0x9AFFFFFA},
  };
  const std::uint32_t counters[] = {
      0,      1,      2,      3,          4,          5,          7,          9,
      0x7E,   0x7F,   0x80,   0x81,       0xFE,       0xFF,       0x100,      0x7FFE,
      0x7FFF, 0x8000, 0xFFFF, 0x7FFFFF80, 0x7FFFFFFF, 0x80000000, 0xFFFFFF80, 0xFFFFFFFF};
  const std::uint32_t rhs[] = {0, 3, 7, 10, 0x80, 0x7FFFFFF0, 0x80000010, 0xFFFFFFF0};
  constexpr std::uint64_t kMost = 3000;
  for (const auto& code : codes) {
    const sim::cpu::CountedLoop loop = sim::cpu::counted_loop_shape(code);
    ASSERT_NE(loop.len, 0u);
    for (std::uint32_t c : counters)
      for (std::uint32_t r : rhs) {
        const std::uint32_t mask = loop.size == 4 ? ~0u : (1u << (8 * loop.size)) - 1;
        std::uint64_t n = 0;
        for (std::uint32_t u = c & mask; n < kMost && sim::cpu::round_goes_on(loop, u, r); ++n)
          u = sim::cpu::counter_after(loop, u, 1);
        // Closed counts one after the other (each ends at the end of a stretch at the latest).
        std::uint64_t total = 0;
        for (std::uint32_t u = c & mask; total < kMost;) {
          const std::uint64_t k = sim::cpu::rounds_going_on(loop, u, r, kMost - total);
          if (!k) break;
          total += k;
          u = sim::cpu::counter_after(loop, u, k);
        }
        ASSERT_EQ(total, n) << std::hex << code[0] << " from " << c << " against " << r;
      }
  }
}

}  // namespace
