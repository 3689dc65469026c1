// Front-panel outputs on the real image: the two LEDs on PB9/PB10 and the seven-segment digit,
// as the LED and latch models show them.

#include <cstdint>
#include <string>

#include "fixture.hpp"

namespace {

// Bit n of PCONB and PDATB belongs to pin PBn. A 0 in PCONB makes the pin an output, and a lit LED
// has its PDATB bit at 0, so a set bit means dark.
constexpr std::uint32_t kPCONB = 0x01D20008;
constexpr std::uint32_t kPDATB = 0x01D2000C;
constexpr std::uint32_t kCLKCON = 0x01D80004;
constexpr std::uint32_t kLeft = 1, kRight = 2, kBoth = 3;
constexpr std::uint32_t kOn = 1, kOff = 0;
// Reads of PDATB are masked with this, so pins that are not outputs cannot affect a comparison.
constexpr std::uint32_t kOutputs = 0x6B0;  // PB4, PB5, PB7, PB9, PB10 after sys_init

class PanelTest : public fwtest::FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    call("sys_init");
  }
  std::uint32_t status(std::uint32_t mask) { return call("led_status", {mask}); }
  bool left() { return board.get<sim::Leds>().left_on(); }
  bool right() { return board.get<sim::Leds>().right_on(); }
};

TEST_F(PanelTest, LedsInitMakesOutputsAndDarkensBoth) {
  board.write32(kCLKCON, 0);
  board.write32(kPCONB, 0x7FF);  // PB9, PB10 on their other function
  // Zeros in PDATB would light both LEDs, so leds_init has to raise PB9 and PB10 itself to pass.
  board.write32(kPDATB, 0);
  call("leds_init");
  EXPECT_EQ(reg(kCLKCON) & (1u << 10), 1u << 10) << "port clock on";
  // 0x7FF without bits 9 and 10 (0x600) is 0x1FF: the other pins keep their function.
  EXPECT_EQ(reg(kPCONB), 0x1FFu);
  EXPECT_EQ(reg(kPDATB) & 0x600, 0x600u);
  EXPECT_EQ(status(kLeft), kOff);
  EXPECT_EQ(status(kRight), kOff);
  EXPECT_FALSE(left());
  EXPECT_FALSE(right());
}

TEST_F(PanelTest, LedOperationsChangeOnlyTheirPins) {
  call("leds_init");
  // Other port B outputs (the codec's control lines among them) carry a pattern throughout.
  board.write32(kPDATB, 0x630);
  // 0x630 is both LEDs dark (0x600) plus PB4 and PB5 high (0x030). Lighting the left LED clears
  // PB9 (0x200) and leaves 0x430.
  const std::uint32_t others = 0x030;
  const auto outputs = [&] { return reg(kPDATB) & kOutputs; };

  call("led_on", {kLeft});
  EXPECT_EQ(outputs(), others | 0x400);
  EXPECT_TRUE(left());
  EXPECT_FALSE(right());
  EXPECT_EQ(status(kLeft), kOn);
  EXPECT_EQ(status(kBoth), kOff) << "ON only when every LED of the mask is lit";

  call("led_on", {kRight});
  EXPECT_EQ(status(kBoth), kOn);
  EXPECT_EQ(outputs(), others);

  call("led_toggle", {kBoth});
  EXPECT_EQ(outputs(), others | 0x600) << "both inverted";
  EXPECT_FALSE(left());
  EXPECT_FALSE(right());

  call("led_toggle", {kRight});
  EXPECT_TRUE(right());
  EXPECT_FALSE(left());
  // The left LED is already dark here, so led_off has to set the bits; inverting them would light
  // it again.
  call("led_off", {kBoth});
  EXPECT_EQ(outputs(), others | 0x600);
  EXPECT_EQ(status(kRight), kOff);
}

TEST_F(PanelTest, EveryDigitPattern) {
  const std::uint8_t patterns[16] = {0x12, 0x9F, 0x31, 0x15, 0x9C, 0x54, 0x50, 0x1F,
                                     0x10, 0x14, 0x18, 0xD0, 0x72, 0x91, 0x70, 0x78};
  for (std::uint32_t n = 0; n < 16; ++n) {
    call("segs_putchar", {n});
    EXPECT_EQ(board.get<sim::Segs>().latch(), patterns[n]) << n;
    EXPECT_EQ(board.get<sim::Segs>().digit(), static_cast<int>(n)) << "the panel shows digit " << n;
    EXPECT_EQ(call("segs_status"), n);
  }
  call("segs_putchar", {8});
  EXPECT_EQ(board.get<sim::Segs>().lit(), 0xEF) << "8: every segment but the decimal point";
}

TEST_F(PanelTest, DigitOfTheLowFourBits) {
  call("segs_putchar", {0x1A});
  EXPECT_EQ(board.get<sim::Segs>().latch(), 0x18);
  EXPECT_EQ(call("segs_status"), 10u);
}

TEST_F(PanelTest, OffAndInitBlankTheDigit) {
  call("segs_putchar", {3});
  call("segs_off");
  EXPECT_TRUE(board.get<sim::Segs>().blank());
  EXPECT_EQ(board.get<sim::Segs>().latch(), 0xFF);
  EXPECT_EQ(call("segs_status"), 0xFFu);

  call("segs_putchar", {3});
  board.write32(kPCONB, 0x00F);
  board.write32(kCLKCON, 0);
  call("segs_init");
  EXPECT_EQ(reg(kPCONB), 0x04Fu) << "PB6 chip select of bank 1";
  EXPECT_EQ(reg(kCLKCON) & (1u << 10), 1u << 10) << "port clock on";
  EXPECT_TRUE(board.get<sim::Segs>().blank());
  EXPECT_EQ(call("segs_status"), 0xFFu);
}

using PanelAtLoad = fwtest::FirmwareTest;

// This fixture adds no sys_init or segs_init call. The 0 read here is also what segs_status gives
// after showing digit 0; a blanked panel reads 0xFF.
TEST_F(PanelAtLoad, DigitStateIsZeroBeforeInit) {
  EXPECT_EQ(call("segs_status"), 0u);
}

}  // namespace
