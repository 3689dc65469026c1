// The keypad: the matrix read through the bank-3 window, the any-key line on PG1 (EINT1) and the
// optional contact bounce.
#include <gtest/gtest.h>

#include <vector>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/device.hpp"
#include "devices/intc.hpp"
#include "devices/keypad.hpp"
#include "devices/ports.hpp"
#include "rig.hpp"

namespace sim {
namespace {

enum : std::uint32_t { PCONG = 0x40, EXTINT = 0x50 };
constexpr std::uint32_t kRowOffset[] = {0x1C, 0x1A, 0x16, 0x0E};  // one row driven each

struct KeypadTest : ::testing::Test, ModelRig {
  Ports ports{ctx, "ports", eint_lines()};
  Keypad keypad{ctx, "keypad", ports};

  std::uint8_t row(int r) { return static_cast<std::uint8_t>(keypad.read(kRowOffset[r], 1)); }
  bool line() const { return ports.pin_level(Ports::G, 1); }
  // PG1 in its EINT1 function with the given trigger (2 falling, 4 rising edge).
  void eint1(std::uint32_t trigger) {
    ports.write(PCONG, 0xC, 4);
    ports.write(EXTINT, trigger << 4, 4);
    intc.write(0x24, 1u << kIntEINT1, 4);
  }
  bool eint1_pending() const { return intc.pending() & (1u << kIntEINT1); }
  void clear_eint1() { intc.write(0x24, 1u << kIntEINT1, 4); }
};

TEST_F(KeypadTest, EachKeyShowsInItsRowAndColumnOnly) {
  for (int key = 0; key < Keypad::kKeys; ++key) {
    SCOPED_TRACE(key);
    keypad.set_key(key, true);
    for (int r = 0; r < 4; ++r) {
      const std::uint8_t want = r == key / 4 ? 0xFF & ~(0x8 >> (key % 4)) : 0xFF;
      EXPECT_EQ(row(r), want) << "row " << r;
    }
    // Bits 0 and 5..7 of the offset play no part: the status offsets read the same rows.
    constexpr std::uint32_t kStatus[] = {0xFD, 0xFB, 0xF7, 0xEF};
    EXPECT_EQ(keypad.read(kStatus[key / 4], 1), row(key / 4));
    keypad.set_key(key, false);
    EXPECT_EQ(row(key / 4), 0xFF);
  }
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(KeypadTest, RowsDrivenTogetherAreWiredAndKeysOfOneRowCombine) {
  keypad.set_key(5, true);
  keypad.set_key(7, true);
  keypad.set_key(0xC, true);
  EXPECT_EQ(row(1), 0xFA);                // columns 1 and 3
  EXPECT_EQ(keypad.read(0x00, 1), 0xF2);  // all rows: columns 0 (key C), 1 and 3
  EXPECT_EQ(keypad.read(0x1E, 1), 0xFF);  // no row driven
  EXPECT_EQ(keypad.contacts(), (1u << 5) | (1u << 7) | (1u << 0xC));
}

TEST_F(KeypadTest, AnyKeyLineIsLowWhileAnyKeyIsDownAndRaisesEint1Edges) {
  eint1(2);  // falling edge
  EXPECT_TRUE(line());
  keypad.set_key(3, true);
  EXPECT_FALSE(line());
  EXPECT_TRUE(eint1_pending());
  clear_eint1();
  keypad.set_key(9, true);  // a second key: the line stays low, no new edge
  keypad.set_key(3, false);
  EXPECT_FALSE(line());
  EXPECT_FALSE(eint1_pending());
  ports.write(EXTINT, 4u << 4, 4);  // rising edge
  keypad.set_key(9, false);
  EXPECT_TRUE(line());
  EXPECT_TRUE(eint1_pending());
}

TEST_F(KeypadTest, BouncingContactChattersThenSettles) {
  keypad.set_bounce(5 * kPsPerMs, kPsPerMs);
  eint1(2);
  std::vector<bool> seen;
  keypad.set_key(6, true);
  for (int ms = 0; ms <= 8; ++ms) {
    clock.advance_to(ms * kPsPerMs);
    seen.push_back(keypad.contacts() & (1u << 6));
  }
  EXPECT_EQ(seen, (std::vector<bool>{true, false, true, false, true, true, true, true, true}));
  EXPECT_FALSE(line());
  // The release chatters too.
  keypad.set_key(6, false);
  clock.advance_to(clock.now() + kPsPerMs);
  EXPECT_TRUE(keypad.contacts() & (1u << 6));
  clock.advance_to(clock.now() + 10 * kPsPerMs);
  EXPECT_EQ(keypad.contacts(), 0u);
  EXPECT_TRUE(line());
  // Without bounce a press is one clean edge.
  keypad.set_bounce(0);
  clear_eint1();
  keypad.set_key(1, true);
  EXPECT_EQ(keypad.contacts(), 1u << 1);
  clock.advance_to(clock.now() + 10 * kPsPerMs);
  EXPECT_EQ(keypad.contacts(), 1u << 1);
}

TEST_F(KeypadTest, WritesAndWideReadsAreGuestErrors) {
  keypad.write(0x1C, 0, 1);
  keypad.read(0x1C, 4);
  keypad.read(0x1C, 2);
  EXPECT_EQ(log.errors().size(), 3u);
}

}  // namespace
}  // namespace sim
