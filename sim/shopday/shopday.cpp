/*
 * Runs a day at the shop on the simulated board, from the start-up dialog to the report, and lets
 * it stop part way and go on later. ShopDayRun::run checks the firmware image and passes control
 * to ShopDay::run, which boots the board or takes up a loaded day, then enters go_on. That loop
 * takes turns between the world, the operator and the board, and moves the board only as far as
 * the next thing due, while console bytes reach on_byte through a sink. To resume a day,
 * load_state must be called before run; save_state belongs after run, when the report files are
 * closed.
 */
#include "shopday/shopday.hpp"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "board/board.hpp"
#include "board/state_file.hpp"
#include "shopday/day.hpp"

namespace sim::shopday {

namespace {

// SIGINT or SIGTERM during a day: the day ends there and its report is written.
volatile sig_atomic_t g_stop_day = 0;
// Stores the signal number and nothing else, since very little is allowed inside a handler. The
// loop in go_on looks at it between steps.
extern "C" void stop_day(int sig) {
  g_stop_day = sig;
}

}  // namespace

// ---- Board access ---------------------------------------------------------------------------

int ShopDay::rtc_sod() {
  // Midnight is noticed only as a change from hour 23 to hour 0 between two calls, so the clock
  // has to be read at least once in each of those hours. A call at 23:59:59 on day 0 gives 86399;
  // one two seconds later raises day_ and gives 86401.
  const Rtc::Calendar c = b_.get<Rtc>().now();
  if (last_rtc_hour_ == 23 && c.hour == 0) ++day_;
  last_rtc_hour_ = c.hour;
  return day_ * kDaySeconds + c.hour * 3600 + c.min * 60 + c.sec;
}

void ShopDay::sample() {
  int open = 0, busy = 0;
  for (int i = 0; i < kRegisters; ++i) {
    open += model_[i].abierto;
    // The front entry of a register can be negative, which stands for no real customer, so an
    // occupied list alone does not make a register busy.
    busy += !at_reg_[i].empty() && at_reg_[i].front() >= 0;
  }
  const Queue q = read_queue();
  // The order of the columns is a contract with the plot script, which picks them by number: 2
  // open, 3 waiting, 4 with a customer, 5 queued.
  if (series_)
    series_ << (rtc_sod()) / 3600.0 << " " << open << " " << line_.size() << " " << busy << " "
            << q.size << "\n";
  timeline_.flush();  // for a look at the day as it goes
}

void ShopDay::run_board_to(Picos t) {
  while (b_.now() < t) {
    // A held-back line end that no warning followed is a line end.
    Picos step = t;
    // While text is held back the board moves in steps of at most 10 ms, so that a silence is
    // noticed soon after it happens. Once more than 10 ms have gone by since the last byte, the
    // text is taken as it stands and the board may run on to t.
    if (!pend_.empty()) {
      if (b_.now() - last_byte_ > 10 * kPsPerMs) {
        take_lines(true);
      } else {
        step = std::min(t, b_.now() + 10 * kPsPerMs);
      }
    }
    b_.run_until(step);
    // A halted core may never reach t, and the loop would then go round without end.
    if (b_.stop_reason() == Board::Stop::Halted) return;
  }
}

// ---- The run --------------------------------------------------------------------------------

int ShopDay::open_files() {
  std::error_code ec;
  // The error code is not looked at here: if the folder could not be made, the files below fail to
  // open and the message comes from there.
  std::filesystem::create_directories(o_.out, ec);
  // A resumed day writes on where its files were cut (load_state checked them).
  const auto mode = resumed_ ? std::ios::app : std::ios::trunc;
  timeline_.open(o_.out / "timeline.txt", std::ios::out | mode);
  series_.open(o_.out / "series.dat", std::ios::out | mode);
  console_log_.open(o_.out / "console.txt", std::ios::out | std::ios::binary | mode);
  if (!timeline_ || !series_ || !console_log_) {
    err_ << "shop-day: cannot write the report folder '" << o_.out.string() << "'\n";
    return 2;
  }
  // The files of a resumed day have their heading lines already.
  if (resumed_) return 0;
  timeline_ << "# shop time  ground truth (the world and the operator)   | what the firmware "
               "printed\n";
  series_ << "# hours open_registers customers_waiting customers_at_registers queued_events\n";
  return 0;
}

int ShopDay::run() {
  // Fails before the board is touched, so an output folder that cannot be written costs no
  // simulation time.
  if (int status = open_files()) return status;
  const auto wall0 = std::chrono::steady_clock::now();

  b_.log().set_echo(nullptr);
  // A resumed board is in the middle of its work. Booting it again, or painting stacks that are in
  // use, would destroy the state it goes on from.
  if (!resumed_) {
    b_.boot_to_main();
    paint_stacks();
  }
  const Board::SinkId sink = b_.add_console_sink([this](std::uint8_t byte) { on_byte(byte); });
  if (resumed_) {
    go_on();
  } else {
    service_of_.fill(-1);
    // When the dialog fails the day never starts, but the checks at the end and the report still
    // follow, so the failure gets written down.
    if (dialog()) {
      started_ = true;
      // Drops what is left of the dialog's output, so that the day's own lines start from an empty
      // buffer.
      lines_.clear();
      pend_.clear();
      t0_ = b_.now();
      // The day begins at the time typed: what the clock showed before (the host's time at
      // power-on, then the firmware's zeroed clock) turns no day over.
      const Rtc::Calendar c = b_.get<Rtc>().now();
      day_ = 0;
      last_rtc_hour_ = c.hour;
      sod0_ = c.hour * 3600 + c.min * 60 + c.sec;
      end_ = t0_ + o_.duration;
      queue_tail_ = read_queue().tail;
      head0_ = read_queue().head;
      next_arrival_ = t0_;
      schedule_arrival();
      next_staffing_ = t0_ + secs(5);
      next_progress_ = t0_ + o_.progress;
      go_on();
    }
  }
  // A day stopped part way leaves its checks at the end to the run that goes on with it.
  if (!stopped_) {
    if (b_.stop_reason() == Board::Stop::Halted) fail("the core stopped: " + b_.stop_message());
    // raw_ also holds the console from before a resume, so a message printed in an earlier part is
    // found here too.
    if (raw_.find("*** ERROR FATAL") != std::string::npos) fail("the firmware made a fatal stop");
  }
  b_.remove_console_sink(sink);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  series_.close();
  timeline_.close();
  console_log_.close();
  // Adds the wall time of earlier parts, so that the speed in the report covers the same stretch
  // as the virtual time. save_state passes this sum on.
  wall_s_ = wall_before_ + wall;
  return write_report(wall_s_);
}

void ShopDay::go_on() {
  // The handlers are in place for the length of the loop only. The previous ones are kept and put
  // back after it, so a signal during the report acts as it did before the day.
  struct sigaction on {
  }, old_int{}, old_term{};
  on.sa_handler = stop_day;
  sigemptyset(&on.sa_mask);
  sigaction(SIGINT, &on, &old_int);
  sigaction(SIGTERM, &on, &old_term);
  // The stop conditions are polled between steps. As next_check_ lies at most a second ahead, a
  // stop asked for at a given time is noticed within about a second of board time.
  while (b_.now() < end_ && b_.stop_reason() != Board::Stop::Halted && !g_stop_day &&
         b_.now() < o_.stop_at && !(o_.stop_now && o_.stop_now())) {
    world_step();
    operator_step();
    if (b_.now() >= next_check_) {
      check_invariants();
      next_check_ = b_.now() + kPsPerSec;
    }
    if (b_.now() >= next_sample_) {
      sample();
      next_sample_ = b_.now() + 30 * kPsPerSec;
    }
    if (o_.progress && b_.now() >= next_progress_) {
      err_ << "shop-day: " << hms(rtc_sod()) << ", " << customers_.size() << " customers, "
           << events_handled_ << " events handled, " << failure_count_ << " failures\n";
      // Progress lines keep to their own grid by adding to the last due time, unlike checks and
      // samples, which count from now. A progress of 0 turns them off.
      next_progress_ += o_.progress;
    }
    // Picks the earliest thing due. An arrival time that is not ahead of the clock is replaced by
    // end_, so that it cannot hold the board in place.
    Picos next = std::min({end_, next_check_, next_sample_, next_staffing_,
                           next_arrival_ > b_.now() ? next_arrival_ : end_});
    // The leaving times are sorted, so the first entry is the earliest. Overdue ones, and overdue
    // intents below, are lifted to now, which gives the steps another turn without moving the
    // board.
    if (!leaves_.empty()) next = std::min(next, std::max(leaves_.begin()->first, b_.now()));
    for (const Intent& in : intents_) next = std::min(next, std::max(in.due, b_.now()));
    // When the line has just become empty or stopped being empty, and clients_waiting_ does not
    // yet agree, the steps get their next turn with no board time in between.
    if (!line_.empty() != clients_waiting_) next = b_.now();
    if (next > b_.now()) run_board_to(next);
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  interrupted_ = g_stop_day;
  stopped_ = b_.now() < end_ && b_.stop_reason() != Board::Stop::Halted;
  // Nothing below may run for a day that will go on later: it would move the board and take
  // held-back text early, and the saved state would differ from that of an unbroken day.
  if (stopped_) return;
  // Gives the firmware a last 50 ms to finish printing before the held-back text is taken and the
  // final check is made.
  run_board_to(b_.now() + 50 * kPsPerMs);
  take_lines(true);
  check_invariants();
}

// ---- A saved day ------------------------------------------------------------------------------

namespace {

// Saving and loading walk this list in the same order, and both treat index 2 as the console, so
// the order is part of the saved format.
constexpr const char* kStreams[] = {"timeline.txt", "series.dat", "console.txt"};

// A file that is not there reads as empty text; load_state then finds it shorter than the saved
// size, unless that was zero.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

std::uint64_t hash_text(std::string_view text) {
  return hash_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Year 24 becomes 2024. load_state compares this text with the saved one, so a change of format
// would make it turn down days saved earlier.
std::string calendar_text(const Rtc::Calendar& c) {
  char b[48];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", 2000 + c.year, c.mon, c.mday, c.hour,
                c.min, c.sec);
  return b;
}

// A time as the command line takes it back.
std::string time_text(Picos t) {
  // Uses the largest unit that divides the time exactly: 90 s gives "90s" and 1.5 s gives
  // "1500ms". In the last case anything below a nanosecond is dropped.
  if (t % kPsPerSec == 0) return std::to_string(t / kPsPerSec) + "s";
  if (t % kPsPerMs == 0) return std::to_string(t / kPsPerMs) + "ms";
  return std::to_string(t / 1000) + "ns";
}

std::string options_text(std::uint64_t seed, Picos duration, const std::string& start) {
  return "--shop-day " + std::to_string(seed) + " --duration " + time_text(duration) +
         " --shop-start \"" + start + "\"";
}

}  // namespace

// One list serves both saving and loading, so the two cannot drift apart. The order is the file
// format: a member added, removed or moved here changes how existing state files are read, and a
// new member that has to survive a stop must be added.
void ShopDay::describe(Fields& f) {
  f(rng_, world_rng_, stacks_);
  // console
  f(pend_, pend_at_, pend_sod_, last_byte_, lines_, started_, warnings_, warning_sods_, day_,
    last_rtc_hour_);
  // keypad source
  f(arg_needed_, clients_waiting_, pending_id_, queue_tail_, head0_, queued_, max_queue_, ps_,
    last_key_, events_queued_, events_handled_);
  // reference table
  f(model_, open_sod_, pase_sod_, hay_clientes_, pending_assign_, table_checks_, invariant_checks_,
    text_checks_, stat_checks_, last_seen_);
  // world
  f(t0_, end_, sod0_, line_, customers_, at_reg_, service_of_, services_, leaves_, next_arrival_,
    next_staffing_, next_sample_, next_check_, next_progress_, staff_jitter_, forgotten_,
    forgot_day_, intents_, closing_, opening_, phantoms_, slips_, midnight_, dialog_log_,
    wait_mark_, typed_);
  // output
  f(failures_, failure_count_);
}

void ShopDay::save_state(StateWriter& out) const {
  out.u64(o_.seed);
  out.u64(o_.duration);
  out.str(calendar_text(o_.start));
  // The report files as written so far (the console's is the day's whole console, raw_).
  for (const char* name : kStreams) {
    // The other two files are read back from disk and so must be closed by now, as run leaves
    // them. The console text is taken from memory.
    const std::string text = name == kStreams[2] ? raw_ : read_all(o_.out / name);
    out.u64(text.size());
    out.u64(hash_text(text));
  }
  Fields f(out);
  // Local copies, because these totals join earlier parts with this run and are not single
  // members. load_state reads them back, in this order, into the members for what came before.
  double wall = wall_s_;
  long errors = errors_before_ + static_cast<long>(b_.log().errors().size());
  std::vector<std::string> first = first_errors();
  f(wall, errors, first);
  // describe is not const because loading goes through it as well. Here f was made from a writer,
  // so the members are read and stay as they are.
  const_cast<ShopDay&>(*this).describe(f);
}

void ShopDay::load_state(StateReader& in, const std::string& file) {
  const std::uint64_t seed = in.u64();
  const Picos duration = in.u64();
  const std::string start = in.str();
  // Compared before any report file is touched, so that a state used with the wrong options leaves
  // the folder alone. The message gives the options that would fit.
  if (seed != o_.seed || duration != o_.duration || start != calendar_text(o_.start))
    throw StateError(file + ": saved part way through another shop day: go on with " +
                     options_text(seed, duration, start));
  for (const char* name : kStreams) {
    const std::uint64_t size = in.u64(), hash = in.u64();
    std::string text = read_all(o_.out / name);
    // The file may have grown since, but its beginning must match. With 5000 bytes saved and 5200
    // found, the first 5000 are hashed and the rest is cut off below. The size is tested first,
    // since a shorter file cannot hold the saved part.
    if (text.size() < size || hash_text(std::string_view(text).substr(0, size)) != hash)
      throw StateError(file + ": the report folder '" + o_.out.string() +
                       "' is not as the saved day left it (" + name +
                       "): go on in that folder, untouched");
    text.resize(size);
    std::error_code ec;
    std::filesystem::resize_file(o_.out / name, size, ec);
    if (ec)
      throw StateError(file + ": " + (o_.out / name).string() +
                       " cannot be cut back: " + ec.message());
    // The console text comes back from its file; the saved state holds just its size and hash.
    if (name == kStreams[2]) raw_ = std::move(text);
  }
  Fields f(in);
  f(wall_before_, errors_before_, first_errors_);
  describe(f);
  // Set last, so a load that throws part way does not mark the day as resumed.
  resumed_ = true;
}

}  // namespace sim::shopday

namespace sim {

// The day is built from the members, not from the parameter options, which has been moved from by
// then.
ShopDayRun::ShopDayRun(Board& board, ShopDayOptions options, std::ostream& err)
    : board_(board),
      options_(std::move(options)),
      err_(err),
      day_(std::make_unique<shopday::ShopDay>(board_, options_, err_)) {}

// Defined here, where ShopDay is a complete type, as std::unique_ptr needs for deleting it.
ShopDayRun::~ShopDayRun() = default;

int ShopDayRun::run() {
  // The day reads the whole of the application's state: an image that lacks a part cannot run it.
  const AppView view(board_);
  // Returns at the first missing part, so one is reported at a time, and nothing has been booted
  // or written yet.
  for (const AppView::Missing& m : view.missing()) {
    err_ << "s3cev40-sim: --shop-day: firmware image '" << options_.image.string()
         << "': " << m.symbol << ": " << m.why << " (" << m.what << ")\n";
    return 2;
  }
  return day_->run();
}

std::string ShopDayRun::options() const {
  return shopday::options_text(options_.seed, options_.duration,
                               shopday::calendar_text(options_.start));
}

bool ShopDayRun::stopped() const {
  return day_->stopped();
}

int ShopDayRun::signal() const {
  return day_->interrupted();
}

void ShopDayRun::save_state(StateWriter& out) const {
  day_->save_state(out);
}

void ShopDayRun::load_state(StateReader& in, const std::string& file) {
  day_->load_state(in, file);
}

// Reads a number as the firmware's reader does, with no check of the characters. The cuts go in
// order: 255 characters, then a NUL, then one final carriage return, then a leading minus. "-5\r"
// gives -5 and an empty line gives 0.
std::int32_t console_number(std::string_view line) {
  line = line.substr(0, 255);  // what the reader keeps of a line
  if (const auto nul = line.find('\0'); nul != std::string_view::npos) line = line.substr(0, nul);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  bool negative = false;
  if (!line.empty() && line.front() == '-') {
    negative = true;
    line.remove_prefix(1);
  }
  std::uint32_t v = 0;
  // Each character counts as its code less 0x30, digit or not, so "12a" gives 12 * 10 + 49 = 169.
  // The sum is unsigned, so that too many digits wrap around in a defined way: "4294967295" comes
  // out as -1.
  for (const char c : line)
    v = v * 10 + static_cast<std::uint32_t>(static_cast<unsigned char>(c) - 0x30);
  return static_cast<std::int32_t>(negative ? 0u - v : v);
}

// For a day run in one go: the object is gone on return, so a day that may have to be saved needs
// a ShopDayRun of its own.
int run_shop_day(Board& board, const ShopDayOptions& options, std::ostream& err) {
  return ShopDayRun(board, options, err).run();
}

}  // namespace sim
