// The lockstep harness checked on itself: the oracle against a second oracle agrees on every
// step, and a side with one planted fault is caught at that instruction.
#include <gtest/gtest.h>

#include <string>

#include "harness.hpp"

namespace {

using namespace lockstep;

TEST(LockstepHarness, FindsNoDifferenceBetweenTwoOracles) {
  Options o;
  o.seed = 7;
  o.instructions = 60000;
  o.stream_length = 3000;
  const Summary s = run_random(o, make_oracle_side);
  for (const std::string& r : s.reports) ADD_FAILURE() << r;
  EXPECT_EQ(s.differences, 0u);
  EXPECT_GE(s.compared, 60000u);
  EXPECT_GT(s.interrupts, 50u);
  EXPECT_GE(s.streams, 20u);
}

// An oracle that gets one thing wrong: every taken ARM ADD charges a cycle more.
class SlowAdd : public OracleSide {
 public:
  using OracleSide::OracleSide;
  int step() override {
    const std::uint32_t op = next_opcode();
    const bool add = !(state().cpsr & (1u << 5)) && (op >> 28) == 0xE &&
                     (op & 0x0DE00000) == 0x00800000 && (op & 0x90) != 0x90;
    return OracleSide::step() + (add ? 1 : 0);
  }
};

TEST(LockstepHarness, ReportsAPlantedFaultWithTheInstruction) {
  Options o;
  o.seed = 3;
  o.instructions = 20000;
  o.arm_only = true;
  o.max_reports = 1;
  const Summary s = run_random(o, [](std::uint32_t size) -> std::unique_ptr<Side> {
    return std::make_unique<SlowAdd>(size);
  });
  ASSERT_GT(s.differences, 0u);
  ASSERT_EQ(s.reports.size(), 1u);
  const std::string& r = s.reports[0];
  EXPECT_NE(r.find("[ARM, "), std::string::npos) << r;
  EXPECT_NE(r.find("add"), std::string::npos) << r;
  EXPECT_NE(r.find("cycles: ours"), std::string::npos) << r;
  EXPECT_NE(r.find("before: r0="), std::string::npos) << r;
  for (const auto& [kind, n] : s.by_kind)  // add or adds, nothing else
    EXPECT_EQ(kind.rfind("arm add", 0) == 0 && kind.ends_with(": cycles"), true) << kind;
}

}  // namespace
