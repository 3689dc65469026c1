// The core's speed: our ARM7TDMI against Unicorn 2 on the same small loops (bench/kernels.hpp;
// the same loops on libmgba's core are in the lockstep benchmarks), and on the real image:
// instructions per wall second on busy code, virtual seconds per wall second for the start-up.
// Counters: `mips`, millions of guest instructions per wall second (the instruction count is our
// core's for the same run: every core runs the same instructions).
#include <benchmark/benchmark.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <string>

#include "bench_board.hpp"
#include "board/board.hpp"
#include "board/cpu.hpp"
#include "cpu/arm7tdmi.hpp"
#include "kernels.hpp"

namespace {

// A flat memory for the core alone: every access one cycle.
class FlatPort : public sim::cpu::BusPort {
 public:
  FlatPort() : mem(bench::kKernelMemory) {
    region = {0, bench::kKernelMemory, mem.data(), true, &timing};
  }
  std::span<const sim::cpu::Region> regions() override { return {&region, 1}; }
  bool read(std::uint32_t, unsigned, bool, std::uint32_t&, std::uint64_t&) override {
    return false;
  }
  bool write(std::uint32_t, std::uint32_t, unsigned, bool, std::uint64_t&) override {
    return false;
  }
  std::vector<std::uint8_t> mem;
  sim::cpu::Timing timing;
  sim::cpu::Region region;
};

void place(std::uint8_t* mem, const bench::Kernel& k) {
  std::memcpy(mem + bench::kKernelBase, k.words.data(), 4 * k.words.size());
  const std::uint32_t self = 0xEAFFFFFE;
  std::memcpy(mem + bench::kKernelEnd, &self, 4);
}

std::uint64_t instructions_of(const bench::Kernel& k) {
  FlatPort port;
  place(port.mem.data(), k);
  sim::cpu::Arm7tdmi core(port);
  core.set_cpsr(k.thumb ? 0xF3 : 0xD3);
  core.set_pc(bench::kKernelBase);
  core.add_breakpoint(bench::kKernelEnd);
  core.run(~std::uint64_t{0});
  return core.instructions();
}

void BM_Ours(benchmark::State& state) {
  const bench::Kernel k = bench::kernels()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(k.name);
  FlatPort port;
  place(port.mem.data(), k);
  sim::cpu::Arm7tdmi core(port);
  core.add_breakpoint(bench::kKernelEnd);
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::uint64_t before = core.instructions();
    core.set_cpsr(k.thumb ? 0xF3 : 0xD3);
    core.set_pc(bench::kKernelBase);
    core.run(~std::uint64_t{0});
    n += core.instructions() - before;
  }
  state.counters["mips"] =
      benchmark::Counter(static_cast<double>(n) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ours)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_Unicorn(benchmark::State& state) {
  const bench::Kernel k = bench::kernels()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(k.name);
  const std::uint64_t per_run = instructions_of(k);
  uc_engine* uc = nullptr;
  if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc) != UC_ERR_OK) {
    state.SkipWithError("unicorn: open");
    return;
  }
  std::vector<std::uint8_t> mem(bench::kKernelMemory);
  place(mem.data(), k);
  uc_mem_map_ptr(uc, 0, bench::kKernelMemory, UC_PROT_ALL, mem.data());
  std::uint64_t n = 0;
  for (auto _ : state) {
    std::uint32_t cpsr = 0xD3;
    uc_reg_write(uc, UC_ARM_REG_CPSR, &cpsr);
    if (uc_emu_start(uc, bench::kKernelBase | (k.thumb ? 1 : 0), bench::kKernelEnd, 0, 0) !=
        UC_ERR_OK) {
      state.SkipWithError("unicorn: run");
      break;
    }
    n += per_run;
  }
  uc_close(uc);
  state.counters["mips"] =
      benchmark::Counter(static_cast<double>(n) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Unicorn)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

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

}  // namespace

BENCHMARK_MAIN();
