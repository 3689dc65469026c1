// An output file written while the board runs (the console log, the trace), kept whole however
// the run ends. Bytes gather in a buffer written out in large pieces with SIGINT and SIGTERM
// held off, so that the handler of those signals finds the buffer and the file consistent and
// writes what is still buffered; with `whole_lines` a piece, and what the handler writes, ends
// at a line feed, so the file always ends with a whole line. A write that fails is remembered
// with its reason, and nothing more is written.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>

namespace sim {

class OutputFile : public std::streambuf {
 public:
  // Creates or truncates the file; throws std::runtime_error naming `what` and the path.
  OutputFile(std::string what, std::string path, bool whole_lines);
  ~OutputFile() override;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void put(char c) {
    if (used_ == kCapacity) write_out();
    buf_[used_] = c;
    used_.store(used_ + 1, std::memory_order_release);
    if (c == '\n') line_end_.store(used_, std::memory_order_release);
  }
  // Writes out everything buffered and closes the file; the error, if any write failed.
  std::optional<std::string> close();
  // Why a write failed ("--trace 'FILE': No space left on device"), or nullopt.
  std::optional<std::string> error() const;

  // From a signal handler: writes what is buffered (up to its last line feed with
  // whole_lines). Async-signal-safe.
  void finish_from_signal() noexcept;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  static constexpr std::size_t kCapacity = 1 << 20;
  // Writes the buffer up to its last line feed (all of it without whole_lines, or when it holds
  // no line feed) with the signals held off.
  void write_out(bool all = false);
  bool write_all(const char* p, std::size_t n) noexcept;

  std::string what_, path_;
  bool whole_lines_;
  int fd_ = -1;
  int errno_ = 0;  // of the first failed write
  std::unique_ptr<char[]> buf_;
  std::atomic<std::size_t> used_{0}, line_end_{0};
};

}  // namespace sim
