// What every model of a chip block or board device shares: the context it is built with, the
// way it reports a guest error, the trace sink, and its register file.
//
// A device owns a window of the address space (registered with the Bus) and answers reads and
// writes of 1, 2 or 4 bytes at offsets inside it. Each model declares its registers once, as a
// table of Reg (core/regs.hpp), and has one read path, one write path and one reset; the base
// decodes an access against the table, checks its access and width, and reports what the table
// refuses.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "echo_limit.hpp"
#include "irq.hpp"
#include "regs.hpp"
#include "state_io.hpp"
#include "state_list.hpp"

namespace sim {

class Bus;

// "0x" and `v` in hexadecimal, for guest-error messages.
inline std::string hex(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", v);
  return b;
}

// Events of the run, one JSON object a line when --trace is given; also kept for tests.
class Trace {
 public:
  void enable(std::function<void(const nlohmann::json&)> sink) { sink_ = std::move(sink); }
  bool enabled() const { return static_cast<bool>(sink_); }
  // `fields` is merged with {"t": virtual time in ns, "dev": device, "ev": kind}.
  void emit(Picos now, std::string_view dev, std::string_view kind, nlohmann::json fields = {});

 private:
  std::function<void(const nlohmann::json&)> sink_;
};

// A guest error: the firmware did something the chip does not define (unknown register offset,
// write to a read-only register, timing violation ...: kind Guest) or that the chip defines and
// the model does not model (kind Unmodelled).
enum class ErrorKind : std::uint8_t { Guest, Unmodelled };

struct GuestError {
  Picos when;
  std::string device;
  std::string message;
  ErrorKind kind = ErrorKind::Guest;
};

class GuestLog {
 public:
  void report(Picos now, std::string_view device, std::string message,
              ErrorKind kind = ErrorKind::Guest);
  // The recent reports (at least the last kKept, all of them in a short run) and the count of
  // every report since the start.
  static constexpr std::size_t kKept = 1000;
  const std::vector<GuestError>& errors() const { return errors_; }
  std::uint64_t total() const { return total_; }
  void clear() { errors_.clear(); }
  // Where reports are also written as they happen (stderr by default; nullptr for none), the
  // first few of each kind in full and the others counted (core/echo_limit.hpp); the count of
  // those held back is written by echo_summary(), at exit.
  void set_echo(std::FILE* f) { echo_ = f; }
  void echo_summary() const {
    if (echo_) echo_limit_.summary(echo_);
  }
  void set_trace(Trace* t) { trace_ = t; }
  // While muted, reports are dropped: a debugger's own accesses are not the guest's errors.
  void set_muted(bool muted) { muted_ = muted; }
  bool muted() const { return muted_; }

 private:
  std::vector<GuestError> errors_;
  std::uint64_t total_ = 0;
  std::FILE* echo_ = stderr;
  EchoLimit echo_limit_;
  Trace* trace_ = nullptr;
  bool muted_ = false;
};

// What a device model may use of the board it sits on (its interrupt lines it is given apart).
struct DeviceContext {
  Clock& clock;
  Bus& bus;
  GuestLog& log;
  Trace& trace;
};

// The direction of a register access.
enum class Dir : bool { Read, Write };

class Device {
 public:
  // `name`: the device's name on its board (guest errors and traces carry it); `regs`: the
  // model's register table (none for a device without registers).
  Device(DeviceContext& ctx, std::string_view name, std::span<const Reg> regs = {})
      : ctx_(ctx), regs_(regs), name_(name) {}
  virtual ~Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  std::string_view name() const { return name_; }
  // The model's register table.
  std::span<const Reg> registers() const { return regs_.table(); }
  // `size` is 1, 2 or 4; `offset` is relative to the window the device was mapped at.
  virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
  virtual void write(std::uint32_t offset, std::uint32_t value, unsigned size) = 0;
  virtual void reset() = 0;

  // The value a read of `offset` returns cannot change before this time unless a clock event
  // runs first. Models whose registers change only through events (or CPU writes) keep the
  // default; a model that computes a register from the current time (a running counter) says
  // when that value next changes. The CPU uses it to skip a polling loop to that point.
  virtual Picos stable_until(std::uint32_t /*offset*/) const { return kForever; }

