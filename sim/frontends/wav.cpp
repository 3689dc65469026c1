/*
 * Writes and reads 16-bit PCM WAV files, either whole from a vector or as a stream that grows
 * while the audio plays. In the stream, append() packs frames into a buffer, flush() puts the
 * buffer at its place in the file, and close() rewrites the header with the final size. The amount
 * of data is held in two atomics, bytes in the file and bytes in the buffer, and the signal path
 * works from the same two counts. Reading loads the whole file and walks its chunks up to the
 * first data chunk.
 */
#include "wav.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace sim {
namespace {

std::runtime_error wav_error(const std::filesystem::path& path, const std::string& what) {
  return std::runtime_error("sound file " + path.string() + ": " + what);
}

void put16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
// The casts to uint8_t matter: a plain char may be signed, and 0x80 would then spread ones over
// the upper bits. The caller makes sure that at + 1 lies inside the string.
std::uint32_t get16(const std::string& s, std::size_t at) {
  return static_cast<std::uint8_t>(s[at]) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 1])) << 8;
}
std::uint32_t get32(const std::string& s, std::size_t at) {
  return get16(s, at) | get16(s, at + 2) << 16;
}

}  // namespace

void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& interleaved,
               unsigned rate) {
  if (interleaved.size() % 2)
    throw wav_error(path, "an odd number of samples is not a whole number of stereo frames");
  const std::uint64_t bytes = 2 * std::uint64_t{interleaved.size()};
  if (bytes > 0xFFFFFFFFull - 36) throw wav_error(path, "too long for a WAV file");
  std::string out;
  out.reserve(44 + bytes);
  out += "RIFF";
  // The RIFF size leaves out its own tag and length, 8 of the 44 header bytes: two frames are 8
  // data bytes and give a size of 44.
  put32(out, static_cast<std::uint32_t>(36 + bytes));
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, 2);  // channels
  put32(out, rate);
  put32(out, rate * 4);  // bytes per second
  put16(out, 4);         // bytes per frame
  put16(out, 16);        // bits per sample
  out += "data";
  put32(out, static_cast<std::uint32_t>(bytes));
  for (const std::int16_t s : interleaved) put16(out, static_cast<std::uint16_t>(s));
  std::ofstream f(path, std::ios::binary);
  if (!f) throw wav_error(path, "cannot be created");
  f.write(out.data(), static_cast<std::streamsize>(out.size()));
  if (!f) throw wav_error(path, "cannot be written");
}

namespace {

constexpr std::uint64_t kWavHeader = 44;
// The RIFF size field must hold 36 + data in 32 bits. The limit is 4294967259, so whole frames end
// at 4294967256.
constexpr std::uint64_t kWavMaxData = 0xFFFFFFFFull - 36;

// The canonical header for `data` bytes of 16-bit stereo at `rate`, built without allocating.
std::array<std::uint8_t, kWavHeader> wav_header(std::uint32_t data, unsigned rate) {
  std::array<std::uint8_t, kWavHeader> h{};
  std::size_t at = 0;
  auto tag = [&](const char* t) {
    for (int i = 0; i < 4; ++i) h[at++] = static_cast<std::uint8_t>(t[i]);
  };
  auto le = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) h[at++] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  tag("RIFF");
  le(36 + data, 4);
  tag("WAVE");
  tag("fmt ");
  le(16, 4);
  le(1, 2);  // PCM
  le(2, 2);  // channels
  le(rate, 4);
  le(rate * 4, 4);  // bytes per second
  le(4, 2);         // bytes per frame
  le(16, 2);        // bits per sample
  tag("data");
  le(data, 4);
  return h;
}

// Goes on after a short write and retries one cut off by a signal. A write of zero bytes counts as
// failure, so the loop cannot spin. With n == 0 it succeeds without a system call.
bool pwrite_all(int fd, const std::uint8_t* p, std::size_t n, off_t at) noexcept {
  while (n) {
    const ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w, n -= static_cast<std::size_t>(w), at += w;
  }
  return true;
}

}  // namespace

WavStream::WavStream(const std::filesystem::path& path, unsigned rate) : path_(path), rate_(rate) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) throw wav_error(path, std::string("cannot be created: ") + std::strerror(errno));
  // A header for zero data bytes goes in first, so the audio starts at offset 44. The destructor
  // does not run when a constructor throws, so the descriptor is closed here.
  if (!write_header()) {
    ::close(fd_);
    fd_ = -1;
    throw wav_error(path, std::string("cannot be written: ") + std::strerror(errno));
  }
}

WavStream::~WavStream() {
  try {
    close();
  } catch (const std::exception&) {
  }
}

