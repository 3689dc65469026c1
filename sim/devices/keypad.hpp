// The board's 4x4 keypad: a key matrix read through memory bank 3 and its any-key line.
//
// Models: a byte read at offset o of the window (0x06000000, 4 KB) drives low the rows whose
// address bit is 0 among bits 1 to 4 of o (bit 1 row 0 ... bit 4 row 3) and returns the four
// column lines in bits 3..0 (bit 3 the first key of the row ... bit 0 the fourth), a 0 where a
// key of a driven row is down (several rows driven at once are wired together); bits 7..4 read
// 1. Key k (0x0-0xF as printed) sits in row k / 4, column k % 4. The any-key line, PG1 on the
// ports (EINT1), is driven low while any key is down and released (pulled high) otherwise.
// Contact bounce (optional, off by default): for a set time after a key is pressed or released
// its contact chatters, opening and closing at a fixed interval, before it settles.
// Not modelled: writes (nothing to write: guest errors), 16- and 32-bit reads (guest errors).
#pragma once

#include <array>
#include <cstdint>

#include "core/device.hpp"
#include "ports.hpp"

namespace sim {

class Keypad : public Device {
 public:
  static constexpr int kKeys = 16;

  Keypad(DeviceContext& ctx, std::string_view name, Ports& ports);
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;

  // Key 0-15 of the 4x4 matrix (0x0-0xF as printed on the keys) down or up now. With bounce
  // set, the contact chatters first and settles in the asked state after the bounce time.
  void set_key(int key, bool down);
  // Told of every set_key() (a recorder of the session's inputs).
  void set_key_observer(std::function<void(int key, bool down)> f) { key_observer_ = std::move(f); }
  // Contact bounce of every later press and release: the contact toggles every `interval`
  // during `chatter` after the change, then settles (chatter 0: clean contacts).
  void set_bounce(Picos chatter, Picos interval = kPsPerMs);
  // Told of every set_bounce() (a recorder of the session's inputs).
  void set_bounce_observer(std::function<void(Picos chatter, Picos interval)> f) {
    bounce_observer_ = std::move(f);
  }

  // Contacts closed now (bit k = key k), as the matrix sees them.
  std::uint16_t contacts() const { return closed_; }
  bool any_down() const { return closed_ != 0; }

 private:
  bool describe(StateList& s) override;
  void arm(int key, Picos when);
  void apply(int key, bool closed);
  void chatter_step(int key);

  Ports& ports_;
  std::function<void(int, bool)> key_observer_;
  std::function<void(Picos, Picos)> bounce_observer_;
  std::uint16_t closed_ = 0;  // contacts closed now
  std::uint16_t wanted_ = 0;  // state each key settles in
  Picos chatter_ = 0;
  Picos interval_ = kPsPerMs;
  std::array<Clock::EventId, kKeys> bounce_event_{};
  std::array<Picos, kKeys> settle_at_{};
};

}  // namespace sim
