// The saved-state loader on any bytes: it loads the state or refuses it with a StateError,
// never crashes or reads outside its input. The checksum is made right first, so that inputs
// reach the parts behind it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "board/board.hpp"
#include "board/state_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static sim::Board& board = []() -> sim::Board& {
    static sim::Board b;
    b.log().set_echo(nullptr);
    return b;
  }();
  constexpr std::size_t kHeader = 20, kChecksumAt = 12;  // magic, version, checksum
  std::vector<std::uint8_t> bytes(data, data + size);
  if (bytes.size() >= kHeader) {
    const std::uint64_t sum = sim::hash_bytes(std::span(bytes).subspan(kHeader));
    for (unsigned i = 0; i < 8; ++i)
      bytes[kChecksumAt + i] = static_cast<std::uint8_t>(sum >> (8 * i));
  }
  try {
    sim::load_state_bytes(board, bytes, "fuzz.state");
  } catch (const sim::StateError&) {
  }
  return 0;
}
