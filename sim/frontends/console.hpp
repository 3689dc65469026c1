// The console: UART0's bytes out unchanged, what the user types to UART0's receiver, and an
// escape for the keypad so that the terminal alone works the shop. It runs on this terminal
// (stdio), on a pseudo-terminal for a terminal program (pty: its path is printed), or on a TCP
// port of 127.0.0.1 for telnet or netcat (tcp:PORT: the board waits for the connection).
//
// Escape: Ctrl-] followed by 0-9 or A-F presses that key for 150 ms; Ctrl-] then q quits;
// Ctrl-] twice sends a Ctrl-] byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sim {

class Board;

class TerminalConsole {
 public:
  static constexpr std::uint8_t kEscape = 0x1D;  // Ctrl-]

  // stdio: raw switches a terminal on stdin to raw mode for the session (restored at the end).
  TerminalConsole(Board& board, bool raw);
  // "pty" or "tcp:PORT". Throws BoardError when it cannot be set up.
  TerminalConsole(Board& board, const std::string& mode);
  ~TerminalConsole();
  TerminalConsole(const TerminalConsole&) = delete;
  TerminalConsole& operator=(const TerminalConsole&) = delete;

  // Reads what the keyboard has typed, without blocking, and hands it to the board.
  void poll();
  bool quit_requested() const { return quit_; }
  bool input_closed() const { return eof_; }

  // Sends bytes of UART0 to the user.
  void output(std::uint8_t byte);

  // Feeds one byte as if typed (also used by tests of the escape handling).
  void feed(std::uint8_t byte);

 private:
  Board& board_;
  int in_fd_ = 0;
  int out_fd_ = 1;
  int own_fd_ = -1;
  bool raw_ = false;
  bool escape_ = false;
  bool quit_ = false;
  bool eof_ = false;
  struct Saved;
  Saved* saved_ = nullptr;
};

}  // namespace sim
