/*
 * Prepares text for error lines and explains in words why a path cannot be read or written. The
 * two path checks go from the most specific cause to the least, and the first that applies is
 * returned.
 */
#include "frontends/messages.hpp"

#include <unistd.h>

#include <cctype>
#include <system_error>

namespace sim {

std::string clip_long_words(std::string_view text, std::size_t max_word) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\n') {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
    const std::size_t len = end - i;
    // A word of exactly max_word bytes is kept whole and gets no length note.
    const std::size_t keep = len > max_word ? max_word : len;
    for (std::size_t k = i; k < i + keep; ++k) {
      const auto c = static_cast<unsigned char>(text[k]);
      out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
    }
    if (keep < len) out += "... (" + std::to_string(len) + " bytes)";
    i = end;
  }
  return out;
}

std::optional<std::string> unreadable_reason(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  // With an error code, status() reports failure through its result instead of throwing; it
  // follows symbolic links.
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (!fs::exists(st)) return "no such file";
  if (fs::is_directory(st)) return "it is a directory";
  if (!fs::is_regular_file(st)) return "not a regular file";
  if (::access(path.c_str(), R_OK) != 0) return "the file cannot be read";
  return std::nullopt;
}

std::optional<std::string> unwritable_reason(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (path.empty()) return "no file name";
  const auto st = fs::status(path, ec);
  if (fs::is_directory(st)) return "it is a directory";
  if (fs::exists(st)) {
    if (::access(path.c_str(), W_OK) != 0) return "the file cannot be written";
    return std::nullopt;
  }
  // A bare name such as "out.txt" has an empty parent, which stands for the current folder.
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (!fs::is_directory(dir, ec)) return "no folder " + dir.string();
  // Creating an entry in a folder takes both write and search permission on it.
  if (::access(dir.c_str(), W_OK | X_OK) != 0)
    return "the folder " + dir.string() + " cannot be written";
  return std::nullopt;
}

}  // namespace sim
