// WAV files of the audio path: what the codec played (written) and what the recording side hears
// (read). 16-bit signed PCM, little-endian, stereo frames interleaved left first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace sim {

// Writes `interleaved` (left, right, left, right ...) as a canonical 44-byte-header WAV file of
// two channels at `rate` frames per second. Throws std::runtime_error, naming the file, when the
// samples are not whole frames or the file cannot be written.
void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& interleaved,
               unsigned rate);

struct WavData {
  unsigned rate = 0;
  std::vector<std::int16_t> interleaved;  // stereo frames, left first
};

// Reads a RIFF/WAVE file of 16-bit PCM, one or two channels (a mono file is taken as the same
// signal on both channels). Chunks other than "fmt " and "data" are skipped. Throws
// std::runtime_error, naming the file, on anything else or a truncated file.
WavData read_wav(const std::filesystem::path& path);

}  // namespace sim
