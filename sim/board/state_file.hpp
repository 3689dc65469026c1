// A saved board as a file: a magic, the format's version, a checksum of the rest, the hashes
// of the image, loader ROM and media the board was loaded with, then the board's state
// (Board::save_state) and what the frontends add after it (the input queues).
//
// A file that is not one, is damaged (the checksum), comes from another version or from other
// files is refused with a StateError of one line saying which.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "core/state_io.hpp"

namespace sim {

class Board;

constexpr std::uint32_t kStateVersion = 2;

std::uint64_t hash_bytes(std::span<const std::uint8_t> bytes);
// 0 when the file cannot be read (the load that follows reports why).
std::uint64_t hash_file(const std::filesystem::path& path);

// The parts the frontends save after the board's own, and read back in the same order.
using SaveMore = std::function<void(StateWriter&)>;
using LoadMore = std::function<void(StateReader&)>;

std::vector<std::uint8_t> save_state_bytes(const Board& board, const SaveMore& more = {});
// `name` names the state in messages.
void load_state_bytes(Board& board, std::span<const std::uint8_t> bytes, const std::string& name,
                      const LoadMore& more = {});

// As above, through a file; the file is written whole or not at all (a temporary beside it is
// renamed). A file that cannot be read or written is a StateError too.
void save_state_file(const Board& board, const std::filesystem::path& path,
                     const SaveMore& more = {});
void load_state_file(Board& board, const std::filesystem::path& path, const LoadMore& more = {});

}  // namespace sim
