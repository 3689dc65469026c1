// The keypad and the two push buttons as a person works them: keys by their labels 0-9 and A-F,
// a press of a given length, and the one queue of presses that every way of pressing goes
// through (the console's escape, --type, the debugger, scenarios, the panel, the shop day). Presses
// made together are played one after another, each down for its hold and a gap after the release
// before it, so none is lost to the firmware's debounce.
//
// The queue runs on the board's clock; a board reset does not stop it (a person's hand does not
// know of the reset).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "core/clock.hpp"
#include "core/hex.hpp"
#include "core/state_io.hpp"

namespace sim {

class Keypad;
class Buttons;

constexpr Picos kPressHold = 150 * kPsPerMs;  // long enough for the firmware's press debounce
constexpr Picos kPressGap = 200 * kPsPerMs;   // and its release debounce
constexpr int kKeys = 16;
// What a press can work besides the keys 0-15.
constexpr int kLeftButton = 16, kRightButton = 17;

// '0'-'9', 'A'-'F' for keys 0-15, '?' for anything else.
char key_label(int key);
// The key a one-character label names (0-9, A-F or a-f), or -1.
int key_from_label(std::string_view label);

class PressQueue {
 public:
  using Id = std::uint64_t;

  PressQueue(Clock& clock, Keypad& keypad, Buttons& buttons)
      : clock_(clock), keypad_(keypad), buttons_(buttons) {}

  // Queues a press of `input` (a key, kLeftButton or kRightButton) held for `hold`: it goes down
  // once the presses queued before it are over and `gap` has passed since the last release, at
  // once when nothing holds it back.
  Id press(int input, Picos hold = kPressHold, Picos gap = kPressGap);
  // Queues a press that stays down until release(id), for kPressHold at least (a button of a page
  // held with the mouse).
  Id hold(int input);
  void release(Id id);

  // Presses not over yet, the one down included.
  std::size_t queued() const { return queue_.size(); }
  bool idle() const { return queue_.empty(); }
  // Whether press `id` is over (released, or never queued).
  bool over(Id id) const;
  // When the press queued last goes up, if it is known (no press held open before it).
  std::optional<Picos> last_up() const;

  // The board was reset: its clock dropped the queue's next step, which is booked again.
  void rearm();

  // The presses under way and to come, and the next step's time, in a saved state; a load books
  // that step again.
  void save_state(StateWriter& out) const;
  void load_state(StateReader& in);

 private:
  struct Entry {
    Id id;
    int input;
    Picos hold, gap;
    bool open = false;      // held until released
    bool released = false;  // (open presses)
    bool down = false;
    Picos down_at = 0;
  };
  void set(int input, bool down);
  void step();
  void book(Picos at);

  Clock& clock_;
  Keypad& keypad_;
  Buttons& buttons_;
  std::deque<Entry> queue_;
  Id next_id_ = 0;
  bool released_once_ = false;
  Picos last_release_ = 0;
  Clock::EventId event_ = 0;
  Picos event_at_ = 0;
};

}  // namespace sim
