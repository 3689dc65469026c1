/*
 * Turns requests to press keys into timed down and up calls on the keypad and the two buttons.
 * Requests wait in one queue whose front entry alone is acted on: step() puts it down, lifts it
 * when its hold is over and removes it, and when the next change lies ahead, book() schedules
 * step() again on the clock. A press held open stops the queue until release() marks it.
 */
#include "board/keys.hpp"

#include <algorithm>

#include "devices/buttons.hpp"
#include "devices/keypad.hpp"

namespace sim {

char key_label(int key) {
  return key >= 0 && key < kKeys ? "0123456789ABCDEF"[key] : '?';
}

int key_from_label(std::string_view label) {
  return label.size() == 1 ? hex_digit(label[0]) : -1;
}

PressQueue::Id PressQueue::press(int input, Picos hold, Picos gap) {
  queue_.push_back({++next_id_, input, hold, gap});
  // Only a press that finds the queue empty starts it; a later one is reached by the step() that
  // ends the press before it.
  if (queue_.size() == 1) step();
  return next_id_;
}

PressQueue::Id PressQueue::hold(int input) {
  queue_.push_back({++next_id_, input, kPressHold, kPressGap, true});
  if (queue_.size() == 1) step();
  return next_id_;
}

void PressQueue::release(Id id) {
  // The mark also works on an entry still waiting, which then plays as an ordinary press of
  // kPressHold once its turn comes.
  for (Entry& e : queue_)
    if (e.id == id) e.released = true;
  if (!queue_.empty() && queue_.front().id == id) step();
}

bool PressQueue::over(Id id) const {
  return std::none_of(queue_.begin(), queue_.end(), [id](const Entry& e) { return e.id == id; });
}

// Plays the queue forward without touching it. Two default presses queued at 0 ms on a fresh
// queue: the first is up at 150, the second down at 150 + 200 = 350 and up at 500, which is
// returned.
std::optional<Picos> PressQueue::last_up() const {
  if (queue_.empty()) return released_once_ ? std::optional(last_release_) : std::nullopt;
  Picos up = released_once_ ? last_release_ : 0;
  bool first = !released_once_;
  for (const Entry& e : queue_) {
    if (e.open && !e.released) return std::nullopt;
    const Picos down = e.down  ? e.down_at
                       : first ? clock_.now()
                               : std::max(clock_.now(), up + e.gap);
    up = down + e.hold;
    // An open press released late goes up now, not at the earlier end of its minimum hold.
    if (e.open) up = std::max(up, clock_.now());
    first = false;
  }
  return up;
}

void PressQueue::set(int input, bool down) {
  if (input < kKeys) {
    keypad_.set_key(input, down);
    return;
  }
  const auto b = input == kLeftButton ? Buttons::Button::Left : Buttons::Button::Right;
  if (down)
    buttons_.press(b);
  else
    buttons_.release(b);
}

// Does what is due now at the front of the queue, then books the next step.
void PressQueue::step() {
  const Picos now = clock_.now();
  while (!queue_.empty()) {
    Entry& e = queue_.front();
    if (!e.down) {
      // The gap counts from the actual release, and the very first press has none to wait for.
      const Picos at = released_once_ ? std::max(now, last_release_ + e.gap) : now;
      if (at > now) return book(at);
      set(e.input, true);
      e.down = true;
      e.down_at = now;
    }
    if (e.open && !e.released) return;  // release() steps again
    // With a hold of 150 ms, an open press released after 60 ms stays down until 150; released
    // after 400 ms it goes up at once.
    const Picos up = e.down_at + e.hold;
    if (up > now) return book(up);
    set(e.input, false);
    released_once_ = true;
    last_release_ = now;
    queue_.pop_front();
  }
}

void PressQueue::book(Picos at) {
  if (clock_.pending(event_) && event_at_ == at) return;
  clock_.cancel(event_);
  event_at_ = at;
  event_ = clock_.schedule_at(at, "key press", [this] { step(); });
}

void PressQueue::rearm() {
  // The old event id is forgotten first, so that book() does not take it for a step still pending.
  event_ = 0;
  step();
}

void PressQueue::save_state(StateWriter& out) const {
  out.section("presses", [&] {
    out.u32(static_cast<std::uint32_t>(queue_.size()));
    for (const Entry& e : queue_) {
      out.u64(e.id);
      out.u32(static_cast<std::uint32_t>(e.input));
      out.u64(e.hold);
      out.u64(e.gap);
      for (bool b : {e.open, e.released, e.down}) out.boolean(b);
      out.u64(e.down_at);
    }
    out.u64(next_id_);
    out.boolean(released_once_);
    out.u64(last_release_);
    out.u64(clock_.due(event_));
  });
}

void PressQueue::load_state(StateReader& in) {
  StateReader s = in.section("presses");
  std::deque<Entry> queue;
  const std::uint32_t n = s.u32();
  // An entry takes 8 + 4 + 8 + 8 + 3 + 8 = 39 bytes, so a false count is refused before the loop.
  // Change this along with the fields.
  if (n > s.left() / 39) s.fail("more presses than the state holds");
  for (std::uint32_t i = 0; i < n; ++i) {
    Entry e;
    e.id = s.u64();
    e.input = static_cast<int>(s.u32());
    if (e.input < 0 || e.input > kRightButton) s.fail("a press of no key");
    e.hold = s.u64();
    e.gap = s.u64();
    e.open = s.boolean();
    e.released = s.boolean();
    e.down = s.boolean();
    e.down_at = s.u64();
    queue.push_back(e);
  }
  const Id next_id = s.u64();
  const bool released_once = s.boolean();
  const Picos last_release = s.u64(), next_step = s.u64();
  s.expect_end();
  if (next_step != kForever && next_step < clock_.now()) s.fail("the next press step is past");
  // The members are replaced only after the whole section has been read and checked.
  queue_ = std::move(queue);
  next_id_ = next_id;
  released_once_ = released_once;
  last_release_ = last_release;
  clock_.cancel(event_);
  event_ = 0;
  if (next_step != kForever) book(next_step);
}

}  // namespace sim
