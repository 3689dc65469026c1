// The whole application at work in --fast mode: bench/shop.scn (dialog, registers opened,
// customers assigned with their announcements, a register freed and one closed, the 20:40
// warning over the background music) run by the scenario runner on the real image. Printed as
// `virtual_per_host`, virtual seconds per host second, beside `reference_virtual_per_host`, the
// same session in the reference mode (every instruction executed, measured once outside the
// timed rounds), with the virtual length of the session and, per virtual second, the
// instructions run, the polling loops skipped and the rounds they left out, and the rounds of
// counted loops run in one step, and the whole rounds of polling loops' work run from their trace
// (and of those the rounds run in steady stretches).
#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>
#include <string>

#include "bench_board.hpp"
#include "board/board.hpp"
#include "board/cpu.hpp"
#include "frontends/scenario.hpp"

namespace {

struct Session {
  double virtual_s = 0, instructions = 0, skips = 0, rounds = 0, counted = 0, traced = 0,
         steady = 0;
  std::string error;
};

Session run_session(bool reference) {
  Session s;
  sim::Board board;
  bench::load(board);
  board.cpu().set_reference(reference);
  board.reset();
  const sim::Picos t0 = board.now();
  std::ostringstream err;
  if (sim::run_scenario(board, S3CEV40_SOURCE_DIR "/bench/shop.scn", err) != 0) {
    s.error = "the session failed: " + err.str();
    return s;
  }
  s.virtual_s = static_cast<double>(board.now() - t0) / static_cast<double>(sim::kPsPerSec);
  s.instructions = static_cast<double>(board.cpu().instructions());
  s.skips = static_cast<double>(board.cpu().skipped_polls());
  s.rounds = static_cast<double>(board.cpu().skipped_rounds());
  s.counted = static_cast<double>(board.cpu().core().counted_loops().rounds());
  s.traced = static_cast<double>(board.cpu().traced_rounds());
  s.steady = static_cast<double>(board.cpu().steady_rounds());
  return s;
}

void BM_ShopSession(benchmark::State& state) {
  double virtual_s = 0, instructions = 0, skips = 0, rounds = 0, counted = 0, traced = 0,
         steady = 0;
  for (auto _ : state) {
    const Session s = run_session(false);
    if (!s.error.empty()) {
      state.SkipWithError(s.error.c_str());
      return;
    }
    virtual_s += s.virtual_s;
    instructions += s.instructions;
    skips += s.skips;
    rounds += s.rounds;
    counted += s.counted;
    traced += s.traced;
    steady += s.steady;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const Session ref = run_session(true);
  const double ref_wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!ref.error.empty()) {
    state.SkipWithError(("reference: " + ref.error).c_str());
    return;
  }
  state.counters["reference_virtual_per_host"] = ref.virtual_s / ref_wall;
  state.counters["virtual_per_host"] = benchmark::Counter(virtual_s, benchmark::Counter::kIsRate);
  state.counters["session_virtual_s"] = virtual_s / static_cast<double>(state.iterations());
  // What the core did per virtual second: instructions run and polling loops skipped.
  state.counters["instr_per_virtual_s"] = instructions / virtual_s;
  state.counters["skips_per_virtual_s"] = skips / virtual_s;
  state.counters["skipped_rounds_per_virtual_s"] = rounds / virtual_s;
  state.counters["counted_rounds_per_virtual_s"] = counted / virtual_s;
  state.counters["traced_rounds_per_virtual_s"] = traced / virtual_s;
  state.counters["steady_rounds_per_virtual_s"] = steady / virtual_s;
}
BENCHMARK(BM_ShopSession)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
