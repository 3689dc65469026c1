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

class LcdController : public Device {
 public:
  static constexpr unsigned kWidth = 320;
  static constexpr unsigned kHeight = 240;
  static constexpr unsigned kLineBytes = kWidth / 2;
  static constexpr unsigned kFrameBytes = kLineBytes * kHeight;
  // Grey level of every pixel of an unlit panel: the darkest, so a saved image is dark.
  static constexpr std::uint8_t kUnlitLevel = 15;

  explicit LcdController(DeviceContext& ctx);
  std::string_view name() const override { return "lcd"; }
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
  enum Reg : std::size_t {
    kCon1,
    kCon2,
    kSaddr1,
    kSaddr2,
    kSaddr3,
    kRedLut,
    kGreenLut,
    kBlueLut,
    kDp12,
    kDp47,
    kDp35,
    kDp23,
    kDp57,
    kDp34,
    kDp45,
    kDp67,
    kCon3,
    kDithMode,
    kRegs
  };
  bool enabled() const { return regs_[kCon1] & 1u; }
  // Why the current settings cannot be scanned out, or empty when they can.
  std::string unmodelled() const;
  std::uint64_t line_cycles() const;
  void start_scan();
  void stop_scan();
  void schedule_frame();
  void scan_frame();
  static void copy_page(std::uint8_t* to, const std::uint8_t* bank, std::uint32_t in_bank,
                        std::uint32_t n, std::uint32_t swap, std::uint8_t invert);
  void check_settings();

  std::array<std::uint32_t, kRegs> regs_{};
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
