// The display driver on the real image: frame-buffer layout, primitives, clipping, the font and
// text, pictures, and what the panel shows once the controller is programmed.
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

constexpr unsigned kW = 320;
constexpr unsigned kH = 240;
// Two pixels share a byte, so a row takes 160 bytes and 240 rows take 38400.
constexpr std::uint32_t kBufSize = 38400;
// The scale runs from white at 0 to black at 15, so a buffer of zero bytes is a white screen.
constexpr std::uint32_t WHITE = 0x0, LIGHTGRAY = 0x5, DARKGRAY = 0xa, BLACK = 0xf;

// A frame buffer as the test sees it, with the pixel rule of the display.
struct Frame {
  std::vector<std::uint8_t> bytes;
  // The even pixel of a pair is the high nibble. Pixel (7, 3) is the low nibble of byte 7 / 2 +
  // 160 * 3 = 483. Here x must stay below 320, since 320 would address the start of the next row.
  unsigned px(unsigned x, unsigned y) const {
    const std::uint8_t b = bytes[x / 2 + 160 * y];
    return x % 2 ? b & 0xF : b >> 4;
  }
  // The other nibble is kept. The colour must be 0 to 15, because a larger value at an odd x would
  // spill into the neighbouring pixel.
  void set(unsigned x, unsigned y, unsigned c) {
    std::uint8_t& b = bytes[x / 2 + 160 * y];
    b = x % 2 ? static_cast<std::uint8_t>((b & 0xF0) | c)
              : static_cast<std::uint8_t>((b & 0x0F) | (c << 4));
  }
  bool operator==(const Frame&) const = default;
};

// Names the first differing pixel in row order. The tests stream it into their assertions, which
// evaluate it only on failure.
std::string where_differ(const Frame& a, const Frame& b) {
  for (unsigned y = 0; y < kH; ++y)
    for (unsigned x = 0; x < kW; ++x)
      if (a.px(x, y) != b.px(x, y))
        return "first difference at (" + std::to_string(x) + ", " + std::to_string(y) +
               "): " + std::to_string(a.px(x, y)) + " vs " + std::to_string(b.px(x, y));
  return "equal";
}

class LcdFirmware : public fwtest::FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    buf_ = addr("lcd_buffer");
    font_ = addr("font");
  }

  // Counts the logged errors of the display controller alone, so complaints from other devices do
  // not fail a display test.
  std::size_t lcd_errors() {
    std::size_t n = 0;
    for (const auto& e : board.log().errors()) n += e.device == "lcd";
    return n;
  }
  // This is a snapshot: drawing done afterwards does not show in it, so the tests take a new one
  // after each call.
  Frame frame() { return {board.read_bytes(buf_, kBufSize)}; }
  void fill(std::uint8_t v) { board.write_bytes(buf_, std::vector<std::uint8_t>(kBufSize, v)); }
  // A glyph is 16 bytes, one per row from the top, with bit 7 as the leftmost pixel. Code c
  // therefore starts 16 * c bytes into the font.
  std::vector<std::uint8_t> glyph(unsigned code) { return board.read_bytes(font_ + 16 * code, 16); }

  // The cell of `code` as the text rules draw it, `zoom` 1 or 2, into `f`.
  void expect_cell(Frame& f, unsigned x, unsigned y, unsigned color, unsigned code, unsigned zoom) {
    // The glyph is read from the image itself, so these checks cover how a cell is drawn. The
    // font's content is checked separately by the two font tests.
    const auto g = glyph(code);
    // Dividing by the zoom repeats each font pixel: at zoom 2, column 5 tests font column 2, mask
    // 0x20. Clear bits are painted white, not skipped, and pixels off the screen are dropped one
    // by one.
    for (unsigned line = 0; line < 16 * zoom; ++line)
      for (unsigned col = 0; col < 8 * zoom; ++col)
        if (x + col < kW && y + line < kH)
          f.set(x + col, y + line, (g[line / zoom] & (0x80 >> (col / zoom))) ? color : WHITE);
  }
  void expect_text(Frame& f, unsigned x, unsigned y, unsigned color, const std::string& s,
                   unsigned zoom) {
    // The unsigned type matters for codes such as 0xF1, which as a negative char would index far
    // outside the font.
    for (unsigned char c : s) {
      expect_cell(f, x, y, color, c, zoom);
      // The position moves on even when a cell is partly or wholly off the screen. There is no
      // line wrap.
      x += 8 * zoom;
    }
  }

  // Everything of the image but the frame buffer, to show a drawing wrote nothing else.
  std::vector<std::uint8_t> outside() {
    // The image is read in two pieces, up to the buffer and from its end to kImageEnd. Joined,
    // they hold what a stray write near the buffer would change.
    std::vector<std::uint8_t> v = board.read_bytes(kImage, buf_ - kImage);
    const auto after = board.read_bytes(buf_ + kBufSize, kImageEnd - (buf_ + kBufSize));
    v.insert(v.end(), after.begin(), after.end());
    return v;
  }

  static constexpr std::uint32_t kImage = 0x0c100000;
  static constexpr std::uint32_t kImageEnd = 0x0c210000;  // the media begin here
  std::uint32_t buf_ = 0;
  std::uint32_t font_ = 0;
};

