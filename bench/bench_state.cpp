// A saved state of a busy shop: bench/shop.scn (ten registers at work, customers sent to each in
// turn, the music and the 20:40 warning) is stopped at 300 virtual seconds, part way through a
// step, and saved with the script's place; a fresh board and script load it; both run on to
// 600 s, and their console, audio, panel, RAM and devices must be the same. At 600 s the state
// is saved again. Printed: the size of the state file at 600 s (goal <= 1 MB)
// and the best of several saves and loads of it (goal < 50 ms each). Exits 1 when the two boards
// differ or a goal is missed. tools/resume_identity.sh does the same through the command line,
// the second half in a new process.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_board.hpp"
#include "board/board.hpp"
#include "board/state_file.hpp"
#include "frontends/scenario.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int kHalfSeconds = 300;
constexpr int kRepeats = 5;

// A running digest of what the codec plays from a point on.
struct AudioDigest {
  std::uint64_t h = 1469598103934665603ull, samples = 0;
  void add(std::span<const std::int16_t> s) {
    for (std::int16_t v : s) h = (h ^ static_cast<std::uint16_t>(v)) * 1099511628211ull;
    samples += s.size();
  }
  bool operator==(const AudioDigest&) const = default;
};

std::vector<std::uint8_t> devices_state(const sim::Board& b) {
  sim::StateWriter w;
  for (const auto& d : b.devices()) d->save_state(w);
  return w.take();
}

template <class F>
double best_ms(F&& f) {
  double best = 1e300;
  for (int i = 0; i < kRepeats; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - t0;
    best = std::min(best, ms.count());
  }
  return best;
}

}  // namespace

int main() {
  const fs::path shop = S3CEV40_SOURCE_DIR "/bench/shop.scn";
  sim::Board board, resumed;
  AudioDigest heard, heard_resumed;
  bench::load(board);
  bench::load(resumed);
  board.reset();
  std::ostringstream err;
  const auto script = sim::Scenario::open(board, shop, err);
  const auto resumed_script = sim::Scenario::open(resumed, shop, err);
  if (!script || !resumed_script ||
      script->run(kHalfSeconds * sim::kPsPerSec) != sim::Scenario::kStopped) {
    std::fprintf(stderr, "bench_state: the shop did not run to %d s: %s", kHalfSeconds,
                 err.str().c_str());
    return 1;
  }
  const std::vector<std::uint8_t> half =
      sim::save_state_bytes(board, [&](sim::StateWriter& out) { script->save_state(out); });
  sim::load_state_bytes(resumed, half, "half",
                        [&](sim::StateReader& in) { resumed_script->load_state(in); });
  const std::uint64_t console_at = board.console_capture().total();
  board.get<sim::Uda1341>().add_audio_sink([&](auto s) { heard.add(s); });
  resumed.get<sim::Uda1341>().add_audio_sink([&](auto s) { heard_resumed.add(s); });
  const sim::Picos end = 2 * kHalfSeconds * sim::kPsPerSec;
  if (script->run(end) != sim::Scenario::kStopped ||
      resumed_script->run(end) != sim::Scenario::kStopped) {
    std::fprintf(stderr, "bench_state: the shop failed: %s", err.str().c_str());
    return 1;
  }
  board.get<sim::Uda1341>().flush();
  resumed.get<sim::Uda1341>().flush();

  const auto since = [console_at](const sim::Board& b) {
    const auto& c = b.console_capture();
    return c.text().substr(console_at - c.start());
  };
  const bool same =
      since(board) == since(resumed) && heard == heard_resumed && board.now() == resumed.now() &&
      board.get<sim::LcdController>().panel() == resumed.get<sim::LcdController>().panel() &&
      std::equal(board.bus().ram().begin(), board.bus().ram().end(), resumed.bus().ram().begin()) &&
      devices_state(board) == devices_state(resumed);

  std::vector<std::uint8_t> full;
  const auto more = [&](sim::StateWriter& out) { script->save_state(out); };
  const double save_ms = best_ms([&] { full = sim::save_state_bytes(board, more); });
  sim::Board other;
  bench::load(other);
  const auto other_script = sim::Scenario::open(other, shop, err);
  const double load_ms = best_ms([&] {
    sim::load_state_bytes(other, full, "full",
                          [&](sim::StateReader& in) { other_script->load_state(in); });
  });
  const double size_kb = static_cast<double>(full.size()) / 1024.0;
  std::printf(
      "busy shop resumed at %d s and run to %d s: %s (console %zu bytes, audio %llu "
      "samples since)\n",
      kHalfSeconds, 2 * kHalfSeconds, same ? "the same as the board that went on" : "DIFFERS",
      since(board).size(), static_cast<unsigned long long>(heard.samples));
  std::printf("state at %d s: %.1f KB (goal <= 1024 KB)\n", 2 * kHalfSeconds, size_kb);
  std::printf("save: %.2f ms, load: %.2f ms, best of %d (goal < 50 ms each)\n", save_ms, load_ms,
              kRepeats);
  return same && size_kb <= 1024 && save_ms < 50 && load_ms < 50 ? 0 : 1;
}
