// The console's ISO-8859-1 and the UTF-8 of terminals and browsers, both ways.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

// ISO-8859-1 text as UTF-8.
std::string latin1_to_utf8(std::string_view latin1);
void append_utf8(std::string& out, std::uint8_t latin1);
// A byte of console output as a person reads it in a message: printable ASCII and Latin-1
// letters as UTF-8, every other byte as \xHH.
void append_shown(std::string& out, std::uint8_t latin1);

// UTF-8 typed by a user, one byte at a time, as ISO-8859-1: a character beyond U+00FF becomes
// '?', a malformed sequence passes its bytes through.
class Utf8ToLatin1 {
 public:
  // Appends what `byte` completes to `out`.
  void feed(std::uint8_t byte, std::string& out);

 private:
  std::uint32_t code_ = 0;
  int need_ = 0;
  std::string held_;
};

// The Enter of a terminal program, one byte at a time, as the firmware's line end: CR alone,
// LF alone and CR LF are each one line feed (and CR NUL, telnet's bare CR, is one too).
class EnterAsLineFeed {
 public:
  // The byte to pass on (a CR becomes LF), or -1 when `byte` ends an Enter already passed.
  int feed(std::uint8_t byte) {
    const bool after_cr = after_cr_;
    after_cr_ = byte == '\r';
    if (after_cr && (byte == '\n' || byte == '\0')) return -1;
    return byte == '\r' ? '\n' : byte;
  }

 private:
  bool after_cr_ = false;
};

}  // namespace sim
