// The firmware image loader on any bytes: it loads the image or refuses it with a BoardError,
// never crashes or reads outside its input, and what it accepts fits the board.
#include <cstddef>
#include <cstdint>
#include <span>

#include "board/image_loader.hpp"
#include "core/bus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static sim::Bus bus(sim::s3cev40_memory());
  try {
    const sim::ElfImage image = sim::load_elf_image(bus, std::span(data, size), "fuzz.elf");
    const std::uint32_t entry = image.entry & ~1u;
    if (entry < sim::kRamBase || entry - sim::kRamBase >= sim::kRamSize) __builtin_trap();
  } catch (const sim::BoardError&) {
  }
  return 0;
}
