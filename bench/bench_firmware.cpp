// The firmware's own costs as the timed core counts them, on the real image: CPU cycles per
// byte of lcd_putWallpaper, the cycles of the timer-0 key handler, the share of a pass of the
// background music the core spends waiting on the IIS FIFO, and the calibrated loop_ms. Each is
// printed as a counter. And the board's speed on the image: guest instructions per wall second
// on busy code, virtual seconds per wall second for the start-up; and per virtual second of the
// shop session (bench/shop.scn) the guest instructions run, the device accesses made, the
// polling loops skipped (by how their rounds were known to repeat: two equal reads, or the
// loop's code) and the rounds those skips left out, and the counted loops run in one step
// (batches, their rounds and instructions), and the whole rounds of polling loops' work run from
// their trace (runs of them, rounds, instructions).
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "bench_board.hpp"
#include "board/board.hpp"
#include "board/cpu.hpp"
#include "frontends/scenario.hpp"

namespace {

constexpr std::uint32_t kInicio = 0x0C210000;  // the start picture in the media image
constexpr std::uint32_t kFrameBytes = 320 * 240 / 2;

// The application running, past the dialog, at its main loop.
void start_application(sim::Board& board) {
  bench::load(board);
  board.reset();
  for (const char* answer : {"21\n", "12\n", "18\n", "10\n", "0\n", "0\n"}) {
    const std::size_t from = board.console().size();
    board.run_while_not(
        [&] { return board.console().size() > from && board.console().back() == ' '; },
        10 * sim::kPsPerSec);
    const std::string a(answer);
    board.get<sim::Uart>("uart0").host_send(
        {reinterpret_cast<const std::uint8_t*>(a.data()), a.size()});
  }
  board.run_for(3 * sim::kPsPerSec);
}

void BM_WallpaperCyclesPerByte(benchmark::State& state) {
  sim::Board board;
  bench::load(board);
  board.boot_to_main();
  board.call("sys_init");
  double per_byte = 0;
  for (auto _ : state) {
    const std::uint64_t c0 = board.cpu().cycles();
    board.call("lcd_putWallpaper", {kInicio});
    per_byte = static_cast<double>(board.cpu().cycles() - c0) / kFrameBytes;
  }
  state.counters["cycles_per_byte"] = per_byte;
}
BENCHMARK(BM_WallpaperCyclesPerByte)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_KeyHandlerCycles(benchmark::State& state) {
  sim::Board board;
  start_application(board);
  const std::uint32_t isr = board.symbol("timer0_down_isr").addr;
  double cycles = 0;
  for (auto _ : state) {
    board.get<sim::Keypad>().set_key(0xE, true);
    board.cpu().add_breakpoint(isr);
    board.run_for(sim::kPsPerSec);
    board.cpu().remove_breakpoint(isr);
    if (board.stop_reason() != sim::Board::Stop::Breakpoint) {
      state.SkipWithError("the key handler did not run");
      return;
    }
    // An IRQ handler returns with subs pc, lr, #4.
    const std::uint32_t back = board.cpu().reg(14) - 4;
    const std::uint64_t c0 = board.cpu().cycles();
    board.cpu().add_breakpoint(back);
    board.run_for(sim::kPsPerSec);
    board.cpu().remove_breakpoint(back);
    cycles = static_cast<double>(board.cpu().cycles() - c0);
    board.get<sim::Keypad>().set_key(0xE, false);
    board.run_for(sim::kPsPerSec);
  }
  state.counters["handler_cycles"] = cycles;
}
BENCHMARK(BM_KeyHandlerCycles)->Unit(benchmark::kMillisecond)->Iterations(2);

// Sampled in virtual time every 50 us over 5 s of music: the share of samples at which the
// core is in iis_putSample's wait for room in the FIFO (its first loop).
void BM_MusicWaitShare(benchmark::State& state) {
  sim::Board board;
  start_application(board);
  const sim::Symbol put = board.symbol("iis_putSample");
  double share = 0;
  for (auto _ : state) {
    std::uint64_t waiting = 0, samples = 0;
    const sim::Picos end = board.now() + 5 * sim::kPsPerSec;
    while (board.now() < end) {
      board.run_for(50 * sim::kPsPerUs);
      const std::uint32_t pc = board.cpu().pc();
      // The wait loop is the first 5 instructions after the entry.
      waiting += pc >= put.addr + 4 && pc < put.addr + 24;
      ++samples;
    }
    share = static_cast<double>(waiting) / static_cast<double>(samples);
  }
  state.counters["wait_share"] = share;
}
BENCHMARK(BM_MusicWaitShare)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LoopMs(benchmark::State& state) {
  sim::Board board;
  bench::load(board, false);
  board.boot_to_main();
  board.call("sys_init");
  double loop_ms = 0;
  for (auto _ : state) {
    board.call("timers_init", {}, 20 * sim::kPsPerSec);
    loop_ms = board.read32(board.symbol("loop_ms").addr);
  }
  state.counters["loop_ms"] = loop_ms;
}
BENCHMARK(BM_LoopMs)->Unit(benchmark::kMillisecond)->Iterations(1);

// A memset of 1 MB in the firmware: a tight loop of stores to RAM with its bank timing.
void BM_FirmwareBusyCode(benchmark::State& state) {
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
  state.counters["mips"] =
      benchmark::Counter(static_cast<double>(instructions) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FirmwareBusyCode)->Unit(benchmark::kMillisecond);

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

void BM_ShopCosts(benchmark::State& state) {
  for (auto _ : state) {
    sim::Board board;
    bench::load(board);
    board.reset();
    std::ostringstream err;
    if (sim::run_scenario(board, S3CEV40_SOURCE_DIR "/bench/shop.scn", err) != 0) {
      state.SkipWithError(("the session failed: " + err.str()).c_str());
      return;
    }
    const sim::Cpu& cpu = board.cpu();
    const double v = static_cast<double>(board.now()) / static_cast<double>(sim::kPsPerSec);
    const auto per_s = [&](std::uint64_t n) { return static_cast<double>(n) / v; };
    state.counters["instr_per_virtual_s"] = per_s(cpu.instructions());
    state.counters["accesses_per_virtual_s"] = per_s(cpu.device_accesses());
    state.counters["repeat_skips_per_virtual_s"] = per_s(cpu.skipped_polls() - cpu.code_skips());
    state.counters["code_skips_per_virtual_s"] = per_s(cpu.code_skips());
    state.counters["skipped_rounds_per_virtual_s"] = per_s(cpu.skipped_rounds());
    state.counters["skipped_instr_per_virtual_s"] = per_s(cpu.skipped_instructions());
    const sim::cpu::CountedLoops& counted = board.cpu().core().counted_loops();
    state.counters["counted_batches_per_virtual_s"] = per_s(counted.batches());
    state.counters["counted_rounds_per_virtual_s"] = per_s(counted.rounds());
    state.counters["counted_instr_per_virtual_s"] = per_s(counted.instructions());
    state.counters["round_batches_per_virtual_s"] = per_s(cpu.round_batches());
    state.counters["traced_rounds_per_virtual_s"] = per_s(cpu.traced_rounds());
    state.counters["traced_instr_per_virtual_s"] = per_s(cpu.traced_instructions());
    state.counters["steady_stretches_per_virtual_s"] = per_s(cpu.steady_stretches());
    state.counters["steady_rounds_per_virtual_s"] = per_s(cpu.steady_rounds());
  }
}
BENCHMARK(BM_ShopCosts)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
