// The front panel: the seven-segment latch, the two LEDs on port B and the push buttons on
// EINT6 and EINT7.
#include <gtest/gtest.h>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/device.hpp"
#include "devices/buttons.hpp"
#include "devices/intc.hpp"
#include "devices/leds.hpp"
#include "devices/ports.hpp"
#include "devices/segs.hpp"
#include "rig.hpp"

namespace sim {
namespace {

// Byte offsets into the port block, as the tests pass them to ports.read and ports.write.
enum : std::uint32_t {
  PCONB = 0x08,
  PDATB = 0x0C,
  PCONG = 0x40,
  PUPG = 0x48,
  EXTINT = 0x50,
  EXTINTPND = 0x54
};

// Base classes are built before members, so what ModelRig supplies is ready when the devices take
// it. Ports comes before Leds and Buttons because both are constructed from it.
struct PanelTest : ::testing::Test, ModelRig {
  Ports ports{ctx, "ports", eint_lines()};
  Leds leds{ctx, "leds", ports};
  Segs segs{ctx, "segs"};
  Buttons buttons{ctx, "buttons", ports};
};

TEST_F(PanelTest, SegmentPatternsShowTheirDigits) {
  // The firmware's table of patterns, digit by digit.
  constexpr std::uint8_t kPatterns[16] = {0x12, 0x9F, 0x31, 0x15, 0x9C, 0x54, 0x50, 0x1F,
                                          0x10, 0x14, 0x18, 0xD0, 0x72, 0x91, 0x70, 0x78};
  // The latch is active low: a 0 bit lights its segment. For d = 0 the pattern is 0x12, with bits
  // 4 and 1 set, so the point and the middle bar stay dark.
  for (int d = 0; d < 16; ++d) {
    segs.write(0, kPatterns[d], 1);
    EXPECT_EQ(segs.latch(), kPatterns[d]);
    EXPECT_EQ(segs.digit(), d) << "pattern " << int{kPatterns[d]};
    EXPECT_FALSE(segs.blank());
  }
  EXPECT_TRUE(log.errors().empty());
}

// Bit 4 is the decimal point and does not affect the digit: 0x00 reads as 8 just like 0x10 in the
// firmware's table. A latch can also be neither blank nor a digit, as 0x7F shows.
TEST_F(PanelTest, BlankAndOtherPatternsShowNoDigit) {
  struct Case {
    std::uint8_t latch;
    int digit;
    bool blank, dp;
  } cases[] = {
      {0xFF, -1, true, false},   // all dark
      {0xEF, -1, true, true},    // the decimal point alone
      {0x00, 8, false, true},    // 8 with the point
      {0x7F, -1, false, false},  // segment a alone
      {0x13, -1, false, false},  // 0 missing f
  };
  for (const auto& c : cases) {
    segs.write(0, c.latch, 1);
    EXPECT_EQ(segs.digit(), c.digit) << int{c.latch};
    EXPECT_EQ(segs.blank(), c.blank) << int{c.latch};
    EXPECT_EQ(segs.dp_lit(), c.dp) << int{c.latch};
  }
}

TEST_F(PanelTest, LatchTakesByteWritesOnly) {
  EXPECT_EQ(segs.latch(), 0xFF);
  segs.write(0, 0x12, 1);
  // Three accesses that must each log an error: a wrong size, a wrong offset and a read. 0x9F is
  // the pattern of 1, so digit() still giving 0 proves that neither bad write reached the latch.
  segs.write(0, 0x9F, 4);
  segs.write(1, 0x9F, 1);
  segs.read(0, 1);
  EXPECT_EQ(log.errors().size(), 3u);
  EXPECT_EQ(segs.digit(), 0);
  segs.reset();
  EXPECT_TRUE(segs.blank());
}

TEST_F(PanelTest, LedsLightWhileTheirPinsAreOutputsDrivenLow) {
  EXPECT_FALSE(leds.left_on());
  ports.write(PDATB, 0, 4);  // latch low, but the pins are not outputs yet
  EXPECT_FALSE(leds.left_on());
  // 0x14F has bits 9 and 10 clear, which makes both LED pins outputs.
  ports.write(PCONB, 0x14F, 4);
  EXPECT_TRUE(leds.left_on());
  EXPECT_TRUE(leds.right_on());
  struct Case {
    std::uint32_t pdatb;
    bool left, right;
  } cases[] = {
      {0x600, false, false}, {0x400, true, false}, {0x200, false, true}, {0x1FF, true, true}};
  // Bit 9 drives the left LED and bit 10 the right: 0x400 leaves bit 9 low, so the left one
  // lights.
  for (const auto& c : cases) {
    ports.write(PDATB, c.pdatb, 4);
    EXPECT_EQ(leds.left_on(), c.left) << c.pdatb;
    EXPECT_EQ(leds.right_on(), c.right) << c.pdatb;
  }
}

TEST_F(PanelTest, ButtonsPullTheirEintLinesLow) {
  // A 1 in PUPG turns a pull-up off. 0x30 leaves pins 6 and 7 pulled up, so they read high until a
  // button is pressed.
  ports.write(PUPG, 0x30, 4);
  // PCONG has two bits a pin, and 11 in the top four selects EINT6 and EINT7. EXTINT has four bits
  // a line, and the 2 in its top two digits is the falling edge.
  ports.write(PCONG, 0xF5FF, 4);
  ports.write(EXTINT, 0x22000220, 4);
  EXPECT_TRUE(ports.pin_level(Ports::G, 6));
  buttons.press(Buttons::Button::Left);
  EXPECT_TRUE(buttons.pressed(Buttons::Button::Left));
  EXPECT_FALSE(ports.pin_level(Ports::G, 6));
  EXPECT_EQ(ports.read(EXTINTPND, 4), 0x4u);
  EXPECT_EQ(intc.pending(), 1u << kIntEINT4567);
  ports.write(EXTINTPND, 0x4, 4);
  intc.write(0x24, 1u << kIntEINT4567, 4);
  buttons.release(Buttons::Button::Left);  // rising: nothing on a falling trigger
  EXPECT_TRUE(ports.pin_level(Ports::G, 6));
  EXPECT_EQ(intc.pending(), 0u);
  buttons.press(Buttons::Button::Right);
  EXPECT_EQ(ports.read(EXTINTPND, 4), 0x8u);
  EXPECT_FALSE(ports.pin_level(Ports::G, 7));
}

}  // namespace
}  // namespace sim
