// The framing of the GDB remote serial protocol: packets `$data#cs` read byte by byte with a
// bounded buffer, their checksums checked; replies framed with run-length encoding; hex and the
// `}` escape of binary data decoded with every malformed input refused rather than guessed at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class GdbPacketReader {
 public:
  // The longest packet data accepted (also the PacketSize the server announces).
  static constexpr std::size_t kMaxData = 16384;

  enum class Kind {
    Packet,       // data with a good checksum: acknowledge with '+' and answer it
    TooLong,      // a good checksum but more data than kMaxData: acknowledge, answer an error
    BadChecksum,  // ask for it again with '-'
    Interrupt,    // 0x03 outside a packet
    Ack,          // '+' outside a packet
    Nak,          // '-' outside a packet: send the last reply again
  };
  struct Event {
    Kind kind;
    std::string data;  // Packet only: the data between '$' and '#' as sent (escapes kept)
  };

  // Takes one byte from the debugger; returns what it completed, if anything.
  std::optional<Event> feed(char c);
  // Every byte of `bytes`; the events in order.
  std::vector<Event> feed(std::string_view bytes);
  // Forgets any half-read packet (a new connection).
  void reset();
  // Bytes of packet data held (never more than kMaxData).
  std::size_t buffered() const { return data_.size(); }

 private:
  enum class State { Idle, Data, Check1, Check2 };
  State state_ = State::Idle;
  std::string data_;
  std::uint8_t sum_ = 0;
  std::uint8_t check_ = 0;
  bool too_long_ = false;
};

// `$data#cs` with runs of a repeated character run-length encoded. `data` must not hold
// '$', '#', '}' or '*' (every reply of the server is text).
std::string gdb_frame(std::string_view data);

// A hex number of 1 to 8 digits at `pos`; advances `pos` past it.
std::optional<std::uint32_t> gdb_parse_hex(std::string_view s, std::size_t& pos);
// Pairs of hex digits as bytes; nullopt for an odd length or any non-hex character.
std::optional<std::vector<std::uint8_t>> gdb_decode_hex(std::string_view s);
// Bytes as lower-case hex pairs.
std::string gdb_encode_hex(std::string_view bytes);
// The binary data of an X packet with its escapes (`}` then the byte xor 0x20) undone; nullopt
// when it ends inside an escape.
std::optional<std::vector<std::uint8_t>> gdb_unescape(std::string_view s);

}  // namespace sim