// Stores into the buffer first and publishes the bytes after; flush() writes the buffer where
// it belongs in the file, then empties it, then moves the base. A signal at any point between
// sees a buffer and a base that together describe bytes the file holds or can be given again.
void WavStream::append(std::span<const std::int16_t> interleaved) {
  if (fd_ < 0) return;
  std::size_t samples = interleaved.size() & ~std::size_t{1};
  for (std::size_t i = 0; i < samples;) {
    // Checked before the buffer is looked at, because a full file must not be flushed and filled
    // again. What is left is counted in bytes: 10 samples add 20.
    if (data_bytes() + 4 > kWavMaxData) {
      dropped_ += 2 * (samples - i);
      return;
    }
    std::size_t filled = filled_.load();
    // The buffer holds 65536 bytes, a multiple of 4, so it fills exactly after 16384 frames and no
    // frame is split between two flushes.
    if (filled + 4 > buf_.size()) {
      flush();
      filled = 0;
    }
    for (; i < samples && filled + 4 <= buf_.size() && base_.load() + filled + 4 <= kWavMaxData;
         i += 2) {
      for (int k = 0; k < 2; ++k) {
        const auto v = static_cast<std::uint16_t>(interleaved[i + k]);
        buf_[filled++] = static_cast<std::uint8_t>(v);
        buf_[filled++] = static_cast<std::uint8_t>(v >> 8);
      }
    }
    filled_.store(filled);
  }
}

void WavStream::flush() {
  const std::size_t n = filled_.load();
  // The base moves on even after a failed write, so later data keeps its right offset; failed_
  // makes close() report the loss.
  if (n && !pwrite_all(fd_, buf_.data(), n, static_cast<off_t>(kWavHeader + base_.load())))
    failed_ = true;
  filled_.store(0);
  base_.fetch_add(n);
}

// Counts only the bytes already flushed, so close() has to call flush() first.
bool WavStream::write_header() noexcept {
  const auto h = wav_header(static_cast<std::uint32_t>(base_.load()), rate_.load());
  return pwrite_all(fd_, h.data(), h.size(), 0);
}

void WavStream::close() {
  if (fd_ < 0) return;
  flush();
  const bool ok = !failed_ && write_header();
  const bool closed = ::close(fd_) == 0;
  // Cleared before anything is thrown, so the destructor's own close() finds nothing to do and the
  // descriptor is closed once.
  fd_ = -1;
  if (!ok || !closed) throw wav_error(path_, "cannot be written");
  if (dropped_) {
    // Four bytes are one frame: 705600 dropped bytes at 44100 frames per second are 4 s. The cast
    // cuts off any fraction.
    const double seconds = static_cast<double>(dropped_) / 4.0 / rate_.load();
    throw wav_error(path_, "the last " + std::to_string(static_cast<long long>(seconds)) +
                               " s of audio were left out: a WAV file holds at most 4 GB");
  }
}

// Changes neither count and leaves the descriptor open. The buffer goes to the offset flush()
// would use, and the header counts base + filled, but only if those bytes were written.
void WavStream::finish_from_signal() noexcept {
  if (fd_ < 0) return;
  const std::uint64_t base = base_.load();
  const std::size_t filled = filled_.load();
  if (pwrite_all(fd_, buf_.data(), filled, static_cast<off_t>(kWavHeader + base))) {
    const auto h = wav_header(static_cast<std::uint32_t>(base + filled), rate_.load());
    pwrite_all(fd_, h.data(), h.size(), 0);
  }
  ::fsync(fd_);
}

WavData read_wav(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw wav_error(path, "cannot be opened");
  const std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0)
    throw wav_error(path, "not a RIFF/WAVE file");
  WavData wav;
  unsigned channels = 0;
  bool have_fmt = false;
  std::size_t at = 12;
  while (at + 8 <= s.size()) {
    const std::string id = s.substr(at, 4);
    const std::uint32_t len = get32(s, at + 4);
    const std::size_t body = at + 8;
    // The loop condition guarantees body <= s.size(), so the subtraction cannot wrap, whatever
    // length the file claims.
    if (len > s.size() - body) throw wav_error(path, "chunk \"" + id + "\" is truncated");
    if (id == "fmt ") {
      if (len < 16) throw wav_error(path, "format chunk too short");
      const unsigned format = get16(s, body);
      channels = get16(s, body + 2);
      wav.rate = get32(s, body + 4);
      const unsigned bits = get16(s, body + 14);
      if (format != 1 || bits != 16)
        throw wav_error(path, "only 16-bit PCM is supported (format " + std::to_string(format) +
                                  ", " + std::to_string(bits) + " bits)");
      if (channels != 1 && channels != 2)
        throw wav_error(path, std::to_string(channels) + " channels: only mono or stereo");
      have_fmt = true;
    } else if (id == "data") {
      if (!have_fmt) throw wav_error(path, "data chunk before the format chunk");
      // An odd last byte is ignored: a length of 7 gives 3 samples.
      const std::size_t n = len / 2;
      wav.interleaved.reserve(channels == 1 ? 2 * n : n);
      for (std::size_t i = 0; i < n; ++i) {
        const auto v =
            static_cast<std::int16_t>(static_cast<std::uint16_t>(get16(s, body + 2 * i)));
        wav.interleaved.push_back(v);
        if (channels == 1) wav.interleaved.push_back(v);
      }
      // A stereo chunk may end in half a frame: 3 samples become 2. Mono data is already even, as
      // each sample was stored twice.
      if (wav.interleaved.size() % 2) wav.interleaved.pop_back();
      return wav;
    }
    // A 5-byte chunk takes 6 bytes, so the next one starts at body + 6.
    at = body + len + (len & 1);  // chunks are padded to an even length
  }
  throw wav_error(path, "no data chunk");
}

}  // namespace sim
