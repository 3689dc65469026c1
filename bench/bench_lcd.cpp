// Cost of the LCD scan-out on the host: how many seconds of a lit panel (about 59 frames a
// second at 64 MHz) the model produces per host second. Printed as the ratio
// `virtual_per_host` (above 1: faster than the real panel).
#include <benchmark/benchmark.h>

#include "board/s3cev40.hpp"
#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/device.hpp"
#include "devices/lcd.hpp"

namespace {

struct Rig {
  sim::Clock clock;
  sim::GuestLog log;
  sim::Trace trace;
  sim::Bus bus{sim::s3cev40_memory()};
  sim::DeviceContext ctx{clock, bus, log, trace};
  sim::LcdController lcd{ctx, "lcd"};
};

void BM_LcdLitPanel(benchmark::State& state) {
  Rig rig;
  rig.clock.set_mclk_hz(64'000'000);
  const std::uint32_t buf = 0x0c1f0000;
  rig.lcd.write(0x04, 0x13cef, 4);
  rig.lcd.write(0x08, 0x10000000 | (buf >> 1), 4);
  rig.lcd.write(0x0C, 0x20000000 | (((buf + 38400) & 0x3FFFFF) >> 1), 4);
  rig.lcd.write(0x10, 0x50, 4);
  rig.lcd.write(0x00, 0x1c021, 4);
  const bool bswp = state.range(0) != 0;
  if (!bswp) rig.lcd.write(0x0C, ((buf + 38400) & 0x3FFFFF) >> 1, 4);
  for (auto _ : state) {
    rig.clock.advance_to(rig.clock.now() + sim::kPsPerSec);
    benchmark::DoNotOptimize(rig.lcd.frames());
  }
  state.counters["virtual_per_host"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["frames_per_virtual_s"] =
      static_cast<double>(rig.lcd.frames()) / static_cast<double>(state.iterations());
  state.counters["guest_errors"] = static_cast<double>(rig.log.errors().size());
}
BENCHMARK(BM_LcdLitPanel)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
