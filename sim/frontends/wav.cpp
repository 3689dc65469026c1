#include "wav.hpp"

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
      const std::size_t n = len / 2;
      wav.interleaved.reserve(channels == 1 ? 2 * n : n);
      for (std::size_t i = 0; i < n; ++i) {
        const auto v =
            static_cast<std::int16_t>(static_cast<std::uint16_t>(get16(s, body + 2 * i)));
        wav.interleaved.push_back(v);
        if (channels == 1) wav.interleaved.push_back(v);
      }
      if (wav.interleaved.size() % 2) wav.interleaved.pop_back();
      return wav;
    }
    at = body + len + (len & 1);  // chunks are padded to an even length
  }
  throw wav_error(path, "no data chunk");
}

}  // namespace sim
