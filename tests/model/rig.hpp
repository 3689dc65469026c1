// What every device model is wired to on the board: the clock, the guest-error log, the trace,
// the bus (ROM, RAM and the register area where the board has them) and the interrupt
// controller, whose lines the models under test are given. Guest errors are kept quiet; tests
// read them from `log`.
#pragma once

#include <array>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/device.hpp"
#include "devices/intc.hpp"

namespace sim {

struct ModelRig {
  Clock clock;
  GuestLog log;
  Trace trace;
  Bus bus{MemoryMap{{0, 2u << 20}, {0x0c000000, 8u << 20}, {0x01c00000, 0x00400000}}};
  DeviceContext ctx{clock, bus, log, trace};
  Intc intc{ctx, "intc"};

  ModelRig() { log.set_echo(nullptr); }

  // The lines of the external interrupts as the board wires them: EINT0 to EINT3, EINT4567.
  std::array<IrqLine, 5> eint_lines() {
    return {intc.line(kIntEINT0), intc.line(kIntEINT1), intc.line(kIntEINT2), intc.line(kIntEINT3),
            intc.line(kIntEINT4567)};
  }
};

}  // namespace sim
