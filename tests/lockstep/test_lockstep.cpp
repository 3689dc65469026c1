// Our core against the oracle, instruction by instruction, on seeded random streams: ARM, Thumb
// and both mixed (state changes through BX and exceptions), starting in every mode, with random
// memory and registers and interrupts at random boundaries. tools/lockstep.sh runs the long one.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core_side.hpp"
#include "firmware_rig.hpp"
#include "harness.hpp"

namespace {

using namespace lockstep;

struct Stream {
  const char* name;
  std::uint64_t seed;
  bool arm_only, thumb_only;
  bool waits = false;  // kSlowWaits in the lower half of the memory, kFastWaits in the upper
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
  if (p.waits) {
    o.low = kSlowWaits;
    o.high = kFastWaits;
  }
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
                                           Stream{"Mixed", 303, false, false},
                                           Stream{"MixedWithWaitStates", 404, false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The firmware from reset: the loader, the start-up report, the date and time dialog answered
// on the console; every instruction compared (tools/lockstep.sh goes on with customers, the
// keypad's and the clock's interrupts).
TEST(FirmwareLockstep, AgreesFromResetThroughTheStartUpDialog) {
  lockstep::FirmwareOptions o;
  o.settle_seconds = 0.3;
  const lockstep::FirmwareSummary s = lockstep::run_firmware(o);
  for (const std::string& r : s.reports) ADD_FAILURE() << r;
  EXPECT_EQ(s.differences, 0u);
  EXPECT_TRUE(s.finished) << "reached " << s.reached.size() << " steps; console:\n" << s.console;
  EXPECT_NE(s.console.find("  - Segundo: "), std::string::npos);
  EXPECT_GT(s.device_accesses, 1000u);
}

// The rig itself: a register changed in our core alone is caught at once, with the instruction
// that read it.
TEST(FirmwareLockstep, CatchesAStateTheOracleDoesNotShare) {
  lockstep::FirmwareOptions o;
  o.plant_fault_at = 50000;
  o.max_instructions = 200000;
  o.max_reports = 1;
  const lockstep::FirmwareSummary s = lockstep::run_firmware(o);
  ASSERT_GE(s.differences, 1u);
  ASSERT_EQ(s.reports.size(), 1u);
  EXPECT_NE(s.reports[0].find("after 50001 instructions"), std::string::npos) << s.reports[0];
  EXPECT_NE(s.reports[0].find("  r0: ours "), std::string::npos) << s.reports[0];
}

}  // namespace
