// The media image loader on any bytes: it loads the image or refuses it with a BoardError,
// never crashes or reads outside its input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "board/image_loader.hpp"
#include "core/bus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static sim::GuestLog log;
  static sim::Clock clock;
  static sim::Bus bus(log, clock);
  try {
    sim::load_media_image(bus, std::span(data, size), "fuzz-media.bin");
  } catch (const sim::BoardError&) {
  }
  return 0;
}
