/*
 * Turns the debugger's byte stream into events and text replies into frames, and converts the hex
 * and escaped data they carry. The reader is a state machine whose state lasts between calls, so a
 * packet may arrive in pieces: '$' starts the data, '#' ends it, and two hex digits decide whether
 * it was good. Both directions sum the bytes as they travel, before any escape or run is undone.
 */
#include "frontends/gdb_packet.hpp"

#include "core/hex.hpp"

namespace sim {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// A run of `extra` more copies of the previous character is sent as '*' and extra + 29; the
// count must come out printable and must not be one of the protocol's own characters.
bool usable_run(std::size_t extra) {
  // 3 extra copies give 32, a space, and 97 give 126, '~', the ends of printable ASCII. The
  // characters refused below would stand for 6, 7, 14 and 16 copies.
  if (extra < 3 || extra > 97) return false;
  const char c = static_cast<char>(extra + 29);
  return c != '#' && c != '$' && c != '+' && c != '-';
}

}  // namespace

void GdbPacketReader::reset() {
  state_ = State::Idle;
  data_.clear();
  sum_ = 0;
  too_long_ = false;
}

std::optional<GdbPacketReader::Event> GdbPacketReader::feed(char c) {
  switch (state_) {
    case State::Idle:
      if (c == '$') {
        state_ = State::Data;
        data_.clear();
        sum_ = 0;
        too_long_ = false;
        return std::nullopt;
      }
      if (c == '\x03') return Event{Kind::Interrupt, {}};
      if (c == '+') return Event{Kind::Ack, {}};
      if (c == '-') return Event{Kind::Nak, {}};
      return std::nullopt;  // noise between packets
    case State::Data:
      if (c == '#') {
        state_ = State::Check1;
      } else if (c == '$') {
        // A '$' is never data (it is escaped in binary data): the packet before it was cut
        // short, and this one starts afresh.
        data_.clear();
        sum_ = 0;
        too_long_ = false;
      } else {
        // Bytes past kMaxData are still summed, so that a packet merely too long can be told from
        // a damaged one.
        sum_ = static_cast<std::uint8_t>(sum_ + static_cast<std::uint8_t>(c));
        if (data_.size() < kMaxData)
          data_ += c;
        else
          too_long_ = true;
      }
      return std::nullopt;
    case State::Check1:
    case State::Check2: {
      const int d = hex_digit(c);
      if (d < 0) {
        reset();
        if (c == '$') state_ = State::Data;  // the next packet has already begun
        return Event{Kind::BadChecksum, {}};
      }
      if (state_ == State::Check1) {
        // The high digit comes first: '3' then 'a' gives 0x30 | 0x0a = 0x3a.
        check_ = static_cast<std::uint8_t>(d << 4);
        state_ = State::Check2;
        return std::nullopt;
      }
      // The verdict and the data are taken out before reset() clears them.
      const bool good = static_cast<std::uint8_t>(check_ | d) == sum_;
      const bool too_long = too_long_;
      std::string data = std::move(data_);
      reset();
      if (!good) return Event{Kind::BadChecksum, {}};
      if (too_long) return Event{Kind::TooLong, {}};
      return Event{Kind::Packet, std::move(data)};
    }
  }
  return std::nullopt;
}

// A packet unfinished at the end of `bytes` stays in the reader for the next call.
std::vector<GdbPacketReader::Event> GdbPacketReader::feed(std::string_view bytes) {
  std::vector<Event> out;
  for (char c : bytes)
    if (auto e = feed(c)) out.push_back(std::move(*e));
  return out;
}

std::string gdb_frame(std::string_view data) {
  std::string out = "$";
  out.reserve(data.size() + 4);
  for (std::size_t i = 0; i < data.size();) {
    const char c = data[i];
    std::size_t run = 1;
    while (i + run < data.size() && data[i + run] == c) ++run;
    // A run of 8 has 7 extra; 7 and 6 would be sent as '$' and '#', so 5 is used: six characters
    // go as c*" and the loop meets the last two afresh.
    std::size_t extra = run - 1;
    while (extra >= 3 && !usable_run(extra)) --extra;  // a shorter run, the rest sent plainly
    if (extra >= 3) {
      out += c;
      out += '*';
      out += static_cast<char>(extra + 29);
      i += extra + 1;
    } else {
      out += c;
      i += 1;
    }
  }
  // Starts after the '$' and sums the encoded text, '*' and counts included.
  std::uint8_t sum = 0;
  for (std::size_t i = 1; i < out.size(); ++i)
    sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(out[i]));
  out += '#';
  out += kHexDigits[sum >> 4];
  out += kHexDigits[sum & 15];
  return out;
}

std::optional<std::uint32_t> gdb_parse_hex(std::string_view s, std::size_t& pos) {
  std::uint32_t v = 0;
  std::size_t n = 0;
  while (pos + n < s.size() && hex_digit(s[pos + n]) >= 0) {
    // A ninth digit is refused even after leading zeros; `pos` moves only on success.
    if (n == 8) return std::nullopt;  // wider than the core's 32-bit addresses
    v = v << 4 | static_cast<std::uint32_t>(hex_digit(s[pos + n]));
    ++n;
  }
  if (n == 0) return std::nullopt;
  pos += n;
  return v;
}

std::optional<std::vector<std::uint8_t>> gdb_decode_hex(std::string_view s) {
  // Empty input passes and gives an empty vector.
  if (s.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string gdb_encode_hex(std::string_view bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (char ch : bytes) {
    // A plain char may be signed, and a byte from 0x80 up would then index the digits negatively.
    const auto b = static_cast<std::uint8_t>(ch);
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 15];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> gdb_unescape(std::string_view s) {
  std::vector<std::uint8_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '}') {
      out.push_back(static_cast<std::uint8_t>(s[i]));
      continue;
    }
    // Steps onto the escaped byte: '}' then 0x03 gives 0x23, '#'.
    if (++i == s.size()) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(s[i] ^ 0x20));
  }
  return out;
}

}  // namespace sim
