// The console: UART0's bytes to the user as they are sent, what the user types to UART0's
// receiver, and an escape for the keypad so that the terminal alone works the shop. It runs on
// this terminal (stdio), on a pseudo-terminal for a terminal program (pty: its path is printed),
// or on a TCP port of 127.0.0.1 for telnet or netcat (tcp:PORT).
//
// - Output is written byte by byte as the firmware sends it, never held back for a line end.
// - On a terminal (an interactive stdio, a pty, a tcp client) the firmware's ISO-8859-1 is shown
//   in the terminal's encoding (UTF-8 unless the locale says Latin-1) and a line feed starts a
//   new line (CR LF on a pty or a socket); typed UTF-8 goes to the firmware as ISO-8859-1 and
//   Enter as the line feed the firmware ends its lines with, whether it comes as CR, LF or CR LF.
//   Raw mode passes the bytes through unchanged both ways.
// - A pty or tcp client that connects late (or again) first gets the last kReplay bytes sent so
//   far, then the live stream. A client that does not keep up loses the oldest pending bytes;
//   the board never waits for it.
//
// Escape: Ctrl-] followed by 0-9 or A-F presses that key (through the board's press queue: keys
// given together are pressed one after another, 150 ms down and 200 ms apart); Ctrl-] then q
// quits; Ctrl-] twice sends a Ctrl-] byte.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "frontends/latin1.hpp"

namespace sim {

class Board;

class TerminalConsole {
 public:
  static constexpr std::uint8_t kEscape = 0x1D;  // Ctrl-]
  static constexpr std::size_t kReplay = 64 * 1024;
  static constexpr std::size_t kPendingMax = 256 * 1024;

  // stdio. `interactive`: stdin is switched to raw mode for the session (restored at the end)
  // and the output is shown as text for this terminal unless `raw`.
  TerminalConsole(Board& board, bool interactive, bool raw);
  // "pty" or "tcp:PORT". Throws BoardError when it cannot be set up.
  TerminalConsole(Board& board, const std::string& mode, bool raw);
  ~TerminalConsole();
  TerminalConsole(const TerminalConsole&) = delete;
  TerminalConsole& operator=(const TerminalConsole&) = delete;

  // Reads what the keyboard has typed, without blocking, and hands it to the board; notices a
  // client arriving or leaving and writes what is pending.
  void poll();
  bool quit_requested() const { return quit_; }
  bool input_closed() const { return eof_; }
  bool connected() const { return connected_; }

  // Sends one byte of UART0 to the user.
  void output(std::uint8_t byte);

  // Feeds one byte as if typed (also used by tests of the escape handling).
  void feed(std::uint8_t byte);

  // The file descriptor a test reads the output from and writes input to (pty master, socket).
  int fd() const { return io_fd_; }

 private:
  enum class Kind { Stdio, Pty, Tcp };
  void encode(std::uint8_t byte, std::string& out) const;
  void send(std::string_view bytes);
  void flush();
  void on_connect();
  void on_disconnect();
  void read_input(int fd);

  Board& board_;
  Kind kind_ = Kind::Stdio;
  bool text_ = false;       // convert for a terminal (encoding, line ends)
  bool crlf_ = false;       // a line feed goes out as CR LF
  bool utf8_ = true;        // the terminal's encoding (else ISO-8859-1)
  int io_fd_ = -1;          // pty master or connected socket
  int listen_fd_ = -1;      // tcp
  bool connected_ = false;  // someone is there to read
  std::string replay_;      // the last kReplay raw bytes
  std::string pending_;     // encoded, not yet written (pty, tcp)
  Utf8ToLatin1 decoder_;
  EnterAsLineFeed enter_;
  bool escape_ = false;
  bool quit_ = false;
  bool eof_ = false;
  struct Saved;
  Saved* saved_ = nullptr;
};

// Text typed on UART0 once the firmware reads it (--type): a byte goes to the line when the
// firmware has started (it has sent something on the console) and has taken every byte typed
// before, so nothing is lost however early the text is given. As on the console, Ctrl-] (\x1d)
// and a key 0-9 or A-F presses that key (kPressHold), and kPressGap passes before what follows (a
// key after typed text waits until three seconds have passed since its last byte, while the
// firmware finishes with the line); Ctrl-] twice types one Ctrl-].
class Typist {
 public:
  static constexpr Picos kSettle = 3 * kPsPerSec;

  explicit Typist(Board& board) : board_(board) {}
  // ISO-8859-1 bytes to type after those already queued. Starts the typing on the board's
  // clock (call after the board's reset).
  void add(std::string_view bytes);
  bool done() const { return queue_.empty(); }

  // What is still to type and when the next byte goes, in a saved state; loading arms the
  // typing again from it.
  void save_state(StateWriter& out) const;
  void load_state(StateReader& in);

 private:
  void step();
  void arm(Picos when);
  Board& board_;
  std::deque<std::uint8_t> queue_;
  Clock::EventId event_ = 0;  // the next step (a board reset drops it)
  Picos last_typed_ = 0;
};

}  // namespace sim
