#include "frontends/console.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>

#include "board/board.hpp"

namespace sim {

struct TerminalConsole::Saved {
  termios tio;
};

TerminalConsole::TerminalConsole(Board& board, bool raw) : board_(board) {
  if (raw && ::isatty(STDIN_FILENO)) {
    saved_ = new Saved;
    if (::tcgetattr(STDIN_FILENO, &saved_->tio) == 0) {
      termios t = saved_->tio;
      ::cfmakeraw(&t);
      t.c_oflag |= OPOST | ONLCR;  // the firmware ends lines with a line feed alone
      ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
      raw_ = true;
    }
  }
}

TerminalConsole::TerminalConsole(Board& board, const std::string& mode) : board_(board) {
  if (mode == "pty") {
    int master = -1, slave = -1;
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) < 0)
      throw BoardError("console: cannot open a pseudo-terminal");
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    std::fprintf(stderr, "s3cev40-sim: console on %s\n", name);
    own_fd_ = in_fd_ = out_fd_ = master;
    // The slave stays open so that the console survives a terminal program closing it.
    (void)slave;
    return;
  }
  if (mode.rfind("tcp:", 0) == 0) {
    const int port = std::atoi(mode.c_str() + 4);
    if (port <= 0 || port > 65535) throw BoardError("console: '" + mode + "' has no valid port");
    const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
        ::listen(ls, 1) < 0) {
      if (ls >= 0) ::close(ls);
      throw BoardError("console: cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    std::fprintf(stderr, "s3cev40-sim: waiting for the console connection on 127.0.0.1:%d\n", port);
    const int fd = ::accept(ls, nullptr, nullptr);
    ::close(ls);
    if (fd < 0) throw BoardError("console: no connection");
    own_fd_ = in_fd_ = out_fd_ = fd;
    return;
  }
  throw BoardError("console: unknown mode '" + mode + "'");
}

TerminalConsole::~TerminalConsole() {
  if (raw_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_->tio);
  delete saved_;
  if (own_fd_ >= 0) ::close(own_fd_);
}

void TerminalConsole::output(std::uint8_t byte) {
  if (out_fd_ == STDOUT_FILENO) {
    std::fputc(byte, stdout);
    if (byte == '\n') std::fflush(stdout);
    return;
  }
  if (::write(out_fd_, &byte, 1) < 0) {
    // Nobody listens on the pseudo-terminal or the connection went away: the byte is dropped,
    // as a board's UART drops it with no cable plugged in.
  }
}

void TerminalConsole::feed(std::uint8_t byte) {
  if (escape_) {
    escape_ = false;
    const int c = std::toupper(byte);
    if (c == 'Q') {
      quit_ = true;
    } else if (std::isxdigit(c)) {
      const int key = std::isdigit(c) ? c - '0' : c - 'A' + 10;
      board_.keypad().set_key(key, true);
      board_.clock().schedule_in(150 * kPsPerMs, "console key release",
                                 [this, key] { board_.keypad().set_key(key, false); });
    } else if (byte == kEscape) {
      board_.uart0().host_send(std::span<const std::uint8_t>(&byte, 1));
    }
    return;
  }
  if (byte == kEscape) {
    escape_ = true;
    return;
  }
  // The firmware reads lines ended by a line feed; a terminal in raw mode sends CR for Enter.
  if ((raw_ || own_fd_ >= 0) && byte == '\r') byte = '\n';
  board_.uart0().host_send(std::span<const std::uint8_t>(&byte, 1));
}

void TerminalConsole::poll() {
  if (eof_) return;
  for (;;) {
    pollfd p{in_fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) return;
    std::uint8_t buf[256];
    const ssize_t n = ::read(in_fd_, buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
      return;
    }
    for (ssize_t i = 0; i < n; ++i) feed(buf[i]);
  }
}

}  // namespace sim
