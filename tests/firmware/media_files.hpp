// The committed pictures and sounds as the tests expect to see them on the board: the frame a
// picture fills, the samples a clip plays, a clip found in what the codec played, and the
// register number drawn over a picture.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fwtest::media {

constexpr std::uint32_t kFrameBytes = 38400;
constexpr std::size_t kSamplesPerSec = 2 * 31250;  // stereo

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string media_path(const std::string& name) {
  return std::string(S3CEV40_SOURCE_DIR) + "/media/out/" + name;
}

// The frame buffer that a picture fills: rows flipped, every byte complemented.
inline std::vector<std::uint8_t> picture_frame(const std::string& name) {
  const std::vector<std::uint8_t> bmp = read_file(media_path(name + ".bmp"));
  const std::uint32_t offset = bmp[10] | bmp[11] << 8 | bmp[12] << 16 | bmp[13] << 24;
  std::vector<std::uint8_t> frame(kFrameBytes);
  for (unsigned y = 0; y < 240; y++)
    for (unsigned x = 0; x < 160; x++)
      frame[160 * (239 - y) + x] = static_cast<std::uint8_t>(~bmp[offset + 160 * y + x]);
  return frame;
}

// The samples of a sound clip (canonical 44-byte header), interleaved left and right.
inline std::vector<std::int16_t> clip_samples(const std::string& name) {
  const std::vector<std::uint8_t> wav = read_file(media_path(name + ".wav"));
  std::vector<std::int16_t> samples((wav.size() - 44) / 2);
  for (std::size_t i = 0; i < samples.size(); i++)
    samples[i] = static_cast<std::int16_t>(wav[44 + 2 * i] | wav[45 + 2 * i] << 8);
  return samples;
}

// Where the whole of `clip` lies in `audio` at or after `from`, or npos.
inline std::size_t find_clip(const std::vector<std::int16_t>& audio,
                             const std::vector<std::int16_t>& clip, std::size_t from = 0) {
  if (from > audio.size()) return std::string::npos;
  const auto it = std::search(audio.begin() + static_cast<std::ptrdiff_t>(from), audio.end(),
                              clip.begin(), clip.end());
  return it == audio.end() ? std::string::npos : static_cast<std::size_t>(it - audio.begin());
}

// Glyph rows of the digits in the 8x16 font.
inline constexpr std::uint8_t kDigitRows[10][16] = {
    {0, 0, 0, 0x7c, 0xc6, 0xce, 0xde, 0xf6, 0xe6, 0xc6, 0xc6, 0x7c, 0, 0, 0, 0},
    {0, 0, 0, 0x18, 0x38, 0x78, 0x18, 0x18, 0x18, 0x18, 0x18, 0x7e, 0, 0, 0, 0},
    {0, 0, 0, 0x7c, 0xc6, 0x06, 0x0c, 0x18, 0x30, 0x60, 0xc6, 0xfe, 0, 0, 0, 0},
    {0, 0, 0, 0x7c, 0xc6, 0x06, 0x06, 0x3c, 0x06, 0x06, 0xc6, 0x7c, 0, 0, 0, 0},
    {0, 0, 0, 0x0c, 0x1c, 0x3c, 0x6c, 0xcc, 0xfe, 0x0c, 0x0c, 0x1e, 0, 0, 0, 0},
    {0, 0, 0, 0xfe, 0xc0, 0xc0, 0xc0, 0xfc, 0x06, 0x06, 0xc6, 0x7c, 0, 0, 0, 0},
    {0, 0, 0, 0x38, 0x60, 0xc0, 0xc0, 0xfc, 0xc6, 0xc6, 0xc6, 0x7c, 0, 0, 0, 0},
    {0, 0, 0, 0xfe, 0xc6, 0x06, 0x0c, 0x18, 0x30, 0x30, 0x30, 0x30, 0, 0, 0, 0},
    {0, 0, 0, 0x7c, 0xc6, 0xc6, 0xc6, 0x7c, 0xc6, 0xc6, 0xc6, 0x7c, 0, 0, 0, 0},
    {0, 0, 0, 0x7c, 0xc6, 0xc6, 0xc6, 0x7e, 0x06, 0x06, 0x0c, 0x78, 0, 0, 0, 0},
};

// `frame` with register `n` drawn over it in double size, black on white, at (150, 150).
inline std::vector<std::uint8_t> with_number(std::vector<std::uint8_t> frame, int n) {
  for (unsigned line = 0; line < 32; line++)
    for (unsigned col = 0; col < 16; col++) {
      const bool ink = kDigitRows[n][line / 2] & (0x80 >> (col / 2));
      const unsigned x = 150 + col, y = 150 + line;
      std::uint8_t& b = frame[160 * y + x / 2];
      const std::uint8_t level = ink ? 0xF : 0x0;
      b = x % 2 == 0 ? static_cast<std::uint8_t>((b & 0x0F) | level << 4)
                     : static_cast<std::uint8_t>((b & 0xF0) | level);
    }
  return frame;
}

}  // namespace fwtest::media
