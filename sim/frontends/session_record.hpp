// A session recorded as a scenario script: every input that reaches the board (typed bytes from
// any console, the panel or --type; keys from any frontend; push buttons; resets) as a line
// `at TIME COMMAND` at its exact virtual time, with the console's lines since the previous
// input as an expect-console checkpoint. Run with --script from power-on, the script
// gives the board the same inputs at the same times, hence the same console, audio and panel.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "core/clock.hpp"

namespace sim {

class Board;

// Time as a script writes it, exact to the picosecond and as short as that allows: "12s",
// "1.5s", "0.000015625s".
std::string script_time(Picos t);

class SessionRecorder {
 public:
  // Starts recording the inputs from now on (call once the board has had its power-on reset, or
  // was loaded from the state file `loaded_from`, which the script's head then names for its
  // replay). Throws BoardError when the file cannot be written.
  SessionRecorder(Board& board, const std::filesystem::path& path,
                  const std::string& loaded_from = {});
  ~SessionRecorder();
  SessionRecorder(const SessionRecorder&) = delete;
  SessionRecorder& operator=(const SessionRecorder&) = delete;

  // Ends the script at the board's time now, with a last checkpoint; throws BoardError when it
  // could not be written whole. Nothing is recorded after it.
  void finish();

 private:
  std::string at_now();
  std::string checkpoint(bool last);  // the expect-console line, or nothing
  void line(const std::string& text);

  Board& board_;
  std::filesystem::path path_;
  std::ofstream out_;
  std::uint64_t console_mark_ = 0;  // console bytes covered by checkpoints so far
  Picos last_at_ = kForever;
  Picos bounce_ = 0, bounce_every_ = kPsPerMs;  // the keypad's contact bounce as last written
  bool finished_ = false;
};

}  // namespace sim
