// WAV files of the audio path: what the codec played (written) and what the recording side hears
// (read). 16-bit signed PCM, little-endian, stereo frames interleaved left first.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace sim {

// Writes `interleaved` (left, right, left, right ...) as a canonical 44-byte-header WAV file of
// two channels at `rate` frames per second. Throws std::runtime_error, naming the file, when the
// samples are not whole frames or the file cannot be written.
void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& interleaved,
               unsigned rate);

// A WAV file of two channels written as the audio is played, for runs of any length: samples go
// to the file through a small buffer, and the header's sizes are made right by close(). A run
// ended by a signal calls finish_from_signal() from its handler, which leaves the file whole
// with everything appended so far. Files stop growing at the format's 4 GB limit (close() then
// says how much was left out).
class WavStream {
 public:
  // Creates (or truncates) the file; throws std::runtime_error naming it when it cannot.
  WavStream(const std::filesystem::path& path, unsigned rate);
  ~WavStream();
  WavStream(const WavStream&) = delete;
  WavStream& operator=(const WavStream&) = delete;

  // Stereo frames, left first (an odd trailing sample is dropped).
  void append(std::span<const std::int16_t> interleaved);
  // The frame rate the header gives (it may change before close()).
  void set_rate(unsigned rate) { rate_.store(rate); }
  // Writes what is buffered and the header; throws std::runtime_error naming the file on a
  // write error or when samples were left out at the size limit. Further calls do nothing.
  void close();
  // The same, async-signal-safe and silent, for a SIGINT or SIGTERM handler.
  void finish_from_signal() noexcept;

  std::uint64_t data_bytes() const { return base_.load() + filled_.load(); }

 private:
  void flush();
  bool write_header() noexcept;

  std::filesystem::path path_;
  int fd_ = -1;
  std::atomic<unsigned> rate_;
  std::array<std::uint8_t, 1u << 16> buf_{};
  std::atomic<std::size_t> filled_{0};  // bytes of buf_ not yet in the file
  std::atomic<std::uint64_t> base_{0};  // data bytes in the file before buf_
  std::uint64_t dropped_ = 0;           // data bytes left out at the size limit
  bool failed_ = false;
};

struct WavData {
  unsigned rate = 0;
  std::vector<std::int16_t> interleaved;  // stereo frames, left first
};

// Reads a RIFF/WAVE file of 16-bit PCM, one or two channels (a mono file is taken as the same
// signal on both channels). Chunks other than "fmt " and "data" are skipped. Throws
// std::runtime_error, naming the file, on anything else or a truncated file.
WavData read_wav(const std::filesystem::path& path);

}  // namespace sim
