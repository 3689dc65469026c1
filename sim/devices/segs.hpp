// The board's seven-segment digit: an 8-bit write-only latch on the external bus (bank 1,
// 0x02140000) driving the eight segment lines, a 0 bit lighting its segment.
//
// Segment lines of the latch byte: bit 7 a (top), bit 6 b (upper right), bit 5 c (lower right),
// bit 4 the decimal point, bit 3 d (bottom), bit 2 e (lower left), bit 1 g (middle), bit 0 f
// (upper left). digit() names the hexadecimal digit a pattern shows (0-9, A, b, C, d, E, F as a
// seven-segment digit draws them), whatever the decimal point does.
// Models byte writes at the latch's address; the latch holds 0xFF (dark) after a reset. Not
// modelled: reading the latch (there is nothing to read: guest error), wider writes and writes
// elsewhere in the window (guest errors).
#pragma once

#include <cstdint>

#include "core/device.hpp"

namespace sim {

class Segs : public Device {
 public:
  // Segment masks of the latch byte.
  enum Segment : std::uint8_t {
    kSegA = 0x80,
    kSegB = 0x40,
    kSegC = 0x20,
    kSegDp = 0x10,
    kSegD = 0x08,
    kSegE = 0x04,
    kSegG = 0x02,
    kSegF = 0x01,
  };

  explicit Segs(DeviceContext& ctx, std::string_view name);
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;

  // The latch byte (segments active low) and the digit it shows: 0-15, or -1 for blank or a
  // pattern that is no hexadecimal digit.
  std::uint8_t latch() const { return latch_; }
  int digit() const;
  // Segments lit (bit set = lit, same bit positions as the latch).
  std::uint8_t lit() const { return static_cast<std::uint8_t>(~latch_); }
  bool blank() const { return (lit() & ~kSegDp) == 0; }
  bool dp_lit() const { return lit() & kSegDp; }

 private:
  bool describe(StateList& s) override;
  std::uint8_t latch_ = 0xFF;
};

}  // namespace sim
