/*
 * Converts between the two encodings a byte at a time; only Utf8ToLatin1 keeps state, holding an
 * unfinished sequence until a later byte completes or breaks it.
 */
#include "frontends/latin1.hpp"

namespace sim {

void append_shown(std::string& out, std::uint8_t c) {
  if ((c >= 0x20 && c < 0x7F) || c >= 0xA0) return append_utf8(out, c);
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

void append_utf8(std::string& out, std::uint8_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    // 0xE9 becomes 0xC3 0xA9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string latin1_to_utf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (char c : latin1) append_utf8(out, static_cast<std::uint8_t>(c));
  return out;
}

void Utf8ToLatin1::feed(std::uint8_t b, std::string& out) {
  if (need_ > 0 && (b & 0xC0) == 0x80) {
    code_ = (code_ << 6) | (b & 0x3F);
    held_ += static_cast<char>(b);
    if (--need_ == 0) {
      out += code_ <= 0xFF ? static_cast<char>(code_) : '?';
      held_.clear();
    }
    return;
  }
  out += held_;  // a sequence cut short: its bytes as they came
  held_.clear();
  need_ = 0;
  // Other bytes cannot start a valid sequence, so they pass straight through.
  if (b >= 0xC2 && b <= 0xF4) {
    need_ = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
    // Keeps the lead byte's payload: mask 0x1F, 0x0F or 0x07 for one, two or three bytes to come.
    code_ = b & (0x3F >> need_);
    held_ += static_cast<char>(b);
  } else {
    out += static_cast<char>(b);
  }
}

}  // namespace sim
