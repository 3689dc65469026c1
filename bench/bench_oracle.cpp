// The oracle's speed (libmgba's ARM core behind the lockstep shim) against our core's, on the
// same programs and the same flat memory (every access 1 cycle): a counted loop, an ldmia/stmia
// memcpy, a strb pixel loop, a Thumb load/store loop (core_programs.hpp), and busy firmware
// code (the image's own memset of 1 MB). The oracle runs in libmgba's own loop (no call per
// instruction) and, as the lockstep drives it, stepped; its instruction counts come from a
// stepped calibration of the same code. Prints million instructions per second (MIPS) and, at
// the end, ours / oracle for each program.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "bench_board.hpp"
#include "board/board.hpp"
#include "core_programs.hpp"
#include "cpu/arm7tdmi.hpp"
#include "flat_memory.hpp"
#include "mgba_shim.h"

namespace {

constexpr std::uint32_t kMem = 1u << 20;
constexpr std::uint64_t kSlice = 20'000'000;  // cycles a benchmark iteration runs

std::map<std::string, double>& results() {
  static std::map<std::string, double> r;  // "core/program" -> MIPS
  return r;
}

// Seconds spent in `f`.
template <typename F>
double timed(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A workload: memory, where it starts, and the state it starts in.
struct Workload {
  std::string name;
  std::uint32_t base = 0;  // the memory's address (the flat memory mirrors it everywhere)
  std::shared_ptr<lockstep::FlatMemory> image;
  mgba_shim_state start{};
  std::uint64_t cycles = 0;  // of one run of a finite workload (0: endless)
};

Workload program(const bench::CoreProgram& p) {
  Workload w;
  w.name = p.name;
  w.image = std::make_shared<lockstep::FlatMemory>(kMem);
  for (std::size_t i = 0; i < p.words.size(); ++i)
    w.image->set_word(static_cast<std::uint32_t>(4 * i), p.words[i]);
  w.start.cpsr = 0xD3;  // Supervisor, interrupts off, ARM
  w.start.r[15] = p.entry;
  return w;
}

// The image's memset(0x0c400000, 0x55, 1 MB), called from a `b .` at the top of RAM.
Workload firmware_memset() {
  sim::Board board;
  bench::load(board, false);
  Workload w;
  w.name = "firmware_memset";
  w.base = sim::kRamBase;
  w.image = std::make_shared<lockstep::FlatMemory>(sim::kRamSize);
  std::copy(board.bus().ram().begin(), board.bus().ram().end(), w.image->data());
  constexpr std::uint32_t kTrap = 0x0c7ff000;
  w.image->set_word(kTrap, 0xEAFFFFFE);
  const std::uint32_t fn = board.symbol("memset").addr;
  w.start.cpsr = 0xD3 | (fn & 1 ? 0x20 : 0);
  w.start.r[0] = 0x0c400000;
  w.start.r[1] = 0x55;
  w.start.r[2] = 1u << 20;
  w.start.r[13] = 0x0c7fe000;
  w.start.r[14] = kTrap;
  w.start.r[15] = fn & ~1u;
  // Its length in cycles, on the oracle.
  lockstep::FlatMemory mem(sim::kRamSize);
  std::copy(w.image->data(), w.image->data() + sim::kRamSize, mem.data());
  mgba_shim_bus bus = mem.bus();
  mgba_shim* cpu = mgba_shim_create(&bus);
  mgba_shim_set_state(cpu, &w.start);
  mgba_shim_state s;
  do {
    w.cycles += static_cast<std::uint64_t>(mgba_shim_step(cpu));
    mgba_shim_get_state(cpu, &s);
  } while (s.r[15] != kTrap);
  mgba_shim_destroy(cpu);
  return w;
}

struct Oracle {
  explicit Oracle(const Workload& w) : mem(w.image->size()) {
    std::copy(w.image->data(), w.image->data() + w.image->size(), mem.data());
    bus = mem.bus();
    cpu = mgba_shim_create(&bus);
    mgba_shim_set_state(cpu, &w.start);
  }
  ~Oracle() { mgba_shim_destroy(cpu); }
  lockstep::FlatMemory mem;
  mgba_shim_bus bus{};
  mgba_shim* cpu;
};

// Instructions per cycle of the workload, stepped.
double ipc(const Workload& w) {
  Oracle o(w);
  std::uint64_t cycles = 0, n = 0;
  const std::uint64_t limit = w.cycles ? w.cycles : 4'000'000;
  while (cycles < limit) {
    cycles += static_cast<std::uint64_t>(mgba_shim_step(o.cpu));
    ++n;
  }
  return static_cast<double>(n) / static_cast<double>(cycles);
}

void BM_Oracle(benchmark::State& state, const Workload& w) {
  const double per_cycle = ipc(w);
  double instructions = 0, seconds = 0;
  std::unique_ptr<Oracle> o = std::make_unique<Oracle>(w);
  for (auto _ : state) {
    if (w.cycles) {
      state.PauseTiming();
      o = std::make_unique<Oracle>(w);
      state.ResumeTiming();
    }
    std::int64_t ran = 0;
    seconds += timed([&] {
      ran = mgba_shim_run(o->cpu, static_cast<std::int64_t>(w.cycles ? w.cycles : kSlice));
    });
    instructions += static_cast<double>(ran) * per_cycle;
  }
  state.counters["MIPS"] = benchmark::Counter(instructions / 1e6, benchmark::Counter::kIsRate);
  results()["oracle/" + w.name] = instructions / 1e6 / seconds;
}

void BM_OracleStepped(benchmark::State& state, const Workload& w) {
  Oracle o(w);
  std::uint64_t instructions = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1'000'000; ++i) mgba_shim_step(o.cpu);
    instructions += 1'000'000;
    if (w.cycles) {
      state.PauseTiming();
      mgba_shim_set_state(o.cpu, &w.start);
      state.ResumeTiming();
    }
  }
  state.counters["MIPS"] =
      benchmark::Counter(static_cast<double>(instructions) / 1e6, benchmark::Counter::kIsRate);
}

