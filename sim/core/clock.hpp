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
  EventId schedule_at(Picos when, std::string name, Action action);
  EventId schedule_in(Picos delay, std::string name, Action action) {
    return schedule_at(now_ + delay, std::move(name), std::move(action));
  }
  // Cancelling an event that already ran or was cancelled is harmless.
  void cancel(EventId id);
  bool pending(EventId id) const { return by_id_.count(id) != 0; }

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

 private:
  struct Key {
    Picos when;
    std::uint64_t seq;
    bool operator<(const Key& o) const { return when != o.when ? when < o.when : seq < o.seq; }
  };
  struct Entry {
    std::string name;
    Action action;
  };
  void run_due(Picos t);
  void update_next() { next_ = queue_.empty() ? kForever : queue_.begin()->first.when; }

  Picos now_ = 0;
  Picos next_ = kForever;  // cached time of queue_'s first entry, asked before every instruction
  std::uint32_t mclk_hz_ = 8'000'000;
  std::uint64_t seq_ = 0;
  std::uint64_t events_run_ = 0;
  std::map<Key, Entry> queue_;
  std::map<EventId, Key> by_id_;
};

}  // namespace sim
