/*
 * Carries bytes between UART0 and a user on stdio, a pseudo-terminal or a TCP socket, and types
 * prepared text for the firmware. TerminalConsole sends firmware output through encode and send;
 * on a pty or socket it passes through pending_, which flush writes as far as the client accepts.
 * Its poll must be called regularly: it notices clients, reads input and retries pending output.
 * Typed bytes go through feed, which takes out the Ctrl-] escapes before the rest reaches the
 * UART. Typist runs on the board's clock instead, one step per event.
 */
#include "frontends/console.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <langinfo.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>

#include "board/board.hpp"

namespace sim {

namespace {

// The locale's character set decides how the firmware's Latin-1 is shown; a terminal in the C
// locale is taken for UTF-8, which every terminal emulator speaks today.
bool terminal_is_utf8() {
  std::setlocale(LC_CTYPE, "");
  // The name is copied before the locale is set back, because a later setlocale call may overwrite
  // the buffer nl_langinfo returns. The C locale's own name has no "8859" in it, so it counts as
  // UTF-8.
  const std::string cs = nl_langinfo(CODESET);
  std::setlocale(LC_CTYPE, "C");
  return cs.find("8859") == std::string::npos;
}

void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

struct TerminalConsole::Saved {
  termios tio;
};

TerminalConsole::TerminalConsole(Board& board, bool interactive, bool raw) : board_(board) {
  kind_ = Kind::Stdio;
  connected_ = true;
  text_ = interactive && !raw && ::isatty(STDOUT_FILENO);
  utf8_ = terminal_is_utf8();
  if (interactive && ::isatty(STDIN_FILENO)) {
    saved_ = new Saved;
    if (::tcgetattr(STDIN_FILENO, &saved_->tio) == 0) {
      // Raw mode also turns off the terminal's signal keys, so Ctrl-C arrives as an ordinary byte
      // for the firmware, and Ctrl-] q is the way to quit.
      termios t = saved_->tio;
      ::cfmakeraw(&t);
      // Output post-processing stays as the terminal had it: a line feed starts a new line.
      t.c_oflag = saved_->tio.c_oflag | OPOST | ONLCR;
      ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
    } else {
      // With no settings to restore, saved_ must be null again, or the destructor would apply an
      // unfilled termios to the terminal.
      delete saved_;
      saved_ = nullptr;
    }
  }
}

TerminalConsole::TerminalConsole(Board& board, const std::string& mode, bool raw) : board_(board) {
  text_ = !raw;
  crlf_ = !raw;
  utf8_ = true;
  if (mode == "pty") {
    kind_ = Kind::Pty;
    int master = -1, slave = -1;
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) < 0)
      throw BoardError("console: cannot open a pseudo-terminal");
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    // Closed again at once: the master then reports a hang-up until a terminal program opens
    // the slave, which is how a client arriving (or leaving) is seen.
    ::close(slave);
    // Reads and writes on the master must not block, because poll and output run between stretches
    // of the board's execution.
    set_nonblocking(master);
    io_fd_ = master;
    std::fprintf(stderr, "s3cev40-sim: console on %s\n", name);
    return;
  }
  if (mode.rfind("tcp:", 0) == 0) {
    kind_ = Kind::Tcp;
    const int port = std::atoi(mode.c_str() + 4);
    // atoi gives 0 for text that is not a number, so the range test refuses that as well as port
    // 0.
    if (port <= 0 || port > 65535) throw BoardError("console: '" + mode + "' has no valid port");
    const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    if (ls >= 0) ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
        ::listen(ls, 1) < 0) {
      // The descriptor is closed here because the destructor does not run when a constructor
      // throws.
      if (ls >= 0) ::close(ls);
      throw BoardError("console: cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    set_nonblocking(ls);
    listen_fd_ = ls;
    std::fprintf(stderr, "s3cev40-sim: console on 127.0.0.1:%d (telnet or nc)\n", port);
    return;
  }
  throw BoardError("console: unknown mode '" + mode + "'");
}

TerminalConsole::~TerminalConsole() {
  if (saved_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_->tio);
  delete saved_;
  if (io_fd_ >= 0) ::close(io_fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void TerminalConsole::encode(std::uint8_t byte, std::string& out) const {
  if (!text_) {
    out += static_cast<char>(byte);
  } else if (byte == '\n') {
    out += crlf_ ? "\r\n" : "\n";
  } else if (utf8_) {
    append_utf8(out, byte);
  } else {
    out += static_cast<char>(byte);
  }
}

void TerminalConsole::output(std::uint8_t byte) {
  if (kind_ != Kind::Stdio) {
    // The raw byte is kept, not its encoded form, and kept even with nobody connected, so that a
    // later client can be sent what it missed.
    replay_ += static_cast<char>(byte);
    // Trimming waits until the buffer holds twice kReplay, so the costly erase at the front runs
    // once per 64 KiB of output instead of for each byte: at 131073 bytes it cuts back to 65536.
    if (replay_.size() > 2 * kReplay) replay_.erase(0, replay_.size() - kReplay);
  }
  if (!connected_) return;
  std::string out;
  encode(byte, out);
  send(out);
}

void TerminalConsole::send(std::string_view bytes) {
  if (kind_ == Kind::Stdio) {
    // A terminal or a pipe that the user reads: written now, blocking like any program output.
    while (!bytes.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return;
  }
  pending_.append(bytes);
  if (pending_.size() > kPendingMax) pending_.erase(0, pending_.size() - kPendingMax);
  flush();
}

void TerminalConsole::flush() {
  while (!pending_.empty() && io_fd_ >= 0) {
    const ssize_t n = ::write(io_fd_, pending_.data(), pending_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A failed write ends a TCP connection here. On a pty it does not, since poll learns of the
      // hang-up from POLLHUP.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && kind_ == Kind::Tcp) on_disconnect();
      return;
    }
    pending_.erase(0, static_cast<std::size_t>(n));
  }
}

void TerminalConsole::on_connect() {
  connected_ = true;
  pending_.clear();
  std::string out;
  // The buffer may hold up to twice kReplay, so the start is moved to send just the last kReplay
  // bytes.
  const std::size_t from = replay_.size() > kReplay ? replay_.size() - kReplay : 0;
  for (std::size_t i = from; i < replay_.size(); ++i)
    encode(static_cast<std::uint8_t>(replay_[i]), out);
  send(out);
}

void TerminalConsole::on_disconnect() {
  connected_ = false;
  pending_.clear();
  // A half-typed escape or Enter must not carry over to the next client, whose first byte would
  // otherwise be taken as its second half.
  escape_ = false;
  enter_ = {};
  if (kind_ == Kind::Tcp && io_fd_ >= 0) {
    ::close(io_fd_);
    io_fd_ = -1;
  }
}

void TerminalConsole::feed(std::uint8_t byte) {
  if (escape_) {
    // The escape lasts for one byte, whatever it is. A byte that is no key, q or Ctrl-] is dropped
    // together with the escape.
    escape_ = false;
    const int key = hex_digit(static_cast<char>(byte));
    if (byte == 'q' || byte == 'Q') {
      quit_ = true;
    } else if (key >= 0) {
      board_.presses().press(key);
    } else if (byte == kEscape) {
      board_.get<Uart>("uart0").host_send(std::span<const std::uint8_t>(&byte, 1));
    }
    return;
  }
  if (byte == kEscape) {
    escape_ = true;
    return;
  }
  std::string typed;
  if (text_ || saved_) {
    // The firmware reads lines ended by a line feed; a terminal in raw mode sends CR for Enter,
    // telnet and `nc -C` CR LF.
    const int b = enter_.feed(byte);
    if (b < 0) return;
    decoder_.feed(static_cast<std::uint8_t>(b), typed);
  } else {
    typed += static_cast<char>(byte);
  }
  board_.get<Uart>("uart0").host_send(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(typed.data()), typed.size()));
}

void TerminalConsole::read_input(int fd) {
  for (;;) {
    std::uint8_t buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      if (kind_ == Kind::Stdio)
        eof_ = true;
      else
        on_disconnect();
      return;
    }
    for (ssize_t i = 0; i < n; ++i) feed(buf[i]);
    // A short read means the input is drained. A full 256 bytes may have more behind it, so the
    // loop reads again and ends on EAGAIN.
    if (n < static_cast<ssize_t>(sizeof buf)) return;
  }
}

void TerminalConsole::poll() {
  switch (kind_) {
    case Kind::Stdio: {
      if (eof_) return;
      pollfd p{STDIN_FILENO, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP))) {
        // One read at a time: stdin may be a blocking pipe.
        std::uint8_t buf[256];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
          eof_ = true;
          return;
        }
        for (ssize_t i = 0; i < n; ++i) feed(buf[i]);
      }
      return;
    }
    case Kind::Pty: {
      pollfd p{io_fd_, POLLIN, 0};
      ::poll(&p, 1, 0);
      const bool hup = p.revents & POLLHUP;
      if (hup && connected_) on_disconnect();
      if (!hup && !connected_) on_connect();
      if (connected_ && (p.revents & POLLIN)) read_input(io_fd_);
      flush();
      return;
    }
    case Kind::Tcp: {
      if (!connected_) {
        // A further client is accepted only after the present one has gone; until then it waits in
        // the listen queue.
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        set_nonblocking(fd);
        io_fd_ = fd;
        on_connect();
      }
      pollfd p{io_fd_, POLLIN, 0};
      // Sending the replay in on_connect may already have lost the client and set io_fd_ to -1.
      // poll ignores a negative descriptor, so nothing is read then.
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) read_input(io_fd_);
      flush();
      return;
    }
  }
}

