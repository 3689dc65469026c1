// The date dialog answered on the real image through the console a terminal program reaches
// (a pty, a TCP port), each answer ended as such programs end a line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fixture.hpp"
#include "frontends/console.hpp"

namespace fwtest {
namespace {

// A port nobody listens on now.
int free_port() {
  // Binding to port 0 lets the kernel pick an unused port, and getsockname() reads back which one.
  // The socket is closed before returning, so the console can then listen on that number.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// The console must already be listening when this is called. A failed connect is recorded with
// EXPECT, because ASSERT needs a void function and this one returns the descriptor.
int connect_tcp(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return s;
}

struct Case {
  const char* mode;
  const char* enter;
};
// CR LF is compared as a whole first, since its first character alone would pass for a lone CR.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.mode << (std::string(c.enter) == "\r\n" ? " CR LF" : c.enter[0] == '\r' ? " CR" : " LF");
}

struct TerminalDialog : FirmwareTest, ::testing::WithParamInterface<Case> {};

TEST_P(TerminalDialog, EachAnswerIsOneLine) {
  // An hour behind the time the dialog is given, so the final check can tell the answered time
  // from the power-on time.
  board.get<sim::Rtc>().set_power_on_time(*sim::Rtc::parse("2018-12-21 09:00:00"));
  const std::string mode = GetParam().mode;
  const int port = mode == "tcp" ? free_port() : 0;
  sim::TerminalConsole term(board, mode == "tcp" ? "tcp:" + std::to_string(port) : mode, false);
  board.add_console_sink([&term](std::uint8_t b) { term.output(b); });
  const int client = mode == "tcp" ? connect_tcp(port) : ::open(::ptsname(term.fd()), O_RDWR);
  ASSERT_GE(client, 0);
  const std::pair<const char*, const char*> dialog[] = {
      {"  - Dia: ", "21"},  {"  - Mes: ", "12"},   {"  - A\xF1o (2 digitos): ", "18"},
      {"  - Hora: ", "10"}, {"  - Minuto: ", "4"}, {"  - Segundo: ", "49"}};
  for (const auto& [prompt, answer] : dialog) {
    // At most 500 steps of 10 ms, 5 s of simulated time, for each prompt to appear.
    for (int i = 0; i < 500 && console().find(prompt) == std::string::npos; ++i) {
      board.run_for(10 * sim::kPsPerMs);
      term.poll();
    }
    ASSERT_NE(console().find(prompt), std::string::npos) << prompt;
    // With CR LF the first answer is the four bytes "21\r\n". If both end characters counted as a
    // line end, the leftover one would answer the month with an empty line.
    const std::string line = std::string(answer) + GetParam().enter;
    ASSERT_EQ(::write(client, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    term.poll();
  }
  board.run_for(sim::kPsPerSec);
  term.poll();
  EXPECT_EQ(console().find("Valor no v\xE1lido"), std::string::npos) << console();
  const sim::Rtc::Calendar c = board.get<sim::Rtc>().now();
  // 21 * 10000 + 12 * 100 + 18 = 211218.
  EXPECT_EQ(c.mday * 10000 + c.mon * 100 + c.year % 100, 211218);
  // 10 * 100 + 4 = 1004, where the power-on time would give 900. Seconds are left out because the
  // clock runs on from 49.
  EXPECT_EQ(c.hour * 100 + c.min, 1004) << "the time the dialog was given";
  ::close(client);
}

INSTANTIATE_TEST_SUITE_P(
    Enter, TerminalDialog,
    ::testing::Values(Case{"tcp", "\r\n"}, Case{"tcp", "\r"}, Case{"tcp", "\n"},
                      Case{"pty", "\r\n"}, Case{"pty", "\r"}),
    [](const auto& info) {
      // googletest allows only letters, digits and underscores in these names, so the line ends
      // are spelled out, as in tcp_CrLf.
      const std::string e = info.param.enter;
      return std::string(info.param.mode) + (e == "\r\n" ? "_CrLf" : e == "\r" ? "_Cr" : "_Lf");
    });

}  // namespace
}  // namespace fwtest
