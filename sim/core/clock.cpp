/*
 * Keeps events ordered by time, then by sequence number, with an index from id to key so that
 * cancel() finds its entry without scanning the queue.
 */
#include "clock.hpp"

namespace sim {

Clock::EventId Clock::schedule_at(Picos when, std::string name, Action action) {
  if (when < now_) when = now_;
  const Key key{when, ++seq_};
  queue_.emplace(key, Entry{std::move(name), std::move(action)});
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
    // The event leaves both maps before its action runs, so the action may schedule or cancel
    // events freely.
    auto node = queue_.extract(queue_.begin());
    by_id_.erase(node.key().seq);
    now_ = node.key().when;
    ++events_run_;
    update_next();
    node.mapped().action();
  }
  update_next();
  if (t > now_) now_ = t;
}

void Clock::reset() {
  queue_.clear();
  by_id_.clear();
  next_ = kForever;
  mclk_hz_ = 8'000'000;
}

}  // namespace sim