TEST_F(LcdFirmware, BufferIsWordAlignedAndWithinOneFourMegabyteBank) {
  EXPECT_EQ(buf_ % 4, 0u);
  // The first and last byte must agree above bit 21. The end address programmed by lcd_init keeps
  // just the low 22 bits, so a buffer across a 4 MB boundary could not be described.
  EXPECT_EQ(buf_ >> 22, (buf_ + kBufSize - 1) >> 22);
  EXPECT_EQ(frame().bytes, std::vector<std::uint8_t>(kBufSize, 0)) << "white in the loaded image";
}

TEST_F(LcdFirmware, InitProgramsTheControllerForThisBufferAndLeavesOutputOff) {
  // One marked byte is enough to reveal a clear during init, since clearing would turn it to 0.
  board.write8(buf_ + 100, 0x5A);
  call("lcd_init");
  EXPECT_EQ(board.read8(buf_ + 100), 0x5A) << "init does not clear the buffer";
  EXPECT_EQ(call("lcd_status"), 0u);
  EXPECT_EQ(reg(0x01F00000), 0x1c020u);  // LCDCON1, output off
  EXPECT_EQ(reg(0x01F00004), 0x13cefu);
  // The address fields count halfwords, hence the shift by one.
  EXPECT_EQ(reg(0x01F00008), 0x10000000u | (buf_ >> 1));
  // The end is one past the last byte, cut to its low 22 bits before it is halved.
  EXPECT_EQ(reg(0x01F0000C), 0x20000000u | (((buf_ + kBufSize) & 0x3FFFFF) >> 1));
  EXPECT_EQ(reg(0x01F00010), 0x50u);
  EXPECT_EQ(reg(0x01F00044), 0x12210u);
  EXPECT_EQ(reg(0x01D2001C), 0xaaaau);  // PCOND
  // Half a second of simulated time passes, so output that init had started by mistake would have
  // time to appear.
  board.clock().advance_to(board.now() + 500 * sim::kPsPerMs);
  EXPECT_FALSE(board.get<sim::LcdController>().output_on());

  call("lcd_on");
  EXPECT_EQ(call("lcd_status"), 1u);
  EXPECT_EQ(reg(0x01F00000) & 1, 1u);
  call("lcd_off");
  EXPECT_EQ(call("lcd_status"), 0u);
  // Switching off must bring back the exact value that init left, so no other bit of the register
  // may have drifted.
  EXPECT_EQ(reg(0x01F00000), 0x1c020u);
  EXPECT_EQ(board.read8(buf_ + 100), 0x5A) << "on and off leave the buffer alone";
  EXPECT_EQ(lcd_errors(), 0u);
}

// The panel shows the buffer pixel for pixel, in address order: the controller's byte swap and
// address fields as programmed work together with the buffer layout.
TEST_F(LcdFirmware, PanelShowsTheBufferOnceTheOutputIsOn) {
  call("lcd_init");
  std::vector<std::uint8_t> pattern(kBufSize);
  // Modulo 256, byte x of row y is 33 * y + 37 * x. Because 33 is odd, no two of the 240 rows are
  // alike, so a shifted or repeated row cannot pass. Without the i / 160 term the pattern would
  // repeat after 8 rows.
  for (std::uint32_t i = 0; i < kBufSize; ++i)
    pattern[i] = static_cast<std::uint8_t>(i * 37 + i / 160);
  board.write_bytes(buf_, pattern);
  call("lcd_on");
  const sim::Picos frame_period =
      board.get<sim::LcdController>().frame_period();  // at the clock the board runs
  // With a period of zero the clock would not advance below, and the check for a lit panel would
  // mean nothing.
  ASSERT_GT(frame_period, 0u);
  // Only the clock runs (the image's main is not started): one frame later the panel is lit.
  EXPECT_FALSE(board.get<sim::LcdController>().output_on());
  board.clock().advance_to(board.now() + frame_period);
  ASSERT_TRUE(board.get<sim::LcdController>().output_on());
  // The panel has one entry per pixel, while the buffer packs two into a byte, so both are
  // compared by coordinates.
  const auto panel = board.get<sim::LcdController>().panel();
  const Frame f = frame();
  for (unsigned y = 0; y < kH; ++y)
    for (unsigned x = 0; x < kW; ++x)
      ASSERT_EQ(panel[y * kW + x], f.px(x, y)) << "(" << x << ", " << y << ")";

  call("lcd_off");
  EXPECT_FALSE(board.get<sim::LcdController>().output_on());
  // After switching off, the panel reads 15 everywhere, whatever the buffer still holds.
  EXPECT_EQ(board.get<sim::LcdController>().panel(), std::vector<std::uint8_t>(kW * kH, 15))
      << "unlit";
  EXPECT_EQ(lcd_errors(), 0u);
}

