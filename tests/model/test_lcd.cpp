// The LCD controller's scan-out: timing, address fields, page width, byte swap, output enable.
#include <gtest/gtest.h>

#include <cstring>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/device.hpp"
#include "devices/intc.hpp"
#include "devices/lcd.hpp"
#include "rig.hpp"

namespace sim {
namespace {

using namespace lcd;

// Banks are 4 MB, the address shifted right by 22 (0x0c300000 >> 22 = 0x30), so this buffer starts
// 3 MB into its bank and a whole frame ends well before the bank does.
constexpr std::uint32_t kBuf = 0x0c300000;  // a frame buffer in RAM, bank 0x30
constexpr unsigned kW = LcdController::kWidth;
constexpr unsigned kH = LcdController::kHeight;
// CLKVAL sits from bit 12 up (0x1c = 28) and the scan mode in bits 6:5. Bit 0, ENVID, is clear, so
// writing this value leaves the output off.
constexpr std::uint32_t kCon1Grey4 = 0x1c020;  // CLKVAL 28, 4-bit single scan, output off
// Both fields hold the count less one: (79 + 1) transfers of 4 pixels make a 320-pixel line, and
// 239 + 1 lines make the height.
constexpr std::uint32_t kCon2Panel = 0x13cef;  // HOZVAL 79, LINEVAL 239
// (80 VCLKs of 2 x 28 MCLKs + 4 + 4) per line, 240 lines
constexpr std::uint64_t kFrameCycles = 240ull * (80 * 56 + 8);

// Tests set registers with program(), start the scan with enable() and move simulated time with
// run(). The panel is then compared with bytes placed straight into RAM through ram().
struct LcdTest : ::testing::Test, ModelRig {
  LcdController lcd{ctx, "lcd"};

  LcdTest() { clock.set_mclk_hz(64'000'000); }

  std::uint8_t* ram(std::uint32_t addr) { return bus.host(addr, 1); }
  // Holds only for the timing fields that program() sets, at the present MCLK: 240 x 4488 =
  // 1077120 cycles, or 16.83 ms at 64 MHz. A test that changes the timing has to work out its own
  // period.
  Picos frame() const { return clock.cycles(kFrameCycles); }

