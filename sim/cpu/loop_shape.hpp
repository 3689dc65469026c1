// Polling loops whose rounds their ARM code alone decides, recognised from the code.
#pragma once

#include <cstdint>
#include <span>

namespace sim::cpu {

// A polling loop whose round the code alone decides: straight-line ARM code from the polling
// load to a branch back to it, with no store and no other memory access, in which each register
// and flag written is written before it is read in the round, and each one read and not written
// stays as it is. A round that starts with a given value loaded, and the same registers and flags
// read, then always ends in the same registers and flags, and a round that came back does so
// again with that value.
struct PollLoopShape {
  unsigned len = 0;                                // instructions in a round; 0: not such a loop
  std::uint16_t written = 0;                       // registers a round writes (a bit each)
  std::uint16_t read = 0;                          // registers it reads and does not write
  std::uint8_t flags_written = 0, flags_read = 0;  // N 8, Z 4, C 2, V 1
};
// `code` holds the words from the polling load on.
PollLoopShape poll_loop_shape(std::span<const std::uint32_t> code);

}  // namespace sim::cpu