TEST_F(LcdFirmware, ClearWhitensEveryByte) {
  // Both nibbles of 0xA7 are nonzero, so a pixel missed by the clear shows in either half of a
  // byte.
  fill(0xA7);
  call("lcd_clear");
  EXPECT_EQ(frame().bytes, std::vector<std::uint8_t>(kBufSize, 0));
}

TEST_F(LcdFirmware, PixelsLandInTheirNibble) {
  // The byte offsets are worked out by hand, apart from the Frame helper: (319, 239) is 160 * 239
  // + 159 = 38399 and (160, 1) is 160 + 80 = 240.
  struct Case {
    unsigned x, y, c;
    std::uint32_t byte;
    std::uint8_t value;
  } cases[] = {
      {0, 0, BLACK, 0, 0xF0},
      {1, 0, BLACK, 0, 0x0F},
      {319, 239, DARKGRAY, 38399, 0x0A},
      {318, 239, LIGHTGRAY, 38399, 0x50},
      {7, 3, LIGHTGRAY, 483, 0x05},
      {160, 1, BLACK, 240, 0xF0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
    call("lcd_clear");
    call("lcd_putpixel", {c.x, c.y, c.c});
    Frame expected{std::vector<std::uint8_t>(kBufSize, 0)};
    expected.bytes[c.byte] = c.value;
    // Comparing the whole frame also catches a pixel written to a second place.
    EXPECT_EQ(frame(), expected) << where_differ(frame(), expected);
    EXPECT_EQ(call("lcd_getpixel", {c.x, c.y}), c.c);
  }
  // The other pixel of the byte keeps its value, both ways round.
  fill(0x00);
  call("lcd_putpixel", {4, 0, BLACK});
  call("lcd_putpixel", {5, 0, LIGHTGRAY});
  EXPECT_EQ(board.read8(buf_ + 2), 0xF5);
  // Writing white must clear the nibble: 0xF5 becomes 0x05. A driver that merely ORed the colour
  // in would leave 0xF5.
  call("lcd_putpixel", {4, 0, WHITE});
  EXPECT_EQ(board.read8(buf_ + 2), 0x05);
  EXPECT_EQ(call("lcd_getpixel", {5, 0}), LIGHTGRAY);
}

TEST_F(LcdFirmware, LinesGrowDownwardAndRightwardByTheirWidth) {
  // The ends a and b are inclusive, and the width counts from `at`: width 2 at row 5 covers rows 5
  // and 6. Width 0 draws nothing, which the table writes as x0 = 1, x1 = 0.
  struct Case {
    const char* fn;
    std::uint32_t a, b, at, width;
    // expected rectangle set, inclusive; empty when x0 > x1
    unsigned x0, x1, y0, y1;
  } cases[] = {
      {"lcd_draw_hline", 10, 12, 5, 2, 10, 12, 5, 6},
      {"lcd_draw_hline", 10, 12, 5, 0, 1, 0, 0, 0},
      {"lcd_draw_hline", 7, 7, 0, 1, 7, 7, 0, 0},
      {"lcd_draw_vline", 20, 30, 9, 2, 9, 10, 20, 30},
      {"lcd_draw_vline", 20, 30, 9, 0, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fn) + " width " + std::to_string(c.width));
    call("lcd_clear");
    call(c.fn, {c.a, c.b, c.at, DARKGRAY, c.width});
    Frame expected{std::vector<std::uint8_t>(kBufSize, 0)};
    for (unsigned y = c.y0; c.x0 <= c.x1 && y <= c.y1; ++y)
      for (unsigned x = c.x0; x <= c.x1; ++x) expected.set(x, y, DARKGRAY);
    EXPECT_EQ(frame(), expected) << where_differ(frame(), expected);
  }
}