  // Accesses only the core makes, in order, each at its time (none before the device's own
  // present), with no clock event among them. True when the model states them all in closed form:
  // each read without a side effect (its value filled in), each write accepted with no interrupt,
  // event or other device touched, so that making them in order at their times reads those
  // values. Models without such a form keep the default.
  struct Planned {
    Picos at = 0;
    std::uint32_t offset = 0;
    unsigned size = 0;
    bool write = false;
    std::uint32_t value = 0;
    Picos until = kForever;  // a read's value holds until then, if nothing is written
  };
  virtual bool plan(std::span<Planned> /*accesses*/) const { return false; }
  // The state plan() works from, as it will be at `at` with no access before then (none before
  // the device's own present), settings included. Two times whose states are equal plan the same
  // accesses made the same time after each alike, whatever values the writes carry, and leave
  // equal states at equal times after them. False: no such closed form now.
  struct Phase {
    std::array<std::uint64_t, 4> words{};
    bool operator==(const Phase&) const = default;
  };
  virtual bool phase(Picos /*at*/, Phase& /*state*/) const { return false; }
  // Writes the core makes at their times, in order, with no other access between them and no
  // clock event due by the last: each as write() makes it at its time. A model may take them a
  // shorter way to the same state.
  struct TimedWrite {
    Picos at = 0;
    std::uint32_t offset = 0, value = 0;
    unsigned size = 0;
  };
  virtual void write_at(std::span<const TimedWrite> writes) {
    for (const TimedWrite& w : writes) {
      ctx_.clock.advance_to(w.at);
      write(w.offset, w.value, w.size);
    }
  }

  // The model's state (its register file, then what describe() lists, the times of pending
  // events included), written and read back in the same order. load_state() replaces the state
  // wholly and re-arms the model's events from it. A model that describes no state cannot be
  // saved, and neither can a board holding it.
  void save_state(StateWriter& out) const;
  void load_state(StateReader& in);

 protected:
  void guest_error(std::string message) {
    ctx_.log.report(ctx_.clock.now(), name(), std::move(message));
  }
  // Lists the model's state beyond its register file, once: reset_state(), save_state() and
  // load_state() walk it. A model that has not described its state keeps the default (false).
  virtual bool describe(StateList& /*state*/) { return false; }
  // The register file and the described state to their reset values: the first step of reset().
  void reset_state();
  // After a load: what follows from the state without being part of it (telling an owner).
  virtual void loaded() {}

  void unmodelled(std::string message) {
    ctx_.log.report(ctx_.clock.now(), name(), std::move(message), ErrorKind::Unmodelled);
  }
  // Reports a `size`-byte access at an offset with no register, or of a width the register does
  // not take.
  void unknown_register(Dir dir, std::uint32_t offset, unsigned size);
  // The register a `size`-byte access at `offset` reaches in the table, when the register takes
  // that width and that direction; anything else is reported as a guest error and gives nullptr.
  const Reg* decode(Dir dir, std::uint32_t offset, unsigned size) {
    const Reg* r = regs_.find(offset);
    if (!r || !(size & r->widths)) {
      unknown_register(dir, offset, size);
      return nullptr;
    }
    if (dir == Dir::Read ? !r->readable() : !r->writable()) {
      refused(dir, *r);
      return nullptr;
    }
    return r;
  }
  // A write of `value` to `r` as the table describes it: the bits of its write mask kept (for a
  // write-1-to-clear register, the bits set cleared) and the write traced. Returns the new value.
  std::uint32_t store(const Reg& r, std::uint32_t value) {
    std::uint32_t& v = regs_[r];
    if (r.access == Access::WriteOneToClear)
      v &= ~(value & r.mask);
    else
      v = value & r.mask;
    if (ctx_.trace.enabled()) trace("write", {{"reg", r.name}, {"value", value}});
    return v;
  }
  void trace(std::string_view kind, nlohmann::json fields = {}) {
    if (ctx_.trace.enabled()) ctx_.trace.emit(ctx_.clock.now(), name(), kind, std::move(fields));
  }
  DeviceContext& ctx_;
  RegFile regs_;

 private:
  void refused(Dir dir, const Reg& r);
  std::string name_;
};

}  // namespace sim
