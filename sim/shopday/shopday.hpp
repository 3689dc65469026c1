// A day at the shop on the virtual board: a seeded, reproducible simulation of the shop around
// the real firmware image, and the soak that checks the firmware through it.
//
// The world: registers opened and closed through the day by a staffing plan, customers arriving
// at an hour-varying rate, walking to the register the firmware calls them to and served there
// for a random time. The operator, a person at the keypad: types the date and time at start-up
// (with the odd typing error), reports customers waiting and none waiting with key E as the line
// fills and empties, opens and closes registers (A or C and the digit), reports a register free
// (its digit) when its customer leaves, and makes a person's presses: of varying length, now and
// then too short to be read or very long, with bouncing contacts, pressed whenever needed (also
// while the music or the closing-time warning plays), repeated when the digit or the LEDs show
// that a press was not taken, and the odd slip (a stray key, a command for a register in the
// wrong state, A then C then a digit).
//
// Checked throughout: every press the keypad took makes the event the keypad source must make,
// and the main loop handles exactly those events in order (only events past the queue's 255 may
// be dropped); each handled event prints what the register table's state calls for; the table in
// RAM follows a reference table fed by the handled events (a register is free only while open,
// counts and sums grow by what the firmware printed, what it printed agrees with the times
// observed on the board); one closing-time warning at each 20:40; no fatal stop. The stacks the
// loader gives each processor mode are painted at the start of main and their high-water marks
// measured at the end.
//
// The report (a folder): report.md (ground truth beside the firmware's statistics, checks, stack
// marks), timeline.txt (what happened beside what the firmware printed), CSV files of the day and
// PNG plots drawn by gnuplot (registers open, customers waiting, service times per register).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "devices/rtc.hpp"

namespace sim {

class Board;
class StateReader;
class StateWriter;

struct ShopDayOptions {
  std::uint64_t seed = 1;
  // The firmware image's file, named in errors.
  std::filesystem::path image;
  // Date and time the operator types in the start-up dialog.
  Rtc::Calendar start{18, 12, 21, 6, 8, 45, 0};
  // Virtual time the shop runs after the dialog.
  Picos duration = 24 * 3600 * kPsPerSec;
  // Report folder (created).
  std::filesystem::path out = "shopday";
  // End of the media image in RAM: the supervisor stack has the room down to it.
  std::uint32_t media_end = 0;
  // Draw the plots with gnuplot (when it is installed).
  bool plots = true;
  // Progress lines on the error stream every this much virtual time (0: none).
  Picos progress = 0;
  // The board's time at which the day stops part way (see ShopDayRun), and a question asked at
  // each step of the day: true stops it there too (SIGINT and SIGTERM always do).
  Picos stop_at = kForever;
  std::function<bool()> stop_now;
};

// Runs the day on `board` (images loaded; it is booted here). Returns 0 when every check held,
// 1 when one failed (the report lists them) or SIGINT/SIGTERM ended the day early (the report is
// written all the same), 2 when the report cannot be written.
int run_shop_day(Board& board, const ShopDayOptions& options, std::ostream& err);

namespace shopday {
class ShopDay;
}

// A day that can stop part way, at options.stop_at or at SIGINT/SIGTERM, and be saved there with
// the board: the world, the operator, the checks and the report's figures so far. Loaded into a
// fresh board (the same images) with the same seed, start and duration, run() goes on from that
// place, writing on in the same report folder, and the day's end and report are those of the day
// run in one go (but for the wall time).
class ShopDayRun {
 public:
  ShopDayRun(Board& board, ShopDayOptions options, std::ostream& err);
  ~ShopDayRun();
  ShopDayRun(const ShopDayRun&) = delete;
  ShopDayRun& operator=(const ShopDayRun&) = delete;

  // As run_shop_day; a day that stopped part way writes its report so far and returns 0 (1 when
  // a check failed or a signal stopped it).
  int run();
  bool stopped() const;
  // The signal (SIGINT or SIGTERM) that stopped the day, or 0.
  int signal() const;
  // The options that go on with this day: --shop-day SEED --duration TIME --shop-start "...".
  std::string options() const;
  // The day's part of a saved state. load_state() throws StateError naming `file` when the day
  // was saved with another seed, start or duration, or its report folder is not as it was left.
  void save_state(StateWriter& out) const;
  void load_state(StateReader& in, const std::string& file);

 private:
  Board& board_;
  ShopDayOptions options_;
  std::ostream& err_;
  std::unique_ptr<shopday::ShopDay> day_;
};

// The value the firmware's console number reader gives for one typed line (the bytes before the
// line feed): it keeps the first 255 bytes up to any NUL, drops a carriage return at their end;
// a leading '-' negates, every other byte c adds c - '0' to ten times the value, in 32 bits that
// wrap.
std::int32_t console_number(std::string_view line);

}  // namespace sim