void Typist::add(std::string_view bytes) {
  queue_.insert(queue_.end(), bytes.begin(), bytes.end());
  // One event drives the whole queue. Arming a second while one is pending would start two chains
  // of steps.
  if (!board_.clock().pending(event_) && !queue_.empty())
    arm(board_.now() + board_.get<Uart>("uart0").frame_time());
}

void Typist::arm(Picos when) {
  event_ = board_.clock().schedule_at(when, "typist", [this] { step(); });
}

void Typist::save_state(StateWriter& out) const {
  out.section("typist", [&] {
    out.str(std::string(queue_.begin(), queue_.end()));
    const bool armed = board_.clock().pending(event_);
    out.boolean(armed);
    out.u64(armed ? board_.clock().due(event_) : 0);
    out.u64(last_typed_);
  });
}

void Typist::load_state(StateReader& in) {
  StateReader s = in.section("typist");
  const std::string queue = s.str(1u << 24);
  const bool armed = s.boolean();
  const Picos next_at = s.u64(), last_typed = s.u64();
  s.expect_end();
  // The fields are read and checked before any member changes.
  if (armed && next_at < board_.now()) s.fail("the next byte is due before the saved time");
  queue_.assign(queue.begin(), queue.end());
  last_typed_ = last_typed;
  board_.clock().cancel(event_);
  event_ = 0;
  if (armed) arm(next_at);
}

