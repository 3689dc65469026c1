// LCD controller of the S3C44B0X driving the board's 320x240 grey-scale STN panel.
//
// Models: the scan-out of 4-bit grey single-scan frames from RAM, one clock event per frame at
// the rate the timing fields give, the frame copied at that moment into the panel image.
// - Frame timing: VCLK = MCLK / (2 x CLKVAL), four pixels per VCLK; a line lasts
//   (HOZVAL + 1) VCLKs plus WLH + WDLY (4, 8, 12 or 16 MCLKs each) plus LINEBLANK MCLKs; a frame
//   lasts LINEVAL + 1 lines. LINECNT in LCDCON1 counts the current frame's lines down from
//   LINEVAL to 0 while the output is enabled (0 while it is off).
// - Addresses: the frame starts at LCDBANK:LCDBASEU (address bits 27:22 and 21:1); the address
//   counter keeps the bank and wraps within its 4 MB. Each line fetches PAGEWIDTH half-words and
//   then skips OFFSIZE half-words; the panel takes the fetched data as one stream, 160 bytes a
//   line. Fetching stops at LCDBASEL (address bits 21:1 of the first half-word not fetched,
//   same bank): data the frame would need past it, or outside RAM, is not driven and shows as
//   level 0 (reported once as a guest error).
// - Pixel order: within a byte the pixel in bits 7:4 is the leftmost. The controller fetches
//   32-bit words: with BSWP = 0 a word is shifted out from bit 31 down, so on this little-endian
//   bus the byte at address +3 comes first; with BSWP = 1 its bytes are swapped and come out in
//   address order (+0 first).
// - INVVD inverts the video data: the panel shows 15 - level.
// - The output: ENVID (LCDCON1 bit 0). While it is off the panel is unlit; after it is set the
//   panel stays unlit until the first frame has been scanned out.
// Not modelled (reported as guest errors when the output is enabled with them): modes other than
// 16-grey (MODESEL 10b) 4-bit single scan (DISMODE 01b), a panel size other than 320x240
// (HOZVAL 79, LINEVAL 239), CLKVAL below 2. Recorded but without effect on the image: the
// look-up tables, the dithering patterns and DITHMODE (the panel shows the 4-bit value as its
// grey level), MMODE/MVAL, the timing-signal inversions, LCDCON3 self-refresh. Not seen by this
// model: the CLKCON gate of the LCD clock and the port D pin functions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/device.hpp"

namespace sim {

namespace lcd {
enum : std::uint32_t {
  LCDCON1 = 0x00,
  LCDCON2 = 0x04,
  LCDSADDR1 = 0x08,
  LCDSADDR2 = 0x0C,
  LCDSADDR3 = 0x10,
  REDLUT = 0x14,
  GREENLUT = 0x18,
  BLUELUT = 0x1C,
  DP1_2 = 0x20,
  DP4_7 = 0x24,
  DP3_5 = 0x28,
  DP2_3 = 0x2C,
  DP5_7 = 0x30,
  DP3_4 = 0x34,
  DP4_5 = 0x38,
  DP6_7 = 0x3C,
  LCDCON3 = 0x40,
  DITHMODE = 0x44,
};
// LCDCON1 (LINECNT read-only)
constexpr Field CON1_ENVID{0}, CON1_INVVD{1}, CON1_DISMODE{5, 2}, CON1_WDLY{8, 2}, CON1_WLH{10, 2},
    CON1_CLKVAL{12, 10}, CON1_LINECNT{22, 10};
// LCDCON2
constexpr Field CON2_LINEVAL{0, 10}, CON2_HOZVAL{10, 11}, CON2_LINEBLANK{21, 11};
// LCDSADDR1..3 (address fields in half-words)
constexpr Field SADDR1_BASEU{0, 21}, SADDR1_BANK{21, 6}, SADDR1_MODESEL{27, 2};
constexpr Field SADDR2_BASEL{0, 21}, SADDR2_BSWP{29};
constexpr Field SADDR3_PAGEWIDTH{0, 9}, SADDR3_OFFSIZE{9, 11};
inline constexpr Reg kRegs[] = {
    {LCDCON1, "LCDCON1", 0, Access::ReadWrite, W32, ~CON1_LINECNT.mask()},
    {LCDCON2, "LCDCON2"},
    {LCDSADDR1, "LCDSADDR1"},
    {LCDSADDR2, "LCDSADDR2"},
    {LCDSADDR3, "LCDSADDR3"},
    {REDLUT, "REDLUT"},
    {GREENLUT, "GREENLUT"},
    {BLUELUT, "BLUELUT"},
    {DP1_2, "DP1_2", 0xA5A5},
    {DP4_7, "DP4_7", 0xBA5DA65},
    {DP3_5, "DP3_5", 0xA5A5F},
    {DP2_3, "DP2_3", 0xD6B},
    {DP5_7, "DP5_7", 0xEB7B5ED},
    {DP3_4, "DP3_4", 0x7DBE},
    {DP4_5, "DP4_5", 0x7EBDF},
    {DP6_7, "DP6_7", 0x7FDFBFE},
    {LCDCON3, "LCDCON3"},
    {DITHMODE, "DITHMODE"},
};
}  // namespace lcd

class LcdController : public Device {
 public:
  static constexpr unsigned kWidth = 320;
  static constexpr unsigned kHeight = 240;
  static constexpr unsigned kLineBytes = kWidth / 2;
  static constexpr unsigned kFrameBytes = kLineBytes * kHeight;
  // Grey level of every pixel of an unlit panel: the darkest, so a saved image is dark.
  static constexpr std::uint8_t kUnlitLevel = 15;

  explicit LcdController(DeviceContext& ctx, std::string_view name);
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;
  Picos stable_until(std::uint32_t offset) const override;

  // What the panel shows: 320x240 grey levels (0 white .. 15 black), row by row, as the last
  // frame scanned out showed it; every pixel kUnlitLevel while the panel is unlit.
  std::vector<std::uint8_t> panel() const;
  // Whether the panel is lit: the output is enabled and a frame has been scanned out since.
  bool output_on() const { return lit_; }
  // Frames scanned out since reset (tests, traces).
  std::uint64_t frames() const { return frames_; }
  // Length of one frame with the current settings and master clock, 0 when no frame can be
  // produced (the output is off or the settings are not modelled).
  Picos frame_period() const;

 private:
  std::uint32_t con1() const { return regs_.at(lcd::LCDCON1); }
  std::uint32_t con2() const { return regs_.at(lcd::LCDCON2); }
  std::uint32_t saddr(int n) const { return regs_.at(lcd::LCDSADDR1 + 4u * unsigned(n - 1)); }
  bool enabled() const { return lcd::CON1_ENVID(con1()); }
  // Why the current settings cannot be scanned out, or empty when they can.
  std::string unmodelled() const;
  std::uint64_t line_cycles() const;
  bool describe(StateList& s) override;
  void arm_frame(Picos when);
  void start_scan();
  void stop_scan();
  void schedule_frame();
  void scan_frame();
  static void copy_page(std::uint8_t* to, const std::uint8_t* bank, std::uint32_t in_bank,
                        std::uint32_t n, std::uint32_t swap, std::uint8_t invert);
  void check_settings();

  std::vector<std::uint8_t> frame_;  // last frame, 160 bytes a line, left pixel in bits 7:4
  bool lit_ = false;
  std::uint64_t frames_ = 0;
  Picos frame_start_ = 0;
  Picos line_period_ = 0;
  Clock::EventId frame_event_ = 0;
  bool reported_settings_ = false;
  bool reported_fetch_ = false;
};

}  // namespace sim
