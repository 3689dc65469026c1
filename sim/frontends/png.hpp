// The LCD panel image as a PNG file: 320x240, 8-bit grey, as a person sees the panel (grey
// level 0 is white, 15 black; level L is stored as 255 - 17 L). An unlit panel is written all
// black, which reads back as level 15 everywhere (the model's unlit panel).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace sim {

// Writes `levels` (320x240 grey levels 0..15, row by row) to `path`; a dark panel when `lit`
// is false. Throws std::runtime_error, naming the file, when the levels are not a panel image
// or the file cannot be written.
void write_panel_png(const std::filesystem::path& path, const std::vector<std::uint8_t>& levels,
                     bool lit);

// Reads a panel image written as above (any PNG colour type is accepted as long as every pixel
// is an opaque grey of one of the sixteen levels) back into 320x240 levels 0..15. Throws
// std::runtime_error, naming the file, on a file that cannot be read or decoded, of another
// size, or with a pixel that is not one of the levels.
std::vector<std::uint8_t> read_panel_png(const std::filesystem::path& path);

}  // namespace sim
