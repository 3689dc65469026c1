// The identity check: one image and one session (a scenario script or a day at the shop) run on
// two boards at once, one as the product runs (polling loops skipped) and one in the reference
// mode (every instruction executed), must end bit for bit alike: virtual time, cycle count,
// registers, RAM, every device access the core made (its cycle, address, value, width and
// direction), the console, the audio the codec played and the LCD panel. On a difference it
// prints what differs; when the device accesses do, both runs are made again keeping the block
// of accesses where the hashes first part, and the first access that differs is printed with
// both runs' registers there.
//
//   identity [--script FILE.scn | --shop-day SEED] [--duration TIME] [--until TIME]
//            [--image ELF] [--rom BIN] [--media BIN]
// --until ends both runs at that virtual time, wherever the session is (the state compared is
// the one where the run reached that time: at a device access or at an instruction's end).
// Exit status 0 when the runs are the same, 1 when they differ, 2 on a usage error.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "board/access_trace.hpp"
#include "board/board.hpp"
#include "board/cpu.hpp"
#include "frontends/scenario.hpp"
#include "frontends/timeparse.hpp"
#include "shopday/shopday.hpp"

namespace {

struct Session {
  std::string image, rom, media, script;
  std::optional<std::uint64_t> shop_seed;
  std::optional<sim::Picos> duration, until;
};

// Thrown by the event that ends a run at --until.
struct Ended {};

// FNV-1a over bytes, fed piece by piece.
struct Hash {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  std::uint64_t n = 0;
  void add(const void* data, std::size_t len) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < len; ++i) h = (h ^ p[i]) * 0x100000001B3ULL;
    n += len;
  }
};

struct Result {
  int status = 0;
  sim::Picos time = 0;
  std::uint64_t cycles = 0, instructions = 0, skipped_rounds = 0, batched_rounds = 0,
                traced_rounds = 0, steady_rounds = 0;
  std::array<std::uint32_t, 16> regs{};
  std::uint32_t cpsr = 0, spsr = 0;
  Hash ram, console, audio, lcd;
  sim::AccessTrace accesses;
  std::string errors;  // what the session itself reported
};

void session(sim::Board& board, const Session& s, bool reference, std::ostream& err, Result& r) {
  if (s.shop_seed) {
    sim::ShopDayOptions day;
    day.seed = *s.shop_seed;
    day.duration = s.duration.value_or(60 * sim::kPsPerSec);
    day.out = std::filesystem::temp_directory_path() /
              ("identity-shop-" + std::to_string(::getpid()) + (reference ? "-ref" : "-fast"));
    day.plots = false;
    std::error_code ec;
    const auto media_size = std::filesystem::file_size(s.media, ec);
    day.media_end = sim::Board::kMediaBase + (ec ? 0 : static_cast<std::uint32_t>(media_size));
    r.status = sim::run_shop_day(board, day, err);
    std::filesystem::remove_all(day.out);
  } else {
    r.status = sim::run_scenario(board, s.script, err);
    if (s.duration) board.run_for(*s.duration);
  }
}

Result run(const Session& s, bool reference, std::uint64_t keep_from, std::uint64_t keep_to) {
  Result r;
  sim::Board board;
  board.log().set_echo(nullptr);
  board.cpu().set_reference(reference);
  r.accesses.keep(keep_from, keep_to);
  board.cpu().set_access_trace(&r.accesses);
  board.load_elf(s.image);
  board.load_rom(s.rom);
  if (std::filesystem::exists(s.media)) board.load_media(s.media);
  board.get<sim::Rtc>().set_power_on_time(*sim::Rtc::parse("2018-12-21 08:40:00"));
  board.get<sim::Uda1341>().add_audio_sink([&](std::span<const std::int16_t> samples) {
    r.audio.add(samples.data(), samples.size_bytes());
  });
  board.reset();
  if (s.until) board.clock().schedule_at(*s.until, "identity end", [] { throw Ended{}; });
  std::ostringstream err;
  try {
    session(board, s, reference, err, r);
  } catch (const Ended&) {
  }
  board.get<sim::Uda1341>().flush();
  r.errors = err.str();
  sim::Cpu& cpu = board.cpu();
  r.time = board.now();
  r.cycles = cpu.cycles();
  r.instructions = cpu.instructions();
  r.skipped_rounds = cpu.skipped_rounds();
  r.batched_rounds = cpu.core().counted_loops().rounds();
  r.traced_rounds = cpu.traced_rounds();
  r.steady_rounds = cpu.steady_rounds();
  for (int n = 0; n < 16; ++n) r.regs[n] = cpu.reg(n);
  r.cpsr = cpu.cpsr();
  r.spsr = cpu.spsr();
  // The console as kept at the end (a long run keeps its recent part; the bytes UART0 sent are
  // among the device accesses in any case).
  const sim::ConsoleCapture& console = board.console_capture();
  r.console.add(console.text().data(), console.text().size());
  r.console.n = console.total();
  const auto ram = board.bus().ram();
  r.ram.add(ram.data(), ram.size());
  const auto panel = board.get<sim::LcdController>().panel();
  r.lcd.add(panel.data(), panel.size());
  return r;
}

void print_state(const char* who, const sim::AccessTrace::Kept& k) {
  const sim::DeviceAccess& a = k.access;
  std::printf("  %-9s cycle %" PRIu64 " %s of %u at 0x%08x value 0x%08x pc 0x%08x cpsr 0x%08x\n",
              who, a.cycle, a.write ? "write" : "read", a.size, a.addr, a.value, a.pc, k.cpsr);
  std::printf("           ");
  for (int n = 0; n < 15; ++n) std::printf(" r%d=%08x", n, k.regs[n]);
  std::printf("\n");
}

