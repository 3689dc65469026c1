/*
 * Turns key presses into what the guest reads from a matrix and into one shared any-key line.
 * set_key() records the final state in wanted_ and moves the contact at once through apply(); with
 * bounce set, a clock event for that key then runs chatter_step() until settle_at_, when the
 * contact returns to wanted_. Both read() and the line follow closed_, so the guest sees the
 * chatter.
 */
#include "keypad.hpp"

#include <string>

namespace sim {
namespace {

constexpr int kAnyKeyPin = 1;  // PG1, EINT1

}  // namespace

Keypad::Keypad(DeviceContext& ctx, std::string_view name, Ports& ports)
    : Device(ctx, name), ports_(ports) {
  reset();
}

void Keypad::reset() {
  // The keypad is no part of the chip: keys held stay held across a reset of the board, but
  // chattering contacts settle at once.
  reset_state();
  // reset_state() can change closed_ without going through apply(), so the line is driven here to
  // match.
  ports_.drive_input(Ports::G, kAnyKeyPin, closed_ ? std::optional<bool>(false) : std::nullopt);
}

bool Keypad::describe(StateList& s) {
  s.value(closed_, wanted_);
  s.kept(wanted_);
  s.kept(chatter_);
  s.kept(interval_);
  for (int k = 0; k < kKeys; ++k)
    s.event(bounce_event_[k], [this, k](Picos when) { arm(k, when); });
  s.kept_values(settle_at_);
  return true;
}

void Keypad::arm(int key, Picos when) {
  bounce_event_[key] =
      ctx_.clock.schedule_at(when, "keypad bounce", [this, key] { chatter_step(key); });
}

std::uint32_t Keypad::read(std::uint32_t offset, unsigned size) {
  if (size != 1) {
    guest_error("read of " + std::to_string(size) + " bytes at offset " + hex(offset) +
                ": the keypad is read a byte at a time");
    return 0;
  }
  // Example: offset 0x1A drives row 1 alone; with key 5 closed, bit 1 of keys clears column bit 2
  // and the read gives 0xFB.
  std::uint32_t columns = 0xF;
  for (int row = 0; row < 4; ++row) {
    if (offset & (1u << (row + 1))) continue;                 // row not driven
    const std::uint32_t keys = (closed_ >> (4 * row)) & 0xF;  // bit c = key of column c
    for (int col = 0; col < 4; ++col)
      if (keys & (1u << col)) columns &= ~(1u << (3 - col));
  }
  return 0xF0 | columns;
}

void Keypad::write(std::uint32_t offset, std::uint32_t value, unsigned) {
  guest_error("write of " + hex(value) + " at offset " + hex(offset) + ": the keypad is read only");
}

void Keypad::set_bounce(Picos chatter, Picos interval) {
  chatter_ = chatter;
  // An interval of 0 would make chatter_step() rearm itself at the same instant without end.
  interval_ = interval ? interval : kPsPerMs;
  if (bounce_observer_) bounce_observer_(chatter_, interval_);
}

void Keypad::apply(int key, bool closed) {
  const std::uint16_t bit = static_cast<std::uint16_t>(1u << key);
  const std::uint16_t before = closed_;
  closed_ = static_cast<std::uint16_t>(closed ? closed_ | bit : closed_ & ~bit);
  if (closed_ == before) return;
  trace(closed ? "contact-closed" : "contact-open", {{"key", key}});
  // A further key pressed while one is held gives no new edge.
  if ((before != 0) != (closed_ != 0))
    ports_.drive_input(Ports::G, kAnyKeyPin, closed_ ? std::optional<bool>(false) : std::nullopt);
}

void Keypad::set_key(int key, bool down) {
  if (key < 0 || key >= kKeys) return;
  if (key_observer_) key_observer_(key, down);
  const std::uint16_t bit = static_cast<std::uint16_t>(1u << key);
  const bool was = wanted_ & bit;
  wanted_ = static_cast<std::uint16_t>(down ? wanted_ | bit : wanted_ & ~bit);
  ctx_.clock.cancel(bounce_event_[key]);
  bounce_event_[key] = 0;
  apply(key, down);
  // Repeating the current state ends a running chatter, as its event is already cancelled, and
  // starts no new one.
  if (chatter_ == 0 || was == down) return;
  settle_at_[key] = ctx_.clock.now() + chatter_;
  arm(key, ctx_.clock.now() + interval_);
}

void Keypad::chatter_step(int key) {
  const bool settled = wanted_ & (1u << key);
  bounce_event_[key] = 0;
  if (ctx_.clock.now() >= settle_at_[key]) {
    apply(key, settled);
    return;
  }
  apply(key, !(closed_ & (1u << key)));
  // With chatter 5 ms and interval 2 ms, a press closes at 0, opens at 2, closes at 4 and settles
  // at 5.
  const Picos next = std::min(ctx_.clock.now() + interval_, settle_at_[key]);
  arm(key, next);
}

}  // namespace sim