TEST_F(LcdFirmware, ThickBoxGrowsInward) {
  fill(0x00);
  call("lcd_draw_box", {0, 0, 9, 9, BLACK, 2});
  Frame expected{std::vector<std::uint8_t>(kBufSize, 0)};
  // Ring 0 runs along the corners themselves and ring 1 one pixel further in, from 1 to 8. Corner
  // pixels are set twice, which does no harm.
  for (unsigned ring = 0; ring < 2; ++ring)
    for (unsigned i = ring; i <= 9 - ring; ++i) {
      expected.set(i, ring, BLACK);
      expected.set(i, 9 - ring, BLACK);
      expected.set(ring, i, BLACK);
      expected.set(9 - ring, i, BLACK);
    }
  EXPECT_EQ(frame(), expected) << where_differ(frame(), expected);
  EXPECT_EQ(call("lcd_getpixel", {2, 2}), WHITE) << "inside of the box untouched";

  // A box too thick for its size fills it and stays inside its corners.
  call("lcd_clear");
  // The box is 4 by 11 pixels, so 40 rings would cross its opposite sides long before the last
  // one. The drawing has to stop at the corners given.
  call("lcd_draw_box", {100, 50, 103, 60, LIGHTGRAY, 40});
  Frame filled{std::vector<std::uint8_t>(kBufSize, 0)};
  for (unsigned y = 50; y <= 60; ++y)
    for (unsigned x = 100; x <= 103; ++x) filled.set(x, y, LIGHTGRAY);
  EXPECT_EQ(frame(), filled) << where_differ(frame(), filled);
}

// Drawings running off any edge: what lies on the screen is drawn, nothing wraps to another
// line or edge, and nothing outside the buffer changes.
TEST_F(LcdFirmware, DrawingIsClippedAtAllFourEdges) {
  // Unclipped, pixel (320, 0) would land in byte 160, the start of row 1, and (0, 240) in byte
  // 38400, just past the buffer. A line at row 65535 with width 3 would reach rows 0 and 1 if its
  // row wrapped at 16 bits, yet nothing may appear.
  struct Case {
    const char* what;
    const char* fn;
    std::vector<std::uint32_t> args;
    unsigned x0, x1, y0, y1;  // rectangle expected in grey 9 (empty when x0 > x1)
  } cases[] = {
      {"pixel right of the screen", "lcd_putpixel", {320, 0, 9}, 1, 0, 0, 0},
      {"pixel below the screen", "lcd_putpixel", {0, 240, 9}, 1, 0, 0, 0},
      {"pixel far off", "lcd_putpixel", {65535, 65535, 9}, 1, 0, 0, 0},
      {"hline past the right edge", "lcd_draw_hline", {300, 400, 3, 9, 2}, 300, 319, 3, 4},
      {"hline to the end of the range", "lcd_draw_hline", {315, 65535, 7, 9, 1}, 315, 319, 7, 7},
      {"hline below the bottom", "lcd_draw_hline", {0, 5, 237, 9, 10}, 0, 5, 237, 239},
      {"hline above the top (wrapping row)", "lcd_draw_hline", {0, 5, 65535, 9, 3}, 1, 0, 0, 0},
      {"vline below the bottom", "lcd_draw_vline", {230, 300, 5, 9, 1}, 5, 5, 230, 239},
      {"vline past the right edge", "lcd_draw_vline", {0, 3, 317, 9, 8}, 317, 319, 0, 3},
      {"vline left of the screen (wrapping column)",
       "lcd_draw_vline",
       {0, 3, 65535, 9, 4},
       1,
       0,
       0,
       0},
      {"box across the bottom-right corner",
       "lcd_draw_box",
       {310, 235, 330, 250, 9, 30},
       310,
       319,
       235,
       239},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    call("lcd_clear");
    // The snapshot is taken after the clear, so what changes between it and the later comparison
    // comes from the drawing call.
    const auto before = outside();
    call(c.fn, c.args);
    Frame expected{std::vector<std::uint8_t>(kBufSize, 0)};
    for (unsigned y = c.y0; c.x0 <= c.x1 && y <= c.y1; ++y)
      for (unsigned x = c.x0; x <= c.x1; ++x) expected.set(x, y, 9);
    EXPECT_EQ(frame(), expected) << where_differ(frame(), expected);
    EXPECT_TRUE(outside() == before) << "written outside the frame buffer";
  }
}

