// The front panel in a browser: http://127.0.0.1:PORT/ shows the LCD as a person sees it, the two
// LEDs, the seven-segment digit and the console, and has the 4x4 keypad and the two push buttons
// to press. The HTTP server runs on its own thread; the board stays on the caller's thread, which
// calls sync() between slices of virtual time to publish the state and apply what was pressed.
#pragma once

#include <cstdint>
#include <memory>

namespace sim {

class Board;

class PanelServer {
 public:
  PanelServer(Board& board, std::uint16_t port);
  ~PanelServer();
  PanelServer(const PanelServer&) = delete;
  PanelServer& operator=(const PanelServer&) = delete;

  void sync();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
