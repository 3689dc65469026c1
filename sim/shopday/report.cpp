// What the day leaves behind: the timeline (ground truth beside what the firmware printed), the
// report folder with its tables, data files and gnuplot plots.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "board/board.hpp"
#include "frontends/latin1.hpp"
#include "shopday/day.hpp"

// Turns the records and counters that a simulated day has gathered into text for people. While the
// day runs, fail, truth and fw add time-stamped lines to the open timeline. Once it is over,
// write_report has the plots made first, because the list of files tells whether they came out,
// and then writes report.md section by section into one stream. The register and stack sections
// read the board's memory at that moment, so the board must still be in the state the day ended
// in. The stack section also hands back a count of overflows, which joins the failed checks in the
// exit status.
extern char** environ;

namespace sim::shopday {

// Splits seconds since the first midnight into a day number and a time of day. The division is
// made to round down for negative input too, so the time within the day stays from 0 up: 90000
// gives day 1 and 3600 s, "d1 01:00:00", while -1 gives day -1 and 86399 s, "d-1 23:59:59".
std::string hms(int sod) {
  const int day = sod >= 0 ? sod / kDaySeconds : -1 - (-sod - 1) / kDaySeconds;
  const int s = sod - day * kDaySeconds;
  char b[32];
  // Day 0 goes without a prefix, so a run that stays within one day shows plain clock times.
  if (day)
    std::snprintf(b, sizeof b, "d%d %02d:%02d:%02d", day, s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(b, sizeof b, "%02d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
  return b;
}

std::string printable(std::string_view bytes) {
  std::string out;
  // The cast matters where char is signed: a Latin-1 byte such as 0xF1 must arrive as 241, not as
  // a negative number.
  for (const char ch : bytes) append_shown(out, static_cast<std::uint8_t>(ch));
  return out;
}

// ---- Report lines -----------------------------------------------------------------------------

void ShopDay::fail(const std::string& what) {
  // The count takes in each failure, while the texts are limited: 200 are kept for the report and
  // 20 go to err_. With 250 failures the result line says 250 and the list shows the first 200.
  // Code that needs the number must use failure_count_, not failures_.size().
  ++failure_count_;
  const std::string line = hms(rtc_sod()) + "  " + what;
  if (failures_.size() < 200) failures_.push_back(line);
  if (timeline_) timeline_ << line << "   <-- CHECK FAILED\n";
  if (failure_count_ <= 20) err_ << "shop-day: " << line << "\n";
}

// Reads the clock through rtc_sod, which also keeps the day count, so the stamp goes on rising
// past midnight.
void ShopDay::truth(const std::string& what) {
  if (timeline_) timeline_ << hms(rtc_sod()) << "  " << what << "\n";
}

// Uses the time stored with the line, not the present clock, because a line may be held back
// before it is taken. The 48 spaces stand where truth puts its text, which gives the firmware a
// column of its own.
void ShopDay::fw(const Line& l) {
  if (timeline_)
    timeline_ << hms(l.sod) << "  " << std::string(48, ' ') << "| " << printable(l.text) << "\n";
}

// ---- The report -----------------------------------------------------------------------------

// Writes the per-service data and draws the plots with gnuplot, when it is installed.
void ShopDay::plots() {
  {
    // The inner block closes the file, and so flushes it, before gnuplot is started on it. A
    // negative customer marks a call nobody answered and a negative fw_s a service without a
    // firmware time; both become NaN, which gnuplot leaves out of the drawing while the row keeps
    // its five columns.
    std::ofstream sv(o_.out / "services.dat");
    sv << "# register called_hours true_service_min firmware_service_min customer\n";
    for (const Service& s : services_)
      sv << s.reg << " " << s.called_h << " "
         << (s.customer >= 0 ? std::to_string(s.true_s / 60) : std::string("NaN")) << " "
         << (s.fw_s >= 0 ? std::to_string(s.fw_s / 60) : std::string("NaN")) << " " << s.customer
         << "\n";
  }
  // The data file above is written even when no plots are asked for, so they can still be drawn by
  // hand.
  if (!o_.plots) return;
  std::ofstream gp(o_.out / "plots.gp");
  gp << "set terminal pngcairo size 1100,420 font ',10'\n"
        "set grid\nset key top left\nset xlabel 'shop time (hours from the first midnight)'\n"
        "set output 'registers_open.png'\nset title 'Registers open'\n"
        "set ylabel 'registers'\nset yrange [0:10.5]\n"
        "plot 'series.dat' using 1:2 with steps lw 2 title 'open',"
        " '' using 1:4 with steps lw 1 title 'with a customer'\n"
        "set output 'customers_waiting.png'\nset title 'Customers waiting in the line'\n"
        "set ylabel 'customers'\nset yrange [0:*]\n"
        "plot 'series.dat' using 1:3 with steps lw 2 title 'waiting',"
        " '' using 1:5 with steps lw 1 title 'events in the firmware queue'\n"
        "set output 'service_times.png'\nset title 'Service times per register'\n"
        "set xlabel 'register'\nset ylabel 'minutes'\nset xrange [-0.5:9.5]\nset xtics 1\n"
        "plot 'services.dat' using ($1-0.12):3 with points pt 7 ps 0.6 title 'at the register"
        " (ground truth)', '' using ($1+0.12):4 with points pt 6 ps 0.6 title 'busy, as the "
        "firmware printed'\n";
  // Closed here so that the whole script is on disk before the child process reads it.
  gp.close();
  const std::string dir = o_.out.string();
  const char* argv[] = {"gnuplot", "plots.gp", nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order they are added. The change of folder has to come first, since
  // plots.log here and the data and picture names inside plots.gp are relative to the report
  // folder.
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_addopen(&fa, 1, "plots.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Comes after descriptor 1 has been opened on plots.log, so that gnuplot's error messages land
  // in the same log.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  // Stays -1 when the program cannot be started, so plotted_ ends up false. A wait status of 0
  // means a normal exit with code 0; an error exit or a death by signal gives another value.
  int status = -1;
  if (posix_spawnp(&pid, "gnuplot", &fa, nullptr, const_cast<char**>(argv), environ) == 0)
    waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  plotted_ = status == 0;
}

// Puts the errors carried over from before a resume ahead of those in this run's log and stops
// adding at 20. With 15 carried over, at most 5 new ones follow. save_state stores this same list,
// so it stays in order over several stops.
std::vector<std::string> ShopDay::first_errors() const {
  std::vector<std::string> first = first_errors_;
  for (const GuestError& g : b_.log().errors()) {
    if (first.size() >= 20) break;
    first.push_back(g.device + ": " + g.message);
  }
  return first;
}

// Returns 2 when the report cannot be written, 1 when a check failed, a stack overflowed or a
// signal ended the day, and 0 otherwise. A day stopped part way on request still returns 0 if
// nothing failed.
int ShopDay::write_report(double wall_s) {
  // Has to run before report_files, which reads plotted_.
  plots();
  std::ofstream r(o_.out / "report.md");
  if (!r) {
    err_ << "shop-day: cannot write " << (o_.out / "report.md").string() << "\n";
    return 2;
  }
  const double virt = to_secs(b_.now() - t0_);
  report_summary(r, wall_s, virt);
  report_day(r, virt);
  report_registers(r);
  const long failures = failure_count_ + report_stacks(r);
  report_files(r);
  r.close();
  err_ << "shop-day: " << (failures ? "FAILED" : "passed") << ", " << failures << " failed checks, "
       << invariant_checks_ << " invariant checks; report in " << (o_.out / "report.md").string()
       << (interrupted_ ? " (interrupted)" : "")
       << (stopped_ ? " (stopped part way: " + std::to_string(std::lround(virt)) + " s done)" : "")
       << "\n";
  return failures || interrupted_ ? 1 : 0;
}

// The seed, the times, the result with its counts of checks, the failed checks, the dialog.
void ShopDay::report_summary(std::ostream& r, double wall_s, double virt) {
  char buf[512];
  r << "# A day at the shop: seed " << o_.seed << "\n\n";
  const Rtc::Calendar& d = o_.start;
  // The speed is virtual time over wall time, 36000 s in 60 s giving 600.0x. A wall time of zero
  // would divide by zero, so it prints 0.0 instead.
  std::snprintf(buf, sizeof buf,
                "Typed at start-up: %02d/%02d/%02d %02d:%02d:%02d. Ran %.0f virtual s (%.2f h) in "
                "%.0f s of wall time (%.1fx).\n\n",
                d.mday, d.mon, d.year, d.hour, d.min, d.sec, virt, virt / 3600, wall_s,
                wall_s > 0 ? virt / wall_s : 0.0);
  r << buf;
  if (interrupted_) r << "Interrupted (SIGINT or SIGTERM) before the end of the asked time.\n\n";
  if (stopped_)
    r << "Stopped part way: a state saved here (--save-state) goes on with the rest of the "
         "day.\n\n";
  // The log holds the errors of this run alone; errors_before_ adds those counted before the day
  // was resumed.
  r << "**Result: " << (failure_count_ ? "FAILED" : "passed") << "**, " << failure_count_
    << " failed checks; " << invariant_checks_ << " invariant checks (every virtual second), "
    << table_checks_ << " table comparisons, " << text_checks_ << " console texts checked, "
    << stat_checks_ << " statistics checked; "
    << errors_before_ + static_cast<long>(b_.log().errors().size()) << " guest errors.\n\n";
  if (!failures_.empty()) {
    r << "## Failed checks\n\n```\n";
    for (const std::string& f : failures_) r << printable(f) << "\n";
    r << "```\n\n";
  }
  r << "## Start-up dialog\n\n";
  for (const std::string& l : dialog_log_) r << "- " << l << "\n";
}

// The day's ground truth beside what the firmware did, and the key presses.
void ShopDay::report_day(std::ostream& r, double virt) {
  char buf[512];
  r << "\n## The day\n\n| | ground truth | firmware |\n|---|---|---|\n";
  long served = 0;
  // A service whose customer is negative was a call to an empty line, so it counts among the
  // firmware's calls on the right but not among the customers served on the left.
  for (const Service& s : services_) served += s.customer >= 0;
  r << "| customers arrived | " << customers_.size() << " | |\n";
  r << "| customers called to a register | " << served << " | " << services_.size()
    << " \"Pase a caja\" lines |\n";
  r << "| calls nobody answered (the line was empty) | " << phantoms_ << " | |\n";
  {
    long disturbed = 0;
    for (const Service& sv : services_) disturbed += sv.disturbed;
    r << "| services not measured as one customer's (freed early by a bounce or a slip, or a "
         "second customer sent meanwhile) | "
      << disturbed << " | |\n";
  }
  r << "| still waiting at the end | " << line_.size() << " | |\n";
  {
    double wait_sum = 0, wait_max = 0, late_sum = 0, late_max = 0;
    long waited = 0, lates = 0;
    // A zero in called means the customer has not been called yet. Those still in the line have no
    // complete wait and are left out of the mean: waits of 60 s and 120 s give 90 s, however many
    // are still standing there.
    for (const Customer& c : customers_)
      if (c.called) {
        const double w = to_secs(c.called - c.arrived);
        wait_sum += w;
        wait_max = std::max(wait_max, w);
        ++waited;
      }
    // The difference needs a real customer, a firmware time and an undisturbed service. In a
    // disturbed one the two times do not cover the same stretch, and it would distort the mean.
    for (const Service& sv : services_)
      if (sv.customer >= 0 && sv.fw_s >= 0 && !sv.disturbed) {
        late_sum += sv.late_s;
        late_max = std::max(late_max, sv.late_s);
        ++lates;
      }
    std::snprintf(
        buf, sizeof buf,
        "| wait in the line, mean / longest | %.0f s / %.0f s | |\n"
        "| firmware's service time less the customer's time from the call to leaving "
        "(walk, operator, queue), mean / largest | | %.0f s / %.0f s over %ld services |\n",
        waited ? wait_sum / static_cast<double>(waited) : 0.0, wait_max,
        lates ? late_sum / static_cast<double>(lates) : 0.0, late_max, lates);
    r << buf;
  }
  // A taken press ends up either queued or dropped because the queue was full, so the left column
  // is the sum of the two.
  r << "| events from taken key presses | " << events_queued_ + ps_.dropped_full << " | "
    << events_queued_ << " queued, " << events_handled_ << " handled, " << queued_.size()
    << " still queued |\n";
  r << "| events dropped (queue full at 255) | " << ps_.dropped_full << " | |\n";
  r << "| largest queue seen | | " << max_queue_ << " events |\n";
  int expected_warnings = 0;
  // Walks through each second of the day, the last one excluded, and counts those that fall on
  // 20:40:00, second 74400 of a day. A run of 24 h from 09:00 covers 32400 to 118799 and gives
  // one; 48 h gives two. The remainder makes it work on later days as well.
  for (int s = sod0_; s < sod0_ + static_cast<int>(virt); ++s)
    if (s % kDaySeconds == 20 * 3600 + 40 * 60) ++expected_warnings;
  r << "| closing-time warnings | " << expected_warnings << " due (20:40) | " << warnings_.size();
  for (int s : warning_sods_) r << " at " << hms(s);
  r << " |\n";
  r << "\nKey presses: " << ps_.presses << " made, " << ps_.taken << " taken, " << ps_.repeated
    << " repeated after one was not taken; " << ps_.short_ << " too short to be read, " << ps_.long_
    << " held over 0.9 s, " << ps_.bouncing << " with a bouncing contact, " << ps_.hurried
    << " hurried (within the release debounce), " << ps_.during_sound
    << " while the music or an announcement played, " << ps_.during_warning
    << " while the closing-time warning played; " << ps_.release_bounces
    << " releases that bounced long enough to be read as another press; " << slips_
    << " slips.\n\n";
}

// Each register: the ground truth beside the firmware's table at the end.
void ShopDay::report_registers(std::ostream& r) {
  char buf[512];
  r << "## Registers: ground truth beside the firmware's statistics\n\n"
       "Ground truth: what the simulated shop did. Firmware: the register table in RAM at the end "
       "(its sums and counts were checked at every event against what it printed and against the "
       "board's clock). The firmware's service time runs from its announcement to the handling "
       "of the operator's key, so it is longer than the time the customer spent at the register "
       "by the walk, the operator's reaction and the wait in the queue.\n\n"
       "| register | customers served (truth) | calls nobody answered | mean service (truth) | "
       "services (firmware) | mean busy (firmware) | openings closed | mean opening (firmware) "
       "|\n|---|---|---|---|---|---|---|---|\n";
  // One copy of the table serves all the rows, so the registers are shown as of the same moment.
  const auto fwt = read_table();
  for (int i = 0; i < kRegisters; ++i) {
    long n = 0, nobody = 0;
    double sum = 0;
    for (const Service& s : services_) {
      if (s.reg != i) continue;
      if (s.customer < 0) {
        ++nobody;
      } else if (customers_[static_cast<std::size_t>(s.customer)].left &&
                 customers_[static_cast<std::size_t>(s.customer)].left <= b_.now()) {
        ++n;
        sum += s.true_s;
      }
    }
    const Caja& c = fwt[i];
    // The means are cut to whole seconds: 1000 s over 3 services gives 00:05:33. Each division is
    // guarded by its own count, with "-" for none. The temporary strings behind c_str() live until
    // the call ends, so the pointers must not be kept beyond it.
    std::snprintf(buf, sizeof buf, "| %d | %ld | %ld | %s | %d | %s | %d | %s |\n", i, n, nobody,
                  n ? hms(static_cast<int>(sum / static_cast<double>(n))).c_str() : "-", c.numIO,
                  c.numIO ? hms(c.sumaIO / c.numIO).c_str() : "-", c.numOC,
                  c.numOC ? hms(c.sumaOC / c.numOC).c_str() : "-");
    r << buf;
  }
  if (!midnight_.empty()) {
    r << "\n## Opening periods across midnight\n\nThe firmware's stamps hold the time of day "
         "alone; what it printed and what it added to its sums for each period that ran past "
         "midnight:\n\n";
    for (const std::string& m : midnight_) r << "- " << printable(m) << "\n";
  }
}

// Each mode's stack: its room and its high-water mark (an overflow is a failed check).
long ShopDay::report_stacks(std::ostream& r) {
  char buf[512];
  long overflows = 0;
  // The stream is set back to decimal at once, because std::hex would otherwise stay in force for
  // later numbers.
  r << "\n## Stacks\n\nPainted with 0x" << std::hex << kPaint << std::dec
    << " at the first instruction of main, from each mode's stack pointer as the loader set it "
       "down to the next stack (the supervisor stack down to the end of the media); the "
       "high-water mark is the deepest word no longer holding the paint.\n\n"
       "| mode | top | room | high-water mark | used |\n|---|---|---|---|---|\n";
  for (const Stack& s : stacks_) {
    const std::uint32_t room = s.top - s.bottom;
    const auto words = b_.read_bytes(s.bottom, room);
    // Starting at room means that a stack with all its paint intact reports 0 bytes used.
    std::uint32_t deepest = room;
    // Stacks grow downwards, so the scan goes up from the bottom and stops at the first word that
    // has lost its paint. With room 4096 and that word at offset 4000, 96 bytes were used, 2.3%. A
    // used word that happens to hold the paint value is not noticed, so the mark can come out low.
    // The bound keeps a read of 4 bytes inside the block.
    for (std::uint32_t k = 0; k + 4 <= room; k += 4) {
      std::uint32_t w;
      std::memcpy(&w, words.data() + k, 4);
      if (w != kPaint) {
        deepest = k;
        break;
      }
    }
    const std::uint32_t used = room - deepest;
    std::snprintf(buf, sizeof buf, "| %s | 0x%08x | %u | %u bytes | %.1f%%%s |\n", s.mode.c_str(),
                  s.top, room, used, room ? 100.0 * used / room : 0.0,
                  used >= room && room ? " OVERFLOW" : "");
    r << buf;
    // Used reaches room when the very lowest word has been written. A stack filled exactly to its
    // end looks the same as one that ran over, and both count as an overflow. A stack without room
    // is left out.
    if (used >= room && room) ++overflows;
  }
  return overflows;
}

// The files of the folder and the first guest errors.
void ShopDay::report_files(std::ostream& r) {
  r << "\n## Files\n\n- `timeline.txt`: the ground truth beside what the firmware printed, by "
       "shop time\n- `console.txt`: every byte of the console (ISO-8859-1)\n- `series.dat`, "
       "`services.dat`: the day every 30 s, every call\n";
  if (plotted_)
    r << "- plots: `registers_open.png`, `customers_waiting.png`, `service_times.png` "
         "(gnuplot, `plots.gp`)\n";
  else
    r << "- plots: not drawn (gnuplot is not installed, or plots were not asked for)\n";
  const std::vector<std::string> first = first_errors();
  // The section appears only when there are errors, so a report without this heading had none to
  // list.
  if (!first.empty()) {
    r << "\n## Guest errors\n\n```\n";
    for (const std::string& e : first) r << e << "\n";
    r << "```\n";
  }
}

}  // namespace sim::shopday