void Typist::step() {
  Uart& uart = board_.get<Uart>("uart0");
  Picos next = uart.frame_time();
  // If the firmware has printed nothing yet or has not taken the last byte, nothing is typed and
  // the step tries again one frame time later.
  if (!board_.console().empty() && uart.rx_count() == 0 && uart.host_idle()) {
    const std::uint8_t byte = queue_.front();
    queue_.pop_front();
    const int key = byte == TerminalConsole::kEscape && !queue_.empty()
                        ? hex_digit(static_cast<char>(queue_.front()))
                        : -1;
    if (key >= 0 && board_.now() < last_typed_ + kSettle) {
      queue_.push_front(byte);  // the firmware may still be busy with the line just typed
      // The escape goes back to the front, so the retry sees the same pair. With the last byte
      // typed at 10 s and the time now 11 s, the next step comes in 2 s.
      next = last_typed_ + kSettle - board_.now();
    } else if (key >= 0) {
      queue_.pop_front();
      board_.presses().press(key);
      next = kPressHold + kPressGap;
    } else {
      // Of two escapes one is dropped and one is sent. An escape before anything else is sent as
      // it is, and the following byte takes its own turn.
      if (byte == TerminalConsole::kEscape && !queue_.empty() &&
          queue_.front() == TerminalConsole::kEscape)
        queue_.pop_front();
      uart.host_send(std::span<const std::uint8_t>(&byte, 1));
      last_typed_ = board_.now();
    }
  }
  // With nothing left no event is armed; add starts the chain again.
  if (queue_.empty()) return;
  arm(board_.now() + next);
}

}  // namespace sim
