/*
 * Holds the last byte written to the latch and decodes it on demand into the hexadecimal digit it
 * shows. Accepted writes replace the latch; reads and writes of another size or offset report a
 * guest error and leave it as it was.
 */
#include "segs.hpp"

#include <cstdio>

namespace sim {
namespace {

// Lit segments of each hexadecimal digit as the digit draws it.
constexpr std::uint8_t A = Segs::kSegA, B = Segs::kSegB, C = Segs::kSegC, D = Segs::kSegD,
                       E = Segs::kSegE, F = Segs::kSegF, G = Segs::kSegG;
// The index is the digit itself. The 16 patterns differ from one another, so digit() can stop at
// the first match.
constexpr std::uint8_t kDigitSegments[16] = {
    A | B | C | D | E | F,      // 0
    B | C,                      // 1
    A | B | D | E | G,          // 2
    A | B | C | D | G,          // 3
    B | C | F | G,              // 4
    A | C | D | F | G,          // 5
    A | C | D | E | F | G,      // 6
    A | B | C,                  // 7
    A | B | C | D | E | F | G,  // 8
    A | B | C | D | F | G,      // 9
    A | B | C | E | F | G,      // A
    C | D | E | F | G,          // b
    A | D | E | F,              // C
    B | C | D | E | G,          // d
    A | D | E | F | G,          // E
    A | E | F | G,              // F
};

}  // namespace

Segs::Segs(DeviceContext& ctx, std::string_view name) : Device(ctx, name) {
  reset();
}

void Segs::reset() {
  reset_state();
}

bool Segs::describe(StateList& s) {
  s.value(latch_, std::uint8_t{0xFF});
  return true;
}

int Segs::digit() const {
  // The decimal point is masked out first: latch 0x8F lights 0x70, which becomes 0x60, segments b
  // and c, hence 1. A dark display leaves 0, which is in no entry, and gives -1.
  const std::uint8_t on = lit() & static_cast<std::uint8_t>(~kSegDp);
  for (int d = 0; d < 16; ++d)
    if (kDigitSegments[d] == on) return d;
  return -1;
}

std::uint32_t Segs::read(std::uint32_t offset, unsigned) {
  char b[64];
  std::snprintf(b, sizeof b, "read of the write-only latch at offset 0x%x", offset);
  guest_error(b);
  return 0;
}

void Segs::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (offset != 0 || size != 1) {
    char b[80];
    std::snprintf(b, sizeof b, "write of size %u at offset 0x%x: the latch takes byte writes at 0",
                  size, offset);
    guest_error(b);
    return;
  }
  const std::uint8_t before = latch_;
  latch_ = static_cast<std::uint8_t>(value);
  // Writing the same byte again leaves no trace entry.
  if (before != latch_) trace("segs", {{"latch", latch_}, {"digit", digit()}});
}

}  // namespace sim
