// Our core against the oracle, instruction by instruction, on seeded random streams: ARM, Thumb
// and both mixed (state changes through BX and exceptions), starting in every mode, with random
// memory and registers and interrupts at random boundaries. tools/lockstep.sh runs the long one.
#include <gtest/gtest.h>

#include <string>

#include "core_side.hpp"
#include "harness.hpp"

namespace {

using namespace lockstep;

struct Stream {
  const char* name;
  std::uint64_t seed;
  bool arm_only, thumb_only;
};

void PrintTo(const Stream& s, std::ostream* os) {
  *os << s.name << " seed " << s.seed;
}

class RandomStreams : public ::testing::TestWithParam<Stream> {};

TEST_P(RandomStreams, AgreeWithTheOracleAtEveryStep) {
  const Stream& p = GetParam();
  Options o;
  o.seed = p.seed;
  o.instructions = 400000;
  o.arm_only = p.arm_only;
  o.thumb_only = p.thumb_only;
  const Summary s = run_random(o, make_core_side);
  for (const std::string& r : s.reports) ADD_FAILURE() << r;
  for (const auto& [kind, n] : s.by_kind) ADD_FAILURE() << "differs: " << kind << " (" << n << ")";
  EXPECT_EQ(s.differences, 0u);
  EXPECT_GE(s.compared, o.instructions);
  EXPECT_GT(s.interrupts, 100u);
  // Every mode ran code in the state(s) of the stream.
  for (std::uint32_t mode : {0x10u, 0x11u, 0x12u, 0x13u, 0x17u, 0x1Bu, 0x1Fu}) {
    const auto ran = [&](std::uint32_t key) {
      const auto it = s.by_mode.find(key);
      return it == s.by_mode.end() ? 0 : it->second;
    };
    if (!p.thumb_only) {
      EXPECT_GT(ran(mode), 200u) << "ARM, mode " << std::hex << mode;
    }
    if (!p.arm_only) {
      EXPECT_GT(ran(mode | 0x20), 200u) << "Thumb, mode " << std::hex << mode;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lockstep, RandomStreams,
                         ::testing::Values(Stream{"Arm", 101, true, false},
                                           Stream{"Thumb", 202, false, true},
                                           Stream{"Mixed", 303, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
