// The debugger's costs on the real image, through the GDB server and a socket as gdb uses them:
// from reset to a breakpoint on uart0_puts at full speed (`hits_per_host_s`), and single steps
// with their stop replies (`steps_per_host_s`; gdb-multiarch adds its own reads, about 18
// memory packets a step).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench_board.hpp"
#include "board/cpu.hpp"
#include "frontends/gdb.hpp"
#include "gdb_client.hpp"

namespace {

// A debugger's end of the connection, pumping the server as the board's run loop does; it
// detaches when done.
class Session {
 public:
  Session(sim::Board& board, sim::GdbServer& server) : server_(server), client_(board, server) {}
  ~Session() {
    exchange("D");
    client_.close();
    server_.poll();
  }
  std::string exchange(const std::string& data) {
    return client_.exchange(data, std::chrono::seconds(30)).value_or("<no reply>");
  }

 private:
  sim::GdbServer& server_;
  sim::testing::GdbClient client_;
};

std::string hex(std::uint32_t v) {
  char s[12];
  std::snprintf(s, sizeof s, "%x", v);
  return s;
}

void BM_GdbBreakOnUartPuts(benchmark::State& state) {
  sim::Board board;
  bench::load(board);
  sim::GdbServer server(board, 0);
  server.set_quiet(true);
  const std::uint32_t at = board.symbol("uart0_puts").addr;
  std::uint64_t misses = 0;
  for (auto _ : state) {
    board.reset();
    Session s(board, server);
    s.exchange("Z0," + hex(at) + ",4");
    // The reply to a continue is the stop itself, so this returns once the guest has stopped or
    // the time is up.
    s.exchange("c");
    if (board.cpu().pc() != at) ++misses;
  }
  state.counters["hits_per_host_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["misses"] = static_cast<double>(misses);
}
// Wall time, because waiting on the socket uses little CPU time.
BENCHMARK(BM_GdbBreakOnUartPuts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GdbStep(benchmark::State& state) {
  sim::Board board;
  bench::load(board);
  board.boot_to_main();
  sim::GdbServer server(board, 0);
  server.set_quiet(true);
  Session s(board, server);
  // Read after the session opens, so that its handshake stays out of the count.
  const std::uint64_t before = board.cpu().instructions();
  for (auto _ : state) benchmark::DoNotOptimize(s.exchange("vCont;s:1"));
  state.counters["steps_per_host_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["instructions_per_step"] =
      static_cast<double>(board.cpu().instructions() - before) /
      static_cast<double>(state.iterations());
}
BENCHMARK(BM_GdbStep)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
