// The device side of one music frame as the rounds run from their trace make it, on the IIS model
// alone: the closed form asked for the guard read, then for the two FIFO writes with the next
// read, the writes made, and the polling's two later reads: one frame an iteration; and the
// frame's two writes alone, as a steady stretch makes them.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "devices/bdma.hpp"
#include "devices/iis.hpp"
#include "devices/uda1341.hpp"
#include "rig.hpp"

namespace {

using namespace sim;
using namespace sim::iis;
constexpr Picos kSlot = 16 * kPsPerUs;

struct Rig : ModelRig {
  Uda1341 codec{ctx, "uda1341"};
  Bdma bdma{ctx, "bdma", intc.line(kIntBDMA0), intc.line(kIntBDMA1)};
  Iis iis{ctx, "iis", codec, bdma};
  Rig() {
    clock.set_mclk_hz(64'000'000);
    iis.write(IISPSR, 0x77, 4);
    iis.write(IISMOD, 0x89, 4);
    iis.write(IISFCON, 0x200, 4);
    iis.write(IISCON, 0x03, 4);
  }
};

void BM_IisFrame(benchmark::State& state) {
  Rig rig;
  Device& dev = rig.iis;
  for (int i = 0; i < 4; ++i) rig.iis.write(IISFIF, 0, 4);
  Picos t = rig.clock.now() + 1000;
  std::array<Device::Planned, 4> round{};
  std::array<Device::Planned, 1> one{};
  for (auto _ : state) {
    one[0] = {t + 100'000, IISFCON, 4, false, 0, kForever};  // the guard
    if (!dev.plan(one)) state.SkipWithError("guard refused");
    round[0] = one[0];
    round[1] = {t + 300'000, IISFIF, 4, true, 1, kForever};
    round[2] = {t + 400'000, IISFIF, 4, true, 2, kForever};
    round[3] = {t + 1'000'000, IISFCON, 4, false, 0, kForever};
    if (!dev.plan(round)) state.SkipWithError("round refused");
    const std::array<Device::TimedWrite, 2> writes{
        {{round[1].at, IISFIF, 1, 4}, {round[2].at, IISFIF, 2, 4}}};
    dev.write_at(writes);
    for (Picos poll : {round[3].until + 100'000, round[3].until + kSlot + 100'000}) {
      one[0] = {poll, IISFCON, 4, false, 0, kForever};
      if (!dev.plan(one)) state.SkipWithError("poll refused");
    }
    t += 2 * kSlot;
    benchmark::DoNotOptimize(one[0].value);
  }
}
BENCHMARK(BM_IisFrame);

// The same frames as a steady stretch makes them: the two writes alone, each at its time, handed
// to the model 256 frames at a time.
void BM_IisStretchFrame(benchmark::State& state) {
  Rig rig;
  rig.clock.advance_to(kSlot + 1000);  // the first frame sent empty: the FIFO fed from here on
  for (int i = 0; i < 4; ++i) rig.iis.write(IISFIF, 0, 4);
  Picos t = rig.clock.now();
  const std::uint64_t underruns = rig.iis.tx_underruns();
  std::vector<Device::TimedWrite> chunk;
  for (auto _ : state) {
    chunk.push_back({t + 300'000, IISFIF, 1, 4});
    chunk.push_back({t + 400'000, IISFIF, 2, 4});
    if (chunk.size() == 512) {
      rig.iis.write_at(chunk);
      chunk.clear();
    }
    t += 2 * kSlot;
  }
  rig.iis.write_at(chunk);
  if (rig.iis.tx_underruns() != underruns) state.SkipWithError("the FIFO ran dry");
}
BENCHMARK(BM_IisStretchFrame);

}  // namespace

BENCHMARK_MAIN();
