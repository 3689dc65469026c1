// The parts of a day at the shop, shared by its files: the facts of the firmware image the day
// relies on, the seeded randomness, the records of the day and the day itself.
//
//   generator.cpp  the world: customers arriving and served, registers staffed, the odd slip
//   operator.cpp   the person at the keypad and the console: the dialog, presses, intents
//   checker.cpp    the firmware checked: its console cut into events, the keypad source, the
//                  register table against a reference, the queue's shape, the stacks
//   report.cpp     the timeline, the report folder and its plots
//   shopday.cpp    the run: board access, the loop of steps, the signals that end it early
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.hpp"
#include "frontends/app_view.hpp"
#include "shopday/fields.hpp"
#include "shopday/shopday.hpp"

namespace sim::shopday {

// ---- Facts of the firmware image and the loader that the checks rely on ---------------------

constexpr std::uint32_t kExtint = 0x01D20050;
constexpr unsigned kEint1Falling = 0x2, kEint1Rising = 0x4;  // EXTINT bits 7..4
constexpr int kRegisters = AppView::kRegisters;
constexpr std::uint32_t kPaint = 0xA5C3E1F0;  // stack paint
constexpr std::uint32_t kHandlerTable = 0x0c7fff00;
constexpr int kDaySeconds = 86400;

enum EventId : std::uint8_t { ABRE = 1, CIERRA = 2, LIBRE = 3, ESPERA = 4, SIN = 5 };
inline const char* event_name(int id) {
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

inline const std::string kWarning =
    "\n \xA1\xA1\xA1\xA1\xA1 AVISO !!!!! \nEl establecimiento cerrar\xE1 dentro de 20 minutos. ";

// ---- Seeded randomness, the same numbers on every host ----------------------------------------

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed ^ 0x9E3779B97F4A7C15ULL) {}
  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double uniform(double a, double b) { return a + (b - a) * uniform(); }
  bool chance(double p) { return uniform() < p; }
  int pick(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  void describe(Fields& f) { f(s_); }
  double exponential(double mean) { return -mean * std::log(1.0 - uniform()); }
  double lognormal(double median, double sigma) {
    const double u1 = 1.0 - uniform(), u2 = uniform();
    const double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
    return median * std::exp(sigma * z);
  }

 private:
  std::uint64_t s_;
};

inline Picos secs(double s) {
  return static_cast<Picos>(s * static_cast<double>(kPsPerSec));
}
inline double to_secs(Picos p) {
  return static_cast<double>(p) / static_cast<double>(kPsPerSec);
}

// Time of day as [dN ]HH:MM:SS from seconds since the first midnight; console bytes as a person
// reads them.
std::string hms(int sod);
std::string printable(std::string_view bytes);

using Caja = CajaRecord;

struct Event {
  std::array<std::uint8_t, 7> time{};  // sec, min, hour, mday, wday, mon, year
  std::uint8_t id = 0, arg = 0;
  bool bounce = false;  // made by a bouncing release, not meant by the operator
  void describe(Fields& f) { f(time, id, arg, bounce); }
};

inline std::string stamp_text(const std::array<std::uint8_t, 7>& t) {
  return "(" + std::to_string(t[3]) + "/" + std::to_string(t[5]) + "/" + std::to_string(t[6]) +
         " " + std::to_string(t[2]) + ":" + std::to_string(t[1]) + ":" + std::to_string(t[0]) + ")";
}

// ---- One key press as a person makes it -------------------------------------------------------

enum class PressKind { Normal, Short, Long };

struct PressStats {
  long presses = 0, taken = 0, repeated = 0, short_ = 0, long_ = 0, hurried = 0, bouncing = 0;
  long during_warning = 0, during_sound = 0, dropped_full = 0, release_bounces = 0;
  void describe(Fields& f) {
    f(presses, taken, repeated, short_, long_, hurried, bouncing, during_warning, during_sound,
      dropped_full, release_bounces);
  }
};

// A customer of the day.
struct Customer {
  int id = 0;
  Picos arrived = 0, called = 0, at_register = 0, left = 0;
  double service_s = 0;
  int reg = -1;
  void describe(Fields& f) { f(id, arrived, called, at_register, left, service_s, reg); }
};

struct Service {
  int reg = 0;
  int customer = -1;       // -1: nobody came to the call
  double called_h = 0;     // shop hours since the first midnight
  double true_s = 0;       // at the register until leaving
  double fw_s = -1;        // what the firmware printed
  double late_s = 0;       // firmware minus the time from the call to the customer leaving
  bool disturbed = false;  // a second customer was sent while this one was there
  void describe(Fields& f) { f(reg, customer, called_h, true_s, fw_s, late_s, disturbed); }
};

// A line of the firmware's console with the board's clock when its first byte came out.
struct Line {
  std::string text;
  Picos at = 0;
  int sod = 0;  // RTC seconds since the first midnight
  void describe(Fields& f) { f(text, at, sod); }
};

// What the operator means to do.
struct Intent {
  enum Kind { Open, Close, Free, Report, Slip } kind = Free;
  int reg = 0;
  std::string keys;  // keys of a slip
  Picos due = 0;
  std::string why;
  void describe(Fields& f) { f(kind, reg, keys, due, why); }
};

inline void describe(Fields& f, Caja& c) {
  f(c.sumaOC, c.numOC, c.sumaIO, c.numIO, c.abierto, c.libre, c.timeIn);
}

class ShopDay {
 public:
  ShopDay(Board& board, const ShopDayOptions& o, std::ostream& err)
      : b_(board), o_(o), err_(err), rng_(o.seed), world_rng_(o.seed * 7919 + 17), view_(board) {}

