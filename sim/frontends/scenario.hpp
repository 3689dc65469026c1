// Scenario scripts (.scn): an operator's session on the virtual board, one command a line,
// with expectations on the console, the LEDs, the seven-segment digit and the LCD panel.
//
//   run TIME                       let virtual time pass
//   at TIME [COMMAND]              let virtual time pass until the board's clock shows TIME
//                                  (time since power-on; it must not have passed yet), then
//                                  run the command given on the same line, if any
//   type "TEXT"                    send the bytes to UART0's receiver; returns when all are sent
//   send "TEXT"                    put the bytes on UART0's receive line and go on at once
//   reset                          reset the board (as its reset button)
//   bounce TIME [every TIME]       the keypad's contacts chatter for TIME after each later
//                                  change, toggling every TIME (1ms); bounce 0s: clean
//   press KEY [for TIME]           key down, up after TIME (150ms), then 200ms pass
//   hold KEY / release KEY         key down / up at once; KEY may also be the push button
//                                  left or right
//   wait "TEXT" [within TIME]      run until the console output since the end of the previous
//                                  wait's match contains TEXT (within 60s)
//   expect-led left|right on|off   expect-segs DIGIT|blank
//   expect-lcd FILE.png            save-lcd FILE.png            save-audio FILE.wav
//   expect-console "TEXT"          expect-count "TEXT" N
//
// `#` starts a comment outside strings. Strings are UTF-8 with \n \r \t \\ \" and \xHH (a raw
// byte); their text is converted to ISO-8859-1, the console's encoding, before it is typed or
// matched. Keys are 0-9 and A-F (either case). Times as parse_duration reads them. A file read
// by a command is found relative to the script's folder, a file written relative to the working
// directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "board/keys.hpp"
#include "core/clock.hpp"

namespace sim {

class Board;
class StateReader;
class StateWriter;

// The steps of a script, for every driver of the board that works it as a script does. With
// `between`, the time a step lets pass goes in slices of 10 ms of virtual time with a call of
// `between` after each; the board reaches the same states as without.
//
// Lets `time` pass (until the core stops).
void run_for(Board& board, Picos time, const std::function<void()>& between = {});
// Runs until `pred` holds, for at most `limit`: false when it did not.
bool run_while_not(Board& board, const std::function<bool()>& pred, Picos limit,
                   const std::function<void()>& between = {});
// A press through the board's queue (after any press queued before it, such as a page's): the
// input (a key, kLeftButton or kRightButton) down for `hold`, then up, then kAfterPress passes.
constexpr Picos kAfterPress = kPressGap;
void press_for(Board& board, int input, Picos hold, const std::function<void()>& between = {});
// Sends ISO-8859-1 bytes to UART0's receiver and runs until the line has taken them all. False
// when it has not within type_limit(), a bound generous for any line rate the firmware may
// program.
bool type_on_line(Board& board, std::string_view bytes, const std::function<void()>& between = {});
Picos type_limit(std::size_t bytes);
// Runs until the console output from byte `from` on (a position in the whole output) contains
// `needle`, for at most `limit`. Returns the position just past the match, or nullopt.
std::optional<std::uint64_t> run_until_console(Board& board, std::string_view needle,
                                               std::uint64_t from, Picos limit,
                                               const std::function<void()>& between = {});

// Runs the script on `board` (loaded and reset by the caller) from its current time. Returns 0
// when every expectation held, 1 when one failed (or the core stopped), naming the line, what
// was expected and what was seen on `err`, and 2 when the script cannot be read or has an error
// (nothing of it is run then; a file named by a command that cannot be read or written also
// gives 2, when the command comes). When `between` is given, the time a command lets pass goes
// in slices of 10 ms of virtual time with a call of `between` after each (a paced run, a panel
// that follows); the board reaches the same states as without.
int run_scenario(Board& board, const std::filesystem::path& script, std::ostream& err,
                 std::function<void()> between = {});

// A script read and checked once and worked step by step: it can stop when the board's clock
// reaches a time, part way through a step, be saved there with the board, and go on after a
// load as if it had not stopped.
class Scenario {
 public:
  // Reads and checks the script; nullptr after reporting on `err` why it cannot run (the exit
  // status is then 2), as run_scenario reports it.
  static std::unique_ptr<Scenario> open(Board& board, const std::filesystem::path& script,
                                        std::ostream& err);
  ~Scenario();
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;

  // Runs on from where the script is: as run_scenario, or kStopped once the board's clock has
  // reached `stop` with steps left (the next call goes on from there).
  static constexpr int kStopped = -1;
  int run(Picos stop = kForever, std::function<void()> between = {});
  // Every step has run (or one failed and the script ended there).
  bool done() const;
  // A hash of the script's text, and the line of the step it is at (0 when done).
  std::uint64_t hash() const;
  int line() const;

  // Where the script is: the hash of its text, its step and how far that step has gone, its
  // last match and the counts of the texts it expects. load_state() takes a state saved with
  // the same script (check hash() first) and throws StateError when it is damaged; save_state()
  // throws it when a step still to come needs what a state does not keep (the audio the script
  // saves).
  void save_state(StateWriter& out) const;
  void load_state(StateReader& in);

 private:
  struct Impl;
  explicit Scenario(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Parses a script's text without running it: true when every line is a command, else false
// with each bad line reported on `err` as run_scenario reports it (`name` names the script).
bool check_scenario(std::string_view text, const std::string& name, std::ostream& err);

// A script's quoted string body (without the quotes) as ISO-8859-1 bytes, or nullopt with
// `why` set when it has a bad escape or a character outside ISO-8859-1.
std::optional<std::string> scenario_string(std::string_view body, std::string* why = nullptr);
// ISO-8859-1 bytes as a quoted string of a script that scenario_string reads back to them.
std::string scenario_quote(std::string_view bytes);

}  // namespace sim