TEST_F(LcdFirmware, TextIsClippedAtAllFourEdges) {
  // These start on the screen and end off it. The \"W\" keeps 4 columns and 10 rows. The string at
  // 290 shows three whole cells and 6 columns of the fourth. The double string at 280 shows two
  // whole cells and 8 columns of the third, cut to 20 rows.
  struct Case {
    const char* what;
    const char* fn;
    unsigned x, y;
    std::string text;
    unsigned zoom;
  } cases[] = {
      {"cell across the bottom-right corner", "lcd_putchar", 316, 230, "W", 1},
      {"double cell across the right edge", "lcd_putchar_x2", 310, 100, "M", 2},
      {"string past the right edge", "lcd_puts", 290, 0, "ABCDEFGH", 1},
      {"double string past the bottom-right corner", "lcd_puts_x2", 280, 220, "0123456789", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    call("lcd_clear");
    const auto before = outside();
    // The character calls take the code itself, while the string calls take the address of a copy
    // in target memory. The name is compared as a std::string because comparing two char pointers
    // would not compare their text.
    const std::uint32_t arg =
        c.fn == std::string("lcd_putchar") || c.fn == std::string("lcd_putchar_x2")
            ? static_cast<unsigned char>(c.text[0])
            : put_string(c.text);
    call(c.fn, {c.x, c.y, BLACK, arg});
    Frame expected{std::vector<std::uint8_t>(kBufSize, 0)};
    expect_text(expected, c.x, c.y, BLACK, c.text, c.zoom);
    EXPECT_EQ(frame(), expected) << where_differ(frame(), expected);
    EXPECT_TRUE(outside() == before) << "written outside the frame buffer";
  }
  // Cells that start off the left or top edge (coordinates that would wrap) draw nothing.
  for (auto [x, y] : {std::pair{65530u, 10u}, std::pair{10u, 65530u}}) {
    // In 16 bits, column 65530 + 6 wraps to 0, so ten columns of the double-size cell could
    // reappear at the opposite edge. On a white screen their black pixels would show.
    fill(0x00);
    call("lcd_putchar_x2", {x, y, BLACK, 'M'});
    EXPECT_EQ(frame().bytes, std::vector<std::uint8_t>(kBufSize, 0)) << x << ", " << y;
  }
}

TEST_F(LcdFirmware, FontHoldsTheListedRows) {
  const std::pair<unsigned, std::vector<std::uint8_t>> rows[] = {
      {'0', {0, 0, 0, 0x7c, 0xc6, 0xce, 0xde, 0xf6, 0xe6, 0xc6, 0xc6, 0x7c, 0, 0, 0, 0}},
      {'1', {0, 0, 0, 0x18, 0x38, 0x78, 0x18, 0x18, 0x18, 0x18, 0x18, 0x7e, 0, 0, 0, 0}},
      {'2', {0, 0, 0, 0x7c, 0xc6, 0x06, 0x0c, 0x18, 0x30, 0x60, 0xc6, 0xfe, 0, 0, 0, 0}},
      {'3', {0, 0, 0, 0x7c, 0xc6, 0x06, 0x06, 0x3c, 0x06, 0x06, 0xc6, 0x7c, 0, 0, 0, 0}},
      {'4', {0, 0, 0, 0x0c, 0x1c, 0x3c, 0x6c, 0xcc, 0xfe, 0x0c, 0x0c, 0x1e, 0, 0, 0, 0}},
      {'5', {0, 0, 0, 0xfe, 0xc0, 0xc0, 0xc0, 0xfc, 0x06, 0x06, 0xc6, 0x7c, 0, 0, 0, 0}},
      {'6', {0, 0, 0, 0x38, 0x60, 0xc0, 0xc0, 0xfc, 0xc6, 0xc6, 0xc6, 0x7c, 0, 0, 0, 0}},
      {'7', {0, 0, 0, 0xfe, 0xc6, 0x06, 0x0c, 0x18, 0x30, 0x30, 0x30, 0x30, 0, 0, 0, 0}},
      {'8', {0, 0, 0, 0x7c, 0xc6, 0xc6, 0xc6, 0x7c, 0xc6, 0xc6, 0xc6, 0x7c, 0, 0, 0, 0}},
      {'9', {0, 0, 0, 0x7c, 0xc6, 0xc6, 0xc6, 0x7e, 0x06, 0x06, 0x0c, 0x78, 0, 0, 0, 0}},
      {'A', {0, 0, 0, 0x10, 0x38, 0x6c, 0xc6, 0xc6, 0xfe, 0xc6, 0xc6, 0xc6, 0, 0, 0, 0}},
      {'g', {0, 0, 0, 0, 0, 0, 0x76, 0xcc, 0xcc, 0xcc, 0x7c, 0x0c, 0xcc, 0x78, 0, 0}},
      {'_', {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfe, 0, 0}},
      {0xF1, {0, 0, 0x76, 0xdc, 0, 0, 0xdc, 0x66, 0x66, 0x66, 0x66, 0x66, 0, 0, 0, 0}},
      {0xD1, {0, 0, 0x76, 0xdc, 0, 0, 0xdc, 0x66, 0x66, 0x66, 0x66, 0x66, 0, 0, 0, 0}},
  };
  for (const auto& [code, expected] : rows) EXPECT_EQ(glyph(code), expected) << "code " << code;
}

TEST_F(LcdFirmware, FontCoverageAndMetrics) {
  // The result 16 means a blank glyph, since real rows end at 15.
  auto first_row = [](const std::vector<std::uint8_t>& g) {
    for (unsigned r = 0; r < 16; ++r)
      if (g[r]) return r;
    return 16u;
  };
  auto last_row = [](const std::vector<std::uint8_t>& g) {
    // The test comes before the decrement, so r runs from 15 down to 0 inside the loop and the
    // unsigned counter is never used after it wraps.
    for (unsigned r = 16; r-- > 0;)
      if (g[r]) return r;
    return 16u;
  };
  for (unsigned c = 0; c < 256; ++c) {
    SCOPED_TRACE("code " + std::to_string(c));
    const auto g = glyph(c);
    // The space at 0x20 is outside the range on purpose: it has a cell but no set pixel, like the
    // control codes.
    const bool has_glyph = (c >= 0x21 && c <= 0x7E) || c == 0xD1 || c == 0xF1;
    EXPECT_EQ(first_row(g) != 16u, has_glyph);
    // Rows 0, 14 and 15 are blank in each code, so lines of text set 16 pixels apart do not touch.
    EXPECT_EQ(g[0] | g[14] | g[15], 0);
    const std::string caps_digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Capitals and digits share one height, rows 3 to 11, so mixed text keeps a common top and
    // baseline.
    if (caps_digits.find(static_cast<char>(c)) != std::string::npos) {
      EXPECT_EQ(first_row(g), 3u);
      EXPECT_EQ(last_row(g), 11u);
    }
    if (std::string("acegmnopqrsuvwxyz").find(static_cast<char>(c)) != std::string::npos) {
      EXPECT_EQ(first_row(g), 6u);
    }
    // The order of the branches matters: descenders and the underscore are settled first, so the
    // limit of row 12 applies to the remaining glyphs alone.
    if (std::string("gjpqy").find(static_cast<char>(c)) != std::string::npos) {
      EXPECT_EQ(last_row(g), 13u);
    } else if (c == '_') {
      EXPECT_EQ(first_row(g), 13u);
      EXPECT_EQ(last_row(g), 13u);
    } else if (has_glyph) {
      EXPECT_LE(last_row(g), 12u);  // only descenders and the underscore reach row 13
    }
  }
}

TEST_F(LcdFirmware, CharacterCellIsPaintedWhole) {
  // On a black screen the white part of the cell has to be painted, so a driver that set just the
  // glyph's own pixels would fail.
  fill(0xFF);
  call("lcd_putchar", {0, 0, BLACK, 'A'});
  const Frame f = frame();
  for (unsigned y : {0u, 1u, 2u, 12u, 13u, 14u, 15u})
    for (unsigned x = 0; x < 8; ++x) EXPECT_EQ(f.px(x, y), WHITE) << x << ", " << y;
  EXPECT_EQ(f.px(3, 3), BLACK);
  // Byte 481 holds pixels 2 and 3 of row 3, so 0x0F means white followed by black.
  EXPECT_EQ(f.bytes[160 * 3 + 1], 0x0F);
  EXPECT_EQ(f.px(8, 3), BLACK) << "the pixel after the cell is untouched";
  Frame expected{std::vector<std::uint8_t>(kBufSize, 0xFF)};
  expect_cell(expected, 0, 0, BLACK, 'A', 1);
  EXPECT_EQ(f, expected) << where_differ(f, expected);

  // Codes without a glyph still paint their cell white, which lets a space erase what was there
  // before.
  for (unsigned code : {0x20u, 0x00u, 0x80u, 0xFFu}) {
    fill(0xFF);
    call("lcd_putchar", {9, 4, DARKGRAY, code});  // odd x: cells may start mid-byte
    Frame blank{std::vector<std::uint8_t>(kBufSize, 0xFF)};
    // Columns 9 to 16 share their first byte with pixel 8 and their last with pixel 17, and both
    // neighbours must stay black.
    for (unsigned y = 4; y < 20; ++y)
      for (unsigned x = 9; x < 17; ++x) blank.set(x, y, WHITE);
    EXPECT_EQ(frame(), blank) << "code " << code << ": " << where_differ(frame(), blank);
  }
}

TEST_F(LcdFirmware, StringsAdvanceOneCellPerByte) {
  struct Case {
    const char* fn;
    std::string text;
    unsigned x, y, zoom;
  } cases[] = {
      {"lcd_puts", "AB", 0, 0, 1},
      {"lcd_puts_x2", "AB", 0, 0, 2},
      {"lcd_puts", "a\nz", 5, 17, 1},  // a line feed is a blank cell
      {"lcd_puts", "Pase a caja \xF1", 11, 200, 1},
      {"lcd_puts_x2", "gj_", 1, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fn) + " \"" + c.text + "\"");
    // Grey 7 is neither the text colour nor the cell background, so both untouched and wrongly
    // painted pixels stand out.
    fill(0x77);
    call(c.fn, {c.x, c.y, BLACK, put_string(c.text)});
    Frame expected{std::vector<std::uint8_t>(kBufSize, 0x77)};
    expect_text(expected, c.x, c.y, BLACK, c.text, c.zoom);
    EXPECT_EQ(frame(), expected) << where_differ(frame(), expected);
  }
}