  // The settings of the board's panel: 16 grey levels, frame at `addr`, `len` bytes long.
  void program(std::uint32_t addr, bool swap, std::uint32_t sa3 = 0x50,
               std::uint32_t len = LcdController::kFrameBytes) {
    lcd.write(LCDCON2, kCon2Panel, 4);
    lcd.write(LCDSADDR1, 0x10000000 | (addr >> 1), 4);
    // The limit is kept as the low 22 bits of the end address, in half-words. It has no bank
    // field, so a frame that crosses the top of its bank gets a limit lower than its start.
    lcd.write(LCDSADDR2, (swap ? 0x20000000u : 0u) | (((addr + len) & 0x3FFFFF) >> 1), 4);
    lcd.write(LCDSADDR3, sa3, 4);
    // Written last and with ENVID clear, so a test can still alter single registers before
    // enable().
    lcd.write(LCDCON1, kCon1Grey4, 4);
  }
  // The line count read back in the top bits is written too, which is harmless because LINECNT is
  // read-only.
  void enable() { lcd.write(LCDCON1, lcd.read(LCDCON1, 4) | 1, 4); }
  void disable() { lcd.write(LCDCON1, lcd.read(LCDCON1, 4) & ~1u, 4); }
  void run(Picos t) { clock.advance_to(clock.now() + t); }
  std::uint8_t px(unsigned x, unsigned y) const { return lcd.panel()[y * kW + x]; }
};

TEST_F(LcdTest, PanelIsUnlitUntilTheFirstFrameAndWhileOutputIsOff) {
  std::memset(ram(kBuf), 0x00, LcdController::kFrameBytes);  // all white
  program(kBuf, true);
  const std::vector<std::uint8_t> unlit(kW * kH, LcdController::kUnlitLevel);
  EXPECT_FALSE(lcd.output_on());
  EXPECT_EQ(lcd.panel(), unlit);
  run(10 * frame());
  EXPECT_EQ(lcd.frames(), 0u) << "no frames while ENVID is clear";

  enable();
  // One picosecond short of the period nothing may show yet; the run(1) below reaches the frame
  // exactly.
  run(frame() - 1);
  EXPECT_FALSE(lcd.output_on());
  EXPECT_EQ(lcd.panel(), unlit);
  run(1);
  EXPECT_TRUE(lcd.output_on());
  EXPECT_EQ(lcd.frames(), 1u);
  EXPECT_EQ(lcd.panel(), std::vector<std::uint8_t>(kW * kH, 0));

  disable();
  EXPECT_FALSE(lcd.output_on());
  EXPECT_EQ(lcd.panel(), unlit);
  run(5 * frame());
  EXPECT_EQ(lcd.frames(), 1u);
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(LcdTest, OneFramePerPeriodShowingRamAsItWasAtTheFrame) {
  program(kBuf, true);
  enable();
  run(frame());
  EXPECT_EQ(px(0, 0), 0);
  *ram(kBuf) = 0xF0;  // drawn after the frame: seen on the next one
  EXPECT_EQ(px(0, 0), 0);
  run(frame() / 2);
  EXPECT_EQ(px(0, 0), 0);
  run(frame() / 2);
  EXPECT_EQ(px(0, 0), 15);
  EXPECT_EQ(lcd.frames(), 2u);
  run(100 * frame());
  EXPECT_EQ(lcd.frames(), 102u);
  EXPECT_EQ(lcd.frame_period(), frame());
}

TEST_F(LcdTest, FrameRateFollowsClockDividerAndMasterClock) {
  // Each VCLK takes 2 x 10 MCLKs, so a line is 80 x 20 + 16 + 8 + 5 = 1629 cycles. All the porch
  // and blank fields differ from the defaults, so one left out of the sum would show.
  clock.set_mclk_hz(8'000'000);
  program(kBuf, true);
  lcd.write(LCDCON2, kCon2Panel | (5u << 21), 4);                          // LINEBLANK 5
  lcd.write(LCDCON1, (10u << 12) | (3u << 10) | (1u << 8) | 0x20 | 1, 4);  // WLH 16, WDLY 8
  const Picos expected = clock.cycles(240ull * (80 * 20 + 16 + 8 + 5));
  EXPECT_EQ(lcd.frame_period(), expected);
  run(expected - 1);
  EXPECT_EQ(lcd.frames(), 0u);
  run(1);
  EXPECT_EQ(lcd.frames(), 1u);
}

TEST_F(LcdTest, LineCounterCountsDownThroughTheFrame) {
  program(kBuf, true);
  EXPECT_EQ(lcd.read(LCDCON1, 4) >> 22, 0u);
  enable();
  const Picos line = frame() / 240;
  EXPECT_EQ(lcd.read(LCDCON1, 4) >> 22, 239u);
  EXPECT_EQ(lcd.stable_until(LCDCON1), clock.now() + line);
  run(line * 100 + line / 2);
  EXPECT_EQ(lcd.read(LCDCON1, 4) >> 22, 139u);
  EXPECT_EQ(lcd.read(LCDCON1, 4) & 0x3FFFFF, kCon1Grey4 | 1);
  EXPECT_EQ(lcd.stable_until(LCDCON1), clock.now() - line / 2 + line);
  EXPECT_EQ(lcd.stable_until(LCDSADDR1), kForever);
}

// Which pixel of the four bytes at addresses +0..+3 of a word comes out first.
TEST_F(LcdTest, ByteSwapOrdersTheBytesOfEachWord) {
  // Read as a little-endian word these bytes are 0x67452301, which is why shifting out from bit 31
  // gives 6, 7, 4, 5 and so on.
  const std::uint8_t word[4] = {0x01, 0x23, 0x45, 0x67};
  struct Case {
    bool bswp;
    std::uint8_t shown[8];
  } cases[] = {
      {true, {0, 1, 2, 3, 4, 5, 6, 7}},   // bytes in address order, bits 7:4 leftmost
      {false, {6, 7, 4, 5, 2, 3, 0, 1}},  // word shifted out from bit 31: byte +3 first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bswp ? "BSWP 1" : "BSWP 0");
    lcd.reset();
    std::memcpy(ram(kBuf), word, 4);
    program(kBuf, c.bswp);
    enable();
    run(frame());
    for (unsigned x = 0; x < 8; ++x) EXPECT_EQ(px(x, 0), c.shown[x]) << "x = " << x;
  }
}

TEST_F(LcdTest, BankAndBaseFieldsSelectTheFrame) {
  // Same offset in two banks: the bank field decides which is shown.
  const std::uint32_t in_bank31 = 0x0c400000 + 0x1230;
  *ram(in_bank31) = 0xAB;
  *ram(in_bank31 - (4u << 20)) = 0xCD;
  program(in_bank31, true);
  enable();
  run(frame());
  EXPECT_EQ(px(0, 0), 0xA);
  EXPECT_EQ(px(1, 0), 0xB);
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(LcdTest, AddressCounterWrapsWithinItsBank) {
  // A frame starting 160 bytes below the top of bank 0x30 continues at the bank's bottom.
  const std::uint32_t top = 0x0c400000 - 160;
  std::memset(ram(top), 0x11, 160);
  std::memset(ram(0x0c000000), 0x22, 160);
  std::memset(ram(0x0c400000), 0x33, 160);
  program(top, true);
  enable();
  run(frame());
  EXPECT_EQ(px(0, 0), 1);
  EXPECT_EQ(px(0, 1), 2);
}

TEST_F(LcdTest, PageWidthAndOffsetSpaceTheLines) {
  for (unsigned y = 0; y < kH; ++y) std::memset(ram(kBuf + 200 * y), y & 0xF, 160);
  // PAGEWIDTH 80 half-words and OFFSIZE 20: lines 200 bytes apart.
  program(kBuf, true, (20u << 9) | 80, 200 * kH);
  enable();
  run(frame());
  for (unsigned y : {0u, 1u, 17u, 239u}) {
    EXPECT_EQ(px(0, y), 0) << y;
    EXPECT_EQ(px(319, y), y & 0xF) << y;
  }
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(LcdTest, PanelTakesFetchedPagesAsOneStream) {
  // PAGEWIDTH 40 half-words (80 bytes) with OFFSIZE 40: a panel line is two pages.
  std::memset(ram(kBuf), 0x77, 80);
  std::memset(ram(kBuf + 80), 0xEE, 80);  // skipped
  std::memset(ram(kBuf + 160), 0x99, 80);
  // The 240 lines take 480 pages that start 160 bytes apart, so the limit has to lie two frame
  // sizes past the start.
  program(kBuf, true, (40u << 9) | 40, 2 * LcdController::kFrameBytes);
  enable();
  run(frame());
  EXPECT_EQ(px(0, 0), 7);
  EXPECT_EQ(px(159, 0), 7);
  EXPECT_EQ(px(160, 0), 9);
  EXPECT_EQ(px(319, 0), 9);
}

TEST_F(LcdTest, NothingIsFetchedAtOrPastTheLimit) {
  std::memset(ram(kBuf), 0xFF, LcdController::kFrameBytes);
  program(kBuf, true, 0x50, 160 * 10);  // limit after line 9
  enable();
  run(frame());
  EXPECT_EQ(px(319, 9), 15);
  // A pixel that is not driven while the output is on reads as level 0, although RAM holds 0xFF
  // there.
  EXPECT_EQ(px(0, 10), 0) << "not driven past LCDBASEL";
  EXPECT_EQ(px(319, 239), 0);
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_NE(log.errors()[0].message.find("LCDBASEL"), std::string::npos);
  run(5 * frame());
  EXPECT_EQ(log.errors().size(), 1u) << "reported once, not every frame";
}

TEST_F(LcdTest, FrameOutsideRamIsNotDrivenAndReported) {
  program(0x0c000000, true);
  lcd.write(LCDSADDR1, 0x10000000 | (0x04000000 >> 1), 4);  // bank 0x10: nothing there
  lcd.write(LCDSADDR2, 0x20000000 | (LcdController::kFrameBytes >> 1), 4);
  enable();
  run(frame());
  // A bad address still gives frames and keeps the output on, unlike the unmodelled settings
  // tested below, which give none.
  EXPECT_TRUE(lcd.output_on());
  EXPECT_EQ(lcd.panel(), std::vector<std::uint8_t>(kW * kH, 0));
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_NE(log.errors()[0].message.find("outside RAM"), std::string::npos);
}

TEST_F(LcdTest, InvertedVideoDataShowsTheComplement) {
  *ram(kBuf) = 0x3C;
  program(kBuf, true);
  lcd.write(LCDCON1, kCon1Grey4 | 2 | 1, 4);  // INVVD
  run(frame());
  EXPECT_EQ(px(0, 0), 0xC);
  EXPECT_EQ(px(1, 0), 0x3);
}

TEST_F(LcdTest, UnmodelledSettingsAreReportedAndProduceNoFrames) {
  struct Case {
    const char* what;
    std::uint32_t reg, value;
  } cases[] = {
      {"4-level grey", LCDSADDR1, 0x08000000 | (kBuf >> 1)},
      {"dual scan", LCDCON1, 0x1c000},
      {"8-bit single scan", LCDCON1, 0x1c040},
      {"another panel size", LCDCON2, 0x13c00 | 99},
      {"CLKVAL 1", LCDCON1, 0x01020},
      {"PAGEWIDTH 0", LCDSADDR3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lcd.reset();
    log.clear();
    program(kBuf, true);
    // Has to follow program(), which writes all these registers and would undo the bad value.
    // enable() then only sets bit 0, so a bad LCDCON1 survives it.
    lcd.write(c.reg, c.value, 4);
    enable();
    run(3 * frame());
    EXPECT_EQ(lcd.frames(), 0u);
    EXPECT_FALSE(lcd.output_on());
    // Three frame times pass, yet the setting is reported once.
    EXPECT_EQ(log.errors().size(), 1u);
  }
}

TEST_F(LcdTest, SettingsFixedWhileEnabledResumeTheFrames) {
  program(kBuf, true);
  lcd.write(LCDSADDR1, 0x08000000 | (kBuf >> 1), 4);
  enable();
  run(2 * frame());
  EXPECT_EQ(lcd.frames(), 0u);
  // Correcting the register is enough; ENVID stays set and needs no toggling.
  lcd.write(LCDSADDR1, 0x10000000 | (kBuf >> 1), 4);
  run(frame());
  EXPECT_EQ(lcd.frames(), 1u);
}

TEST_F(LcdTest, RegistersReadBackAndResetToTheirDocumentedValues) {
  EXPECT_EQ(lcd.read(0x20, 4), 0xA5A5u);     // DP1_2
  EXPECT_EQ(lcd.read(0x3C, 4), 0x7FDFBFEu);  // DP6_7
  EXPECT_EQ(lcd.read(0x44, 4), 0u);          // DITHMODE
  lcd.write(0x44, 0x12210, 4);
  EXPECT_EQ(lcd.read(0x44, 4), 0x12210u);
  lcd.write(LCDCON1, 0xFFC00000u | kCon1Grey4, 4);  // LINECNT is read-only
  EXPECT_EQ(lcd.read(LCDCON1, 4), kCon1Grey4);
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(LcdTest, UnknownOffsetsAndNarrowAccessesAreGuestErrors) {
  EXPECT_EQ(lcd.read(0x48, 4), 0u);
  lcd.write(0x4C, 1, 4);
  lcd.write(LCDCON1, 1, 1);
  lcd.read(LCDCON2, 2);
  // One error each for the unknown read, the unknown write, the byte write and the half-word read.
  // The 4-byte read below comes after the count.
  EXPECT_EQ(log.errors().size(), 4u);
  EXPECT_FALSE(lcd.read(LCDCON1, 4) & 1) << "a byte write does not change the register";
}

}  // namespace
}  // namespace sim
