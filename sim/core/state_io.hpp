// The byte stream a saved board is written to and read back from.
//
// Values are little-endian and of fixed width whatever the host. A part of the state (a device,
// the core, the clock) goes in a section: a short tag naming it and the length of its body, so a
// reader can check it got the part it expected and that the part was read to its end. Every read
// is bounds-checked: a truncated or damaged stream gives a StateError saying what was being read
// and where, never a read outside the bytes given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// A state that cannot be written (a part that does not save) or read back (truncated, damaged,
// made by another build).
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StateWriter {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void u16(std::uint16_t v) { le(v, 2); }
  void u32(std::uint32_t v) { le(v, 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  // Raw bytes, no length: the reader must know how many.
  void raw(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // A length (u32) and the bytes.
  void bytes(std::span<const std::uint8_t> b);
  void str(std::string_view s);

  // A section: its tag, the length of its body, and the body `write()` puts. Sections nest.
  template <class F>
  void section(std::string_view tag, F&& write) {
    const std::size_t at = open_section(tag);
    write();
    close_section(at);
  }

  const std::vector<std::uint8_t>& data() const { return out_; }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::size_t open_section(std::string_view tag);
  void close_section(std::size_t length_at);
  void le(std::uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t> out_;
};

class StateReader {
 public:
  // `where` names what the bytes are (a file, a section) in error messages.
  explicit StateReader(std::span<const std::uint8_t> in, std::string where = "state")
      : in_(in), where_(std::move(where)) {}

  std::uint8_t u8() { return static_cast<std::uint8_t>(le(1, "u8")); }
  bool boolean();
  std::uint16_t u16() { return static_cast<std::uint16_t>(le(2, "u16")); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(le(4, "u32")); }
  std::uint64_t u64() { return le(8, "u64"); }
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
  std::span<const std::uint8_t> raw(std::size_t n) { return take(n, "bytes"); }
  // Reads what StateWriter::bytes wrote into `dst`, whose size the length must equal.
  void bytes_into(std::span<std::uint8_t> dst);
  // Reads what StateWriter::bytes wrote; `max` bounds the length a damaged stream may claim.
  std::span<const std::uint8_t> bytes(std::size_t max);
  std::string str(std::size_t max = 4096);

  // The body of the next section, which must carry `tag`; this reader moves past it.
  StateReader section(std::string_view tag);
  // The tag of the next section, without moving.
  std::string peek_tag() const;

  std::size_t left() const { return in_.size() - pos_; }
  bool at_end() const { return pos_ == in_.size(); }
  // Fails unless every byte was read: a part that reads less than was written is out of step.
  void expect_end() const;

  // An error naming this reader's place.
  [[noreturn]] void fail(const std::string& what) const;
  const std::string& where() const { return where_; }

 private:
  std::span<const std::uint8_t> take(std::size_t n, const char* what);
  std::uint64_t le(unsigned n, const char* what) {
    const auto b = take(n, what);
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= std::uint64_t{b[i]} << (8 * i);
    return v;
  }
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::string where_;
};

}  // namespace sim