  int run();
  // Stopped part way (by options' stop_at or a signal): a saved state goes on from there.
  bool stopped() const { return stopped_; }
  int interrupted() const { return interrupted_; }
  // The day so far, after the board's own state: the options it was run with, its report
  // files as far as they were written (their length and hash), then every field of the day.
  // A load checks the options and the files (StateError, `file` naming the state) and the next
  // run() goes on from the saved place in the same report folder.
  void save_state(StateWriter& out) const;
  void load_state(StateReader& in, const std::string& file);

 private:
  // -- board access
  unsigned eint1_mode() { return (b_.read32(kExtint) >> 4) & 0xF; }
  // The parts of the state the day needs are all there (run_shop_day made sure).
  std::array<Caja, kRegisters> read_table() { return *view_.table(); }
  using Queue = QueueCounts;
  Queue read_queue() { return *view_.counts(); }
  bool in_warning() { return *view_.warning() != 0; }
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
  // A handled event: what the keypad queued, its echo line, the text after the echo's stamp and
  // the lines that follow the echo.
  struct Handled {
    const Event& e;
    const Line& echo;
    std::string rest;
    const std::vector<Line>& more;
  };
  void handled(const Event& e, const Line& echo, const std::vector<Line>& more);
  bool expect(const Handled& h, const std::string& want);
  void closed(const Handled& h);
  void freed(const Handled& h);
  void assigned(int n, const Line& l);

  // -- stacks
  struct Stack {
    std::string mode;
    std::uint32_t top = 0, bottom = 0;
    void describe(Fields& f) { f(mode, top, bottom); }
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
  void send_customer(int n);
  void slip();
  double rate_at(Picos t) const;
  int hour_at(Picos t) const;
  void sample();
  void run_board_to(Picos t);
  // The day's loop from where it is, until its end, the stop time or a signal.
  void go_on();
  int open_files();
  // Every field of the day that decides what follows, listed once for save and load.
  void describe(Fields& f);

  // -- report
  int write_report(double wall_s);
  void report_summary(std::ostream& r, double wall_s, double virt);
  void report_day(std::ostream& r, double virt);
  void report_registers(std::ostream& r);
  // The day's first 20 guest errors, "device: message", those before a load first.
  std::vector<std::string> first_errors() const;
  // Returns the stacks that overflowed (each a failed check).
  long report_stacks(std::ostream& r);
  void report_files(std::ostream& r);
  void plots();

  Board& b_;
  const ShopDayOptions& o_;
  std::ostream& err_;
  Rng rng_;        // the operator's hands
  Rng world_rng_;  // customers and staffing

  AppView view_;
  unsigned slots_ = view_.slots(), full_ = slots_ - 1;  // the queue's slots; it holds one less
  std::vector<Stack> stacks_;

  // console
  std::string raw_;    // every byte
  std::string pend_;   // bytes not yet cut into lines (warning removed)
  Picos pend_at_ = 0;  // when the first byte of pend_ came out
  int pend_sod_ = 0;
  Picos last_byte_ = 0;
  std::deque<Line> lines_;
  bool started_ = false;  // the dialog is over: lines are the shop's
  std::vector<Picos> warnings_;
  std::vector<int> warning_sods_;
  int day_ = 0, last_rtc_hour_ = -1;

  // keypad source as the keypad must behave
  bool arg_needed_ = false, clients_waiting_ = false;
  std::uint8_t pending_id_ = 0;
  unsigned queue_tail_ = 0, head0_ = 0;
  std::deque<Event> queued_;  // enqueued, not yet handled
  unsigned max_queue_ = 0;
  PressStats ps_;
  int last_key_ = -1;
  long events_queued_ = 0, events_handled_ = 0;

  // reference table
  std::array<Caja, kRegisters> model_{};
  std::array<int, kRegisters> open_sod_{}, pase_sod_{};
  int hay_clientes_ = 0;
  int pending_assign_ = -1;
  long table_checks_ = 0, invariant_checks_ = 0, text_checks_ = 0, stat_checks_ = 0;
  std::array<Caja, kRegisters> last_seen_{};

  // world
  Picos t0_ = 0, end_ = 0;
  int sod0_ = 0;          // RTC second of the day at t0_
  std::deque<int> line_;  // customers waiting (ids)
  std::vector<Customer> customers_;
  // Customers at each register, the one being served first (-2: a call nobody answered).
  std::array<std::deque<int>, kRegisters> at_reg_;
  std::array<int, kRegisters> service_of_{};  // index into services_
  std::vector<Service> services_;
  std::multimap<Picos, std::pair<int, int>> leaves_;  // time -> (register, customer)
  Picos next_arrival_ = 0, next_staffing_ = 0, next_sample_ = 0, next_check_ = 0;
  Picos next_progress_ = 0;
  int staff_jitter_ = 0;
  int forgotten_ = -1, forgot_day_ = -1;
  std::deque<Intent> intents_;
  std::array<bool, kRegisters> closing_{}, opening_{};
  long phantoms_ = 0, slips_ = 0;
  std::vector<std::string> midnight_;
  std::vector<std::string> dialog_log_;
  std::size_t wait_mark_ = 0;
  std::array<int, 6> typed_{};

  // output
  std::vector<std::string> failures_;
  long failure_count_ = 0;
  std::ofstream timeline_, series_;
  std::ofstream console_log_;
  bool plotted_ = false;
  int interrupted_ = 0;  // the signal that stopped the day, or 0

  // A day saved part way and loaded: its wall time and guest errors so far.
  bool resumed_ = false, stopped_ = false;
  double wall_before_ = 0, wall_s_ = 0;
  long errors_before_ = 0;
  std::vector<std::string> first_errors_;  // "device: message", the first 20 of the day
};

}  // namespace sim::shopday
