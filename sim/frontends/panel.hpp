// The front panel in a browser: http://127.0.0.1:PORT/ is a page (its files are in web/,
// embedded at build time) that shows the board live and works it: the LCD on a canvas, the two
// LEDs, the seven-segment digit drawn as segments, the virtual time and the RTC's clock, the
// console as a terminal (what is typed goes to UART0), the codec's sound, the keypad and the
// push buttons (press and hold), run/pause, real time/fast, reset, and the application's state
// read from the image's symbols (the register table, the event queue's fill, customers waiting).
//
// Threads: the HTTP and WebSocket server (Boost.Beast) runs on a thread of its own; the board
// stays on the caller's thread, which calls sync() between slices of virtual time. sync()
// applies what the pages asked and hands over what changed; it never waits for a page. Each
// page has a bounded outbox: the LCD and the state keep only their latest version, the console
// and the sound drop their oldest part when a page does not keep up.
//
// The time line: the board is checkpointed as it runs (every 100 ms of virtual time, and where
// it is paused); a page takes it back to one of them, paused there; what was typed or pressed
// after that point is gone, and running on from there is another run. A page can also ask for
// the board's state as a file (as --save-state writes it).
//
// Presses from the pages go to the board's press queue and are played one after another with
// every other press, each key down for at least kPressHold and kPressGap apart (the firmware's
// debounce needs both), however fast they come; a key held on the page stays down on the board
// until it is let go.
//
// Loopback only; request headers, bodies and WebSocket messages are capped (panel_protocol.hpp);
// a WebSocket from a page of another origin, or from a client that names none, is refused. No
// client can lock the page out: a request must come whole within seconds, a page that answers
// no ping is dropped, connections are capped and past the cap the oldest HTTP connection makes
// room, and a new page takes the place of the oldest past the cap on pages.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "board/state_file.hpp"
#include "core/clock.hpp"

namespace sim {

class Board;

class PanelServer {
 public:
  // Listens on 127.0.0.1:port (0: a free port, see port()). Throws BoardError when it cannot.
  PanelServer(Board& board, std::uint16_t port, bool fast);
  ~PanelServer();
  PanelServer(const PanelServer&) = delete;
  PanelServer& operator=(const PanelServer&) = delete;

  // Board thread, between slices of virtual time.
  void sync();
  // The time line: checkpoints of the board as it runs (bounded, thinned as they age), to which
  // a page can take the board back. `more` / `load_more`: the frontends' part of a state.
  void keep_history(SaveMore more, LoadMore load_more);
  // Without a time line, what a state saved for a page holds beside the board.
  void set_state_saver(SaveMore more);
  // Board thread: what the codec played (its audio sink), interleaved stereo.
  void take_audio(std::span<const std::int16_t> samples);
  // What the pages asked for the run (read on the board thread).
  bool paused() const;
  bool fast() const;
  std::uint16_t port() const;
  // Pages connected now.
  int clients() const;

  struct Impl;  // the server's insides, shared with its sessions (panel.cpp)

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
