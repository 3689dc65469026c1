/*
 * Writes and reads the length-prefixed parts of a saved state. The writer puts a zero length at
 * the head of a section and patches it once the body is known. The reader passes every read
 * through take(), which checks the bounds and moves the position, and hands out each section as a
 * reader of its own.
 */
#include "state_io.hpp"

#include <algorithm>
#include <limits>

namespace sim {

namespace {
// Shared by writer and reader, so a tag that could be written can also be read back.
constexpr std::size_t kMaxTag = 64;
}

void StateWriter::bytes(std::span<const std::uint8_t> b) {
  if (b.size() > std::numeric_limits<std::uint32_t>::max())
    throw StateError("state part of " + std::to_string(b.size()) + " bytes is too long");
  u32(static_cast<std::uint32_t>(b.size()));
  raw(b);
}

void StateWriter::str(std::string_view s) {
  bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// Returns the offset of the length, not a pointer, since out_ may move as the body grows.
std::size_t StateWriter::open_section(std::string_view tag) {
  if (tag.empty() || tag.size() > kMaxTag)
    throw StateError("state section tag '" + std::string(tag) + "' is empty or too long");
  str(tag);
  const std::size_t at = out_.size();
  u32(0);
  return at;
}

void StateWriter::close_section(std::size_t length_at) {
  // The 4 bytes of the length itself don't count. With tag "cpu" and a 6-byte body, the length is
  // at 7 and the stream ends at 17: 17 - 7 - 4 = 6.
  const std::size_t n = out_.size() - length_at - 4;
  if (n > std::numeric_limits<std::uint32_t>::max())
    throw StateError("state section of " + std::to_string(n) + " bytes is too long");
  for (unsigned i = 0; i < 4; ++i) out_[length_at + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

void StateReader::fail(const std::string& what) const {
  throw StateError(where_ + ": " + what);
}

std::span<const std::uint8_t> StateReader::take(std::size_t n, const char* what) {
  // Comparing with left() avoids pos_ + n, which could overflow for a damaged length. The result
  // is a view into the input, not a copy.
  if (n > left())
    fail(std::string("truncated: ") + what + " of " + std::to_string(n) +
         " bytes wanted at offset " + std::to_string(pos_) + ", " + std::to_string(left()) +
         " left");
  const auto b = in_.subspan(pos_, n);
  pos_ += n;
  return b;
}

bool StateReader::boolean() {
  const std::uint8_t v = u8();
  if (v > 1) fail("a flag holds " + std::to_string(v) + ", not 0 or 1");
  return v != 0;
}

std::span<const std::uint8_t> StateReader::bytes(std::size_t max) {
  const std::uint32_t n = u32();
  if (n > max)
    fail("a part of " + std::to_string(n) + " bytes where at most " + std::to_string(max) +
         " belong");
  return take(n, "bytes");
}

void StateReader::bytes_into(std::span<std::uint8_t> dst) {
  const std::uint32_t n = u32();
  // Checked before the copy, which would otherwise overrun dst or leave part of it unset.
  if (n != dst.size())
    fail("a part of " + std::to_string(n) + " bytes where " + std::to_string(dst.size()) +
         " belong");
  const auto b = take(n, "bytes");
  std::copy(b.begin(), b.end(), dst.begin());
}

std::string StateReader::str(std::size_t max) {
  const auto b = bytes(max);
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

StateReader StateReader::section(std::string_view tag) {
  const std::string got = str(kMaxTag);
  if (got != tag) fail("section '" + got + "' where '" + std::string(tag) + "' belongs");
  const std::uint32_t n = u32();
  // The child sees only its body and reports errors under a path such as "state/cpu"; this reader
  // already stands after the section.
  return StateReader(take(n, "section body"), where_ + "/" + got);
}

std::string StateReader::peek_tag() const {
  // Only the copy moves; a truncated or overlong tag still fails as in str().
  StateReader copy = *this;
  return copy.str(kMaxTag);
}

void StateReader::expect_end() const {
  if (!at_end()) fail(std::to_string(left()) + " bytes left unread");
}

}  // namespace sim
