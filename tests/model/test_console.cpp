// The terminal console: text conversion both ways, line ends, and the replay a late pty client
// gets before the live stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "board/board.hpp"
#include "frontends/console.hpp"

namespace sim {
namespace {

// Checks the console's text conversions against tables, then the terminal itself through a real
// pseudo-terminal. The converters for typed input take one byte at a time and remember earlier
// ones, so each case starts with a fresh converter. In the terminal tests bytes go in through
// output() and a client reads them at the other end; the terminal notices a client coming or going
// when poll() runs.
TEST(ConsoleText, Latin1ShowsAsUtf8) {
  EXPECT_EQ(latin1_to_utf8("A\xF1o n\xFAmero \xA1"), "Año número ¡");
  // The explicit lengths keep the leading NUL, which would otherwise end the string. 0xFF becomes
  // two bytes, so three grow to four.
  EXPECT_EQ(latin1_to_utf8(std::string("\x00\x7F\xFF", 3)), std::string("\x00\x7F\xC3\xBF", 4));
}

TEST(ConsoleText, TypedUtf8GoesAsLatin1) {
  struct Case {
    std::string typed, latin1;
  } cases[] = {
      {"12\n", "12\n"},          {"Año", "A\xF1o"}, {"ÿ", "\xFF"}, {"€", "?"},  // beyond ISO-8859-1
      {"\xF0\x9F\x98\x80", "?"},                                                // four bytes
      {"\xC3(", "\xC3("},  // cut short: the bytes as they came
      {"\x80z", "\x80z"},  // a stray continuation byte
  };
  for (const auto& c : cases) {
    Utf8ToLatin1 d;
    std::string out;
    for (char b : c.typed) d.feed(static_cast<std::uint8_t>(b), out);
    EXPECT_EQ(out, c.latin1) << c.typed;
  }
}

// A line feed or NUL right after a carriage return is swallowed, and feed() then returns a
// negative value. Only the first is: "\r\n\n" gives two line feeds.
TEST(ConsoleText, EnterIsOneLineFeedHoweverItComes) {
  struct Case {
    std::string typed, passed;
  } cases[] = {
      {"21\r", "21\n"},         {"21\n", "21\n"}, {"21\r\n", "21\n"},
      {"1\r\n2\r\n", "1\n2\n"}, {"\r\r", "\n\n"}, {"\n\n", "\n\n"},
      {"\r\n\n", "\n\n"},       {"\n\r", "\n\n"}, {std::string("1\r\0", 3), "1\n"},
      {"a\rb", "a\nb"},
  };
  for (const auto& c : cases) {
    EnterAsLineFeed enter;
    std::string out;
    for (char b : c.typed)
      if (const int p = enter.feed(static_cast<std::uint8_t>(b)); p >= 0)
        out += static_cast<char>(p);
    EXPECT_EQ(out, c.passed) << testing::PrintToString(c.typed);
  }
}

// Collects until nothing arrives for ms milliseconds, so silence yields an empty string. poll()
// also wakes on a hang-up, where read() has no data; without the break the loop would spin.
std::string read_all(int fd, int ms = 100) {
  std::string got;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, ms) > 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// O_NOCTTY keeps the pty from becoming the test's controlling terminal. The caller closes the
// descriptor.
int open_client(const TerminalConsole& term) {
  const int fd = ::open(::ptsname(term.fd()), O_RDWR | O_NOCTTY);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(ConsolePty, LateClientGetsWhatWasSentThenTheLiveStream) {
  Board board;
  TerminalConsole term(board, std::string("pty"), false);
  for (char c : std::string("Introduzca fecha\n  - A\xF1o: ")) term.output(c);
  term.poll();
  EXPECT_FALSE(term.connected());

  const int client = open_client(term);
  term.poll();
  EXPECT_TRUE(term.connected());
  EXPECT_EQ(read_all(client), "Introduzca fecha\r\n  - Año: ");
  term.output('1');  // written at once, without waiting for a line end
  EXPECT_EQ(read_all(client), "1");
  ::close(client);
  term.poll();
  EXPECT_FALSE(term.connected());

  // Sent while nobody is connected, yet the next client gets it, along with the "1" the first
  // client already read live.
  term.output('\n');
  const int again = open_client(term);
  term.poll();
  EXPECT_EQ(read_all(again), "Introduzca fecha\r\n  - Año: 1\r\n");
  ::close(again);
}

TEST(ConsolePty, RawModeKeepsTheBytes) {
  Board board;
  TerminalConsole term(board, std::string("pty"), true);
  const int client = open_client(term);
  term.poll();
  for (char c : std::string("n\xFAmero\n")) term.output(c);
  EXPECT_EQ(read_all(client), "n\xFAmero\n");
  ::close(client);
}

TEST(ConsolePty, ReplayIsBounded) {
  Board board;
  TerminalConsole term(board, std::string("pty"), true);
  // Raw mode makes one byte out of each byte in, so the sizes below can be compared directly.
  for (std::size_t i = 0; i < 3 * TerminalConsole::kReplay; ++i) term.output('a' + i % 26);
  const int client = open_client(term);
  term.poll();
  std::string got;
  // The pty may not take the whole replay at once, so polling and reading alternate, at most 50
  // times.
  for (int i = 0; i < 50 && got.size() < TerminalConsole::kReplay; ++i) {
    term.poll();
    got += read_all(client, 20);
  }
  ASSERT_EQ(got.size(), TerminalConsole::kReplay);
  EXPECT_EQ(got.back(), static_cast<char>('a' + (3 * TerminalConsole::kReplay - 1) % 26));
  ::close(client);
}

}  // namespace
}  // namespace sim
