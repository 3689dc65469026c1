// The image's own byte routines, the Internet checksum and the shift-register generator, called
// on the real image with their data in scratch RAM.
#include <cstdint>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

class MemUtils : public fwtest::FirmwareTest {
 protected:
  static constexpr std::uint32_t kA = kScratch;
  static constexpr std::uint32_t kB = kScratch + 0x1000;

  std::uint32_t compare(const Bytes& a, const Bytes& b, std::uint32_t len) {
    board.write_bytes(kA, a);
    board.write_bytes(kB, b);
    return call("memcmp", {kA, kB, len});
  }
  std::uint32_t sum(const Bytes& data, std::uint32_t at = kA) {
    if (!data.empty()) board.write_bytes(at, data);
    return call("checksum", {at, static_cast<std::uint32_t>(data.size())});
  }
};

// The compiler calls memcpy and memset for structure copies and zero-filled arrays and uses the
// destination they hand back in r0.
TEST_F(MemUtils, CopyAndFillHandBackTheDestination) {
  EXPECT_EQ(call("memcpy", {kA + 3, kB, 7}), kA + 3);
  EXPECT_EQ(call("memset", {kA + 5, 0, 9}), kA + 5);
  EXPECT_EQ(call("memcpy", {kA, kB, 0}), kA);
  EXPECT_EQ(call("memset", {kA + 1, 0x55, 0}), kA + 1);
}

TEST_F(MemUtils, CopyTouchesExactlyLenBytes) {
  board.write_bytes(kA, Bytes(16, 0xEE));
  board.write_bytes(kB, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  call("memcpy", {kA + 1, kB + 1, 7});  // odd addresses on both sides
  EXPECT_EQ(board.read_bytes(kA, 10), (Bytes{0xEE, 2, 3, 4, 5, 6, 7, 8, 0xEE, 0xEE}));
  call("memcpy", {kA, kB, 0});
  EXPECT_EQ(board.read8(kA), 0xEE);
}

TEST_F(MemUtils, CopyRunsUpwardsOneByteAtATime) {
  board.write_bytes(kA, {0x61, 0x62, 0x63, 0x64, 0x65});
  call("memcpy", {kA + 1, kA, 4});
  EXPECT_EQ(board.read_bytes(kA, 5), (Bytes{0x61, 0x61, 0x61, 0x61, 0x61}));
}

TEST_F(MemUtils, FillTouchesExactlyLenBytes) {
  board.write_bytes(kA, Bytes(12, 0x11));
  call("memset", {kA + 3, 0xAB, 5});
  EXPECT_EQ(board.read_bytes(kA, 12),
            (Bytes{0x11, 0x11, 0x11, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0x11, 0x11, 0x11, 0x11}));
  call("memset", {kA, 0, 0});
  EXPECT_EQ(board.read8(kA), 0x11);
}

TEST_F(MemUtils, CompareGivesTheByteDifferenceModulo256) {
  struct Case {
    Bytes a, b;
    std::uint32_t len, expected;
  };
  const Case cases[] = {
      {{0x01}, {0x02}, 1, 0xFF},
      {{0x02}, {0x01}, 1, 0x01},
      {{0x01}, {0x02}, 0, 0},
      {{0x61, 0x62, 0x63, 0x64}, {0x61, 0x62, 0x78, 0x64}, 2, 0},
      {{0x61, 0x62, 0x63, 0x64}, {0x61, 0x62, 0x78, 0x64}, 4, 0xEB},
      {{0x00, 0x10}, {0x00, 0x10}, 2, 0},
      {{0xFF, 0x00}, {0x00, 0xFF}, 2, 0xFF},  // the first difference counts, not the last
      {{0x07, 0x00, 0x09}, {0x07, 0x00, 0x01}, 3, 0x08},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare(c.a, c.b, c.len), c.expected)
        << "len " << c.len << ", first bytes " << int(c.a[0]) << " and " << int(c.b[0]);
  }
}

TEST_F(MemUtils, RandomFromTheLoadValue) {
  const std::uint32_t expected[] = {0x1, 0x2, 0x4, 0x9, 0x12, 0x24, 0x49, 0x92};
  for (std::uint32_t v : expected) EXPECT_EQ(call("random", {0}), v);
}

TEST_F(MemUtils, RandomSeedReplacesTheRegister) {
  call("random", {0});
  call("random", {0});
  EXPECT_EQ(call("random", {0x12345678}), 0x2468ACF0u);
  EXPECT_EQ(call("random", {0}), 0x48D159E0u);
  // Bits 31, 21, 1 and 0 all set: an even count, so the new bit is 1.
  EXPECT_EQ(call("random", {0x80200003}), 0x00400007u);
  // Bit 21 alone: odd, the new bit is 0.
  EXPECT_EQ(call("random", {0x00200000}), 0x00400000u);
}

TEST_F(MemUtils, RandomAllOnesMapsToItself) {
  EXPECT_EQ(call("random", {0xFFFFFFFF}), 0xFFFFFFFFu);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(call("random", {0}), 0xFFFFFFFFu);
}

TEST_F(MemUtils, ChecksumOfKnownData) {
  struct Case {
    Bytes data;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {{0x45, 0x00, 0x00, 0x1C}, 0xBAE3},
      {{0x45, 0x00, 0x00, 0x1C, 0xBA, 0xE3}, 0},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01}, 0xFFFE},
      {{}, 0xFFFF},
      // An IPv4 header with its checksum field cleared, then holding it.
      {{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
        0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7},
       0xB861},
      {{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
        0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7},
       0},
      // Carries folded more than once: 4 x 0xFFFF + 0xFFFF.
      {Bytes(10, 0xFF), 0},
      // An odd last byte is the high byte of a word padded with 0.
      {{0x45, 0x00, 0x00, 0x1C, 0x01}, 0xB9E3},
      {{0xAB}, 0x54FF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sum(c.data), c.expected) << "over " << c.data.size() << " bytes";
  }
}

TEST_F(MemUtils, ChecksumReadsBytesAtAnyAddress) {
  const Bytes hdr{0x45, 0x00, 0x00, 0x1C, 0x12, 0x34};
  const std::uint32_t aligned = sum(hdr, kA);
  for (std::uint32_t off = 1; off < 4; ++off) EXPECT_EQ(sum(hdr, kB + off), aligned) << off;
}

TEST_F(MemUtils, ChecksumOfTheLongestArea) {
  // 32767 words of 0xFFFF and a last byte 0xFF (0xFF00): the 32-bit sum must not overflow.
  EXPECT_EQ(sum(Bytes(65535, 0xFF)), 0x00FFu);
}

}  // namespace
