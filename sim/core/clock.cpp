/*
 * Keeps pending events in a map ordered by due time and then by sequence number, which also serves
 * as the event's id and finds its key for cancel(). A load runs in three steps: load_state()
 * empties the queue and keeps the saved events aside, their owners schedule them again through
 * add(), and finish_load() checks that both sides match.
 */
#include "clock.hpp"

#include <algorithm>

#include "state_io.hpp"

namespace sim {

Clock::EventId Clock::add(Picos when, std::string name, Action action, bool output) {
  if (when < now_) when = now_;
  Key key{when, 0};
  if (loading_) {
    // Saved events come back at the place in the order they had.
    std::vector<Saved>& saved = output ? restoring_outputs_ : restoring_;
    const auto it = std::find_if(saved.begin(), saved.end(),
                                 [&](const Saved& e) { return e.when == when && e.name == name; });
    if (it != saved.end()) {
      key.seq = it->seq;
      // Taken off the list, so that a second event with the same time and name gets the next saved
      // place.
      saved.erase(it);
    } else if (!output && unsaved_.empty()) {
      unsaved_ = name;
    }
  }
  // 0 means no saved place was found; real numbers start at 1.
  if (!key.seq) key.seq = ++seq_;
  queue_.emplace(key, Entry{std::move(name), std::move(action), output});
  by_id_.emplace(key.seq, key);
  if (when < next_) next_ = when;
  return key.seq;
}

void Clock::cancel(EventId id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  queue_.erase(it->second);
  by_id_.erase(it);
  update_next();
}

void Clock::run_due(Picos t) {
  while (!queue_.empty() && queue_.begin()->first.when <= t) {
    // The event leaves both maps before its action runs, so the action may schedule, cancel or
    // reset freely.
    auto node = queue_.extract(queue_.begin());
    by_id_.erase(node.key().seq);
    // The action sees its own due time: with events at 10 and 20 and `t` 25, the time goes 10, 20,
    // 25.
    now_ = node.key().when;
    ++events_run_;
    update_next();
    node.mapped().action();
  }
  update_next();
  if (t > now_) now_ = t;
}

void Clock::save_state(StateWriter& out) const {
  out.section("clock", [&] {
    out.u64(now_);
    out.u32(mclk_hz_);
    out.u64(seq_);
    out.u64(events_run_);
    for (const bool output : {false, true}) {
      std::uint32_t n = 0;
      for (const auto& [key, e] : queue_) n += e.output == output;
      out.u32(n);
      for (const auto& [key, e] : queue_) {
        if (e.output != output) continue;
        out.u64(key.when);
        out.u64(key.seq);
        out.str(e.name);
      }
    }
  });
}

void Clock::load_state(StateReader& in) {
  StateReader s = in.section("clock");
  Clock loaded;
  loaded.now_ = s.u64();
  loaded.mclk_hz_ = s.u32();
  loaded.seq_ = s.u64();
  loaded.events_run_ = s.u64();
  if (loaded.mclk_hz_ == 0) s.fail("a master clock of 0 Hz");
  std::vector<Saved> events, outputs;
  for (std::vector<Saved>* list : {&events, &outputs}) {
    const std::uint32_t n = s.u32();
    for (std::uint32_t i = 0; i < n; ++i) {
      // Braces evaluate left to right, which keeps the reads in the order save_state() wrote them.
      Saved e{s.u64(), s.u64(), s.str(256)};
      if (e.when < loaded.now_ || e.seq == 0 || e.seq > loaded.seq_)
        s.fail("event '" + e.name + "' out of order");
      list->push_back(std::move(e));
    }
  }
  s.expect_end();
  // Comes before the assignments because it sets the rate back to 8 MHz.
  reset();
  now_ = loaded.now_;
  mclk_hz_ = loaded.mclk_hz_;
  seq_ = loaded.seq_;
  events_run_ = loaded.events_run_;
  restoring_ = std::move(events);
  restoring_outputs_ = std::move(outputs);
  unsaved_.clear();
  loading_ = true;
}

void Clock::finish_load() {
  loading_ = false;
  // Outputs need not come back, so their leftovers are dropped without an error.
  restoring_outputs_.clear();
  if (!restoring_.empty()) {
    const Saved e = restoring_.front();
    restoring_.clear();
    throw StateError("the saved event '" + e.name + "' at " + std::to_string(e.when) +
                     " ps was not scheduled again on load");
  }
  if (!unsaved_.empty()) {
    const std::string name = std::move(unsaved_);
    unsaved_.clear();
    throw StateError("the event '" + name + "' was scheduled on load but was not saved");
  }
}

// `seq_` is kept, so an id from before the reset does not match a later event.
void Clock::reset() {
  queue_.clear();
  by_id_.clear();
  next_ = kForever;
  mclk_hz_ = 8'000'000;
}

}  // namespace sim
