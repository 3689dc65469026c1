// A block of registers that are only recorded: a read gives what was last written (under the
// register's write mask), a write keeps it. What the values mean to the rest of the board is the
// owner's business (a hook tells it of each write).
#pragma once

#include <functional>

#include "core/device.hpp"

namespace sim {

class RegisterBlock : public Device {
 public:
  RegisterBlock(DeviceContext& ctx, std::string_view name, std::span<const Reg> table)
      : Device(ctx, name, table) {
    regs_.reset();
  }
  std::uint32_t read(std::uint32_t offset, unsigned size) override {
    const Reg* r = decode(Dir::Read, offset, size);
    return r ? regs_[*r] : 0;
  }
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override {
    if (const Reg* r = decode(Dir::Write, offset, size)) {
      store(*r, value);
      if (on_change_) on_change_();
    }
  }
  void reset() override { reset_state(); }

  // Recorded value of the register at `offset`.
  std::uint32_t reg(std::uint32_t offset) const { return regs_.at(offset); }
  // Called after every register write.
  void set_on_change(std::function<void()> f) { on_change_ = std::move(f); }

 protected:
  bool describe(StateList&) override { return true; }  // the registers are all
  void loaded() override {
    if (on_change_) on_change_();
  }

 private:
  std::function<void()> on_change_;
};

}  // namespace sim
