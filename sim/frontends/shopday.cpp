/*
 * Plays a shop's day on the virtual board: simulated customers queue up, a simulated operator
 * presses keypad keys, and the firmware answers on its console. Console bytes arrive through
 * on_byte(), are cut into lines and matched in order with the events that key_taken() saw enter
 * the firmware's queue. Each handled event moves a model of the register table on, and the model
 * is compared with the table in the board's RAM. run() needs its order: boot, stack painting,
 * console sink, dialog, the day's loop, then the report.
 */
#include "frontends/shopday.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <vector>

#include "board/board.hpp"
#include "board/cpu.hpp"
#include "frontends/latin1.hpp"

// Handed to posix_spawnp in plots(), so that gnuplot inherits this process's environment; POSIX
// leaves the declaration to the program.
extern char** environ;

namespace sim {

// The number that the dialog's reader makes of a typed line. Characters are not checked: each adds
// its code less 0x30. "a5" gives 49 * 10 + 5 = 495, "1 2" gives (10 - 16) * 10 + 2 = -58, and an
// empty line gives 0. typo() relies on this to know which lines must be refused.
std::int32_t console_number(std::string_view line) {
  line = line.substr(0, 255);  // what the reader keeps of a line
  // A NUL ends the text, as in a C string; what follows it does not count.
  if (const auto nul = line.find('\0'); nul != std::string_view::npos) line = line.substr(0, nul);
  // One carriage return at the end is dropped, which is why dialog() can add "\r" to a good value
  // and still expect it to be accepted.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  bool negative = false;
  if (!line.empty() && line.front() == '-') {
    negative = true;
    line.remove_prefix(1);
  }
  // Unsigned, so that a long run of digits wraps modulo 2^32; in a signed type the overflow would
  // be undefined.
  std::uint32_t v = 0;
  for (const char c : line)
    v = v * 10 + static_cast<std::uint32_t>(static_cast<unsigned char>(c) - 0x30);
  // 0u - v negates within the same modulo arithmetic, so "-5" comes out as -5 without a signed
  // overflow on the way.
  return static_cast<std::int32_t>(negative ? 0u - v : v);
}

namespace {

// SIGINT or SIGTERM during a day: the day ends there and its report is written.
volatile sig_atomic_t g_stop_day = 0;
// Only sets a flag, since little else is allowed in a signal handler. The day's loop in run()
// tests it once a round, so the round in progress is finished first.
extern "C" void stop_day(int) {
  g_stop_day = 1;
}

// ---- Facts of the firmware image and the loader that the checks rely on ---------------------

constexpr std::uint32_t kExtint = 0x01D20050;
// Values of the EINT1 field as eint1_mode() returns it. The falling edge means that the keypad
// waits for a press, the rising edge that it took one and waits for the release.
constexpr unsigned kEint1Falling = 0x2, kEint1Rising = 0x4;  // EXTINT bits 7..4
constexpr int kRegisters = 10;
// Four stamps of 7 bytes make 28, six words of 4 bytes make 24: together 52.
constexpr std::uint32_t kCajaSize = 52;
// The event queue: 256 nine-byte slots, then size, head and tail (16 bits each).
constexpr std::uint32_t kEfifoCounts = 0x900;
// A full queue holds one event less than it has slots, so head and tail differ even when it is
// full: (tail - head) modulo 256 is then 255.
constexpr unsigned kQueueSlots = 256, kQueueFull = 255;
// A stack word that still holds this value when the report is written counts as never used.
constexpr std::uint32_t kPaint = 0xA5C3E1F0;  // stack paint
// Upper limit for the top of a stack: paint_stacks() refuses to paint a stack that begins above
// it.
constexpr std::uint32_t kHandlerTable = 0x0c7fff00;
constexpr int kDaySeconds = 86400;

// The numbers as they stand in byte 7 of a queue slot. Those up to LIBRE carry a register number
// as argument, which key_taken() uses (id <= LIBRE) to decide whether to show it.
enum EventId : std::uint8_t { ABRE = 1, CIERRA = 2, LIBRE = 3, ESPERA = 4, SIN = 5 };
const char* event_name(int id) {
  switch (id) {
    case ABRE:
      return "ABRECAJA";
    case CIERRA:
      return "CIERRACAJA";
    case LIBRE:
      return "CAJALIBRE";
    case ESPERA:
      return "CLIENTEESPERA";
    case SIN:
      return "SINCLIENTES";
  }
  return "?";
}

// The bytes in ISO-8859-1 exactly as the console sends them, since on_byte() finds the warning by
// comparing bytes. The leading newline matters to take_lines(): the end of any ordinary line could
// be the start of this text.
const std::string kWarning =
    "\n \xA1\xA1\xA1\xA1\xA1 AVISO !!!!! \nEl establecimiento cerrar\xE1 dentro de 20 minutos. ";

// ---- Seeded randomness, the same numbers on every host ----------------------------------------

class Rng {
 public:
  // Generator with its own distributions, because those of the standard library may give different
  // numbers from one implementation to another. The state moves on with every draw, so adding or
  // reordering a draw changes the rest of the day for a given seed.
  explicit Rng(std::uint64_t seed) : s_(seed ^ 0x9E3779B97F4A7C15ULL) {}
  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Keeps the top 53 bits, as many as a double's mantissa holds, and scales them by 2^-53: the
  // result is at least 0 and below 1.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double uniform(double a, double b) { return a + (b - a) * uniform(); }
  bool chance(double p) { return uniform() < p; }
  // n must be above 0; the result is in 0..n-1.
  int pick(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  // 1 - uniform() lies above 0 and at most at 1, so the logarithm is always finite.
  double exponential(double mean) { return -mean * std::log(1.0 - uniform()); }
  // Box-Muller: two uniform draws give one normal value z, and z = 0 gives the median itself. With
  // median 130 and sigma 0.35, z = 1 gives about 184. There is no upper bound, so the callers
  // clamp the result.
  double lognormal(double median, double sigma) {
    const double u1 = 1.0 - uniform(), u2 = uniform();
    const double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
    return median * std::exp(sigma * z);
  }

 private:
  std::uint64_t s_;
};

// Fractions of a picosecond are cut off.
Picos secs(double s) {
  return static_cast<Picos>(s * static_cast<double>(kPsPerSec));
}
double to_secs(Picos p) {
  return static_cast<double>(p) / static_cast<double>(kPsPerSec);
}

// ---- The shop's day: rates and staffing by hour ---------------------------------------------

// Customers an hour, by the hour of the day (the shop opens at 9 and closes at 21).
constexpr std::array<double, 24> kArrivals = {0,  0,  0,  0,  0,  0,  0,   0,  0,  24, 40, 60,
                                              85, 95, 60, 50, 60, 90, 105, 90, 55, 0,  0,  0};
// Registers the shop wants open, by the hour.
constexpr std::array<int, 24> kStaff = {0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 4,
                                        5, 5, 4, 3, 4, 5, 6, 5, 4, 0, 0, 0};

// Seconds since the first midnight as text, with the day in front unless it is day 0: 90000 gives
// "d1 01:00:00". The division rounds down for negative values too, so -1 gives day -1 and "d-1
// 23:59:59"; the report needs this because the firmware's sums can be negative after a period
// across midnight.
std::string hms(int sod) {
  const int day = sod >= 0 ? sod / kDaySeconds : -1 - (-sod - 1) / kDaySeconds;
  const int s = sod - day * kDaySeconds;
  char b[32];
  if (day)
    std::snprintf(b, sizeof b, "d%d %02d:%02d:%02d", day, s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(b, sizeof b, "%02d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
  return b;
}

std::string printable(std::string_view bytes) {
  std::string out;
  for (const char ch : bytes) append_shown(out, static_cast<std::uint8_t>(ch));
  return out;
}

// The part of a firmware register record that the checks use: sum and count of closed openings
// (sumaOC, numOC), sum and count of services (sumaIO, numIO), and the open and free flags.
struct Caja {
  std::int32_t sumaOC = 0, numOC = 0, sumaIO = 0, numIO = 0, abierto = 0, libre = 0;
  std::array<std::uint8_t, 3> timeIn{};  // sec, min, hour
  // Compares timeIn as well, so check_table() blanks it on both sides first.
  bool operator==(const Caja&) const = default;
};

// One entry of the event queue, with the stamp in the order of the slot's bytes.
struct Event {
  std::array<std::uint8_t, 7> time{};  // sec, min, hour, mday, wday, mon, year
  std::uint8_t id = 0, arg = 0;
  bool bounce = false;  // made by a bouncing release, not meant by the operator
};

// The stamp as the firmware echoes it: numbers without leading zeros, the weekday left out. Second
// 5, minute 7, hour 9 on day 3 of month 4 in year 25 gives "(3/4/25 9:7:5)".
std::string stamp_text(const std::array<std::uint8_t, 7>& t) {
  return "(" + std::to_string(t[3]) + "/" + std::to_string(t[5]) + "/" + std::to_string(t[6]) +
         " " + std::to_string(t[2]) + ":" + std::to_string(t[1]) + ":" + std::to_string(t[0]) + ")";
}

// ---- One key press as a person makes it -------------------------------------------------------

enum class PressKind { Normal, Short, Long };

// `taken` also counts the release bounces that settle() passes to key_taken(), so it is not simply
// the presses that succeeded.
struct PressStats {
  long presses = 0, taken = 0, repeated = 0, short_ = 0, long_ = 0, hurried = 0, bouncing = 0;
  long during_warning = 0, during_sound = 0, dropped_full = 0, release_bounces = 0;
};

// A customer of the day.
struct Customer {
  // A time of 0 means not yet. `left` is filled in when the service is scheduled, so it may lie
  // ahead of the board's clock; readers compare it with now before they count the customer as
  // gone.
  int id = 0;
  Picos arrived = 0, called = 0, at_register = 0, left = 0;
  double service_s = 0;
  int reg = -1;
};

// One for every accepted "Pase a caja" line, also when no customer came. fw_s stays at -1 until
// the register is reported free.
struct Service {
  int reg = 0;
  int customer = -1;       // -1: nobody came to the call
  double called_h = 0;     // shop hours since the first midnight
  double true_s = 0;       // at the register until leaving
  double fw_s = -1;        // what the firmware printed
  double late_s = 0;       // firmware minus the time from the call to the customer leaving
  bool disturbed = false;  // a second customer was sent while this one was there
};

// A line of the firmware's console with the board's clock when its first byte came out.
struct Line {
  // Without its newline; parse_unit() relies on that when it compares whole lines.
  std::string text;
  Picos at = 0;
  int sod = 0;  // RTC seconds since the first midnight
};

// What the operator means to do.
struct Intent {
  enum Kind { Open, Close, Free, Report, Slip } kind = Free;
  int reg = 0;
  std::string keys;  // keys of a slip
  Picos due = 0;
  std::string why;
};

class ShopDay {
 public:
  // The board, the options and the error stream are kept as references and must outlive the
  // object. The second generator gets a seed derived from the first, so one number fixes both
  // streams.
  ShopDay(Board& board, const ShopDayOptions& o, std::ostream& err)
      : b_(board), o_(o), err_(err), rng_(o.seed), world_rng_(o.seed * 7919 + 17) {}

  int run();

 private:
  // -- board access
  unsigned eint1_mode() { return (b_.read32(kExtint) >> 4) & 0xF; }
  std::array<Caja, kRegisters> read_table();
  // The queue's counters as one reading of the RAM gives them; the board may stand in the middle
  // of a change to them.
  struct Queue {
    unsigned size, head, tail;
  };
  Queue read_queue();
  Event read_slot(unsigned i);
  int rtc_sod();

  // -- console
  void on_byte(std::uint8_t byte);
  void take_lines(bool flush);
  void process_lines();
  bool parse_unit();
  void fail(const std::string& what);
  void truth(const std::string& what);
  void fw(const Line& l);

  // -- model checks
  void check_table(const char* when);
  int slack() const;
  void check_invariants();
  void handled(const Event& e, const Line& echo, const std::vector<Line>& rest);
  void assigned(int n, const Line& l);

  // -- stacks
  struct Stack {
    const char* mode;
    std::uint32_t top = 0, bottom = 0;
  };
  void paint_stacks();

  // -- operator and world
  bool dialog();
  void type_line(const std::string& line);
  bool wait_console(const std::string& text, Picos limit);
  void press(int key);
  bool press_once(int key, PressKind kind, Picos hold, Picos chatter);
  void key_taken(int key, bool late = false);
  void settle();
  void do_intent(const Intent& in);
  void operator_step();
  void world_step();
  void staffing();
  void schedule_arrival();
  double rate_at(Picos t) const;
  int hour_at(Picos t) const;
  void sample();
  void run_board_to(Picos t);

  // -- report
  int write_report(double wall_s);
  void plots();

  Board& b_;
  const ShopDayOptions& o_;
  std::ostream& err_;
  Rng rng_;        // the operator's hands
  Rng world_rng_;  // customers and staffing

  // Guest addresses of the firmware's variables, looked up by symbol in run() before anything
  // reads the RAM.
  std::uint32_t cajas_ = 0, efifo_ = 0, hay_ = 0, cierre_ = 0;
  std::vector<Stack> stacks_;

  // console
  std::string raw_;    // every byte
  // After a call of take_lines(false) it holds an unfinished line and whatever may still turn out
  // to be the start of the warning.
  std::string pend_;   // bytes not yet cut into lines (warning removed)
  Picos pend_at_ = 0;  // when the first byte of pend_ came out
  int pend_sod_ = 0;
  // Lets run_board_to() tell a silence on the line from a text still being sent.
  Picos last_byte_ = 0;
  std::deque<Line> lines_;
  bool started_ = false;  // the dialog is over: lines are the shop's
  std::vector<Picos> warnings_;
  std::vector<int> warning_sods_;
  // rtc_sod() counts midnights with these: the day number, and the hour it saw last (-1 before the
  // first look).
  int day_ = 0, last_rtc_hour_ = -1;

  // keypad source as the keypad must behave
  bool arg_needed_ = false, clients_waiting_ = false;
  // ABRE after key A, CIERRA after key C; the next digit key turns it into an event.
  std::uint8_t pending_id_ = 0;
  // queue_tail_ is the slot after the last event checked by key_taken(). head0_ is the queue's
  // head when the day began, so head0_ + events_handled_ is where the head stands while no event
  // is being worked on.
  unsigned queue_tail_ = 0, head0_ = 0;
  std::deque<Event> queued_;  // enqueued, not yet handled
  unsigned max_queue_ = 0;
  PressStats ps_;
  // The key pressed last, -1 before the first; settle() blames late events on it.
  int last_key_ = -1;
  long events_queued_ = 0, events_handled_ = 0;

  // reference table
  std::array<Caja, kRegisters> model_{};
  // When each register was opened and when it was last called, taken from the time of the console
  // line; the firmware's durations are checked against them.
  std::array<int, kRegisters> open_sod_{}, pase_sod_{};
  int hay_clientes_ = 0;
  // A register that the RAM showed as taken before its "Pase a caja" line came out, or -1.
  // assigned() requires the next line to name it.
  int pending_assign_ = -1;
  long table_checks_ = 0, invariant_checks_ = 0, text_checks_ = 0, stat_checks_ = 0;
  // The table at the previous check_invariants(), to notice a count that falls.
  std::array<Caja, kRegisters> last_seen_{};

  // world
  Picos t0_ = 0, end_ = 0;
  int sod0_ = 0;          // RTC second of the day at t0_
  // First in, first out: assigned() takes the front, world_step() appends.
  std::deque<int> line_;  // customers waiting (ids)
  std::vector<Customer> customers_;
  // Customers at each register, the one being served first (-2: a call nobody answered).
  std::array<std::deque<int>, kRegisters> at_reg_;
  // -1 when no call is open at the register.
  std::array<int, kRegisters> service_of_{};  // index into services_
  std::vector<Service> services_;
  // Ordered by time, so that world_step() can take what is due from the front. A multimap, since
  // two customers may leave at the same moment.
  std::multimap<Picos, std::pair<int, int>> leaves_;  // time -> (register, customer)
  Picos next_arrival_ = 0, next_staffing_ = 0, next_sample_ = 0, next_check_ = 0;
  Picos next_progress_ = 0;
  int staff_jitter_ = 0;
  // The register left open overnight (-1 for none), and the day on which that was last decided, so
  // that it is decided once an evening.
  int forgotten_ = -1, forgot_day_ = -1;
  std::deque<Intent> intents_;
  // Set when the operator has been told to open or close a register, cleared when the firmware has
  // handled such an event for it. staffing() counts these as done and does not order the same
  // thing twice.
  std::array<bool, kRegisters> closing_{}, opening_{};
  long phantoms_ = 0, slips_ = 0;
  std::vector<std::string> midnight_;
  std::vector<std::string> dialog_log_;
  // Where the last match in raw_ ended; wait_console() searches from there, so one output cannot
  // satisfy two waits.
  std::size_t wait_mark_ = 0;
  std::array<int, 6> typed_{};

  // output
  std::vector<std::string> failures_;
  // Goes on counting when failures_ has stopped growing.
  long failure_count_ = 0;
  std::ofstream timeline_, series_;
  std::ofstream console_log_;
  bool plotted_ = false;
  bool interrupted_ = false;
};

// ---- Board access ---------------------------------------------------------------------------

// The fields of the firmware's Caja: four 7-byte stamps (timeIn first), then sumaOC (28), numOC,
// sumaIO, numIO, abierto, libre (48), 52 bytes a register.
std::array<Caja, kRegisters> ShopDay::read_table() {
  // The whole table in one read, so that all ten registers are from the same moment of the board's
  // time.
  const auto bytes = b_.read_bytes(cajas_, kCajaSize * kRegisters);
  std::array<Caja, kRegisters> t{};
  // Copies into an int instead of casting the pointer, because a byte buffer promises no
  // alignment. The four bytes are taken in the host's own order.
  auto word = [&](std::size_t at) {
    std::int32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  for (int i = 0; i < kRegisters; ++i) {
    // Register 3 begins at 3 * 52 = 156, and its abierto is at 156 + 44 = 200.
    const std::size_t base = static_cast<std::size_t>(i) * kCajaSize;
    t[i].sumaOC = word(base + 28);
    t[i].numOC = word(base + 32);
    t[i].sumaIO = word(base + 36);
    t[i].numIO = word(base + 40);
    t[i].abierto = word(base + 44);
    t[i].libre = word(base + 48);
    t[i].timeIn = {bytes[base], bytes[base + 1], bytes[base + 2]};
  }
  return t;
}

// Size, head and tail as 16-bit values, low byte first: the bytes FF 00 make 255.
ShopDay::Queue ShopDay::read_queue() {
  const auto q = b_.read_bytes(efifo_ + kEfifoCounts, 6);
  return {static_cast<unsigned>(q[0] | q[1] << 8), static_cast<unsigned>(q[2] | q[3] << 8),
          static_cast<unsigned>(q[4] | q[5] << 8)};
}

// Bytes 0 to 6 are the stamp, 7 the id, 8 the argument. i must be below 256: 256 slots of 9 bytes
// end at 0x900, where the counters begin.
Event ShopDay::read_slot(unsigned i) {
  const auto s = b_.read_bytes(efifo_ + 9 * i, 9);
  Event e;
  std::copy(s.begin(), s.begin() + 7, e.time.begin());
  e.id = s[7];
  e.arg = s[8];
  return e;
}

// Seconds since the first midnight by the board's clock, growing past 86400: 00:00:05 on the
// second day is 86405. A new day is noticed only as a step from hour 23 to hour 0 between two
// calls, so this must be called at least once in each of these hours; the periodic samples see to
// that.
int ShopDay::rtc_sod() {
  const Rtc::Calendar c = b_.get<Rtc>().now();
  if (last_rtc_hour_ == 23 && c.hour == 0) ++day_;
  last_rtc_hour_ = c.hour;
  return day_ * kDaySeconds + c.hour * 3600 + c.min * 60 + c.sec;
}

// ---- Report lines -----------------------------------------------------------------------------

void ShopDay::fail(const std::string& what) {
  ++failure_count_;
  const std::string line = hms(rtc_sod()) + "  " + what;
  // The report keeps the first 200 lines and the error stream gets the first 20, so that a fault
  // that repeats every second does not flood them; the count stays complete.
  if (failures_.size() < 200) failures_.push_back(line);
  if (timeline_) timeline_ << line << "   <-- CHECK FAILED\n";
  if (failure_count_ <= 20) err_ << "shop-day: " << line << "\n";
}

void ShopDay::truth(const std::string& what) {
  if (timeline_) timeline_ << hms(rtc_sod()) << "  " << what << "\n";
}

void ShopDay::fw(const Line& l) {
  // Uses the time of the line's first byte, not the present one. The 48 blanks move the text into
  // the firmware's column, beside the ground truth.
  if (timeline_)
    timeline_ << hms(l.sod) << "  " << std::string(48, ' ') << "| " << printable(l.text) << "\n";
}

// ---- Console ---------------------------------------------------------------------------------

void ShopDay::on_byte(std::uint8_t byte) {
  // raw_ keeps the warning too; wait_console() and the search for a fatal stop at the end of run()
  // read it instead of the cut lines.
  raw_.push_back(static_cast<char>(byte));
  if (console_log_) console_log_.put(static_cast<char>(byte));
  if (pend_.empty()) {
    pend_at_ = b_.now();
    pend_sod_ = rtc_sod();
  }
  last_byte_ = b_.now();
  pend_.push_back(static_cast<char>(byte));
  // Checked at every byte, so the warning is seen the moment it is complete and can be cut out of
  // the middle of a line: "Pase a ca", the warning, then "ja 3" becomes "Pase a caja 3".
  // take_lines() has kept the warning's beginning in pend_ until here.
  if (pend_.size() >= kWarning.size() &&
      pend_.compare(pend_.size() - kWarning.size(), kWarning.size(), kWarning) == 0) {
    pend_.resize(pend_.size() - kWarning.size());
    warnings_.push_back(b_.now());
    warning_sods_.push_back(rtc_sod());
    if (timeline_)
      timeline_ << hms(rtc_sod()) << "  " << std::string(48, ' ')
                << "| [closing-time warning: console text, picture, sound]\n";
    // The operator hears it and opens one more register for the last customers, pressing the
    // keys while the warning still holds the firmware.
    for (int i = 0; i < kRegisters; ++i)
      if (started_ && !model_[i].abierto && !opening_[i]) {
        // Marked at once, before the key is pressed, so that staffing() does not pick the same
        // register.
        opening_[i] = true;
        // At the front of the list, since operator_step() takes the first entry that is due and
        // this one must not wait behind older ones.
        intents_.push_front({Intent::Open, i, "", b_.now() + secs(rng_.uniform(0.3, 1.5)),
                             "the warning: one more for the last customers"});
        // One register only, the lowest that is closed and not yet ordered open.
        break;
      }
  }
  take_lines(false);
}

// Cuts complete lines out of pend_, holding back a tail that may be the start of the warning
// (which the tick interrupt can print in the middle of any line); `flush` releases it.
void ShopDay::take_lines(bool flush) {
  std::size_t keep = 0;
  if (!flush) {
    // Finds the longest end of pend_ that is also a beginning of the warning. A lone "\n" already
    // matches with length 1, so a finished line is held until the next byte shows that no warning
    // follows, or until run_board_to() flushes after 10 ms of silence. The whole warning needs no
    // test, as on_byte() has removed it.
    for (std::size_t k = std::min(pend_.size(), kWarning.size() - 1); k > 0; --k)
      if (pend_.compare(pend_.size() - k, k, kWarning, 0, k) == 0) {
        keep = k;
        break;
      }
  }
  const std::size_t usable = pend_.size() - keep;
  std::size_t start = 0;
  for (std::size_t i = 0; i < usable; ++i) {
    if (pend_[i] != '\n') continue;
    lines_.push_back({pend_.substr(start, i - start), pend_at_, pend_sod_});
    start = i + 1;
    // The cut is made when the following byte has arrived, so now is when the next line began.
    // After a flush pend_ is empty instead, and on_byte() sets both stamps afresh.
    pend_at_ = b_.now();
    pend_sod_ = rtc_sod();
  }
  pend_.erase(0, start);
  // Parsing is tried only after a new line, since nothing else can complete a unit.
  if (start) process_lines();
}

void ShopDay::process_lines() {
  // Before the day starts the lines belong to the dialog, which dialog() follows in raw_.
  if (!started_) {
    lines_.clear();
    return;
  }
  // Stops at a unit whose later lines are still to come; it stays at the front and is tried again
  // with the next line.
  while (!lines_.empty() && parse_unit()) {
  }
}

bool parse_int(std::string_view s, int& v) {
  // Digits only, and at most nine of them, so that std::stoi can neither overflow nor throw.
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  v = std::stoi(std::string(s));
  return true;
}

// "H horas M mins S segs " -> seconds.
bool parse_hms_words(const std::string& s, int& secs_out, std::array<int, 3>& f) {
  int h, m, sec;
  char tail[8];
  // The trailing %7s must find nothing: the blank at the end gives it no text, so three
  // conversions mean that nothing else follows.
  if (std::sscanf(s.c_str(), "%d horas %d mins %d segs%7s", &h, &m, &sec, tail) != 3) return false;
  // sscanf is lenient with blanks and leading zeros, so the text is built again from the numbers
  // and must match exactly. "0 horas 2 mins 30 segs " passes and gives 150 seconds; "00 horas ..."
  // does not.
  if (s !=
      std::to_string(h) + " horas " + std::to_string(m) + " mins " + std::to_string(sec) + " segs ")
    return false;
  f = {h, m, sec};
  secs_out = h * 3600 + m * 60 + sec;
  return true;
}

// Takes one unit (an event's lines, or an assignment's line) off the front of lines_; false
// when it is not complete yet.
bool ShopDay::parse_unit() {
  const Line first = lines_.front();  // a copy: the queue changes below
  const std::string& t = first.text;
  // Blank lines between units carry nothing to check.
  if (t.empty()) {
    lines_.pop_front();
    return true;
  }
  if (t.rfind("Pase a caja ", 0) == 0) {
    int n;
    const Line l = first;
    lines_.pop_front();
    fw(l);
    // The prefix is 12 characters long; the rest must be a plain number from 0 to 9.
    if (!parse_int(std::string_view(t).substr(12), n) || n >= kRegisters)
      fail("unexpected console line \"" + printable(l.text) + "\"");
    else
      assigned(n, l);
    return true;
  }
  if (t.rfind("\n\n*** ERROR FATAL", 0) == 0 || t.rfind("*** ERROR FATAL", 0) == 0 ||
      t.rfind("*** DIRECCION", 0) == 0) {
    fw(first);
    fail("fatal stop: " + printable(t));
    lines_.pop_front();
    return true;
  }
  if (t[0] != '(') {
    fw(first);
    fail("unexpected console line \"" + printable(t) + "\"");
    lines_.pop_front();
    return true;
  }
  const std::size_t close = t.find(')');
  if (close == std::string::npos) {
    fw(first);
    fail("unexpected console line \"" + printable(t) + "\"");
    lines_.pop_front();
    return true;
  }
  const std::string rest = t.substr(close + 1);
  // Lines that belong to this event after the echo line.
  std::size_t need = 0;
  // The closing report has eight lines after its echo. If the firmware only answers that the
  // register is closed already, the text differs and no further lines are awaited.
  if (rest.rfind(" Cierra la caja n\xFAmero ", 0) == 0) need = 8;
  if (rest.rfind(" Est\xE1 libre la caja n\xFAmero ", 0) == 0) need = 1;
  // Returns before anything is removed, so the next attempt starts from the same echo line.
  if (lines_.size() < need + 1) return false;
  const Line echo = first;
  std::vector<Line> more(lines_.begin() + 1, lines_.begin() + 1 + static_cast<long>(need));
  lines_.erase(lines_.begin(), lines_.begin() + 1 + static_cast<long>(need));
  fw(echo);
  for (const Line& l : more) fw(l);
  // The lines have been taken off already, so parsing goes on with the next unit after this
  // failure.
  if (queued_.empty()) {
    fail("an event was handled that the keypad never queued: \"" + printable(echo.text) + "\"");
    return true;
  }
  // Events are handled in the order they were queued, so the oldest one belongs to this echo.
  const Event e = queued_.front();
  queued_.pop_front();
  ++events_handled_;
  handled(e, echo, more);
  return true;
}

// ---- The reference table ------------------------------------------------------------------

// How far a stamp the firmware took may lie from the moment its text came out: within the
// second, unless the closing-time warning (which holds the main loop for seconds) began lately
// and may have come between the stamp and the text.
int ShopDay::slack() const {
  // A warning completed at 20:40:05 widens the tolerance to 20 s until 20:40:35.
  for (const Picos w : warnings_)
    if (w + 30 * kPsPerSec > b_.now()) return 20;
  return 1;
}

// The rule that the firmware's assignment is held to: the lowest register that is both open and
// free, or -1.
int first_free(const std::array<Caja, kRegisters>& t) {
  for (int i = 0; i < kRegisters; ++i)
    if (t[i].abierto == 1 && t[i].libre == 1) return i;
  return -1;
}

void ShopDay::check_table(const char* when) {
  // Compares flags, counts and sums of all registers, and the customers-waiting flag, with the
  // model. It is meaningful only when the model has been brought up to the last handled event, so
  // handled() and assigned() call it last or after their changes.
  ++table_checks_;
  const auto fwt = read_table();
  const int hay = static_cast<std::int32_t>(b_.read32(hay_));
  if (hay != hay_clientes_)
    fail(std::string("after ") + when + ": hay_clientes is " + std::to_string(hay) +
         ", the handled events make it " + std::to_string(hay_clientes_));
  for (int i = 0; i < kRegisters; ++i) {
    Caja f = fwt[i], m = model_[i];
    // The model does not follow the entry stamp, so it must not count in the comparison.
    f.timeIn = m.timeIn = {};
    // The assignment of the next pass may already have taken the lowest free register: its
    // "Pase a caja" line is then still to come.
    if (f != m && f.libre == 0 && m.libre == 1 && hay_clientes_ && i == first_free(model_) &&
        (pending_assign_ < 0 || pending_assign_ == i)) {
      // Only the local copy is changed: the comparison passes, and the early assignment is
      // remembered until assigned() confirms it. The model keeps the register free until then.
      f.libre = 1;
      pending_assign_ = i;
    }
    if (f == m) continue;
    char b[256];
    std::snprintf(b, sizeof b,
                  "after %s: register %d in RAM is open %d free %d, %d services %d s, %d "
                  "openings %d s; the handled events make it open %d free %d, %d services %d s, "
                  "%d openings %d s",
                  when, i, fwt[i].abierto, fwt[i].libre, fwt[i].numIO, fwt[i].sumaIO, fwt[i].numOC,
                  fwt[i].sumaOC, m.abierto, m.libre, m.numIO, m.sumaIO, m.numOC, m.sumaOC);
    fail(b);
    model_[i] = fwt[i];  // follow the firmware from here, so that one fault is reported once
  }
}

void ShopDay::check_invariants() {
  ++invariant_checks_;
  const auto t = read_table();
  for (int i = 0; i < kRegisters; ++i) {
    const Caja& c = t[i];
    // Three rules: open is 0 or 1, free is 0 or 1, and free implies open.
    if ((c.abierto != 0 && c.abierto != 1) || (c.libre != 0 && c.libre != 1) ||
        (c.libre == 1 && c.abierto != 1))
      fail("register " + std::to_string(i) + " is open " + std::to_string(c.abierto) +
           " and free " + std::to_string(c.libre) + ": free only while open, each 0 or 1");
    if (c.numIO < last_seen_[i].numIO || c.numOC < last_seen_[i].numOC || c.numIO < 0 ||
        c.numOC < 0)
      fail("register " + std::to_string(i) + ": a count went down");
  }
  last_seen_ = t;
  const Queue q = read_queue();
  // Entries between head and tail around the ring: head 250 and tail 3 give 3 + 256 - 250 = 9.
  const unsigned held = (q.tail + kQueueSlots - q.head) % kQueueSlots;
  // The size may differ by one from what head and tail say, since the board can be looked at
  // between the writes that make up one push or pop. A larger gap, or an index outside the ring,
  // is a failure.
  if (q.size > kQueueFull || q.head >= kQueueSlots || q.tail >= kQueueSlots ||
      (held != q.size && held != q.size + 1 && held + 1 != q.size))
    fail("event queue out of shape: size " + std::to_string(q.size) + " head " +
         std::to_string(q.head) + " tail " + std::to_string(q.tail));
  max_queue_ = std::max(max_queue_, q.size);
  // While no handler runs (the firmware has taken no event beyond those whose texts came out)
  // the table and the flag must be what the handled events made them.
  if (started_ && q.head == (head0_ + static_cast<unsigned>(events_handled_)) % kQueueSlots)
    check_table("the check of the second");
  if (b_.stop_reason() == Board::Stop::Halted) fail("the core stopped: " + b_.stop_message());
}

void ShopDay::assigned(int n, const Line& l) {
  ++text_checks_;
  // Worked out before the model marks the register as taken; afterwards n would no longer count as
  // free.
  const int want = first_free(model_);
  if (!hay_clientes_)
    fail("\"Pase a caja " + std::to_string(n) + "\" while no customers are reported waiting");
  else if (n != want)
    fail("\"Pase a caja " + std::to_string(n) + "\": the lowest open and free register is " +
         std::to_string(want));
  if (pending_assign_ >= 0 && pending_assign_ != n)
    fail("register " + std::to_string(pending_assign_) + " was taken, \"Pase a caja " +
         std::to_string(n) + "\" printed");
  // The pending mark and the free flag must change before check_table(), which would otherwise
  // report this very assignment as a difference.
  pending_assign_ = -1;
  model_[n].libre = 0;
  // The firmware's service time runs from the call, so this is the start that handled() measures
  // from when the register is freed.
  pase_sod_[n] = l.sod;
  check_table("Pase a caja");
  // The world: the first customer in the line walks to register n.
  Service s;
  s.reg = n;
  s.called_h = l.sod / 3600.0;
  // A register called while its customer is still there (it was reported free by a bounce):
  // the services there no longer measure one customer each.
  const bool crowded = !at_reg_[n].empty();
  if (crowded && service_of_[n] >= 0)
    services_[static_cast<std::size_t>(service_of_[n])].disturbed = true;
  s.disturbed = crowded;
  if (!line_.empty()) {
    const int id = line_.front();
    line_.pop_front();
    Customer& c = customers_[static_cast<std::size_t>(id)];
    c.called = b_.now();
    c.reg = n;
    // The walk to the register takes 4 to 20 s. The service itself has a median of 150 s and is
    // kept between 25 and 900 s, so that no single customer blocks a register for the day.
    c.at_register = b_.now() + secs(world_rng_.uniform(4, 20));
    c.service_s = std::clamp(world_rng_.lognormal(150, 0.55), 25.0, 900.0);
    s.customer = id;
    s.true_s = c.service_s;
    at_reg_[n].push_back(id);
    // With somebody still at the register, the leaving time cannot be known yet; world_step() sets
    // it when this customer's turn comes.
    if (!crowded) {
      c.left = c.at_register + secs(c.service_s);
      leaves_.emplace(c.left, std::make_pair(n, id));
    }
    truth("customer " + std::to_string(id) + " walks to register " + std::to_string(n) +
          " (served " + std::to_string(static_cast<int>(c.service_s)) + " s" +
          (crowded ? ", after the customer still there" : "") + "), " +
          std::to_string(line_.size()) + " still waiting");
  } else if (!crowded) {
    ++phantoms_;
    // The marker -2 keeps the register occupied for 20 to 60 s, so that staffing() does not close
    // it and the operator frees it after a while, as when a cashier sees that nobody comes.
    at_reg_[n].push_back(-2);
    const Picos back = b_.now() + secs(world_rng_.uniform(20, 60));
    leaves_.emplace(back, std::make_pair(n, -2));
    truth("nobody waits for register " + std::to_string(n) + "'s call");
  } else {
    ++phantoms_;
    truth("nobody waits for register " + std::to_string(n) +
          "'s call (its customer is still there)");
  }
  // The index that the entry gets from the push_back below.
  service_of_[n] = static_cast<int>(services_.size());
  services_.push_back(s);
}

// Checks one handled event: the echoed stamp against the queued one, then the text against what
// the model's state calls for. The model moves on only when the text was the right one; otherwise
// check_table() at the end reports any difference and takes over what the RAM holds.
void ShopDay::handled(const Event& e, const Line& echo, const std::vector<Line>& more) {
  ++text_checks_;
  const std::string want_stamp = stamp_text(e.time);
  const std::size_t close = echo.text.find(')');
  if (echo.text.substr(0, close + 1) != want_stamp)
    fail("event " + std::string(event_name(e.id)) + " " + std::to_string(e.arg) + " queued as " +
         want_stamp + " was echoed as " + echo.text.substr(0, close + 1));
  const std::string rest = echo.text.substr(close + 1);
  const int n = e.arg;
  const bool bounce = e.bounce;
  Caja* c = n < kRegisters ? &model_[n] : nullptr;
  // Read after the firmware's output is complete, so its sums already contain what this event
  // added.
  const auto fwt = read_table();
  // Reports a wrong text and tells the caller, who then leaves the model as it is.
  auto expect = [&](const std::string& want) {
    if (rest != want)
      fail(std::string(event_name(e.id)) + " " + std::to_string(n) + ": printed \"" +
           printable(rest) + "\", the register's state calls for \"" + printable(want) + "\"");
    return rest == want;
  };
  const std::string num = std::to_string(n);
  switch (e.id) {
    case ABRE:
      // Opening makes the register open and free at once. On a register that is already open the
      // model stays, and the expected answer depends on whether it is free.
      if (c->abierto == 0) {
        if (expect(" Abre la caja n\xFAmero " + num)) {
          c->abierto = c->libre = 1;
          open_sod_[n] = echo.sod;
        }
      } else {
        expect(" La caja " + num + (c->libre ? " ya esta LIBRE. " : " ya esta ABIERTA. "));
      }
      break;
    case CIERRA:
      if (c->abierto == 1) {
        if (!expect(" Cierra la caja n\xFAmero " + num)) break;
        // The eight lines of the report; a null stands for a line with a duration, at positions 3,
        // 5 and 7.
        const char* fixed[] = {"********** ESTAD\xCDSTICAS DE LA CAJA **********",
                               "-- TIEMPOS --",
                               " ABIERTA POR \xDALTIMA VEZ : ",
                               nullptr,
                               " ABIERTA UNA MEDIA DE : ",
                               nullptr,
                               " ATENIENDO UNA MEDIA DE : ",
                               nullptr};
        std::array<int, 3> last{}, avg_open{}, avg_serv{};
        int last_s = 0, tmp = 0;
        bool ok = true;
        for (std::size_t k = 0; k < 8; ++k) {
          if (fixed[k]) {
            if (more[k].text != fixed[k]) ok = false;
          } else {
            std::array<int, 3>& f = k == 3 ? last : k == 5 ? avg_open : avg_serv;
            if (!parse_hms_words(more[k].text, k == 3 ? last_s : tmp, f)) ok = false;
          }
        }
        if (!ok) {
          fail("register " + num + "'s closing report is not in its form");
          break;
        }
        ++stat_checks_;
        c->abierto = c->libre = 0;
        c->numOC += 1;
        // What the firmware added: the period in seconds of the day (negative across midnight).
        const int added = fwt[n].sumaOC - c->sumaOC;
        const int observed = echo.sod - open_sod_[n];
        // Brings a negative period back into one day. Opened at 23:50:00 (85800) and closed at
        // 00:10:00 (600), the difference is -85200, and this makes it 1200 s, the true 20 minutes.
        const int wrapped_added = ((added % kDaySeconds) + kDaySeconds) % kDaySeconds;
        if (wrapped_added != last_s)
          fail("register " + num + " closed: \"ABIERTA POR ÚLTIMA VEZ\" " + std::to_string(last_s) +
               " s but " + std::to_string(added) + " s added to its sum");
        if (std::abs(wrapped_added - ((observed % kDaySeconds) + kDaySeconds) % kDaySeconds) >
            slack())
          fail("register " + num + " closed: open for " + std::to_string(last_s) +
               " s by the firmware, " + std::to_string(observed) + " s by the board's clock");
        // A period across midnight is noted for a section of its own in the report, whether the
        // sum came out right or wrong; it does not count as a failed check here.
        if (echo.sod / kDaySeconds != open_sod_[n] / kDaySeconds) {
          const bool right = std::abs(added - observed) <= slack();
          const std::string what =
              "register " + num + " open from " + hms(open_sod_[n]) + " to " + hms(echo.sod) +
              " (" + std::to_string(observed) + " s): printed as " + more[3].text + "and " +
              std::to_string(added) + " s added to the sum of openings (" +
              (right ? "right" : "wrong") + "); average printed " + more[5].text;
          truth(what);
          midnight_.push_back(what);
        }
        // The firmware's own addition is taken over, so that the averages below are tested as
        // arithmetic on its sum, apart from whether that sum is right.
        c->sumaOC += added;
        // Average as hours, minutes and seconds, with divisions that cut toward zero as in C. 7325
        // s over 2 openings give 3662 s, hence 1, 1 and 2. With a count of 0 the average is 0.
        auto split = [](std::int32_t suma, std::int32_t count) {
          const std::int32_t a = count ? suma / count : 0;
          std::int32_t m = a / 60;
          const std::int32_t s = a % 60;
          const std::int32_t h = m / 60;
          m = m % 60;
          return std::array<int, 3>{h, m, s};
        };
        if (split(c->sumaOC, c->numOC) != avg_open)
          fail("register " + num + " closed: average opening printed " + more[5].text + " for " +
               std::to_string(c->sumaOC) + " s over " + std::to_string(c->numOC));
        if (split(c->sumaIO, c->numIO) != avg_serv)
          fail("register " + num + " closed: average service printed " + more[7].text + " for " +
               std::to_string(c->sumaIO) + " s over " + std::to_string(c->numIO));
      } else {
        expect(" La caja ya esta cerrada ");
      }
      break;
    case LIBRE:
      if (c->abierto == 1 && c->libre == 0) {
        if (!expect(" Est\xE1 libre la caja n\xFAmero " + num + ". ")) break;
        int h, m, s;
        char extra;
        const std::string& d = more[0].text;
        // The %c must find nothing, so three conversions mean the text ends after the seconds. The
        // comparison that follows also rules out leading zeros: "0:2:5" is the right form,
        // "0:02:05" is not.
        if (std::sscanf(d.c_str(), " Ha estado ocupada durante  %d:%d:%d%c", &h, &m, &s, &extra) !=
                3 ||
            d != " Ha estado ocupada durante  " + std::to_string(h) + ":" + std::to_string(m) +
                     ":" + std::to_string(s)) {
          fail("register " + num + " freed: \"" + printable(d) + "\" is not a duration");
          break;
        }
        ++stat_checks_;
        const int printed = h * 3600 + m * 60 + s;
        const int added = fwt[n].sumaIO - c->sumaIO;
        // The time since the register's call by the board's clock, which may span midnight and is
        // therefore wrapped before it is compared.
        const int observed = echo.sod - pase_sod_[n];
        const int wrapped_added = ((added % kDaySeconds) + kDaySeconds) % kDaySeconds;
        if (wrapped_added != printed)
          fail("register " + num + " freed: printed " + std::to_string(printed) + " s but " +
               std::to_string(added) + " s added to its sum");
        if (std::abs(printed - ((observed % kDaySeconds) + kDaySeconds) % kDaySeconds) > slack())
          fail("register " + num + " freed: busy " + std::to_string(printed) +
               " s by the firmware, " + std::to_string(observed) + " s by the board's clock");
        c->libre = 1;
        c->numIO += 1;
        c->sumaIO += added;
        // The open service of this register, or -1 when there is none to complete.
        const int si = service_of_[n];
        if (si >= 0 && static_cast<std::size_t>(si) < services_.size()) {
          Service& sv = services_[static_cast<std::size_t>(si)];
          sv.fw_s = printed;
          // Against the ground truth: the register was busy from the call until the customer
          // left, and the firmware hears of it later still (the operator, the queue).
          // Freed before its customer left (a bounce, a slip): not one customer's service.
          if (bounce || (sv.customer >= 0 &&
                         (customers_[static_cast<std::size_t>(sv.customer)].left == 0 ||
                          customers_[static_cast<std::size_t>(sv.customer)].left > b_.now())))
            sv.disturbed = true;
          if (sv.customer >= 0 && !sv.disturbed) {
            const Customer& cu = customers_[static_cast<std::size_t>(sv.customer)];
            const double busy = to_secs(cu.left - cu.called);
            ++stat_checks_;
            // One second is allowed because the firmware subtracts two stamps in whole seconds,
            // which can come out almost a second short.
            if (printed + 1 < busy)
              fail("register " + num + " freed: the firmware measured " + std::to_string(printed) +
                   " s, customer " + std::to_string(sv.customer) + " was there " +
                   std::to_string(static_cast<int>(busy)) + " s");
            sv.late_s = printed - busy;
          }
        }
        service_of_[n] = -1;
      } else {
        expect(" La caja " + num + (c->abierto ? " ya esta LIBRE. " : " esta CERRADA. "));
      }
      break;
    // The flag follows the event even when the text was wrong; check_table() then compares it with
    // the RAM.
    case ESPERA:
      expect(" Al menos hay un cliente esperando");
      hay_clientes_ = 1;
      break;
    case SIN:
      expect(" No hay clientes esperando");
      hay_clientes_ = 0;
      break;
    // An id outside the five known ones must produce an echo with nothing after the stamp.
    default:
      expect("");
  }
  // Cleared also when the firmware refused the order, so that staffing() can choose the register
  // again.
  if (e.id == ABRE || e.id == CIERRA) opening_[n] = closing_[n] = false;
  check_table(event_name(e.id));
}

// ---- Stacks ---------------------------------------------------------------------------------

void ShopDay::paint_stacks() {
  // The stack pointer of every mode as the loader left it, read at the first instruction of
  // main; each stack has the room down to the next one below it, the lowest (supervisor) down
  // to the end of the media.
  Cpu& cpu = b_.cpu();
  // Saved because the loop below switches the processor through its modes.
  const std::uint32_t cpsr = cpu.cpsr();
  const std::pair<const char*, CpuMode> modes[] = {
      {"undefined", CpuMode::Undef}, {"abort", CpuMode::Abort},   {"FIQ", CpuMode::Fiq},
      {"IRQ", CpuMode::Irq},         {"system", CpuMode::System}, {"supervisor", CpuMode::Svc}};
  for (const auto& [name, mode] : modes) {
    // Replaces only the five mode bits. Register 13 is banked, so each mode shows its own stack
    // pointer.
    cpu.set_cpsr((cpsr & ~0x1Fu) | static_cast<std::uint32_t>(mode));
    stacks_.push_back({name, cpu.reg(13), 0});
  }
  // The firmware must go on in the mode it was stopped in.
  cpu.set_cpsr(cpsr);
  // Highest first, so that each stack's lower limit is the top of the next entry.
  std::sort(stacks_.begin(), stacks_.end(),
            [](const Stack& a, const Stack& b) { return a.top > b.top; });
  // Rounded up to a whole word, so that the paint does not touch the last bytes of the media: an
  // end of 0x1001 gives 0x1004.
  const std::uint32_t floor = (o_.media_end + 3) & ~3u;
  for (std::size_t i = 0; i < stacks_.size(); ++i) {
    stacks_[i].bottom = i + 1 < stacks_.size() ? stacks_[i + 1].top : floor;
    if (stacks_[i].bottom > stacks_[i].top || stacks_[i].top > kHandlerTable) {
      fail(std::string("the ") + stacks_[i].mode + " stack has no room");
      // A stack with no usable range gets a room of 0, so nothing is painted for it and the report
      // shows it as empty.
      stacks_[i].bottom = stacks_[i].top;
    }
    std::vector<std::uint8_t> paint(stacks_[i].top - stacks_[i].bottom);
    for (std::size_t k = 0; k + 4 <= paint.size(); k += 4) std::memcpy(&paint[k], &kPaint, 4);
    if (!paint.empty()) b_.write_bytes(stacks_[i].bottom, paint);
  }
}

// ---- The operator at the keypad and the console -----------------------------------------------

bool ShopDay::wait_console(const std::string& text, Picos limit) {
  // Whether the wait ended by a match or by the limit is not taken from the result; the search
  // below decides, and it also gives the position.
  b_.run_while_not([&] { return raw_.find(text, wait_mark_) != std::string::npos; }, limit);
  const std::size_t at = raw_.find(text, wait_mark_);
  if (at == std::string::npos) return false;
  // Moves past the match only on success; after a failed wait the next one searches the same
  // output again.
  wait_mark_ = at + text.size();
  return true;
}

void ShopDay::type_line(const std::string& line) {
  std::vector<std::uint8_t> bytes(line.begin(), line.end());
  bytes.push_back('\n');
  b_.get<Uart>("uart0").host_send(bytes);
  // Waits until the line has taken the bytes, for at most 5 s and 1 ms more for each byte. An
  // overrun is not reported here; the caller notices when the expected answer does not come.
  b_.run_while_not([this] { return b_.get<Uart>("uart0").host_idle(); },
                   secs(5) + static_cast<Picos>(bytes.size()) * kPsPerMs);
}

// "  - Dia: " as "Dia: ".
std::string prompt_name(const char* prompt) {
  std::string p = printable(prompt);
  // If the prompt had nothing but blanks and dashes, the search gives npos, and the minimum turns
  // that into an empty name instead of an exception.
  return p.substr(std::min(p.size(), p.find_first_not_of(" -")));
}

// A line that the dialog must refuse for a field of range [lo, hi].
std::string typo(Rng& r, int lo, int hi) {
  // Draws until the reader's own arithmetic puts the line outside the range, because a line that
  // looks wrong can still be a valid number. An empty line is 0: refused as a day, accepted as an
  // hour. "0" followed by 0x7F is 79, which is a valid year, so another line is drawn.
  for (;;) {
    std::string s;
    switch (r.pick(7)) {
      case 0:
        s = std::to_string(hi + 1 + r.pick(80));
        break;
      case 1:
        s = "";
        break;
      case 2:
        s = "-" + std::to_string(1 + r.pick(9));
        break;
      case 3:
        s = std::string(1, static_cast<char>('a' + r.pick(26))) + std::to_string(r.pick(10));
        break;
      case 4:
        s = std::to_string(r.pick(10)) + " " + std::to_string(r.pick(10));
        break;
      case 5:  // a key held down: a long line
        s = std::string(static_cast<std::size_t>(200 + r.pick(400)),
                        static_cast<char>('0' + r.pick(10)));
        break;
      default:
        s = std::to_string(lo + r.pick(hi - lo + 1)) + "\x7f";
    }
    // The same function that models the reader decides, so each line returned is one the dialog
    // has to refuse.
    const std::int32_t v = console_number(s);
    if (v < lo || v > hi) return s;
  }
}

// Answers the six questions in the order the firmware asks them, with mistakes among the answers.
// It returns false when a prompt or a refusal does not come, and run() then skips the day and goes
// to the report.
bool ShopDay::dialog() {
  const Rtc::Calendar& d = o_.start;
  struct Field {
    const char* prompt;
    int value, lo, hi;
  };
  const Field fields[] = {{"  - Dia: ", d.mday, 1, 31},
                          {"  - Mes: ", d.mon, 1, 12},
                          {"  - A\xF1o (2 digitos): ", d.year, 0, 99},
                          {"  - Hora: ", d.hour, 0, 23},
                          {"  - Minuto: ", d.min, 0, 59},
                          {"  - Segundo: ", d.sec, 0, 59}};
  int k = 0;
  for (const Field& f : fields) {
    if (!wait_console(f.prompt, secs(30))) {
      fail(std::string("the dialog did not ask \"") + printable(f.prompt) + "\"");
      return false;
    }
    // A person types what they mean, now and then after a slip or two.
    while (rng_.chance(0.3)) {
      const std::string bad = typo(rng_, f.lo, f.hi);
      dialog_log_.push_back(
          prompt_name(f.prompt) + "typed \"" + printable(bad.substr(0, 40)) +
          (bad.size() > 40 ? "...\" (" + std::to_string(bad.size()) + " bytes)" : "\"") +
          ": refused");
      type_line(bad);
      // The refusal first, then the same prompt again: each wait moves the search mark, so the
      // order of the two is checked as well.
      if (!wait_console("  Valor no v\xE1lido\n", secs(5)) || !wait_console(f.prompt, secs(5))) {
        fail("the dialog did not refuse \"" + printable(bad.substr(0, 40)) + "\" for " +
             printable(f.prompt));
        return false;
      }
    }
    std::string good = std::to_string(f.value);
    // Neither variation changes the value: the reader drops one "\r", and a leading zero adds
    // nothing.
    if (rng_.chance(0.2)) good += "\r";  // a terminal's line end
    if (rng_.chance(0.2)) good = "0" + good;
    dialog_log_.push_back(prompt_name(f.prompt) + "typed \"" + printable(good) + "\"");
    type_line(good);
    typed_[static_cast<std::size_t>(k++)] = f.value;
  }
  // The clock shows what was typed, give or take the seconds the dialog took since.
  b_.run_for(20 * kPsPerMs);
  const Rtc::Calendar now = b_.get<Rtc>().now();
  const int typed_sod = d.hour * 3600 + d.min * 60 + d.sec;
  const int shown_sod = now.hour * 3600 + now.min * 60 + now.sec;
  if (now.mday != d.mday || now.mon != d.mon || now.year != d.year || shown_sod - typed_sod < 0 ||
      shown_sod - typed_sod > 2)
    fail("after the dialog the clock shows " + std::to_string(now.mday) + "/" +
         std::to_string(now.mon) + "/" + std::to_string(now.year) + " " + hms(shown_sod) +
         ", typed " + std::to_string(d.mday) + "/" + std::to_string(d.mon) + "/" +
         std::to_string(d.year) + " " + hms(typed_sod));
  return true;
}

// The debounce chain took the key if EINT1 went from the press edge to the release edge while
// the key was held, and the digit shows the key.
bool ShopDay::press_once(int key, PressKind kind, Picos hold, Picos chatter) {
  // Presses one key for `hold` and returns whether the keypad took it. All board time passes in
  // run_board_to(), so console lines are worked on meanwhile.
  ++ps_.presses;
  if (kind == PressKind::Short) ++ps_.short_;
  if (kind == PressKind::Long) ++ps_.long_;
  if (chatter) ++ps_.bouncing;
  // Before last_key_ changes, so that events from the previous key's release are not put down to
  // this one.
  settle();
  last_key_ = key;
  // Sampled over the whole hold, since the warning may begin or end while the key is down.
  bool in_warning = b_.read32(cierre_) != 0;
  if (b_.get<Iis>().running()) ++ps_.during_sound;
  // If the keypad still waits for the previous release, a rising-edge setting says nothing about
  // this press, so the press is not counted as taken.
  const bool armed = eint1_mode() == kEint1Falling;
  // Set before the key goes down, so that this very change already chatters.
  b_.get<Keypad>().set_bounce(chatter);
  b_.get<Keypad>().set_key(key, true);
  const Picos up_at = b_.now() + hold;
  bool flipped = false;
  // Looks at the setting every 2 ms, which keeps the moment of the take close to the moment it is
  // noticed.
  const Picos step = 2 * kPsPerMs;
  while (b_.now() < up_at) {
    run_board_to(std::min(up_at, b_.now() + step));
    in_warning = in_warning || b_.read32(cierre_) != 0;
    if (armed && !flipped && eint1_mode() == kEint1Rising) {
      flipped = true;
      break;
    }
  }
  const bool taken = flipped && !b_.get<Segs>().blank() && b_.get<Segs>().digit() == key;
  // Called at once and not after the hold: the event's stamp is compared with the clock within one
  // second, and a long press lasts up to 4 s.
  if (taken) key_taken(key);
  run_board_to(up_at);
  b_.get<Keypad>().set_key(key, false);
  if (in_warning) ++ps_.during_warning;
  return taken;
}

// Events queued since the last key the operator saw taken: a contact that bounced on its release
// for longer than the press debounce is read as a second press of that key.
void ShopDay::settle() {
  if (last_key_ < 0) return;
  // A tail beyond the last checked slot means that the firmware queued something no press accounts
  // for yet.
  while (read_queue().tail != queue_tail_) {
    ++ps_.release_bounces;
    truth(std::string("the release of key ") + "0123456789ABCDEF"[last_key_] +
          " bounced long enough to be read as a press");
    const long before = events_queued_;
    key_taken(last_key_, true);
    // key_taken() queued nothing although the tail had moved; without this exit the loop could go
    // round for ever.
    if (events_queued_ == before) break;  // reported
  }
}

// The keypad source as it must work: the event the taken key makes, checked against the slot
// the firmware filled.
void ShopDay::key_taken(int key, bool late) {
  // Follows the keypad's two-step input. A digit alone frees a register, A or C waits for a digit,
  // E toggles between customers waiting and none. While a digit is awaited, every other key is
  // ignored, so A, C, 3 opens register 3. `late` marks an event that settle() found after the
  // fact.
  ++ps_.taken;
  // Empty when the key makes no event, as with A, C, B, D and F, or a letter while a digit is
  // awaited.
  std::optional<Event> want;
  if (!arg_needed_) {
    if (key <= 9) {
      want = Event{{}, LIBRE, static_cast<std::uint8_t>(key)};
    } else if (key == 0xA || key == 0xC) {
      pending_id_ = key == 0xA ? ABRE : CIERRA;
      arg_needed_ = true;
    } else if (key == 0xE) {
      // The event is chosen from the state before the toggle.
      want = Event{{}, static_cast<std::uint8_t>(clients_waiting_ ? SIN : ESPERA), 0};
      clients_waiting_ = !clients_waiting_;
    }
  } else if (key <= 9) {
    want = Event{{}, pending_id_, static_cast<std::uint8_t>(key)};
    arg_needed_ = false;
  }
  // Both LEDs show the customers-waiting state, so they are compared after every key and not just
  // after E.
  if (b_.get<Leds>().left_on() != clients_waiting_ || b_.get<Leds>().right_on() != clients_waiting_)
    fail("after key " + std::string(1, "0123456789ABCDEF"[key]) + " the LEDs are " +
         (b_.get<Leds>().left_on() ? "on" : "off") + "/" +
         (b_.get<Leds>().right_on() ? "on" : "off") + ", customers waiting is " +
         (clients_waiting_ ? "on" : "off"));
  const Queue q = read_queue();
  // New entries counted around the ring: from slot 254 to tail 2 is 2 + 256 - 254 = 4.
  const unsigned added = (q.tail + kQueueSlots - queue_tail_) % kQueueSlots;
  if (!want) {
    if (added) fail("key " + std::string(1, "0123456789ABCDEF"[key]) + " queued an event");
    // Steps over an unexpected event, so that it is reported once and not again at the next key.
    queue_tail_ = q.tail;
    return;
  }
  if (added == 0) {
    // With 255 events held, losing this one is the proper behaviour and only counted; with room
    // left it is a failure.
    if (q.size == kQueueFull) {
      ++ps_.dropped_full;
      truth("the queue is full: the event is dropped");
    } else {
      fail(std::string("key ") + "0123456789ABCDEF"[key] + " was taken but no " +
           event_name(want->id) + " was queued (queue holds " + std::to_string(q.size) + ")");
    }
    return;
  }
  // When settling, several bounces may have queued up before anyone looked; they are taken one at
  // a time.
  if (added > 1 && !late) fail("one key press queued " + std::to_string(added) + " events");
  Event got = read_slot(queue_tail_);
  got.bounce = late;
  // One slot on, not to the tail, so that settle() finds any further entries.
  queue_tail_ = (queue_tail_ + 1) % kQueueSlots;
  const Rtc::Calendar now = b_.get<Rtc>().now();
  const std::array<std::uint8_t, 7> t{
      static_cast<std::uint8_t>(now.sec),  static_cast<std::uint8_t>(now.min),
      static_cast<std::uint8_t>(now.hour), static_cast<std::uint8_t>(now.mday),
      static_cast<std::uint8_t>(now.wday), static_cast<std::uint8_t>(now.mon),
      static_cast<std::uint8_t>(now.year)};
  const int got_s = got.time[2] * 3600 + got.time[1] * 60 + got.time[0];
  const int now_s = now.hour * 3600 + now.min * 60 + now.sec;
  // The time may lie one second back, or five for an event found late. The remainder keeps this
  // right over midnight: stamped 86399 and read at 0 is a distance of 1.
  if (got.id != want->id || got.arg != want->arg)
    fail(std::string("key ") + "0123456789ABCDEF"[key] + " queued " + event_name(got.id) + " " +
         std::to_string(got.arg) + ", it makes " + event_name(want->id) + " " +
         std::to_string(want->arg));
  else if (got.time[3] != t[3] || got.time[5] != t[5] || got.time[6] != t[6] ||
           (now_s - got_s + kDaySeconds) % kDaySeconds > (late ? 5 : 1))
    fail(std::string("event ") + event_name(got.id) + " stamped " + stamp_text(got.time) + " at " +
         stamp_text(t));
  // What was really in the slot is queued for the comparison, not what was expected, so that
  // handled() checks the echo against the firmware's own data.
  ++events_queued_;
  queued_.push_back(got);
  truth(std::string("queued ") + event_name(got.id) +
        (got.id <= LIBRE ? " " + std::to_string(got.arg) : "") + " " + stamp_text(got.time));
}

// One key pressed until the keypad takes it, as a person who watches the digit and the LEDs.
void ShopDay::press(int key) {
  // A press can fail for an ordinary reason (too short, too hurried, the warning playing), so it
  // is repeated with newly drawn timing. The limit of 400 keeps a dead keypad from blocking the
  // run.
  for (int attempt = 0; attempt < 400; ++attempt) {
    if (attempt) ++ps_.repeated;
    PressKind kind = PressKind::Normal;
    double hold_ms = std::clamp(rng_.lognormal(130, 0.35), 45.0, 600.0);
    const double roll = rng_.uniform();
    // Three presses in a hundred are 8 to 26 ms long, three more 0.9 to 4 s; the others are around
    // 130 ms.
    if (roll < 0.03) {
      kind = PressKind::Short;
      hold_ms = rng_.uniform(8, 26);
    } else if (roll < 0.06) {
      kind = PressKind::Long;
      hold_ms = rng_.uniform(900, 4000);
    }
    Picos chatter = 0;
    const double bounce = rng_.uniform();
    // A quarter of the presses chatter for 0.5 to 6 ms. The next line uses the same draw, so one
    // in a hundred of all presses gets 25 to 40 ms instead.
    if (bounce < 0.25) chatter = secs(rng_.uniform(0.5, 6) / 1000);
    if (bounce < 0.01) chatter = secs(rng_.uniform(25, 40) / 1000);  // a worn contact
    const bool taken = press_once(key, kind, secs(hold_ms / 1000), chatter);
    // The gap to the next press: a person's, or a hurried one within the release debounce.
    double gap_ms = std::clamp(rng_.lognormal(380, 0.4), 150.0, 2000.0);
    if (rng_.chance(0.02)) {
      ++ps_.hurried;
      gap_ms = rng_.uniform(40, 95);
    }
    // Passes after a successful press too, since the next key in do_intent() must not follow
    // immediately.
    run_board_to(b_.now() + secs(gap_ms / 1000));
    if (taken) return;
    run_board_to(b_.now() + secs(rng_.uniform(0.3, 1.2)));  // looks, sees it was not taken
  }
  fail(std::string("key ") + "0123456789ABCDEF"[key] + " was not taken in 400 presses");
}

void ShopDay::do_intent(const Intent& in) {
  const std::string n = std::to_string(in.reg);
  switch (in.kind) {
    case Intent::Open:
      truth("operator: open register " + n + " (" + in.why + ")");
      press(0xA);
      // The keypad must drop it, and key_taken() expects no event for it because arg_needed_ is
      // set.
      if (rng_.chance(0.01)) press(0xE);  // a stray E: ignored while the digit is awaited
      press(in.reg);
      break;
    case Intent::Close:
      truth("operator: close register " + n + " (" + in.why + ")");
      press(0xC);
      press(in.reg);
      break;
    case Intent::Free:
      truth("operator: register " + n + " is free (" + in.why + ")");
      press(in.reg);
      break;
    case Intent::Report:
      truth(std::string("operator: ") +
            (clients_waiting_ ? "no more customers waiting" : "customers waiting"));
      press(0xE);
      break;
    case Intent::Slip:
      truth("operator slips: keys " + in.keys + " (" + in.why + ")");
      // Keys are written as hexadecimal characters: "C" becomes 12.
      for (const char k : in.keys) press(k <= '9' ? k - '0' : k - 'A' + 10);
      break;
  }
}

// ---- The world ------------------------------------------------------------------------------

int ShopDay::hour_at(Picos t) const {
  // Counts from the start of the day by virtual time: a start at 23:00 (82800) and two hours more
  // make 90000, which is hour 25, hence 1.
  const long sod = sod0_ + static_cast<long>((t - t0_) / kPsPerSec);
  return static_cast<int>((sod / 3600) % 24);
}

double ShopDay::rate_at(Picos t) const {
  // From customers an hour to customers a second.
  return kArrivals[static_cast<std::size_t>(hour_at(t))] / 3600.0;
}

void ShopDay::schedule_arrival() {
  // Thinning of a Poisson process at the busiest rate.
  const double top = *std::max_element(kArrivals.begin(), kArrivals.end()) / 3600.0;
  Picos t = std::max(next_arrival_, b_.now());
  for (;;) {
    t += secs(world_rng_.exponential(1.0 / top));
    if (world_rng_.uniform() * top < rate_at(t)) break;
    // A time past the end is left in next_arrival_, and world_step() then adds no further
    // customers.
    if (t > end_) break;
  }
  next_arrival_ = t;
}

void ShopDay::staffing() {
  const int h = hour_at(b_.now());
  // Now and then shifts the wish by -1, 0 or 1, and the shift stays until it is drawn again.
  if (world_rng_.chance(0.3)) staff_jitter_ = world_rng_.pick(3) - 1;
  // In shop hours at least one register and at most ten; in the other hours none, whatever the
  // shift.
  const int want =
      kStaff[static_cast<std::size_t>(h)]
          ? std::clamp(kStaff[static_cast<std::size_t>(h)] + staff_jitter_, 1, kRegisters)
          : 0;
  int open = 0;
  // Counts orders on their way as if already done. Each call orders one change at most, and the
  // next call comes 1 to 4 minutes later.
  for (int i = 0; i < kRegisters; ++i)
    if ((model_[i].abierto || opening_[i]) && !closing_[i]) ++open;
  if (open < want) {
    std::vector<int> closed;
    for (int i = 0; i < kRegisters; ++i)
      if (!model_[i].abierto && !opening_[i]) closed.push_back(i);
    if (!closed.empty()) {
      const int r =
          closed[static_cast<std::size_t>(world_rng_.pick(static_cast<int>(closed.size())))];
      opening_[r] = true;
      intents_.push_back({Intent::Open, r, "", b_.now() + secs(world_rng_.uniform(1, 30)),
                          "wanted " + std::to_string(want)});
    }
  } else if (open > want) {
    // Close one whose customer has gone (the shop closes them all at night, busy or not, once
    // their customers leave).
    // At closing time one register may be left open overnight, found in the morning.
    const bool night = h >= 21 || h < 8;
    // Decided at the first surplus found in hour 21 of each day.
    if (night && h == 21 && forgot_day_ != day_) {
      forgot_day_ = day_;
      forgotten_ = -1;
      if (world_rng_.chance(0.6)) {
        std::vector<int> open_ones;
        for (int i = 0; i < kRegisters; ++i)
          if (model_[i].abierto && !closing_[i]) open_ones.push_back(i);
        if (!open_ones.empty()) {
          forgotten_ = open_ones[static_cast<std::size_t>(
              world_rng_.pick(static_cast<int>(open_ones.size())))];
          truth("register " + std::to_string(forgotten_) + " is forgotten open for the night");
        }
      }
    }
    std::vector<int> idle;
    // Only registers with nobody at them. The forgotten one is left out at night; from 8 o'clock
    // it is no longer night while still no register is wanted, so it is closed then.
    for (int i = 0; i < kRegisters; ++i)
      if (model_[i].abierto && !closing_[i] && at_reg_[i].empty() && !(night && i == forgotten_))
        idle.push_back(i);
    if (!idle.empty()) {
      const int i = idle[static_cast<std::size_t>(world_rng_.pick(static_cast<int>(idle.size())))];
      closing_[i] = true;
      intents_.push_back({Intent::Close, i, "", b_.now() + secs(world_rng_.uniform(1, 20)),
                          i == forgotten_ ? std::string("found open in the morning")
                                          : "wanted " + std::to_string(want)});
    }
  }
  next_staffing_ = b_.now() + secs(world_rng_.uniform(60, 240));
}

void ShopDay::world_step() {
  const Picos now = b_.now();
  // Arrivals stop at the end of the day, and each one schedules the next.
  if (now >= next_arrival_ && next_arrival_ <= end_) {
    const int id = static_cast<int>(customers_.size());
    customers_.push_back({id, now, 0, 0, 0, 0.0, -1});
    line_.push_back(id);
    truth("customer " + std::to_string(id) + " joins the line (" + std::to_string(line_.size()) +
          " waiting)");
    schedule_arrival();
  }
  while (!leaves_.empty() && leaves_.begin()->first <= now) {
    const auto [reg, id] = leaves_.begin()->second;
    leaves_.erase(leaves_.begin());
    std::deque<int>& here = at_reg_[reg];
    // The entry is out of date when somebody else is first at the register; it is dropped without
    // effect.
    if (here.empty() || here.front() != id) continue;
    here.pop_front();
    if (id >= 0)
      truth("customer " + std::to_string(id) + " leaves register " + std::to_string(reg));
    if (!here.empty() && here.front() >= 0) {  // the next one there is served now
      Customer& c = customers_[static_cast<std::size_t>(here.front())];
      // Service starts when both have happened: the one before has left and this one has walked
      // there.
      c.left = std::max(now, c.at_register) + secs(c.service_s);
      leaves_.emplace(c.left, std::make_pair(reg, c.id));
    }
    // The operator notices after about 4 s, between 1 and 40. This delay is part of what makes the
    // firmware's service time longer than the customer's.
    intents_.push_back({Intent::Free, reg, "",
                        now + secs(std::clamp(rng_.lognormal(4, 0.6), 1.0, 40.0)),
                        id >= 0 ? "customer " + std::to_string(id) + " left" : "nobody came"});
  }
  // Drawn once for each round of the day's loop, not for each second, so the number of slips
  // depends on how many rounds there are.
  if (now >= next_staffing_) staffing();
  // Now and then a slip of the hands.
  if (world_rng_.chance(0.0004)) {
    ++slips_;
    Intent s{Intent::Slip, 0, "", now, ""};
    switch (world_rng_.pick(4)) {
      case 0:
        s.keys = std::string(1, "BDF"[world_rng_.pick(3)]);
        s.why = "a key that does nothing";
        break;
      case 1: {
        const int r = world_rng_.pick(kRegisters);
        if (model_[r].abierto) {
          s.keys = "A" + std::to_string(r);
          s.why = "opens an open register";
        } else {
          s.keys = "C" + std::to_string(r);
          s.why = "closes a closed register";
        }
        break;
      }
      case 2: {
        const int r = world_rng_.pick(kRegisters);
        if (model_[r].abierto && model_[r].libre == 0) return;  // would free a busy one
        s.keys = std::to_string(r);
        s.why = "frees a register with no customer";
        break;
      }
      default: {
        // A, then C meant as a cancel, then a digit of a closed register: it opens.
        const int r = world_rng_.pick(kRegisters);
        if (model_[r].abierto || opening_[r]) return;
        s.keys = "AC" + std::to_string(r);
        s.why = "A, C, digit: opens it";
      }
    }
    intents_.push_back(s);
  }
}

void ShopDay::operator_step() {
  // Leftover bounces first, so that the operator decides on the real state of the keypad.
  settle();
  // Customers waiting or not, by the LEDs: the operator keeps them telling the truth.
  const bool want_waiting = !line_.empty();
  if (want_waiting != clients_waiting_) {
    // Takes precedence over the list: the firmware calls customers to a register only while it has
    // been told that some are waiting.
    Intent r{Intent::Report, 0, "", b_.now(), ""};
    do_intent(r);
    return;
  }
  for (auto it = intents_.begin(); it != intents_.end(); ++it) {
    if (it->due > b_.now()) continue;
    // Copied and erased before it is carried out. do_intent() runs the board, and a warning
    // arriving meanwhile makes on_byte() insert into intents_, which would invalidate the
    // iterator.
    const Intent in = *it;
    intents_.erase(it);
    if (in.kind == Intent::Close && (!at_reg_[in.reg].empty() || !model_[in.reg].abierto)) {
      // The order is dropped, not postponed; clearing the mark lets staffing() choose the register
      // again.
      closing_[in.reg] = false;  // a customer came meanwhile: later
      return;
    }
    do_intent(in);
    // One action a call, as pressing keys takes time and the world has to catch up before the
    // next.
    return;
  }
}

void ShopDay::sample() {
  int open = 0, busy = 0;
  for (int i = 0; i < kRegisters; ++i) {
    open += model_[i].abierto;
    // The marker -2 for an unanswered call does not count as a customer.
    busy += !at_reg_[i].empty() && at_reg_[i].front() >= 0;
  }
  const Queue q = read_queue();
  // The order of the columns is what plots() refers to by number: 2 open, 3 waiting, 4 with a
  // customer, 5 queued events.
  if (series_)
    series_ << (rtc_sod()) / 3600.0 << " " << open << " " << line_.size() << " " << busy << " "
            << q.size << "\n";
}

void ShopDay::run_board_to(Picos t) {
  // Runs the board in pieces as long as bytes are pending, so that a line end held back by
  // take_lines() is released soon after the line falls silent.
  while (b_.now() < t) {
    // A held-back line end that no warning followed is a line end.
    Picos step = t;
    if (!pend_.empty()) {
      // After 10 ms without a byte, what is held back is not the start of a warning.
      if (b_.now() - last_byte_ > 10 * kPsPerMs) {
        take_lines(true);
      } else {
        step = std::min(t, b_.now() + 10 * kPsPerMs);
      }
    }
    b_.run_until(step);
    // A stopped core cannot be relied on to reach t, so the loop must end here.
    if (b_.stop_reason() == Board::Stop::Halted) return;
  }
}

// ---- The run --------------------------------------------------------------------------------

int ShopDay::run() {
  std::error_code ec;
  // An error here is not looked at; if the folder cannot be used, opening the files below fails
  // and is reported.
  std::filesystem::create_directories(o_.out, ec);
  timeline_.open(o_.out / "timeline.txt");
  series_.open(o_.out / "series.dat");
  console_log_.open(o_.out / "console.txt", std::ios::binary);
  if (!timeline_ || !series_ || !console_log_) {
    err_ << "shop-day: cannot write the report folder '" << o_.out.string() << "'\n";
    return 2;
  }
  timeline_ << "# shop time  ground truth (the world and the operator)   | what the firmware "
               "printed\n";
  series_ << "# hours open_registers customers_waiting customers_at_registers queued_events\n";
  const auto wall0 = std::chrono::steady_clock::now();

  // Looked up before the firmware runs, as the addresses are needed from the first press on.
  cajas_ = b_.symbol("cajas").addr;
  efifo_ = b_.symbol("efifo").addr;
  hay_ = b_.symbol("hay_clientes").addr;
  cierre_ = b_.symbol("cierre").addr;
  b_.log().set_echo(nullptr);
  b_.boot_to_main();
  // Must come at the first instruction of main: painting later would overwrite stack contents in
  // use.
  paint_stacks();
  b_.set_console_sink([this](std::uint8_t byte) { on_byte(byte); });
  service_of_.fill(-1);

  if (dialog()) {
    started_ = true;
    // Drops what is left of the dialog's output, so that the first line parsed is the shop's.
    lines_.clear();
    pend_.clear();
    t0_ = b_.now();
    const Rtc::Calendar c = b_.get<Rtc>().now();
    last_rtc_hour_ = c.hour;
    sod0_ = c.hour * 3600 + c.min * 60 + c.sec;
    end_ = t0_ + o_.duration;
    // Taken before any key is pressed. From here on, a tail that moves means an event to account
    // for.
    queue_tail_ = read_queue().tail;
    head0_ = read_queue().head;
    next_arrival_ = t0_;
    schedule_arrival();
    next_staffing_ = t0_ + secs(5);
    next_progress_ = t0_ + o_.progress;
    struct sigaction on {
    }, old_int{}, old_term{};
    on.sa_handler = stop_day;
    sigemptyset(&on.sa_mask);
    // The previous handlers are kept and put back after the loop, so the signals act as before
    // while the report is written.
    sigaction(SIGINT, &on, &old_int);
    sigaction(SIGTERM, &on, &old_term);
    while (b_.now() < end_ && b_.stop_reason() != Board::Stop::Halted && !g_stop_day) {
      // An optional hook of the caller that gets the board before each round.
      if (o_.meddle) o_.meddle(b_);
      // World before operator, so that a customer who has just joined or left is already seen by
      // the operator in this round.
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
        next_progress_ += o_.progress;
      }
      // The board may run without a look until the nearest thing that is due; everything below can
      // only bring this moment forward.
      Picos next = std::min({end_, next_check_, next_sample_, next_staffing_,
                             next_arrival_ > b_.now() ? next_arrival_ : end_});
      // Never earlier than now: something overdue makes next equal to now, and the loop goes round
      // without running the board.
      if (!leaves_.empty()) next = std::min(next, std::max(leaves_.begin()->first, b_.now()));
      for (const Intent& in : intents_) next = std::min(next, std::max(in.due, b_.now()));
      // The LEDs do not match the line of customers, so operator_step() has to press E before any
      // more time passes.
      if (!line_.empty() != clients_waiting_) next = b_.now();
      if (next > b_.now()) run_board_to(next);
    }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    interrupted_ = g_stop_day != 0;
    // Lets a text in progress come out, then the flush releases a held-back last line, so that the
    // final check sees a settled state.
    run_board_to(b_.now() + 50 * kPsPerMs);
    take_lines(true);
    check_invariants();
  }
  if (b_.stop_reason() == Board::Stop::Halted) fail("the core stopped: " + b_.stop_message());
  if (raw_.find("*** ERROR FATAL") != std::string::npos) fail("the firmware made a fatal stop");
  // The sink refers to this object, which ends before the board does.
  b_.set_console_sink(nullptr);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  series_.close();
  timeline_.close();
  console_log_.close();
  return write_report(wall);
}

// ---- The report -----------------------------------------------------------------------------

// Writes the per-service data and draws the plots with gnuplot, when it is installed.
void ShopDay::plots() {
  {
    // Written even when no plots are wanted, as the report lists it among its files. "NaN" stands
    // for a value that does not exist, and gnuplot leaves such points out.
    std::ofstream sv(o_.out / "services.dat");
    sv << "# register called_hours true_service_min firmware_service_min customer\n";
    for (const Service& s : services_)
      sv << s.reg << " " << s.called_h << " "
         << (s.customer >= 0 ? std::to_string(s.true_s / 60) : std::string("NaN")) << " "
         << (s.fw_s >= 0 ? std::to_string(s.fw_s / 60) : std::string("NaN")) << " " << s.customer
         << "\n";
  }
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
  gp.close();
  const std::string dir = o_.out.string();
  const char* argv[] = {"gnuplot", "plots.gp", nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The actions run in the child in this order: the folder is changed first, so plots.gp and
  // plots.log are found there, while this process keeps its own working directory.
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_addopen(&fa, 1, "plots.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Error messages go to the same log as the normal output.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  // Stays at -1 when gnuplot cannot be started, so plotted_ is true only after it ran and ended
  // with status 0.
  int status = -1;
  if (posix_spawnp(&pid, "gnuplot", &fa, nullptr, const_cast<char**>(argv), environ) == 0)
    waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  plotted_ = status == 0;
}

int ShopDay::write_report(double wall_s) {
  // First, because the list of files at the end of the report depends on whether the plots were
  // drawn.
  plots();
  std::ofstream r(o_.out / "report.md");
  if (!r) {
    err_ << "shop-day: cannot write " << (o_.out / "report.md").string() << "\n";
    return 2;
  }
  const double virt = to_secs(b_.now() - t0_);
  char buf[512];
  r << "# A day at the shop: seed " << o_.seed << "\n\n";
  const Rtc::Calendar& d = o_.start;
  std::snprintf(buf, sizeof buf,
                "Typed at start-up: %02d/%02d/%02d %02d:%02d:%02d. Ran %.0f virtual s (%.2f h) in "
                "%.0f s of wall time (%.1fx).\n\n",
                d.mday, d.mon, d.year, d.hour, d.min, d.sec, virt, virt / 3600, wall_s,
                wall_s > 0 ? virt / wall_s : 0.0);
  r << buf;
  if (interrupted_) r << "Interrupted (SIGINT or SIGTERM) before the end of the asked time.\n\n";
  r << "**Result: " << (failure_count_ ? "FAILED" : "passed") << "**, " << failure_count_
    << " failed checks; " << invariant_checks_ << " invariant checks (every virtual second), "
    << table_checks_ << " table comparisons, " << text_checks_ << " console texts checked, "
    << stat_checks_ << " statistics checked; " << b_.log().errors().size() << " guest errors.\n\n";
  if (!failures_.empty()) {
    r << "## Failed checks\n\n```\n";
    for (const std::string& f : failures_) r << printable(f) << "\n";
    r << "```\n\n";
  }
  r << "## Start-up dialog\n\n";
  for (const std::string& l : dialog_log_) r << "- " << l << "\n";
  r << "\n## The day\n\n| | ground truth | firmware |\n|---|---|---|\n";
  long served = 0;
  // Calls with a customer; the length of services_ also includes those nobody answered.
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
    for (const Customer& c : customers_)
      if (c.called) {
        const double w = to_secs(c.called - c.arrived);
        wait_sum += w;
        wait_max = std::max(wait_max, w);
        ++waited;
      }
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
  r << "| events from taken key presses | " << events_queued_ + ps_.dropped_full << " | "
    << events_queued_ << " queued, " << events_handled_ << " handled, " << queued_.size()
    << " still queued |\n";
  r << "| events dropped (queue full at 255) | " << ps_.dropped_full << " | |\n";
  r << "| largest queue seen | | " << max_queue_ << " events |\n";
  // Counts how often 20:40:00 (second 74400 of a day) falls within the run, the first second
  // included and the last excluded. From 9:00 (32400) over 24 hours this gives one.
  int expected_warnings = 0;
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

  r << "## Registers: ground truth beside the firmware's statistics\n\n"
       "Ground truth: what the simulated shop did. Firmware: the register table in RAM at the end "
       "(its sums and counts were checked at every event against what it printed and against the "
       "board's clock). The firmware's service time runs from its announcement to the handling "
       "of the operator's key, so it is longer than the time the customer spent at the register "
       "by the walk, the operator's reaction and the wait in the queue.\n\n"
       "| register | customers served (truth) | calls nobody answered | mean service (truth) | "
       "services (firmware) | mean busy (firmware) | openings closed | mean opening (firmware) "
       "|\n|---|---|---|---|---|---|---|---|\n";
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
    // The temporary strings behind c_str() live until the end of this statement, which is long
    // enough for snprintf.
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
  r << "\n## Stacks\n\nPainted with 0x" << std::hex << kPaint << std::dec
    << " at the first instruction of main, from each mode's stack pointer as the loader set it "
       "down to the next stack (the supervisor stack down to the end of the media); the "
       "high-water mark is the deepest word no longer holding the paint.\n\n"
       "| mode | top | room | high-water mark | used |\n|---|---|---|---|---|\n";
  for (const Stack& s : stacks_) {
    const std::uint32_t room = s.top - s.bottom;
    const auto words = b_.read_bytes(s.bottom, room);
    // Stacks grow downwards, so the scan goes from the bottom up and stops at the first word that
    // lost its paint. With a room of 1024 bytes and the first such word at 768, 256 bytes were
    // used; if all are intact, it stays at room and the use is 0.
    std::uint32_t deepest = room;
    for (std::uint32_t k = 0; k + 4 <= room; k += 4) {
      std::uint32_t w;
      std::memcpy(&w, words.data() + k, 4);
      if (w != kPaint) {
        deepest = k;
        break;
      }
    }
    const std::uint32_t used = room - deepest;
    std::snprintf(buf, sizeof buf, "| %s | 0x%08x | %u | %u bytes | %.1f%%%s |\n", s.mode, s.top,
                  room, used, room ? 100.0 * used / room : 0.0,
                  used >= room && room ? " OVERFLOW" : "");
    r << buf;
    // No painted word is left at the bottom, so the stack may have run into what lies below it; a
    // room of 0 is not counted.
    if (used >= room && room) ++failure_count_;
  }
  r << "\n## Files\n\n- `timeline.txt`: the ground truth beside what the firmware printed, by "
       "shop time\n- `console.txt`: every byte of the console (ISO-8859-1)\n- `series.dat`, "
       "`services.dat`: the day every 30 s, every call\n";
  if (plotted_)
    r << "- plots: `registers_open.png`, `customers_waiting.png`, `service_times.png` "
         "(gnuplot, `plots.gp`)\n";
  else
    r << "- plots: not drawn (gnuplot is not installed, or plots were not asked for)\n";
  if (!b_.log().errors().empty()) {
    r << "\n## Guest errors\n\n```\n";
    std::size_t k = 0;
    for (const GuestError& g : b_.log().errors()) {
      // Lists the first 20; the full number stands in the result line at the top.
      if (++k > 20) break;
      r << g.device << ": " << g.message << "\n";
    }
    r << "```\n";
  }
  r.close();
  err_ << "shop-day: " << (failure_count_ ? "FAILED" : "passed") << ", " << failure_count_
       << " failed checks, " << invariant_checks_ << " invariant checks; report in "
       << (o_.out / "report.md").string() << (interrupted_ ? " (interrupted)" : "") << "\n";
  // 1 for a failed check and also for an interrupted day, since that one did not cover the time
  // asked for. 2 is kept for a report that could not be written.
  return failure_count_ || interrupted_ ? 1 : 0;
}

}  // namespace

// Runs one day on a board that the caller has loaded, and returns 0, 1 or 2 as the report ends.
// Call it with a board that has not yet reached main, because run() boots it up to there.
int run_shop_day(Board& board, const ShopDayOptions& options, std::ostream& err) {
  ShopDay day(board, options, err);
  return day.run();
}

}  // namespace sim
