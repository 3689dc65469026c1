// Loading the board's images into its memories: the firmware (an ELF linked for RAM), the
// resident loader ROM (a raw image of bank 0) and the media (a raw image of RAM from
// kMediaBase).
//
// Every image is checked whole before a byte of it reaches memory; a failed load leaves the
// memories as they were. Each failure is a BoardError naming the file and what is wrong with it:
// - any file: missing, a directory or not a regular file, unreadable, empty, too large;
// - the firmware: not a 32-bit little-endian ARM executable, a header table outside the file or
//   of the wrong entry size, no loadable segment, a segment outside RAM, a segment whose file
//   size exceeds its memory size or whose bytes lie past the end of the file, a symbol table of
//   the wrong entry size or outside the file, a string table that is not one, an entry point in
//   no loaded segment;
// - the loader ROM: too short to hold the exception vectors;
// - the media: larger than the RAM from kMediaBase, a picture (BMP) or a sound (RIFF) on one of
//   its 64 KiB boundaries whose size runs past the end of the image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "board/board.hpp"

namespace sim {

// What the firmware image gives besides its segments.
struct ElfImage {
  std::uint32_t entry = 0;
  std::map<std::string, Symbol> symbols;  // raw and demangled plain names
};

// The whole of a regular file of at most `max_size` bytes. `what` names the kind of file in
// messages ("firmware image", "loader ROM" ...).
std::vector<std::uint8_t> read_image_file(const std::filesystem::path& path, const char* what,
                                          std::size_t max_size);

// Checks `bytes` as the firmware image and copies its loadable segments into RAM (the rest of
// each segment's memory size zeroed). `name` is the file's name for messages.
ElfImage load_elf_image(Bus& bus, std::span<const std::uint8_t> bytes, const std::string& name);
ElfImage load_elf_file(Bus& bus, const std::filesystem::path& path);

// The loader ROM: copied to bank 0, the rest of the ROM zeroed.
constexpr std::size_t kRomMinSize = 8 * 4;  // the eight exception vectors
void load_rom_image(Bus& bus, std::span<const std::uint8_t> bytes, const std::string& name);
void load_rom_file(Bus& bus, const std::filesystem::path& path);

// The media image: RAM from kMediaBase. The pictures (BMP) and sounds (RIFF) it holds start on
// 64 KiB boundaries; each one found there must end inside the image.
constexpr std::uint32_t kMediaAlign = 0x10000;
void load_media_image(Bus& bus, std::span<const std::uint8_t> bytes, const std::string& name);
void load_media_file(Bus& bus, const std::filesystem::path& path);

}  // namespace sim
