// The whole application at work in --fast mode: bench/shop.scn (dialog, registers opened,
// customers assigned with their announcements, a register freed and one closed, the 20:40
// warning over the background music) run by the scenario runner on the real image. Printed as
// `virtual_per_host`, virtual seconds per host second, with the virtual length of the session and
// the instructions run and polls skipped per virtual second.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "bench_board.hpp"
#include "board/board.hpp"
#include "board/cpu.hpp"
#include "frontends/scenario.hpp"

namespace {

void BM_ShopSession(benchmark::State& state) {
  double virtual_s = 0, instructions = 0, skips = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sim::Board board;
    bench::load(board);
    board.reset();
    state.ResumeTiming();
    const sim::Picos t0 = board.now();
    std::ostringstream err;
    if (sim::run_scenario(board, S3CEV40_SOURCE_DIR "/bench/shop.scn", err) != 0) {
      state.SkipWithError(("the session failed: " + err.str()).c_str());
      return;
    }
    virtual_s += static_cast<double>(board.now() - t0) / static_cast<double>(sim::kPsPerSec);
    instructions += static_cast<double>(board.cpu().instructions());
    skips += static_cast<double>(board.cpu().skipped_polls());
  }
  state.counters["virtual_per_host"] = benchmark::Counter(virtual_s, benchmark::Counter::kIsRate);
  state.counters["session_virtual_s"] = virtual_s / static_cast<double>(state.iterations());
  // What the core did per virtual second: instructions run and polling loops skipped.
  state.counters["instr_per_virtual_s"] = instructions / virtual_s;
  state.counters["skips_per_virtual_s"] = skips / virtual_s;
}
BENCHMARK(BM_ShopSession)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
