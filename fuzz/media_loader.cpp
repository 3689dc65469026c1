// The media image loader on any bytes: it loads the image or refuses it with a BoardError,
// never crashes or reads outside its input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "board/image_loader.hpp"
#include "core/bus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static sim::Bus bus(sim::s3cev40_memory());
  try {
    sim::load_media_image(bus, std::span(data, size), "fuzz-media.bin");
  } catch (const sim::BoardError&) {
  }
  return 0;
}
