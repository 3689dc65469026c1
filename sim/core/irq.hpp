// Interrupt request lines: a device raises the lines it was given when it was built; which
// source of which controller a line reaches is the board's wiring, not the device's business.
#pragma once

namespace sim {

// What an interrupt controller offers the lines wired to it.
class IrqController {
 public:
  // A pulse request: latches the source's pending bit.
  virtual void request(int source) = 0;
  // A level request: the pending bit is held set while `asserted` is true.
  virtual void set_level(int source, bool asserted) = 0;

 protected:
  ~IrqController() = default;
};

// One request line of a device, wired to a source of a controller, or to nothing.
class IrqLine {
 public:
  IrqLine() = default;
  IrqLine(IrqController& controller, int source) : controller_(&controller), source_(source) {}

  // A pulse on the line.
  void pulse() const {
    if (controller_) controller_->request(source_);
  }
  // The line held (true) or released (false).
  void set(bool asserted) const {
    if (controller_) controller_->set_level(source_, asserted);
  }
  bool wired() const { return controller_ != nullptr; }
  int source() const { return source_; }

 private:
  IrqController* controller_ = nullptr;
  int source_ = -1;
};

}  // namespace sim
