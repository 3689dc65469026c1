// The console on the host's terminal: UART0's bytes to stdout unchanged, the keyboard to
// UART0's receiver, and an escape for the keypad so that the terminal alone works the shop.
//
// Escape: Ctrl-] followed by 0-9 or A-F presses that key for 150 ms; Ctrl-] then q quits;
// Ctrl-] twice sends a Ctrl-] byte.
#pragma once

#include <cstdint>
#include <optional>

namespace sim {

class Board;

class TerminalConsole {
 public:
  static constexpr std::uint8_t kEscape = 0x1D;  // Ctrl-]

  // raw: switch a terminal on stdin to raw mode for the session (restored on destruction).
  TerminalConsole(Board& board, bool raw);
  ~TerminalConsole();
  TerminalConsole(const TerminalConsole&) = delete;
  TerminalConsole& operator=(const TerminalConsole&) = delete;

  // Reads what the keyboard has typed, without blocking, and hands it to the board.
  void poll();
  bool quit_requested() const { return quit_; }
  bool input_closed() const { return eof_; }

  // Feeds one byte as if typed (also used by tests of the escape handling).
  void feed(std::uint8_t byte);

 private:
  Board& board_;
  bool raw_ = false;
  bool escape_ = false;
  bool quit_ = false;
  bool eof_ = false;
  struct Saved;
  Saved* saved_ = nullptr;
};

}  // namespace sim
