// The cost of a long run: the same busy shop (bench/busy_shop.scn, then registers 3 and 5
// reporting themselves free in turn while customers wait, a 20 s cycle, the announcements streamed
// to a WAV file as
// --audio does) run for 60 and for 600 virtual seconds, each in a fresh process so that its
// peak resident memory is its own. Printed: the wall time per virtual second of each, their
// ratio (600 s over 60 s; goal <= 1.1: the cost does not grow with the run), and the peak
// resident memory of each (goal <= 64 MB), each the best of three fresh runs. Exits 1 when a
// goal is missed.
//
//   bench_long_run                 both runs and the figures
//   bench_long_run --run SECONDS   one run in this process: "wall_s virtual_s customers"
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_board.hpp"
#include "board/board.hpp"
#include "frontends/scenario.hpp"
#include "frontends/wav.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int kCycleSeconds = 20;

// One cycle: register 3 and then register 5 report themselves free, each taking the next
// waiting customer (a press takes 350 ms of the cycle).
std::string cycles(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "press 3\nrun 9650ms\npress 5\nrun 9650ms\n";
  return s;
}

int run_once(int seconds) {
  const fs::path dir = fs::temp_directory_path() / ("bench-long-run-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int status = 1;
  {
    sim::Board board;
    bench::load(board);
    sim::WavStream audio(dir / "audio.wav", board.get<sim::Uda1341>().frame_rate());
    board.get<sim::Uda1341>().add_audio_sink(
        [&](std::span<const std::int16_t> s) { audio.append(s); });
    board.reset();
    std::ostringstream err;
    if (sim::run_scenario(board, S3CEV40_SOURCE_DIR "/bench/busy_shop.scn", err) != 0) {
      std::fprintf(stderr, "bench_long_run: the shop did not open: %s", err.str().c_str());
    } else {
      const fs::path script = dir / "cycles.scn";
      std::ofstream(script) << cycles(seconds / kCycleSeconds);
      const std::size_t sent = board.console_capture().watch("Pase a caja");
      const auto wall0 = std::chrono::steady_clock::now();
      const sim::Picos virt0 = board.now();
      status = sim::run_scenario(board, script, err);
      board.get<sim::Uda1341>().flush();
      const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall0;
      const double virt = static_cast<double>(board.now() - virt0) / sim::kPsPerSec;
      if (status)
        std::fprintf(stderr, "bench_long_run: %s", err.str().c_str());
      else
        std::printf("%.6f %.3f %llu\n", wall.count(), virt,
                    static_cast<unsigned long long>(board.console_capture().count(sent)));
      audio.close();
    }
  }
  fs::remove_all(dir);
  return status;
}

struct Figures {
  double wall_s = 0, virtual_s = 0, peak_mb = 0;
  unsigned long long customers = 0;
};

// Runs `--run seconds` in a child process; its peak RSS comes from wait4.
bool run_child(int seconds, Figures& f) {
  int out[2];
  if (::pipe(out) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    const std::string arg = std::to_string(seconds);
    ::execl("/proc/self/exe", "bench_long_run", "--run", arg.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int wstatus = 0;
  rusage ru{};
  if (::wait4(pid, &wstatus, 0, &ru) != pid || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0)
    return false;
  f.peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
  return std::sscanf(text.c_str(), "%lf %lf %llu", &f.wall_s, &f.virtual_s, &f.customers) == 3;
}

// The best of kRepeats fresh runs of `seconds`: the least wall time per virtual second (the run
// least disturbed by other work on the host) and the largest peak RSS.
constexpr int kRepeats = 3;
bool best_of(int seconds, Figures& best) {
  for (int i = 0; i < kRepeats; ++i) {
    Figures f;
    if (!run_child(seconds, f)) return false;
    if (i == 0 || f.wall_s / f.virtual_s < best.wall_s / best.virtual_s) {
      const double peak = std::max(best.peak_mb, f.peak_mb);
      best = f;
      best.peak_mb = peak;
    } else {
      best.peak_mb = std::max(best.peak_mb, f.peak_mb);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--run") return run_once(std::atoi(argv[2]));
  Figures shortr, longr;
  if (!best_of(60, shortr) || !best_of(600, longr)) {
    std::fprintf(stderr, "bench_long_run: a run failed\n");
    return 1;
  }
  const double per_short = shortr.wall_s / shortr.virtual_s;
  const double per_long = longr.wall_s / longr.virtual_s;
  const double ratio = per_long / per_short;
  const double peak = std::max(shortr.peak_mb, longr.peak_mb);
  for (const Figures* f : {&shortr, &longr})
    std::printf(
        "%4.0f virtual s: %.4f wall s per virtual s (best of %d), peak RSS %.1f MB, %llu "
        "customers sent\n",
        f->virtual_s, f->wall_s / f->virtual_s, kRepeats, f->peak_mb, f->customers);
  std::printf("cost_ratio_600_over_60 %.3f (goal <= 1.1)\n", ratio);
  std::printf("peak_rss_mb %.1f (goal <= 64)\n", peak);
  return ratio <= 1.1 && peak <= 64.0 ? 0 : 1;
}
