// A state file that is not one, is damaged, comes from another version or from other files is
// refused with one line saying which, before anything of the board is touched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board.hpp"
#include "board/state_file.hpp"

namespace sim {
namespace {

struct Made {
  std::uint32_t version = kStateVersion;
  std::uint64_t image = 0;  // hashes of the files (a board loaded with none has 0)
  bool fix_checksum = true;
  std::size_t cut = 0;    // bytes cut off the end (before the checksum is made)
  const char* next = "";  // a section after the clock
};

// A file as the saver lays it out, with a body that only has the board's clock.
std::vector<std::uint8_t> make(const Made& m) {
  StateWriter w;
  for (char c : std::string("S3EVSTAT")) w.u8(static_cast<std::uint8_t>(c));
  w.u32(m.version);
  w.u64(0);
  w.section("files", [&] {
    w.u64(m.image);
    w.u64(0);
    w.u64(0);
  });
  Clock clock;
  clock.save_state(w);
  if (*m.next) w.section(m.next, [] {});
  auto bytes = w.take();
  bytes.resize(bytes.size() - m.cut);
  if (m.fix_checksum) {
    const std::uint64_t sum = hash_bytes(std::span(bytes).subspan(20));
    for (unsigned i = 0; i < 8; ++i) bytes[12 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
  }
  return bytes;
}

TEST(StateFile, BadFilesAreRefusedWithOneLineSayingWhy) {
  Board board;
  board.log().set_echo(nullptr);
  const auto flipped = [] {
    auto b = make({});
    b[30] ^= 0x10;
    return b;
  }();
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* says;
  } cases[] = {
      {"no state", {'h', 'o', 'l', 'a'}, "not a saved state of this board"},
      {"another version", make({.version = 7}), "format version 7, this program reads"},
      {"a flipped bit", flipped, "damaged (its checksum does not match)"},
      {"other files", make({.image = 42}), "saved with another firmware image"},
      {"cut short", make({.cut = 3}), "truncated"},
      {"a part out of place", make({.next = "zzz"}), "section 'zzz' where 'board' belongs"},
  };
  for (const auto& c : cases) {
    try {
      load_state_bytes(board, c.bytes, "x.state");
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const StateError& e) {
      const std::string msg = e.what();
      EXPECT_EQ(msg.rfind("state file 'x.state'", 0), 0u) << c.what << ": " << msg;
      EXPECT_NE(msg.find(c.says), std::string::npos) << c.what << ": " << msg;
      EXPECT_EQ(msg.find('\n'), std::string::npos) << c.what << ": " << msg;
    }
  }
}

}  // namespace
}  // namespace sim
