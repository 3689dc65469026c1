// The core's speed on the real image: instructions per wall second on busy code, and virtual
// seconds per wall second for the start-up up to main's first wait.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_board.hpp"
#include "board/board.hpp"
#include "board/cpu.hpp"

namespace {

// A memset of 1 MB: a tight loop of stores, no device access.
void BM_BusyCode(benchmark::State& state) {
  sim::Board board;
  bench::load(board, false);
  board.boot_to_main();
  board.call("sys_init");  // the watchdog, running from reset, would restart the board
  std::uint64_t instructions = 0;
  for (auto _ : state) {
    const std::uint64_t before = board.cpu().instructions();
    board.call("memset", {0x0c400000, 0x55, 1u << 20});
    instructions += board.cpu().instructions() - before;
  }
  state.counters["instructions_per_s"] =
      benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BusyCode)->Unit(benchmark::kMillisecond);

// Reset, loader, sys_init with its start-up report on the 115200-baud console.
void BM_StartUp(benchmark::State& state) {
  sim::Board board;
  bench::load(board, false);
  double virtual_s = 0;
  for (auto _ : state) {
    board.reset();
    const sim::Picos t0 = board.now();
    board.clear_console();
    board.run_while_not([&] { return board.console().find("\n\n****") != std::string::npos; },
                        10 * sim::kPsPerSec);
    virtual_s += static_cast<double>(board.now() - t0) / static_cast<double>(sim::kPsPerSec);
  }
  state.counters["virtual_s_per_wall_s"] =
      benchmark::Counter(virtual_s, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StartUp)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