TEST_F(LcdFirmware, DoubleSizeMakesEveryFontPixelATwoByTwoBlock) {
  fill(0x33);
  call("lcd_putchar_x2", {3, 5, DARKGRAY, 'g'});  // odd x
  const auto g = glyph('g');
  const Frame f = frame();
  for (unsigned line = 0; line < 32; ++line)
    for (unsigned col = 0; col < 16; ++col)
      ASSERT_EQ(f.px(3 + col, 5 + line), (g[line / 2] & (0x80 >> (col / 2))) ? DARKGRAY : WHITE)
          << "cell (" << col << ", " << line << ")";
  // The cell covers columns 3 to 18 and rows 5 to 36, so these are the first pixels to its right
  // and below it. Both keep the fill value.
  EXPECT_EQ(f.px(19, 5), 3u);
  EXPECT_EQ(f.px(3, 37), 3u);
}

TEST_F(LcdFirmware, NumbersAreDrawnAsTheirText) {
  // Arguments travel as 32-bit words, so -12 is passed in two's complement. INT_MIN is the hard
  // case, as its magnitude 2147483648 does not fit an int. Hexadecimal is lower case, without
  // prefix or leading zeros, and zero still gives one digit.
  struct Case {
    const char* fn;
    std::uint32_t value;
    std::string text;
    unsigned zoom;
  } cases[] = {
      {"lcd_putint_x2", 7, "7", 2},
      {"lcd_putint_x2", static_cast<std::uint32_t>(-12), "-12", 2},
      {"lcd_putint", 0, "0", 1},
      {"lcd_putint", static_cast<std::uint32_t>(INT_MIN), "-2147483648", 1},
      {"lcd_putint", INT_MAX, "2147483647", 1},
      {"lcd_puthex", 0xAB, "ab", 1},
      {"lcd_puthex", 0, "0", 1},
      {"lcd_puthex_x2", 0xFFFFFFFF, "ffffffff", 2},
      {"lcd_puthex_x2", 0x1000, "1000", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fn) + " " + c.text);
    fill(0x55);  // what lies beyond the text stays
    call(c.fn, {13, 40, BLACK, c.value});
    Frame expected{std::vector<std::uint8_t>(kBufSize, 0x55)};
    expect_text(expected, 13, 40, BLACK, c.text, c.zoom);
    EXPECT_EQ(frame(), expected) << where_differ(frame(), expected);
  }
}

