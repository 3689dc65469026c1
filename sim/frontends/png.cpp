/*
 * Converts the panel's 16 grey levels to an 8-bit grey PNG and back. A lit panel reads back with
 * the levels it was written with; an unlit one is written all black, so it reads back as all 15.
 * Wrong sizes, levels or pixels and file errors throw a runtime_error naming the path.
 */
#include "png.hpp"

#include <lodepng.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "devices/lcd.hpp"

namespace sim {
namespace {

constexpr unsigned kWidth = LcdController::kWidth;
constexpr unsigned kHeight = LcdController::kHeight;
constexpr unsigned kMaxLevel = 15;
// The division is exact, so level 15 lands on 0 and reading divides back without rounding.
constexpr unsigned kStep = 255 / kMaxLevel;  // 17

std::runtime_error png_error(const std::filesystem::path& path, const std::string& what) {
  return std::runtime_error("panel image " + path.string() + ": " + what);
}

}  // namespace

void write_panel_png(const std::filesystem::path& path, const std::vector<std::uint8_t>& levels,
                     bool lit) {
  if (levels.size() != kWidth * kHeight)
    throw png_error(path, std::to_string(levels.size()) + " pixels given, 320x240 expected");
  // Zero is black, which an unlit panel keeps; its levels are then not range-checked.
  std::vector<unsigned char> grey(levels.size(), 0);
  if (lit) {
    for (std::size_t i = 0; i < levels.size(); ++i) {
      if (levels[i] > kMaxLevel)
        throw png_error(path, "grey level " + std::to_string(levels[i]) + " at (" +
                                  std::to_string(i % kWidth) + ", " + std::to_string(i / kWidth) +
                                  ") is above 15");
      // Level 3 gives 255 - 17 * 3 = 204.
      grey[i] = static_cast<unsigned char>(255 - kStep * levels[i]);
    }
  }
  std::vector<unsigned char> png;
  if (const unsigned err = lodepng::encode(png, grey, kWidth, kHeight, LCT_GREY, 8))
    throw png_error(path, std::string("cannot encode: ") + lodepng_error_text(err));
  // Written here rather than by lodepng, which does not see a failed write.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw png_error(path, std::string("cannot write: ") + std::strerror(errno));
  const bool written = std::fwrite(png.data(), 1, png.size(), f) == png.size();
  // Saved now because fclose may overwrite errno.
  const int write_errno = errno;
  // fclose comes first so that the file is closed even after a short write; it also flushes, so a
  // full disk may show only here.
  if (std::fclose(f) != 0 || !written)
    throw png_error(path,
                    std::string("cannot write: ") + std::strerror(written ? errno : write_errno));
}

std::vector<std::uint8_t> read_panel_png(const std::filesystem::path& path) {
  std::vector<unsigned char> rgba;
  unsigned w = 0;
  unsigned h = 0;
  // Other colour types are converted to RGBA, so a palette file passes too if its pixels are
  // right.
  if (const unsigned err = lodepng::decode(rgba, w, h, path.string(), LCT_RGBA, 8))
    throw png_error(path, std::string("cannot read: ") + lodepng_error_text(err));
  if (w != kWidth || h != kHeight)
    throw png_error(path,
                    "is " + std::to_string(w) + "x" + std::to_string(h) + ", 320x240 expected");
  std::vector<std::uint8_t> levels(kWidth * kHeight);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const unsigned char* px = &rgba[4 * i];
    const unsigned v = px[0];
    // 204 leaves 51, a multiple of 17, hence level 3; 200 leaves 55 and is refused.
    if (px[1] != v || px[2] != v || px[3] != 255 || (255 - v) % kStep != 0)
      throw png_error(path, "pixel (" + std::to_string(i % kWidth) + ", " +
                                std::to_string(i / kWidth) + ") is not one of the 16 panel greys");
    levels[i] = static_cast<std::uint8_t>((255 - v) / kStep);
  }
  return levels;
}

}  // namespace sim
