#include "clock.hpp"

namespace sim {

Clock::EventId Clock::schedule_at(Picos when, std::string name, Action action) {
  if (when < now_) when = now_;
  const Key key{when, ++seq_};
  queue_.emplace(key, Entry{std::move(name), std::move(action)});
  by_id_.emplace(key.seq, key);
  return key.seq;
}

void Clock::cancel(EventId id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  queue_.erase(it->second);
  by_id_.erase(it);
}

Picos Clock::next_event_time() const {
  return queue_.empty() ? kForever : queue_.begin()->first.when;
}

void Clock::advance_to(Picos t) {
  while (!queue_.empty() && queue_.begin()->first.when <= t) {
    auto node = queue_.extract(queue_.begin());
    by_id_.erase(node.key().seq);
    now_ = node.key().when;
    ++events_run_;
    node.mapped().action();
  }
  if (t > now_) now_ = t;
}

void Clock::reset() {
  queue_.clear();
  by_id_.clear();
  mclk_hz_ = 8'000'000;
}

}  // namespace sim
