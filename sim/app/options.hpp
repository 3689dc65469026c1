// The command line of s3cev40-sim: every option, read and checked before anything is built or
// written, so that a bad value is one line on stderr and exit status 2 with no file touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "devices/rtc.hpp"

namespace sim {

struct Options {
  // Images.
  std::string firmware = S3CEV40_DEFAULT_FIRMWARE;
  std::string media = S3CEV40_DEFAULT_MEDIA;
  std::string rom = S3CEV40_DEFAULT_ROM;
  bool media_named = false;  // a media image named on the command line must be there

  // Console and input.
  std::string console_mode = "stdio";  // stdio | pty | tcp:PORT | none
  bool raw_console = false;
  std::vector<std::string> typed;  // as given
  std::string typed_bytes;         // what they type, ISO-8859-1
  std::string record_in;
  std::optional<Rtc::Calendar> rtc;

  // How the run goes.
  std::string script;
  std::optional<Picos> duration;
  std::optional<Picos> stop_at;  // a script or a shop day ends there part way
  bool fast = false, realtime = false;
  bool reference = false;  // every instruction executed, no polling loop skipped
  int gdb_port = 0;        // 0: no debugger
  int panel_port = -1;     // -1: no panel; 0: a free port

  // Outputs.
  std::string console_log, audio_out, lcd_out, trace_out;
  std::string session_out;  // the inputs as a scenario script

  // Saved states: the run starts from one, and leaves one at its end.
  std::string load_state, save_state;

  // The shop day.
  std::optional<std::uint64_t> shop_seed;
  std::string shop_report;  // default shopday-SEED
  Rtc::Calendar shop_start{};
};

// Reads and checks the command line. Returns the options, or nullopt with `exit_status` set
// once the program is to end here (0 after --help, 2 after an error, already reported).
std::optional<Options> parse_options(int argc, char** argv, int& exit_status);

// Reports an error on stderr as one line and returns exit status 2.
int fail(const std::string& message);

}  // namespace sim
