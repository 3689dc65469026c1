// pgm2bmp4: turns an 8-bit grey picture (binary PGM, 320x240) into the board's wallpaper format,
// a bottom-up, uncompressed, 4-bit Windows bitmap with a fixed grey palette in which index 0 is
// black and index 15 is white (index i is grey 17 * i). The firmware complements each index into
// a darkness level, so the palette order is part of the format, not a matter of taste.
//
// Usage: pgm2bmp4 IN.pgm OUT.bmp       exit 0 on success, 2 on any error (one line on stderr)

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kRowBytes = kWidth / 2;  // two pixels a byte; already a multiple of 4
constexpr int kColours = 16;
constexpr std::uint32_t kFileHeader = 14;
constexpr std::uint32_t kInfoHeader = 40;
constexpr std::uint32_t kPixelOffset = kFileHeader + kInfoHeader + 4 * kColours;
constexpr std::uint32_t kPixelBytes = kRowBytes * kHeight;
static_assert(kRowBytes % 4 == 0, "rows need no padding");
static_assert(kPixelOffset == 118);

struct Failure {
  std::string what;
};

// Reads a binary PGM (P5) with maxval 255; comments are allowed between header fields.
std::vector<std::uint8_t> read_pgm(const std::string& path, int& width, int& height) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"cannot read '" + path + "'"};
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t pos = 0;
  auto skip_space = [&] {
    while (pos < data.size()) {
      if (data[pos] == '#') {
        while (pos < data.size() && data[pos] != '\n') ++pos;
      } else if (std::isspace(static_cast<unsigned char>(data[pos]))) {
        ++pos;
      } else {
        break;
      }
    }
  };
  auto number = [&] {
    skip_space();
    long value = 0;
    std::size_t start = pos;
    while (pos < data.size() && data[pos] >= '0' && data[pos] <= '9' && value < 100000)
      value = value * 10 + (data[pos++] - '0');
    if (pos == start) throw Failure{"'" + path + "' is not a binary PGM"};
    return value;
  };
  if (data.size() < 2 || data[0] != 'P' || data[1] != '5')
    throw Failure{"'" + path + "' is not a binary PGM (P5)"};
  pos = 2;
  width = static_cast<int>(number());
  height = static_cast<int>(number());
  long maxval = number();
  if (maxval != 255) throw Failure{"'" + path + "' must have 8-bit samples (maxval 255)"};
  ++pos;  // the single white-space byte before the samples
  std::size_t need = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (pos > data.size() || data.size() - pos < need)
    throw Failure{"'" + path + "' is shorter than its header says"};
  return {data.begin() + static_cast<std::ptrdiff_t>(pos),
          data.begin() + static_cast<std::ptrdiff_t>(pos + need)};
}

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// Grey 0..255 to the nearest of the sixteen palette levels.
std::uint8_t level_of(std::uint8_t grey) {
  return static_cast<std::uint8_t>((grey * 15 + 127) / 255);
}

std::vector<std::uint8_t> encode_bmp(const std::vector<std::uint8_t>& grey) {
  std::vector<std::uint8_t> out;
  out.reserve(kPixelOffset + kPixelBytes);
  out.push_back('B');
  out.push_back('M');
  put32(out, kPixelOffset + kPixelBytes);  // file size
  put32(out, 0);                           // reserved
  put32(out, kPixelOffset);
  put32(out, kInfoHeader);
  put32(out, kWidth);
  put32(out, kHeight);  // positive: the first row stored is the bottom line
  put16(out, 1);        // planes
  put16(out, 4);        // bits per pixel
  put32(out, 0);        // BI_RGB, uncompressed
  put32(out, kPixelBytes);
  put32(out, 2835);  // 72 dpi, both ways
  put32(out, 2835);
  put32(out, kColours);  // colours used
  put32(out, kColours);  // colours important
  for (int i = 0; i < kColours; ++i) {
    auto v = static_cast<std::uint8_t>(17 * i);
    out.insert(out.end(), {v, v, v, 0});  // blue, green, red, reserved
  }
  for (int y = kHeight - 1; y >= 0; --y) {
    const std::uint8_t* row = &grey[static_cast<std::size_t>(y) * kWidth];
    for (int x = 0; x < kWidth; x += 2)
      out.push_back(static_cast<std::uint8_t>(level_of(row[x]) << 4 | level_of(row[x + 1])));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc != 3) throw Failure{"usage: pgm2bmp4 IN.pgm OUT.bmp"};
    int width = 0, height = 0;
    auto grey = read_pgm(argv[1], width, height);
    if (width != kWidth || height != kHeight) {
      std::ostringstream msg;
      msg << "'" << argv[1] << "' is " << width << "x" << height << ", the panel needs " << kWidth
          << "x" << kHeight;
      throw Failure{msg.str()};
    }
    auto bmp = encode_bmp(grey);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bmp.data()), static_cast<std::streamsize>(bmp.size()));
    if (!out) throw Failure{std::string("cannot write '") + argv[2] + "'"};
    return 0;
  } catch (const Failure& f) {
    std::cerr << "pgm2bmp4: " << f.what << "\n";
    return 2;
  }
}
