// The board's one press queue: keys pressed together, by any way of pressing, are played one
// after another, each kPressHold down and kPressGap after the release before it; a press held
// open stays down until let go; a board reset does not lose the queue.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "frontends/console.hpp"
#include "frontends/gdb.hpp"
#include "frontends/gdb_packet.hpp"

namespace sim {
namespace {

// The keys down at each millisecond of the first `ms` of a run, from `start` on.
std::vector<std::uint16_t> contacts(Board& board, int ms) {
  std::vector<std::uint16_t> seen;
  for (int i = 0; i < ms; ++i) {
    seen.push_back(board.get<Keypad>().contacts());
    board.run_for(kPsPerMs);
  }
  return seen;
}

// E, A and 3, as the queue must play them: one at a time, 150 ms down, 200 ms apart.
std::vector<std::uint16_t> played_in_turn() {
  std::vector<std::uint16_t> want(1100, 0);
  const int keys[] = {0xE, 0xA, 0x3};
  for (int k = 0; k < 3; ++k)
    for (int t = 350 * k; t < 350 * k + 150; ++t) want[static_cast<std::size_t>(t)] = 1 << keys[k];
  return want;
}

TEST(PressQueue, KeysPressedTogetherArePlayedInTurnWhicheverWayTheyCome) {
  const struct {
    const char* way;
    std::function<void(Board&)> press;
  } cases[] = {
      {"console escapes in one write",
       [](Board& b) {
         TerminalConsole term(b, false, false);
         for (char c : std::string("\x1d"
                                   "E\x1d"
                                   "a\x1d"
                                   "3"))
           term.feed(static_cast<std::uint8_t>(c));
       }},
      {"monitor press three times",
       [](Board& b) {
         GdbServer gdb(b, 0);
         gdb.set_quiet(true);
         for (const char* k : {"E", "A", "3"})
           gdb.handle("qRcmd," + gdb_encode_hex(std::string("press ") + k));
       }},
      {"the queue itself",
       [](Board& b) {
         for (int k : {0xE, 0xA, 0x3}) b.presses().press(k);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    Board board;
    board.log().set_echo(nullptr);
    board.write32(0x01d30000, 0);  // WTCON: no watchdog reset in the middle
    c.press(board);
    EXPECT_EQ(contacts(board, 1100), played_in_turn());
  }
}

TEST(PressQueue, AGapIsKeptAfterTheLastReleaseAndAHeldPressWaitsToBeLetGo) {
  Board board;
  board.log().set_echo(nullptr);
  board.write32(0x01d30000, 0);
  PressQueue& q = board.presses();
  q.press(1, 20 * kPsPerMs);
  board.run_for(100 * kPsPerMs);
  EXPECT_TRUE(q.idle());
  const PressQueue::Id held = q.hold(2);  // 80 ms after the release: waits 120 ms more
  q.press(3);
  EXPECT_FALSE(q.last_up()) << "not known while a press is held open";
  auto seen = contacts(board, 1000);
  EXPECT_EQ(seen[119], 0);
  EXPECT_EQ(seen[120], 1 << 2);
  EXPECT_EQ(seen[999], 1 << 2) << "held as long as it is not let go";
  q.release(held);
  EXPECT_EQ(board.get<Keypad>().contacts(), 0) << "held past kPressHold: up at once";
  EXPECT_EQ(q.last_up(), board.now() + kPressGap + kPressHold);
  // A board reset in the middle of the next press does not lose it.
  board.run_for(kPressGap + 10 * kPsPerMs);
  EXPECT_EQ(board.get<Keypad>().contacts(), 1 << 3);
  board.reset();
  board.write32(0x01d30000, 0);
  board.run_for(kPressHold - 10 * kPsPerMs - kPsPerMs);
  EXPECT_EQ(board.get<Keypad>().contacts(), 1 << 3);
  board.run_for(kPsPerMs);
  EXPECT_EQ(board.get<Keypad>().contacts(), 0);
  EXPECT_TRUE(q.idle());
}

TEST(PressQueue, KeysHaveOneLabelEach) {
  std::string labels;
  for (int k = 0; k < kKeys; ++k) {
    labels += key_label(k);
    EXPECT_EQ(hex_digit(key_label(k)), k);
  }
  EXPECT_EQ(labels, "0123456789ABCDEF");
  EXPECT_EQ(key_label(16), '?');
  EXPECT_EQ(hex_digit('f'), 15);
  EXPECT_EQ(hex_digit('g'), -1);
}

}  // namespace
}  // namespace sim
