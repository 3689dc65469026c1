/*
 * Gathers bytes in memory and passes them to a file descriptor in large pieces, keeping an
 * unfinished line back for the next piece when whole lines are asked for. Stream output and direct
 * put() calls fill the same buffer. The first failure stays in errno_, which stops later writes
 * and is what close() and error() report.
 */
#include "app/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "app/signals.hpp"

namespace sim {

OutputFile::OutputFile(std::string what, std::string path, bool whole_lines)
    : what_(std::move(what)),
      path_(std::move(path)),
      whole_lines_(whole_lines),
      buf_(std::make_unique<char[]>(kCapacity)) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0)
    throw std::runtime_error(what_ + " '" + path_ +
                             "': cannot be written: " + std::strerror(errno));
}

OutputFile::~OutputFile() {
  close();
}

bool OutputFile::write_all(const char* p, std::size_t n) noexcept {
  while (n > 0 && errno_ == 0) {
    const ssize_t k = ::write(fd_, p, n);
    if (k < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as EIO, so the loop cannot spin without progress.
    if (k <= 0) {
      errno_ = k < 0 ? errno : EIO;
      return false;
    }
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return errno_ == 0;
}

void OutputFile::write_out(bool all) {
  if (fd_ < 0) return;
  const SignalsHeld held;
  const std::size_t used = used_;
  std::size_t n = whole_lines_ && !all ? line_end_.load() : used;
  if (n == 0) n = used;  // a line longer than the buffer goes in pieces
  write_all(buf_.get(), n);
  // With whole_lines_, used 10 and line_end_ 7, seven bytes go out and three move to the front.
  // This happens after a failed write too, so put() has room again.
  std::memmove(buf_.get(), buf_.get() + n, used - n);
  used_ = used - n;
  line_end_ = 0;
}

std::optional<std::string> OutputFile::close() {
  if (fd_ >= 0) {
    write_out(true);
    if (::close(fd_) != 0 && errno_ == 0) errno_ = errno;
    // A second close(), such as the destructor's, skips the descriptor and returns the same error.
    fd_ = -1;
  }
  return error();
}

std::optional<std::string> OutputFile::error() const {
  if (errno_ == 0) return std::nullopt;
  return what_ + " '" + path_ + "': " + std::strerror(errno_);
}

void OutputFile::finish_from_signal() noexcept {
  if (fd_ < 0) return;
  write_all(buf_.get(), whole_lines_ ? line_end_.load() : used_.load());
  ::fsync(fd_);
}

OutputFile::int_type OutputFile::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) put(traits_type::to_char_type(c));
  return traits_type::not_eof(c);
}

std::streamsize OutputFile::xsputn(const char* s, std::streamsize n) {
  for (std::streamsize i = 0; i < n; ++i) put(s[i]);
  return n;
}

}  // namespace sim
