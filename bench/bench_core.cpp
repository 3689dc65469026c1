// The core's speed against the oracle's (libmgba's ARM core behind the lockstep shim) and
// Unicorn 2's, on the same programs and the same flat memory (every access 1 cycle): a counted
// loop, an ldmia/stmia memcpy, a strb pixel loop, a Thumb load/store loop (core_programs.hpp),
// and busy firmware code (the image's own memset of 1 MB, and its wallpaper copy). The oracle runs
// in libmgba's own loop (no call per instruction) and, as the lockstep drives it, stepped; its
// instruction counts come from a stepped calibration of the same code. Unicorn runs whole passes of
// each program, whose instruction counts our core gives. Prints million instructions per second
// (MIPS) and, at the end, the table of the three with ours / oracle and ours / Unicorn for each
// program. Unicorn is linked by this benchmark only, never by the product.
#include <benchmark/benchmark.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench_board.hpp"
#include "board/board.hpp"
#include "core_programs.hpp"
#include "cpu/arm7tdmi.hpp"
#include "flat_memory.hpp"
#include "mgba_shim.h"

namespace {

constexpr std::uint32_t kMem = 1u << 20;
constexpr std::uint64_t kSlice = 20'000'000;  // cycles a benchmark iteration runs

// The machine's speed drifts while the benchmark runs (other work on the host): every program
// runs on every core in each of several rounds, one round after the other, and the table gives
// each core's median over the rounds.
constexpr int kRounds = 5;

std::map<std::string, std::vector<double>>& results() {
  static std::map<std::string, std::vector<double>> r;  // "core/program" -> MIPS of each round
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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

// A function of the image called from a `b .` at the top of RAM: memset(0x0c400000, 0x55, 1 MB),
// or lcd_putWallpaper of the start picture (the media loaded).
Workload firmware_call(const char* name, const char* function, std::vector<std::uint32_t> args,
                       bool media) {
  sim::Board board;
  bench::load(board, media);
  Workload w;
  w.name = name;
  w.base = sim::kRamBase;
  w.image = std::make_shared<lockstep::FlatMemory>(sim::kRamSize);
  std::copy(board.bus().ram().begin(), board.bus().ram().end(), w.image->data());
  constexpr std::uint32_t kTrap = 0x0c7ff000;
  w.image->set_word(kTrap, 0xEAFFFFFE);
  const std::uint32_t fn = board.symbol(function).addr;
  w.start.cpsr = 0xD3 | (fn & 1 ? 0x20 : 0);
  for (std::size_t i = 0; i < args.size() && i < 4; ++i) w.start.r[i] = args[i];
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
  results()["oracle/" + w.name].push_back(instructions / 1e6 / seconds);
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
        region_{{{w.base, static_cast<std::uint32_t>(mem_.size()), mem_.data(), true, &timing_}}},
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
  results()["ours/" + w.name].push_back(static_cast<double>(instructions) / 1e6 / seconds);
}

// Where one pass of each program ends (its jump back to the start), or the firmware call's trap.
std::uint32_t pass_end(const Workload& w) {
  if (w.cycles) return 0x0c7ff000;
  if (w.name == "counted_loop") return 0x0c;
  if (w.name == "ldm_stm_memcpy") return 0x5c;
  if (w.name == "strb_pixels") return 0x98;
  return 0xda;  // thumb_load_store
}

void BM_Unicorn(benchmark::State& state, const Workload& w) {
  const std::uint32_t end = pass_end(w);
  std::uint64_t per_pass = 0;
  {
    Ours o(w);
    o.core().add_breakpoint(end);
    o.core().run(~std::uint64_t{0});
    per_pass = o.core().instructions();
  }
  std::vector<std::uint8_t> mem(w.image->data(), w.image->data() + w.image->size());
  uc_engine* uc = nullptr;
  if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc) != UC_ERR_OK ||
      uc_mem_map_ptr(uc, w.base, mem.size(), UC_PROT_ALL, mem.data()) != UC_ERR_OK) {
    state.SkipWithError("unicorn: set-up");
    return;
  }
  std::uint64_t instructions = 0;
  double seconds = 0;
  for (auto _ : state) {
    for (int i = 0; i < 15; ++i) {
      std::uint32_t v = w.start.r[i];
      const int id = i == 13 ? UC_ARM_REG_SP : i == 14 ? UC_ARM_REG_LR : UC_ARM_REG_R0 + i;
      uc_reg_write(uc, id, &v);
    }
    std::uint32_t cpsr = w.start.cpsr & ~0x20u;
    uc_reg_write(uc, UC_ARM_REG_CPSR, &cpsr);
    const std::uint64_t from = w.start.r[15] | ((w.start.cpsr & 0x20) ? 1 : 0);
    uc_err err = UC_ERR_OK;
    seconds += timed([&] { err = uc_emu_start(uc, from, end, 0, 0); });
    if (err != UC_ERR_OK) {
      state.SkipWithError((std::string("unicorn: ") + uc_strerror(err)).c_str());
      break;
    }
    instructions += per_pass;
  }
  uc_close(uc);
  state.counters["MIPS"] =
      benchmark::Counter(static_cast<double>(instructions) / 1e6, benchmark::Counter::kIsRate);
  results()["unicorn/" + w.name].push_back(static_cast<double>(instructions) / 1e6 / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Workload> loads;
  for (const bench::CoreProgram& p : bench::kCorePrograms) loads.push_back(program(p));
  loads.push_back(firmware_call("firmware_memset", "memset", {0x0c400000, 0x55, 1u << 20}, false));
  loads.push_back(firmware_call("firmware_wallpaper", "lcd_putWallpaper", {0x0c210000}, true));
  for (int round = 1; round <= kRounds; ++round) {
    const std::string tail = "/round:" + std::to_string(round);
    for (const Workload& w : loads) {
      benchmark::RegisterBenchmark(("BM_Oracle/" + w.name + tail).c_str(), BM_Oracle, w)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("BM_OracleStepped/" + w.name + tail).c_str(), BM_OracleStepped,
                                   w)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("BM_Ours/" + w.name + tail).c_str(), BM_Ours, w)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("BM_Unicorn/" + w.name + tail).c_str(), BM_Unicorn, w)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Per second of the runs themselves (without the set-up of a finite workload); the ratios are
  // those of the medians, and "ratio range" the lowest and highest ours/oracle of a round.
  std::printf("\nmedian of %d rounds\n%-20s %12s %12s %12s %12s %12s %14s\n", kRounds, "program",
              "oracle MIPS", "unicorn MIPS", "ours MIPS", "ours/oracle", "ours/unicorn",
              "ratio range");
  auto get = [](const std::string& k) {
    const auto it = results().find(k);
    return it == results().end() ? std::vector<double>{} : it->second;
  };
  for (const Workload& w : loads) {
    const std::vector<double> ov = get("oracle/" + w.name), uv = get("unicorn/" + w.name),
                              sv = get("ours/" + w.name);
    const double o = median(ov), u = median(uv), us = median(sv);
    if (!us) continue;
    double lo = 0, hi = 0;
    for (std::size_t i = 0; i < ov.size() && i < sv.size(); ++i) {
      const double r = sv[i] / ov[i];
      lo = i == 0 ? r : std::min(lo, r);
      hi = i == 0 ? r : std::max(hi, r);
    }
    std::printf("%-20s %12.1f %12.1f %12.1f %12.2f %12.2f %6.2f-%-6.2f\n", w.name.c_str(), o, u, us,
                o ? us / o : 0.0, u ? us / u : 0.0, lo, hi);
  }
  return 0;
}