// The first access the two runs disagree on, found from their checkpoints and a second pair of
// runs that keep the block it is in.
void report_first_access(const Session& s, const Result& fast, const Result& ref) {
  const auto& a = fast.accesses.checkpoints();
  const auto& b = ref.accesses.checkpoints();
  std::size_t block = 0;
  while (block < a.size() && block < b.size() && a[block] == b[block]) ++block;
  const std::uint64_t from = block * sim::AccessTrace::kBlock;
  const std::uint64_t to = from + sim::AccessTrace::kBlock;
  auto again_fast = std::async(std::launch::async, run, s, false, from, to);
  const Result ref2 = run(s, true, from, to);
  const Result fast2 = again_fast.get();
  const auto& kf = fast2.accesses.kept();
  const auto& kr = ref2.accesses.kept();
  for (std::size_t i = 0; i < std::max(kf.size(), kr.size()); ++i) {
    if (i < kf.size() && i < kr.size() && kf[i].access == kr[i].access) continue;
    std::printf("first differing device access: number %" PRIu64 "\n", from + i);
    if (i < kf.size())
      print_state("fast", kf[i]);
    else
      std::printf("  fast      made no more accesses\n");
    if (i < kr.size())
      print_state("reference", kr[i]);
    else
      std::printf("  reference made no more accesses\n");
    if (i > 0) print_state("both last", kr[i - 1]);
    return;
  }
  std::printf("the device accesses of block %zu agree when run again\n", block);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs a session fast and in the reference mode and compares the two"};
  Session s{S3CEV40_DEFAULT_FIRMWARE, S3CEV40_DEFAULT_ROM, S3CEV40_DEFAULT_MEDIA, {}, {}, {}, {}};
  std::string duration;
  app.add_option("--image", s.image, "firmware image (ELF)");
  app.add_option("--rom", s.rom, "resident loader ROM");
  app.add_option("--media", s.media, "media RAM image");
  auto* script = app.add_option("--script", s.script, "scenario script")->check(CLI::ExistingFile);
  app.add_option("--shop-day", s.shop_seed, "a day at the shop from this seed")->excludes(script);
  app.add_option("--duration", duration,
                 "the shop day's length (60s), or time run after the script's end");
  std::string until;
  app.add_option("--until", until, "end both runs at this virtual time");
  CLI11_PARSE(app, argc, argv);
  if (!until.empty() && !(s.until = sim::parse_duration(until))) {
    std::fprintf(stderr, "identity: --until '%s' is not a time\n", until.c_str());
    return 2;
  }
  if (s.script.empty() && !s.shop_seed) {
    std::fprintf(stderr, "identity: give --script or --shop-day\n");
    return 2;
  }
  if (!duration.empty() && !(s.duration = sim::parse_duration(duration))) {
    std::fprintf(stderr, "identity: --duration '%s' is not a time\n", duration.c_str());
    return 2;
  }

  const auto t0 = std::chrono::steady_clock::now();
  auto fast_run = std::async(std::launch::async, run, s, false, 0, 0);
  const auto ref_t0 = std::chrono::steady_clock::now();
  const Result ref = run(s, true, 0, 0);
  const double ref_wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - ref_t0).count();
  const Result fast = fast_run.get();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  bool same = true;
  const auto check = [&](const char* what, auto f, auto r) {
    if (f == r) return;
    same = false;
    std::ostringstream o;
    o << what << ": fast " << f << ", reference " << r;
    std::printf("DIFFERS %s\n", o.str().c_str());
  };
  check("session status", fast.status, ref.status);
  check("virtual time (ps)", fast.time, ref.time);
  check("cycles", fast.cycles, ref.cycles);
  for (int n = 0; n < 16; ++n) check(("r" + std::to_string(n)).c_str(), fast.regs[n], ref.regs[n]);
  check("cpsr", fast.cpsr, ref.cpsr);
  check("spsr", fast.spsr, ref.spsr);
  check("RAM hash", fast.ram.h, ref.ram.h);
  check("device accesses", fast.accesses.count(), ref.accesses.count());
  check("device access hash", fast.accesses.hash(), ref.accesses.hash());
  check("console bytes", fast.console.n, ref.console.n);
  check("console hash", fast.console.h, ref.console.h);
  check("audio bytes", fast.audio.n, ref.audio.n);
  check("audio hash", fast.audio.h, ref.audio.h);
  check("LCD hash", fast.lcd.h, ref.lcd.h);
  if (fast.accesses.hash() != ref.accesses.hash()) report_first_access(s, fast, ref);
  if (ref.status || fast.status) {
    std::printf("reference run said:\n%s", ref.errors.c_str());
    std::printf("fast run said:\n%s", fast.errors.c_str());
  }

  const double virt = static_cast<double>(ref.time) / sim::kPsPerSec;
  std::printf("%s: %.3f virtual s, %" PRIu64 " cycles, %" PRIu64 " device accesses, %" PRIu64
              " console bytes, %" PRIu64 " audio bytes; instructions fast %" PRIu64 " (%" PRIu64
              " polling rounds skipped, %" PRIu64 " counted rounds batched, %" PRIu64
              " polling loops' rounds run from their trace, %" PRIu64
              " of them in steady stretches), reference %" PRIu64
              "; reference %.1fx real time, both %.1f s wall\n",
              same ? "IDENTICAL" : "DIFFERENT", virt, ref.cycles, ref.accesses.count(),
              ref.console.n, ref.audio.n, fast.instructions, fast.skipped_rounds,
              fast.batched_rounds, fast.traced_rounds, fast.steady_rounds, ref.instructions,
              ref_wall > 0 ? virt / ref_wall : 0.0, wall);
  return same ? 0 : 1;
}
