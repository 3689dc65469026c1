// GDB remote protocol server for the virtual board's core, on 127.0.0.1:PORT.
//
// - One debugger at a time. A second connection while one is attached is told why it is refused
//   (an error reply to its first packet, and a line on stderr) and closed; once the first
//   detaches or goes away, the next one is served.
//   Any number of connects and detaches in one run.
// - Never blocks the board's run loop: the loop calls poll() between its slices, runs the board
//   through run_until() and, while holding() is true (the debugger has the board stopped),
//   leaves the board alone and keeps serving its console and panel.
// - Registers in the classic ARM layout (r0-r15, eight FPA registers and fps shown as zero,
//   cpsr); memory through the bus (RAM, ROM, device registers with accesses of their natural
//   width); breakpoints (Z0/Z1) kept by the core, the image is not patched; watchpoints on
//   writes, reads or both (Z2/Z3/Z4) on RAM and device registers: gdb shows the stop right
//   after the accessing instruction; continue and single step (c, s, C, S, vCont), Ctrl-C, detach,
//   kill; `monitor` commands for the board (reset, time, press a key, type on the console); a
//   reset is reported to gdb as a stop at the next step or continue, which it then is.
//   The debugger's own accesses to device registers are not reported as guest errors.
// - Packets are read with a bounded buffer and checked (checksum, hex, escapes); replies are
//   run-length encoded; no-acknowledgement mode on request.
// - Backwards (bs, bc: reverse-stepi, reverse-continue and gdb's reverse-step, -next, -finish
//   built on them) once set_rewind() is called: from checkpoints the board takes as it runs under
//   the debugger (frontends/rewind.hpp), run again exactly; the console and the audio of a run
//   gone over again reach their sinks only past the furthest point they had reached.
// Not served: threads beyond the one core, non-stop mode, tracepoints, the file-I/O extension.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "frontends/console.hpp"
#include "frontends/gdb_packet.hpp"
#include "frontends/rewind.hpp"

namespace sim {

class Board;

class GdbServer {
 public:
  // Listens on 127.0.0.1:port (0: a free port, see port()). With `hold_at_start` the board does
  // not run until a debugger has attached and resumed it.
  GdbServer(Board& board, std::uint16_t port, bool hold_at_start = true);
  ~GdbServer();
  GdbServer(const GdbServer&) = delete;
  GdbServer& operator=(const GdbServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Connects, detaches and refusals are told on stderr unless quiet.
  void set_quiet(bool quiet) { quiet_ = quiet; }
  bool attached() const { return fd_ >= 0; }
  // The debugger holds the board stopped (or the board waits for the first one).
  bool holding() const { return state_ == State::Held; }
  // The debugger asked to kill the session: the run should end.
  bool kill_requested() const { return killed_; }

  // Takes a new connection, reads what the debugger sent and answers it. Never blocks.
  void poll();
  // Sleeps until the debugger sends something or `timeout` passes.
  void wait(std::chrono::milliseconds timeout);
  // Runs the board up to virtual time `time`, or to the next stop the debugger asked for
  // (breakpoint, end of a single step), which is then reported to it.
  void run_until(Picos time);

  // What `monitor save FILE` calls to write the board's state (throws StateError); without it
  // the command is refused.
  void set_state_saver(std::function<void(const std::string& path)> save) {
    save_state_ = std::move(save);
  }

  // Going back is offered from now on; `more` / `load_more` save and load what the checkpoints
  // hold besides the board (the frontends' typing). `footprints` (the default): the stretches
  // between checkpoints keep what the core stored into and ran, and reverse-continue passes
  // over those where no breakpoint or watchpoint set can stop without running them again.
  void set_rewind(SaveMore more, LoadMore load_more, bool footprints = true);
  // Stretches between checkpoints reverse-continue ran again, and those it passed over.
  std::uint64_t stretches_run() const { return stretches_run_; }
  std::uint64_t stretches_passed() const { return stretches_passed_; }

  // What `monitor type` still has to type (saved with the board by the session).
  Typist& typist() { return typist_; }

  // The reply to one packet's data, or nullopt when the packet resumes the board (its reply is
  // the stop report that follows). Exposed for tests.
  std::optional<std::string> handle(const std::string& packet);

 private:
  std::function<void(const std::string&)> save_state_;
  enum class State { Free, Held, Running, Stepping };

  void accept_clients();
  void read_client();
  void drop_client(const char* why);
  void refuse(int fd);
  void drain_refused();
  void send_raw(const std::string& bytes);
  void reply(const std::string& data);
  void note(const char* what, const char* then = "") const;
  void stop(const std::string& report);
  std::string stop_report(int signal) const;
  std::optional<std::string> resume(bool step);
  std::optional<std::string> vcont(const std::string& pk);
  std::string read_memory(std::uint32_t addr, std::uint32_t len);
  std::string write_memory(std::uint32_t addr, const std::vector<std::uint8_t>& bytes);
  std::string monitor(const std::string& command);
  std::string query(const std::string& pk);
  // The stop at the watchpoint the core met, or at the one an access to `hit` of `kind` meets.
  std::string watch_report() const;
  std::string watch_report(std::uint32_t hit, unsigned kind) const;
  void clear_debug_state();
  std::optional<std::string> set_mark(const std::string& pk);
  std::optional<std::string> register_packet(const std::string& pk);
  // Going back (gdb_reverse.cpp).
  std::string reverse(bool step);
  std::string reverse_step(const Rewind::Place& from);
  std::string reverse_continue(const Rewind::Place& from);
  std::string history_begins();
  void core_marks(bool on);
  bool step_one();
  bool seek(const Rewind::Place& target);
  struct Hit {
    Rewind::Place at;
    bool watch;
  };
  std::vector<Hit> hits_until(const Rewind::Place& end, bool at_end, std::size_t stop_at);
  bool may_stop_in(const Rewind::Place& start) const;
  void cross_input(Picos& until);
  void before_run(Picos& until);
  void after_input();

  Board& board_;
  Typist typist_{board_};  // monitor type
  int listen_fd_ = -1;
  int fd_ = -1;
  static constexpr std::size_t kMaxRefused = 8;
  struct Refused {
    int fd;
    GdbPacketReader reader;
    bool answered;
  };
  std::vector<Refused> refused_;  // refused connections, read until their client closes them
  std::uint16_t port_ = 0;
  GdbPacketReader reader_;
  bool no_ack_ = false;
  std::string last_frame_;  // sent again on a '-'
  State state_ = State::Free;
  std::uint64_t step_target_ = 0;  // instruction count that ends the single step under way
  int last_signal_ = 5;
  bool after_watch_ = false;                  // the last stop was a watchpoint's
  bool reset_unseen_ = false;                 // a monitor reset gdb has not been shown yet
  std::map<std::uint32_t, int> breakpoints_;  // address -> how many of Z0/Z1 set it
  struct Watch {
    std::uint32_t addr, len;
    unsigned kinds;
    auto operator<=>(const Watch&) const = default;
  };
  std::map<Watch, int> watchpoints_;  // -> how many Z2/Z3/Z4 set it
  bool killed_ = false;
  bool quiet_ = false;
  std::unique_ptr<Rewind> rewind_;
  Rewind::Place furthest_;         // the outputs have been given up to here
  bool muted_ = false;             // going over the run up to furthest_ again
  bool input_ = false;             // the debugger changed the board since the last run
  std::uint64_t inputs_seen_ = 0;  // the board's count after the last run
  std::uint64_t stretches_run_ = 0, stretches_passed_ = 0;
};

}  // namespace sim
