// Error lines as users see them: whatever a user typed or a file held is echoed in them, so a
// runaway token (a 10 MB argument, a binary file taken for a script) is cut to a readable length,
// and an output path is checked for writing before a run rather than after it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

// `text` with every run of non-blank characters longer than `max_word` cut to its start, "...",
// and its length in bytes; control bytes shown as '?'.
std::string clip_long_words(std::string_view text, std::size_t max_word = 160);

// Why `path` is no file to read (missing, a directory, not a regular file), or nullopt.
std::optional<std::string> unreadable_reason(const std::filesystem::path& path);

// Why a file could not be created at `path` (a missing or unwritable folder, a directory in
// its place, an existing file that cannot be written), or nullopt when it can. Nothing is
// created.
std::optional<std::string> unwritable_reason(const std::filesystem::path& path);

}  // namespace sim
