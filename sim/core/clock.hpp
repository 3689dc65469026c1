// The board's one virtual clock and its event queue.
//
// Time is counted in picoseconds so that both the 8 MHz input clock and the 64 MHz PLL output
// divide it exactly (125000 ps and 15625 ps per cycle). Every time-driven behaviour of a device
// is an event scheduled here; nothing in the virtual board looks at the wall clock except the
// pacing of --realtime runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "state_io.hpp"

namespace sim {

using Picos = std::uint64_t;
constexpr Picos kPsPerSec = 1'000'000'000'000ULL;
constexpr Picos kPsPerMs = 1'000'000'000ULL;
constexpr Picos kPsPerUs = 1'000'000ULL;
constexpr Picos kForever = ~Picos{0};

class Clock {
 public:
  using EventId = std::uint64_t;
  using Action = std::function<void()>;

  Picos now() const { return now_; }

  // Master clock (MCLK); the peripherals' PCLK is the same on this chip.
  std::uint32_t mclk_hz() const { return mclk_hz_; }
  void set_mclk_hz(std::uint32_t hz) { mclk_hz_ = hz; }
  // Length of n master-clock cycles at the current rate.
  Picos cycles(std::uint64_t n) const { return n * kPsPerSec / mclk_hz_; }

  // Schedules `action` at absolute time `when` (not before now). Events at the same time run in
  // the order they were scheduled. The name is shown in traces and error reports.
  EventId schedule_at(Picos when, std::string name, Action action) {
    return add(when, std::move(name), std::move(action), false);
  }
  EventId schedule_in(Picos delay, std::string name, Action action) {
    return schedule_at(now_ + delay, std::move(name), std::move(action));
  }
  // An event of an output (a trace's sampling): it changes nothing of the board, so a load
  // does not ask for it again; a saved state keeps its place all the same, and an owner that
  // arms it again during a load at its saved time and name gets that place back (the output
  // then sees the board at the same moments as the run that was saved).
  EventId schedule_output_in(Picos delay, std::string name, Action action) {
    return add(now_ + delay, std::move(name), std::move(action), true);
  }
  EventId schedule_output_at(Picos when, std::string name, Action action) {
    return add(when, std::move(name), std::move(action), true);
  }
  // Cancelling an event that already ran or was cancelled is harmless.
  void cancel(EventId id);
  bool pending(EventId id) const { return by_id_.count(id) != 0; }
  // Time a pending event is due at, kForever for one that is not pending.
  Picos due(EventId id) const {
    const auto it = by_id_.find(id);
    return it == by_id_.end() ? kForever : it->second.when;
  }

  // Time of the earliest scheduled event, or kForever.
  Picos next_event_time() const { return next_; }

  // Runs, in order, every event due at or before `t`, then sets the time to `t`. An event may
  // schedule others; those due before `t` run too. `t` earlier than now is treated as now.
  void advance_to(Picos t) {
    if (t < next_) {  // nothing due: the usual case, asked at every device access
      if (t > now_) now_ = t;
      return;
    }
    run_due(t);
  }

  // The CPU's time passes: moves the time forward without running events. The CPU calls
  // advance_to() itself before it touches a device or once an event is due.
  void elapse(Picos d) { now_ += d; }

  // Number of events run so far (statistics and benchmarks).
  std::uint64_t events_run() const { return events_run_; }

  // Board reset: drops every scheduled event and returns to the input clock; time goes on.
  void reset();

  // The saved clock: its time, rate, and the time, order and name of each pending event (not
  // its action). load_state() drops every event and sets the time; the events' owners then
  // schedule them again from their own state, and each takes the place in the order it had
  // (matched by time and name). finish_load() fails, naming it, when a saved event was not
  // scheduled again or one was scheduled that was not saved: a model whose state does not
  // give back its events.
  void save_state(StateWriter& out) const;
  void load_state(StateReader& in);
  void finish_load();

 private:
  struct Key {
    Picos when;
    std::uint64_t seq;
    bool operator<(const Key& o) const { return when != o.when ? when < o.when : seq < o.seq; }
  };
  struct Entry {
    std::string name;
    Action action;
    bool output = false;
  };
  struct Saved {
    Picos when;
    std::uint64_t seq;
    std::string name;
  };
  EventId add(Picos when, std::string name, Action action, bool output);
  void run_due(Picos t);
  void update_next() { next_ = queue_.empty() ? kForever : queue_.begin()->first.when; }

  Picos now_ = 0;
  Picos next_ = kForever;  // cached time of queue_'s first entry, asked before every instruction
  std::uint32_t mclk_hz_ = 8'000'000;
  std::uint64_t seq_ = 0;
  std::uint64_t events_run_ = 0;
  std::map<Key, Entry> queue_;
  std::map<EventId, Key> by_id_;
  std::vector<Saved> restoring_;          // during a load: saved events not scheduled again yet
  std::vector<Saved> restoring_outputs_;  // the same for the outputs' events (optional)
  bool loading_ = false;
  std::string unsaved_;  // during a load: the first event scheduled that was not saved
};

}  // namespace sim