// Our core on the same memory as one directly reached region.
class Ours final : sim::cpu::BusPort {
 public:
  explicit Ours(const Workload& w)
      : mem_(w.image->data(), w.image->data() + w.image->size()),
        region_{{w.base, static_cast<std::uint32_t>(mem_.size()), mem_.data(), true, &timing_}},
        core_(*this) {
    const mgba_shim_state& s = w.start;
    core_.set_cpsr(s.cpsr);
    for (int i = 0; i < 15; ++i) core_.set_reg(i, s.r[i]);
    core_.set_pc(s.r[15]);
  }
  sim::cpu::Arm7tdmi& core() { return core_; }

 private:
  std::span<const sim::cpu::Region> regions() override { return region_; }
  bool read(std::uint32_t, unsigned, bool, std::uint32_t&, std::uint64_t&) override {
    return false;
  }
  bool write(std::uint32_t, std::uint32_t, unsigned, bool, std::uint64_t&) override {
    return false;
  }
  std::vector<std::uint8_t> mem_;
  sim::cpu::Timing timing_;
  std::array<sim::cpu::Region, 1> region_;
  sim::cpu::Arm7tdmi core_;
};

void BM_Ours(benchmark::State& state, const Workload& w) {
  std::unique_ptr<Ours> o = std::make_unique<Ours>(w);
  std::uint64_t instructions = 0;
  double seconds = 0;
  for (auto _ : state) {
    if (w.cycles) {
      state.PauseTiming();
      o = std::make_unique<Ours>(w);
      state.ResumeTiming();
    }
    sim::cpu::Arm7tdmi& c = o->core();
    const std::uint64_t before = c.instructions();
    seconds += timed([&] { c.run(c.cycles() + (w.cycles ? w.cycles : kSlice)); });
    instructions += c.instructions() - before;
  }
  state.counters["MIPS"] =
      benchmark::Counter(static_cast<double>(instructions) / 1e6, benchmark::Counter::kIsRate);
  results()["ours/" + w.name] = static_cast<double>(instructions) / 1e6 / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Workload> loads;
  for (const bench::CoreProgram& p : bench::kCorePrograms) loads.push_back(program(p));
  loads.push_back(firmware_memset());
  for (const Workload& w : loads) {
    benchmark::RegisterBenchmark(("BM_Oracle/" + w.name).c_str(), BM_Oracle, w)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_OracleStepped/" + w.name).c_str(), BM_OracleStepped, w)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_Ours/" + w.name).c_str(), BM_Ours, w)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Per second of the runs themselves (without the set-up of a finite workload).
  std::printf("\n%-20s %12s %12s %10s\n", "program", "oracle MIPS", "ours MIPS", "ours/oracle");
  for (const Workload& w : loads) {
    const auto o = results().find("oracle/" + w.name), u = results().find("ours/" + w.name);
    if (o == results().end() || u == results().end()) continue;
    std::printf("%-20s %12.1f %12.1f %10.2f\n", w.name.c_str(), o->second, u->second,
                u->second / o->second);
  }
  return 0;
}
