#include "frontends/console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>

#include "core/board.hpp"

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

TerminalConsole::~TerminalConsole() {
  if (raw_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_->tio);
  delete saved_;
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
  if (raw_ && byte == '\r') byte = '\n';
  board_.uart0().host_send(std::span<const std::uint8_t>(&byte, 1));
}

void TerminalConsole::poll() {
  if (eof_) return;
  for (;;) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) return;
    std::uint8_t buf[256];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
      return;
    }
    for (ssize_t i = 0; i < n; ++i) feed(buf[i]);
  }
}

}  // namespace sim
