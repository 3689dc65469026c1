// A model's state listed once. The model's describe() names each part of its state beyond the
// register file: a value with its reset value, a value that a reset keeps (a level an outside
// device drives, a count since power-on), a queue, and each pending event with how the model
// arms it again. One walk of that list resets the state, another writes it, another reads it
// back, so a part cannot be forgotten in one of them.
#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>

#include "clock.hpp"
#include "state_io.hpp"

namespace sim {

class StateList {
 public:
  enum class Walk { Reset, Save, Load };

  static StateList resetting(Clock& clock) { return {Walk::Reset, clock, nullptr, nullptr}; }
  static StateList saving(Clock& clock, StateWriter& out) {
    return {Walk::Save, clock, &out, nullptr};
  }
  static StateList loading(Clock& clock, StateReader& in) {
    return {Walk::Load, clock, nullptr, &in};
  }
  Walk walk() const { return walk_; }

  // A value (integer, bool, enum) that a reset sets to `reset`.
  template <class T>
  void value(T& v, T reset) {
    if (walk_ == Walk::Reset)
      v = reset;
    else
      kept(v);
  }
  // A value that a reset leaves as it is.
  template <class T>
  void kept(T& v) {
    if (walk_ == Walk::Save) out_->u64(to_u64(v));
    if (walk_ == Walk::Load) v = from_u64<T>(in_->u64());
  }
  // An array of values, each reset to `reset` (`keep`: a reset leaves them).
  template <class A, class T>
  void values(A& a, T reset) {
    for (auto& v : a) value(v, static_cast<std::remove_reference_t<decltype(v)>>(reset));
  }
  template <class A>
  void kept_values(A& a) {
    for (auto& v : a) kept(v);
  }
  // A queue or buffer of values (deque, vector), emptied by a reset unless `keep`.
  template <class C>
  void queue(C& c, bool keep = false) {
    if (walk_ == Walk::Reset) {
      if (!keep) c.clear();
      return;
    }
    using T = typename C::value_type;
    constexpr unsigned width = sizeof(T);
    if (walk_ == Walk::Save) {
      out_->u64(c.size());
      for (const auto& v : c) put(to_u64(v), width);
      return;
    }
    const std::uint64_t n = in_->u64();
    if (n > in_->left() / width) in_->fail("a queue longer than the state holds");
    c.clear();
    for (std::uint64_t i = 0; i < n; ++i) c.push_back(from_u64<T>(get(width)));
  }
  // A pending event: a reset cancels it, a save writes its time, a load has the model arm it
  // again at that time through `arm` (which must store the new id in `id`).
  void event(Clock::EventId& id, const std::function<void(Picos when)>& arm) {
    if (walk_ == Walk::Reset) {
      clock_.cancel(id);
      id = 0;
      return;
    }
    if (walk_ == Walk::Save) {
      out_->u64(clock_.due(id));
      return;
    }
    const Picos when = in_->u64();
    clock_.cancel(id);
    id = 0;
    if (when != kForever) arm(when);
  }

 private:
  void put(std::uint64_t v, unsigned width) {
    if (width == 1)
      out_->u8(static_cast<std::uint8_t>(v));
    else if (width == 2)
      out_->u16(static_cast<std::uint16_t>(v));
    else if (width == 4)
      out_->u32(static_cast<std::uint32_t>(v));
    else
      out_->u64(v);
  }
  std::uint64_t get(unsigned width) {
    if (width == 1) return in_->u8();
    if (width == 2) return in_->u16();
    if (width == 4) return in_->u32();
    return in_->u64();
  }
  StateList(Walk walk, Clock& clock, StateWriter* out, StateReader* in)
      : walk_(walk), clock_(clock), out_(out), in_(in) {}
  template <class T>
  static std::uint64_t to_u64(const T& v) {
    if constexpr (std::is_enum_v<T>)
      return static_cast<std::uint64_t>(static_cast<std::underlying_type_t<T>>(v));
    else
      return static_cast<std::uint64_t>(v);
  }
  template <class T>
  static T from_u64(std::uint64_t v) {
    if constexpr (std::is_same_v<T, bool>)
      return v != 0;
    else if constexpr (std::is_enum_v<T>)
      return static_cast<T>(static_cast<std::underlying_type_t<T>>(v));
    else
      return static_cast<T>(v);
  }

  Walk walk_;
  Clock& clock_;
  StateWriter* out_;
  StateReader* in_;
};

}  // namespace sim
