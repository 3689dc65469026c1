// What every device model is wired to on the board: the clock, the guest-error log, the trace,
// the bus and the interrupt controller. Guest errors are kept quiet; tests read them from `log`.
#pragma once

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/device.hpp"
#include "devices/intc.hpp"

namespace sim {

struct ModelRig {
  Clock clock;
  GuestLog log;
  Trace trace;
  Bus bus{log, clock};
  DeviceContext ctx{clock, intc, bus, log, trace};
  Intc intc{ctx};

  ModelRig() { log.set_echo(nullptr); }
};

}  // namespace sim
