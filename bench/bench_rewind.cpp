// What a debugger's checkpoints hold over a long busy day: the busy shop of bench/busy_shop.scn,
// then registers 3 and 5 reported free in turn while customers wait (a press every 9.65 s), for
// HOURS virtual hours (24 unless given), with the checkpoints a debugger attached and continuing
// takes (frontends/rewind.hpp: due ones as the cost allows, one at each input, footprints
// noted), as GdbServer takes them between the run loop's slices. Printed every virtual hour: the
// checkpoints kept, their bytes, the inputs' share and the peak resident memory. Exits 1 when
// the checkpoints' memory passes 256 MB.
//
//   build/bench/bench_rewind [HOURS]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench_board.hpp"
#include "board/board.hpp"
#include "frontends/rewind.hpp"
#include "frontends/scenario.hpp"

namespace {

namespace fs = std::filesystem;
constexpr double kGoalMb = 256;

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  const double hours = argc > 1 ? std::atof(argv[1]) : 24;
  const fs::path dir = fs::temp_directory_path() / ("bench-rewind-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path script = dir / "day.scn";
  {
    std::ofstream s(script);
    s << "wait \"Pase a caja\" within 3m\n";  // after busy_shop.scn
    for (long i = 0; i < static_cast<long>(hours * 3600 / 19.3) + 1; ++i)
      s << "press 3\nrun 9650ms\npress 5\nrun 9650ms\n";
  }
  sim::Board board;
  bench::load(board);
  board.reset();
  sim::Rewind rewind(board, {}, {}, {}, true);
  std::uint64_t seen = board.inputs_seen();
  const sim::Picos end = static_cast<sim::Picos>(hours * 3600) * sim::kPsPerSec;
  sim::Picos next_hour = 3600 * sim::kPsPerSec;
  double worst_mb = 0;
  const auto wall0 = std::chrono::steady_clock::now();
  const auto report = [&] {
    std::size_t inputs = 0;
    const std::vector<sim::Rewind::Place> places = rewind.places();
    for (const auto& p : places) inputs += rewind.input_after({p.cycles - 1, 0}) == p;
    const double mb = static_cast<double>(rewind.bytes()) / (1 << 20);
    worst_mb = std::max(worst_mb, mb);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall0;
    std::printf(
        "%6.2f h: %zu checkpoints (%zu at inputs), %.1f MB, peak RSS %.0f MB, %.0f s wall\n",
        static_cast<double>(board.now()) / (3600.0 * sim::kPsPerSec), places.size(), inputs, mb,
        peak_rss_mb(), wall.count());
    std::fflush(stdout);
  };
  // The debugger's turn between two slices of the run loop.
  const auto between = [&] {
    const bool input = board.inputs_seen() != seen;
    seen = board.inputs_seen();
    rewind.checkpoint(input ? sim::Rewind::Why::Input : sim::Rewind::Why::Due);
    if (board.now() >= next_hour) {
      report();
      next_hour += 3600 * sim::kPsPerSec;
    }
    if (board.now() >= end) throw std::runtime_error("done");
  };
  std::ostringstream err;
  try {
    if (sim::run_scenario(board, S3CEV40_SOURCE_DIR "/bench/busy_shop.scn", err, between) != 0 ||
        sim::run_scenario(board, script, err, between) != 0) {
      std::fprintf(stderr, "bench_rewind: the shop failed: %s", err.str().c_str());
      return 1;
    }
  } catch (const std::runtime_error&) {
  }
  report();
  fs::remove_all(dir);
  std::printf("checkpoints at most %.1f MB over %.1f virtual hours (goal <= %.0f MB)\n", worst_mb,
              hours, kGoalMb);
  return worst_mb <= kGoalMb ? 0 : 1;
}
