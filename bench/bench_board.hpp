// What the benchmarks share: a board with the built image, loader ROM and (optionally) media,
// each overridable from the environment (S3CEV40_FIRMWARE, S3CEV40_ROM, S3CEV40_MEDIA).
#pragma once

#include <cstdlib>
#include <string>

#include "board/board.hpp"

namespace bench {

inline std::string artefact(const char* env, const char* fallback) {
  const char* v = std::getenv(env);
  return v && *v ? v : fallback;
}

// Loads the image and the ROM, and the media unless `media` is false; guest errors are kept
// quiet (the benchmarks count them instead).
inline void load(sim::Board& board, bool media = true) {
  board.log().set_echo(nullptr);
  board.load_elf(artefact("S3CEV40_FIRMWARE", S3CEV40_DEFAULT_FIRMWARE));
  board.load_rom(artefact("S3CEV40_ROM", S3CEV40_DEFAULT_ROM));
  if (media) board.load_media(artefact("S3CEV40_MEDIA", S3CEV40_DEFAULT_MEDIA));
}

}  // namespace bench
