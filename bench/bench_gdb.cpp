// The debugger's costs on the real image, through the GDB server and a socket as gdb uses them:
// from reset to a breakpoint on uart0_puts at full speed (`hits_per_host_s`), and single steps
// with their stop replies (`steps_per_host_s`; gdb-multiarch adds its own reads, about 18
// memory packets a step).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench_board.hpp"
#include "board/cpu.hpp"
#include "frontends/gdb.hpp"

namespace {

// A debugger's end of the connection, pumping the server as the board's run loop does.
class Session {
 public:
  Session(sim::Board& board, sim::GdbServer& server) : board_(board), server_(server) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Without this, Nagle's algorithm could hold back a small packet until the previous one is
    // acknowledged, and the figures would include that delay.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Must be the first packet: exchange never sends the '+' acknowledgements that the protocol
    // expects until this mode is on.
    exchange("QStartNoAckMode");
  }
  // Detaches while the socket is still open, then polls once more after the close so the server
  // can notice it before another session connects.
  ~Session() {
    exchange("D");
    ::close(fd_);
    server_.poll();
  }
  // Frames the data with its checksum modulo 256, so "c" goes out as "$c#63", then drives server
  // and board from this same thread until a whole reply is in. After 30 host seconds it returns
  // "<no reply>" instead.
  std::string exchange(const std::string& data) {
    unsigned sum = 0;
    for (char c : data) sum += static_cast<unsigned char>(c);
    char cs[4];
    std::snprintf(cs, sizeof cs, "#%02x", sum & 0xff);
    const std::string out = "$" + data + cs;
    ::send(fd_, out.data(), out.size(), 0);
    std::string in;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      server_.poll();
      // While the server holds the board, only the socket is waited on; otherwise the guest
      // advances at most 10 virtual ms before the next poll.
      if (server_.holding())
        server_.wait(std::chrono::milliseconds(1));
      else
        server_.run_until(board_.now() + 10 * sim::kPsPerMs);
      char buf[4096];
      // Must not block, since this thread also runs the server that produces the reply.
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) in.append(buf, static_cast<std::size_t>(n));
      const auto start = in.find('$');
      const auto end = in.find('#', start == std::string::npos ? 0 : start);
      // Both checksum digits must have arrived: "$OK#9a" has '#' at 3 and size 6, so "OK" is
      // returned.
      if (start != std::string::npos && end != std::string::npos && end + 3 <= in.size())
        return in.substr(start + 1, end - start - 1);
    }
    return "<no reply>";
  }

 private:
  sim::Board& board_;
  sim::GdbServer& server_;
  int fd_ = -1;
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