class Wallpaper : public LcdFirmware {
 protected:
  static constexpr std::uint32_t kBmp = kScratch + 1;  // no alignment needed
  // A file whose offset field holds `offset`, with pixel-array byte i = `byte(i)`.
  template <class F>
  void put_bmp(std::uint32_t offset, F byte) {
    // The offset must be at least 14, or the pixel bytes written last would overwrite the offset
    // field at bytes 10 to 13.
    std::vector<std::uint8_t> file(offset + kBufSize, 0xC3);  // header bytes: a marker
    file[0] = 'B';
    file[1] = 'M';
    // The field is little-endian: 118 is stored as 76 00 00 00 and 1078 as 36 04 00 00, in
    // hexadecimal.
    for (int k = 0; k < 4; ++k) file[10 + k] = static_cast<std::uint8_t>(offset >> (8 * k));
    for (std::uint32_t i = 0; i < kBufSize; ++i) file[offset + i] = byte(i);
    board.write_bytes(kBmp, file);
  }
};

TEST_F(Wallpaper, RowsAreBottomUpAndComplemented) {
  // The period 251 does not line up with the 160-byte rows, so a row drawn in the wrong place or
  // from a shifted start is noticed.
  put_bmp(118, [](std::uint32_t i) { return static_cast<std::uint8_t>(i % 251 + i / 160); });
  fill(0x5A);
  call("lcd_putWallpaper", {kBmp});
  const Frame f = frame();
  for (std::uint32_t row = 0; row < kH; ++row)
    for (std::uint32_t x = 0; x < 160; ++x) {
      const std::uint32_t i = 160 * row + x;
      // Array row 0 goes to screen row 239, starting at byte 38240. The complement is computed as
      // an int, and the cast brings it back to one byte before the comparison.
      ASSERT_EQ(f.bytes[160 * (239 - row) + x], static_cast<std::uint8_t>(~(i % 251 + i / 160)))
          << "array row " << row << " byte " << x;
    }
}

