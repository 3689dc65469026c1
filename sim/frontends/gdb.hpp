// GDB remote protocol server for the virtual board's core, on 127.0.0.1:PORT.
//
// Serves one debugger at a time: registers (the classic ARM layout: r0-r15, eight FPA registers
// and fps shown as zero, cpsr), memory reads and writes (RAM, ROM and device registers through
// the bus), software breakpoints (Z0/z0, kept by the core, the image is not patched),
// continue, single step, Ctrl-C, detach and kill. The board does not run while the debugger
// holds it stopped; virtual time only passes while it continues or steps.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

class Board;

class GdbServer {
 public:
  GdbServer(Board& board, std::uint16_t port);
  ~GdbServer();
  GdbServer(const GdbServer&) = delete;
  GdbServer& operator=(const GdbServer&) = delete;

  // Waits for a debugger and serves it until it detaches (returns true: the board runs on) or
  // kills the session (returns false).
  bool serve();

  // Handles one packet's payload and returns the reply payload (exposed for tests). Continue and
  // step run the board; `interrupted` is polled while running.
  std::string handle(const std::string& packet);

 private:
  std::string run_until_stop(bool step);
  bool client_interrupted();
  bool send_packet(const std::string& payload);
  bool read_packet(std::string& payload);

  Board& board_;
  int listen_fd_ = -1;
  int fd_ = -1;
  bool killed_ = false;
  bool detached_ = false;
};

}  // namespace sim
