// What UART0 sent, kept within bounds for runs of any length: the recent output as text (at
// least the last kWindow bytes, at most twice that), the count of every byte ever sent, and
// counts of the texts someone asked to watch, over the whole output.
//
// A watched text is counted as std::string::find would count it from the start of the output,
// match after match without overlap, so a watcher answers "how often so far" for any length of
// run without the output being kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class ConsoleCapture {
 public:
  static constexpr std::size_t kWindow = 1u << 20;

  void put(char c) {
    text_.push_back(c);
    if (text_.size() >= 2 * kWindow) {
      const std::size_t drop = text_.size() - kWindow;
      text_.erase(0, drop);
      start_ += drop;
    }
    for (Watch& w : watches_) w.step(c);
  }

  // The recent output; its first byte is byte number start() of the whole output.
  const std::string& text() const { return text_; }
  std::uint64_t start() const { return start_; }
  std::uint64_t total() const { return start_ + text_.size(); }
  // Forgets the recent output (the total and the watchers' counts stay).
  void clear() {
    start_ += text_.size();
    text_.clear();
  }

  // Puts back a saved capture: `text` is the recent output, starting at byte number `start`.
  // Watchers already set go on counting from what follows.
  void restore(std::string text, std::uint64_t start) {
    text_ = std::move(text);
    start_ = start;
  }

  // Starts counting `needle` over the recent output and what follows; returns its handle for
  // count().
  std::size_t watch(std::string needle) {
    Watch& w = watches_.emplace_back(std::move(needle));
    for (char c : text_) w.step(c);
    return watches_.size() - 1;
  }
  std::uint64_t count(std::size_t handle) const { return watches_[handle].count; }
  // A watcher's count and how much of its text the output ends with, to set back after a load.
  struct WatchState {
    std::uint64_t count, matched;
  };
  WatchState watch_state(std::size_t handle) const {
    return {watches_[handle].count, watches_[handle].matched};
  }
  void set_watch_state(std::size_t handle, std::uint64_t count, std::uint64_t matched) {
    watches_[handle].count = count;
    watches_[handle].matched = static_cast<std::size_t>(matched);
  }

 private:
  // Knuth-Morris-Pratt over the stream; a complete match starts the search afresh.
  struct Watch {
    explicit Watch(std::string n) : needle(std::move(n)), fail(needle.size(), 0) {
      for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
        while (k && needle[i] != needle[k]) k = fail[k - 1];
        if (needle[i] == needle[k]) ++k;
        fail[i] = k;
      }
    }
    void step(char c) {
      if (needle.empty()) return;
      while (matched && c != needle[matched]) matched = fail[matched - 1];
      if (c == needle[matched]) ++matched;
      if (matched == needle.size()) {
        ++count;
        matched = 0;
      }
    }
    std::string needle;
    std::vector<std::size_t> fail;
    std::size_t matched = 0;
    std::uint64_t count = 0;
  };

  std::string text_;
  std::uint64_t start_ = 0;
  std::vector<Watch> watches_;
};

}  // namespace sim