TEST_F(Wallpaper, ByteValuesMapToGreys) {
  struct Case {
    std::uint8_t in, out;
  } cases[] = {{0xFF, 0x00}, {0x00, 0xFF}, {0x0F, 0xF0}};
  for (const Case& c : cases) {
    put_bmp(118, [&](std::uint32_t) { return c.in; });
    call("lcd_putWallpaper", {kBmp});
    EXPECT_EQ(frame().bytes, std::vector<std::uint8_t>(kBufSize, c.out)) << int{c.in};
  }
  // The screen still holds the last case, so the order of the table matters: input 0x0F has index
  // 0 in pixel 0 and index 15 in pixel 1.
  EXPECT_EQ(call("lcd_getpixel", {0, 0}), BLACK) << "index 0 shows black";
  EXPECT_EQ(call("lcd_getpixel", {1, 0}), WHITE) << "index 15 shows white";
}

TEST_F(Wallpaper, PixelArrayStartsAtTheOffsetField) {
  // Offset 118: the 0xC3 header bytes before it would show as 0x3C if read.
  put_bmp(118, [](std::uint32_t) { return std::uint8_t{0x99}; });
  call("lcd_putWallpaper", {kBmp});
  EXPECT_EQ(frame().bytes, std::vector<std::uint8_t>(kBufSize, 0x66));
  // This offset needs the second byte of the field as well. The first 160 array bytes become 0x0F
  // in the bottom line, bytes 38240 to 38399, and the byte just before them belongs to the next
  // array row and becomes 0x00.
  put_bmp(1078, [](std::uint32_t i) { return static_cast<std::uint8_t>(i < 160 ? 0xF0 : 0xFF); });
  call("lcd_putWallpaper", {kBmp});
  EXPECT_EQ(board.read8(buf_ + 38240), 0x0F) << "first array row in the bottom line";
  EXPECT_EQ(board.read8(buf_ + 38399), 0x0F);
  EXPECT_EQ(board.read8(buf_ + 38239), 0x00);
}

TEST_F(Wallpaper, OffsetsBeyondThePictureRoomAreRefused) {
  // The header and the pixel array must fit in 64 KiB from the file's start.
  put_bmp(65536 - kBufSize, [](std::uint32_t) { return std::uint8_t{0x00}; });
  call("lcd_putWallpaper", {kBmp});
  EXPECT_EQ(frame().bytes, std::vector<std::uint8_t>(kBufSize, 0xFF)) << "largest offset drawn";

  // The first value is one byte too far. With the last, offset plus array size wraps in 32 bits to
  // 38399, which would seem to fit, so a check on that sum alone would accept it.
  for (std::uint32_t offset : {65536u - kBufSize + 1, 0x00100000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(offset);
    fill(0x12);
    std::vector<std::uint8_t> field(4);
    for (int k = 0; k < 4; ++k) field[k] = static_cast<std::uint8_t>(offset >> (8 * k));
    // Just the offset field is replaced. The rest of the file stays from the picture drawn above,
    // so the refusal can come from the offset alone.
    board.write_bytes(kBmp + 10, field);
    call("lcd_putWallpaper", {kBmp});
    EXPECT_EQ(frame().bytes, std::vector<std::uint8_t>(kBufSize, 0x12)) << "screen left alone";
  }
}

TEST_F(Wallpaper, LeavesTheOutputStateAlone) {
  call("lcd_init");
  put_bmp(118, [](std::uint32_t) { return std::uint8_t{0xFF}; });
  call("lcd_putWallpaper", {kBmp});
  EXPECT_EQ(call("lcd_status"), 0u);
  call("lcd_on");
  // The picture is drawn once with the output off and once with it on, so a call that forced
  // either state would be caught.
  call("lcd_putWallpaper", {kBmp});
  EXPECT_EQ(call("lcd_status"), 1u);
  EXPECT_EQ(reg(0x01F00000) & 1, 1u);
}

}  // namespace
