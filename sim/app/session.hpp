// One run of the board as the command line asks for it: the wiring of the board, its front ends
// and its output files, the run loop and what is written at exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/options.hpp"
#include "board/board.hpp"
#include "shopday/shopday.hpp"

namespace sim {

class StateReader;
class StateWriter;

class GdbServer;
class OutputFile;
class PanelServer;
class Scenario;
class ShopDayRun;
class SessionRecorder;
class TerminalConsole;
class TraceLog;
class Typist;
class WavStream;

class Session {
 public:
  explicit Session(Options options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Builds the run in the order that lets nothing be written before everything that can fail
  // has been tried: the images and input files, then the console, the debugger and the panel
  // on their ports, then the output files, then the board's reset. Returns 0, or the exit status
  // of an error already reported.
  int wire();

  // Runs until the duration has passed, the script or the shop day ended, the console or the
  // debugger quit or the core stopped, then writes what is written at exit. Returns the exit
  // status.
  int run();

 private:
  int load_inputs();
  int open_frontends();
  int open_outputs();
  int start_board();
  // The board and the typing still to come, as a state file (throws StateError).
  void save_state_to(const std::string& path) const;
  // What the frontends add to a saved state (the typing still to come, the trace's sampling).
  void save_frontends(StateWriter& out) const;
  void load_frontends(StateReader& in);
  // What runs the board (a script, a shop day) and how far it has gone, in a saved state.
  void save_run(StateWriter& out) const;
  void load_run(StateReader& in);
  int run_loop();
  int run_script();
  // Where a free run or a script ends: --duration from now, or --stop-at, the sooner.
  Picos run_end() const;
  int run_shop_day();
  ShopDayOptions shop_day_options() const;
  // One slice of the run has passed: the front ends are served and, when paced, the wall clock
  // is waited for.
  void between_slices();
  bool paced() const;
  // Pacing: virtual time against the wall clock from an anchor, taken again before a slice
  // whenever the pace changed (or the board was paused or held by the debugger); after a paced
  // slice the wall clock is waited for.
  bool pace_before_slice();
  void pace_after_slice(bool paced) const;
  // Why writing an output file failed, or nullopt.
  std::optional<std::string> output_error() const;
  int write_at_exit(int status);

  Options o_;
  Board board_;
  bool to_stdout_ = false, interactive_ = false, paced_default_ = false;
  bool ends_on_signal_ = false;  // a signal ends the run at its next turn (signals.hpp)
  std::vector<std::int16_t> recorded_;
  std::unique_ptr<TerminalConsole> term_;
  std::unique_ptr<GdbServer> gdb_;
  std::unique_ptr<PanelServer> panel_;
  std::unique_ptr<OutputFile> log_file_, trace_file_;
  std::unique_ptr<std::ostream> trace_stream_;
  std::unique_ptr<TraceLog> trace_log_;
  std::unique_ptr<WavStream> audio_;
  std::unique_ptr<Typist> typist_;
  std::unique_ptr<Scenario> scenario_;
  std::unique_ptr<ShopDayRun> shop_day_;
  Board::SinkId console_out_ = 0;  // the terminal and the console log
  std::unique_ptr<SessionRecorder> recorder_;
  std::chrono::steady_clock::time_point wall0_;
  Picos virt0_ = 0;
  bool was_paced_ = false;
};

}  // namespace sim
