#include "l3bus.hpp"

#include <cstdio>
#include <string>

namespace sim {

L3Bus::L3Bus(DeviceContext& ctx, std::string_view name, Ports& ports, Uda1341& codec)
    : Device(ctx, name), codec_(codec) {
  ports.on_output_change([this](Ports::Port port, std::uint32_t before, std::uint32_t after) {
    on_pins(port, before, after);
  });
  reset();
}

void L3Bus::reset() {
  reset_state();
}

// The bytes seen so far are what tests read, not a state of the bus.
bool L3Bus::describe(StateList& s) {
  // Port pins come out of reset as inputs, which read high on this board.
  for (bool* level : {&mode_, &clock_, &data_}) s.value(*level, true);
  const Picos now = ctx_.clock.now();
  for (Picos* t : {&t_mode_, &t_data_, &t_rise_, &t_fall_}) s.value(*t, now);
  s.value(seen_rise_, false);
  s.value(in_byte_, false);
  s.value(bits_, 0u);
  s.value(shift_, std::uint8_t{0});
  return true;
}

std::uint32_t L3Bus::read(std::uint32_t offset, unsigned) {
  guest_error("the L3 bus has no bus registers (read at offset " + std::to_string(offset) + ")");
  return 0;
}

void L3Bus::write(std::uint32_t offset, std::uint32_t, unsigned) {
  guest_error("the L3 bus has no bus registers (write at offset " + std::to_string(offset) + ")");
}

void L3Bus::violation(const char* what, Picos seen, Picos needed) {
  char b[160];
  std::snprintf(b, sizeof b, "L3 timing: %s %.0f ns, at least %.0f ns needed", what,
                static_cast<double>(seen) / 1000.0, static_cast<double>(needed) / 1000.0);
  guest_error(b);
}

void L3Bus::on_pins(Ports::Port port, std::uint32_t before, std::uint32_t after) {
  const std::uint32_t changed = before ^ after;
  if (port == Ports::A) {
    if (changed & (1u << kDataPin)) data_changed(after & (1u << kDataPin));
  } else if (port == Ports::B) {
    // Both lines written at once: the mode line is taken first (it is set up before the clock
    // edge that the same write gives).
    if (changed & (1u << kModePin)) mode_changed(after & (1u << kModePin));
    if (changed & (1u << kClockPin)) clock_changed(after & (1u << kClockPin));
  }
}

void L3Bus::mode_changed(bool level) {
  const Picos now = ctx_.clock.now();
  if (bits_ != 0) {
    guest_error("L3 mode line changed after " + std::to_string(bits_) +
                " bits of a byte: the byte is dropped");
    shift_ = 0;
  } else if (seen_rise_ && now - t_rise_ < kModeHold) {
    violation("mode hold after the last clock edge", now - t_rise_, kModeHold);
  }
  // A byte with no bit clocked in yet is simply abandoned (pins being set up).
  in_byte_ = false;
  bits_ = 0;
  mode_ = level;
  t_mode_ = now;
}

void L3Bus::clock_changed(bool level) {
  const Picos now = ctx_.clock.now();
  clock_ = level;
  if (!level) {  // falling edge: a bit starts
    if (in_byte_ && now - t_rise_ < kClockHigh) violation("clock high", now - t_rise_, kClockHigh);
    in_byte_ = true;
    t_fall_ = now;
    return;
  }
  // Rising edge: the codec takes the data bit.
  if (!in_byte_) return;  // a rise with no bit in progress (pins set up after reset)
  if (bits_ == 0 && t_fall_ - t_mode_ < kModeSetup)
    violation("mode set-up", t_fall_ - t_mode_, kModeSetup);
  if (now - t_fall_ < kClockLow) violation("clock low", now - t_fall_, kClockLow);
  if (bits_ > 0 && now - t_rise_ < kClockCycle)
    violation("clock cycle", now - t_rise_, kClockCycle);
  if (now - t_data_ < kDataSetup) violation("data set-up", now - t_data_, kDataSetup);
  t_rise_ = now;
  seen_rise_ = true;
  if (data_) shift_ |= static_cast<std::uint8_t>(1u << bits_);
  if (++bits_ < 8) return;
  const Byte b{now, !mode_, shift_};
  in_byte_ = false;
  bits_ = 0;
  shift_ = 0;
  bytes_.push_back(b);
  trace("byte", {{"mode", b.address ? "address" : "data"}, {"value", b.value}});
  if (b.address)
    codec_.l3_address(b.value);
  else
    codec_.l3_data(b.value);
}

void L3Bus::data_changed(bool level) {
  const Picos now = ctx_.clock.now();
  if (seen_rise_ && now - t_rise_ < kDataHold) violation("data hold", now - t_rise_, kDataHold);
  data_ = level;
  t_data_ = now;
}

}  // namespace sim
