// Cost of polling-mode playback on the host: the real image plays the 13 s background clip
// (HILOMUSICAL) through iis_playwawFile, the processor spinning on the FIFO count as the
// driver does. Printed as `virtual_per_host`, virtual seconds of audio per host second (the
// clip must take well under a second: a ratio well above 13), with the polls the core skipped
// and the events run per virtual second.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "bench_board.hpp"
#include "board/board.hpp"
#include "board/cpu.hpp"

namespace {

constexpr std::uint32_t kHiloMusical = 0x0C630000;
constexpr std::uint32_t kMusicRoom = 0x0C7FFF00 - kHiloMusical;  // up to the handler table
constexpr std::uint32_t kIisPolling = 2;

void BM_PlayBackgroundClip(benchmark::State& state) {
  sim::Board board;
  bench::load(board);
  board.boot_to_main();
  board.call("sys_init");
  board.call("uda1341ts_init");
  board.call("iis_init", {kIisPolling});
  double virtual_s = 0;
  const std::uint64_t skips0 = board.cpu().skipped_polls();
  const std::uint64_t events0 = board.clock().events_run();
  const std::uint64_t instr0 = board.cpu().instructions();
  for (auto _ : state) {
    const sim::Picos t = board.now();
    board.call("iis_playwawFile", {kHiloMusical, kMusicRoom}, 60 * sim::kPsPerSec);
    virtual_s += static_cast<double>(board.now() - t) / static_cast<double>(sim::kPsPerSec);
  }
  state.counters["virtual_per_host"] = benchmark::Counter(virtual_s, benchmark::Counter::kIsRate);
  state.counters["clip_virtual_s"] = virtual_s / static_cast<double>(state.iterations());
  state.counters["skipped_polls_per_virtual_s"] =
      static_cast<double>(board.cpu().skipped_polls() - skips0) / virtual_s;
  state.counters["events_per_virtual_s"] =
      static_cast<double>(board.clock().events_run() - events0) / virtual_s;
  state.counters["instructions_per_frame"] =
      static_cast<double>(board.cpu().instructions() - instr0) / (virtual_s * 31250.0);
  state.counters["guest_errors"] = static_cast<double>(board.log().errors().size());
}
BENCHMARK(BM_PlayBackgroundClip)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
