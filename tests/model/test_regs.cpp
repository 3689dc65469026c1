// The register file every model decodes through: fields, the access and width checks with the
// kind of error they report, write masks, write-1-to-clear, reset and the write trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/device.hpp"
#include "core/regs.hpp"
#include "devices/register_block.hpp"
#include "rig.hpp"

namespace sim {
namespace {

TEST(Field, ExtractsPlacesAndInserts) {
  // Four is the lowest bit and three the width, so the field covers bits 4 to 6: 0x5A shifted down
  // by 4 is 5, and inserting 2 into all ones clears 0x70, then sets 0x20, which leaves 0xFFFFFFAF.
  constexpr Field f{4, 3};
  static_assert(f.mask() == 0x70);
  EXPECT_EQ(f(0xFFu), 7u);
  EXPECT_EQ(f(0x5Au), 5u);
  EXPECT_EQ(f.bits(0xF), 0x70u) << "a value wider than the field is cut";
  EXPECT_EQ(f.insert(0xFFFFFFFFu, 2), 0xFFFFFFAFu);
  // at(n) moves the field up by n of its own widths, not n bits: the two-bit field at(3) sits at
  // bits 6 and 7, so 0xC0 gives 3.
  EXPECT_EQ((Field{0, 2}.at(3)(0xC0u)), 3u);
  // A full-width field is the edge case for the mask, since shifting a 32-bit one by 32 is
  // undefined in C++.
  EXPECT_EQ((Field{0, 32}(0xDEADBEEFu)), 0xDEADBEEFu);
}

// A block with one register of each kind, at word offsets and one far away.
enum : std::uint32_t { CTRL = 0x0, STAT = 0x4, DATA = 0x8, PEND = 0xC, FAR = 0x40000 };
// Each row gives offset, name, reset value and access, then optionally the accepted widths and the
// mask of writable bits.
constexpr Reg kTable[] = {
    {CTRL, "CTRL", 0x5, Access::ReadWrite, W32, 0xFF},
    {STAT, "STAT", 0x1, Access::ReadOnly},
    {DATA, "DATA", 0, Access::WriteOnly, W8 | W32},
    {PEND, "PEND", 0xF, Access::WriteOneToClear, W16_32, 0xF},
    {FAR, "FAR", 0x1234},
};

struct Block : RegisterBlock {
  explicit Block(DeviceContext& ctx) : RegisterBlock(ctx, "block", kTable) {}
};

struct RegFileTest : ::testing::Test, ModelRig {
  Block block{ctx};
  std::vector<std::string> writes;
  RegFileTest() {
    // Collects the names of written registers in order, so a test can compare the whole sequence
    // at once.
    trace.enable([this](const nlohmann::json& j) {
      if (j["ev"] == "write") writes.push_back(j["reg"].get<std::string>());
    });
  }
};

TEST_F(RegFileTest, RefusesWhatTheTableDoesNotAllow) {
  struct {
    Dir dir;
    std::uint32_t offset;
    unsigned size;
    // Matched as a substring of the report. A width the row does not list is reported as an
    // unknown offset with its size, while a wrong direction names the register.
    const char* error;  // nullptr: accepted
  } const cases[] = {
      {Dir::Read, CTRL, 4, nullptr},
      {Dir::Read, CTRL, 2, "unknown register offset 0x0 (size 2)"},
      {Dir::Read, 0x10, 4, "unknown register offset 0x10"},
      {Dir::Read, 0x2, 4, "unknown register offset 0x2"},
      {Dir::Write, 0x40004, 4, "unknown register offset 0x40004"},
      {Dir::Write, STAT, 4, "write to read-only register STAT"},
      {Dir::Read, DATA, 1, "read of write-only register DATA"},
      {Dir::Write, DATA, 1, nullptr},
      {Dir::Write, DATA, 2, "unknown register offset 0x8 (size 2)"},
      {Dir::Write, PEND, 2, nullptr},
      {Dir::Read, FAR, 4, nullptr},
  };
  for (const auto& c : cases) {
    // The block is shared by all cases, so the log is emptied to leave just this access's report.
    log.clear();
    if (c.dir == Dir::Read)
      block.read(c.offset, c.size);
    else
      block.write(c.offset, 0, c.size);
    if (!c.error) {
      // front() is evaluated only when the expectation fails, that is, when there is an error to
      // show.
      EXPECT_TRUE(log.errors().empty()) << c.offset << ": " << log.errors().front().message;
      continue;
    }
    ASSERT_EQ(log.errors().size(), 1u) << c.error;
    EXPECT_NE(log.errors()[0].message.find(c.error), std::string::npos) << log.errors()[0].message;
    EXPECT_EQ(log.errors()[0].kind, ErrorKind::Guest);
  }
}

TEST_F(RegFileTest, WritesKeepTheirMaskClearOnesAndResetRestoresTheTable) {
  EXPECT_EQ(block.read(CTRL, 4), 0x5u);
  EXPECT_EQ(block.read(FAR, 4), 0x1234u);
  block.write(CTRL, 0xABCD, 4);
  // The mask 0xFF keeps the low byte of 0xABCD.
  EXPECT_EQ(block.read(CTRL, 4), 0xCDu);
  block.write(PEND, 0x5, 4);
  // 0xF with the bits of 0x5 cleared leaves 0xA.
  EXPECT_EQ(block.reg(PEND), 0xAu) << "the ones written clear, the zeros keep";
  block.write(FAR, 0xFFFFFFFF, 4);
  EXPECT_EQ(writes, (std::vector<std::string>{"CTRL", "PEND", "FAR"}));
  block.reset();
  EXPECT_EQ(block.read(CTRL, 4), 0x5u);
  EXPECT_EQ(block.reg(PEND), 0xFu);
  EXPECT_EQ(block.read(FAR, 4), 0x1234u);
}

TEST(GuestLog, KeepsTheKindOfEachReport) {
  GuestLog log;
  log.set_echo(nullptr);
  Trace trace;
  std::vector<nlohmann::json> events;
  trace.enable([&](const nlohmann::json& j) { events.push_back(j); });
  log.set_trace(&trace);
  log.report(0, "dev", "bad value");
  log.report(0, "dev", "mode not modelled", ErrorKind::Unmodelled);
  ASSERT_EQ(log.errors().size(), 2u);
  EXPECT_EQ(log.errors()[0].kind, ErrorKind::Guest);
  EXPECT_EQ(log.errors()[1].kind, ErrorKind::Unmodelled);
  ASSERT_EQ(events.size(), 2u);
  // A guest error, the default kind, is traced without a "kind" key, so consumers must read its
  // absence as guest.
  EXPECT_FALSE(events[0].contains("kind"));
  EXPECT_EQ(events[1]["kind"], "unmodelled");
}

}  // namespace
}  // namespace sim
