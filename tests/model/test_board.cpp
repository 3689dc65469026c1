// The board as its rows build it: devices handed out by type and name, each register window at
// its address, each interrupt line at its source.
#include <gtest/gtest.h>

#include <string>

#include "board/board.hpp"

namespace sim {
namespace {

struct BoardTableTest : ::testing::Test {
  Board board;
  BoardTableTest() { board.log().set_echo(nullptr); }
  bool pending(int source) { return board.get<Intc>().pending() & (1u << source); }
};

TEST_F(BoardTableTest, HandsOutDevicesByTypeAndName) {
  EXPECT_EQ(board.get<Uart>("uart1").name(), "uart1");
  EXPECT_EQ(&board.get<Keypad>(), &board.get<Keypad>("keypad"));
  EXPECT_THROW(board.get<Uart>(), BoardError) << "two UARTs: a name must say which";
  EXPECT_THROW(board.get<Keypad>("uart0"), BoardError);
  EXPECT_THROW(board.get<Uart>("uart2"), BoardError);
  for (const auto& d : board.devices()) EXPECT_EQ(&board.get<Device>(d->name()), d.get());
}

// A byte received by each UART, through its registers at the board's address.
TEST_F(BoardTableTest, EachUartRaisesItsOwnReceiveLine) {
  struct {
    const char* name;
    std::uint32_t base;
    int source, other;
  } const cases[] = {
      {"uart0", 0x01D00000, kIntURXD0, kIntURXD1},
      {"uart1", 0x01D04000, kIntURXD1, kIntURXD0},
  };
  for (const auto& c : cases) {
    board.reset();
    board.write32(c.base + uart::ULCON, 0x3);
    board.write32(c.base + uart::UCON, 0x1);  // receive interrupts, pulse
    const std::uint8_t byte = 0x41;
    board.get<Uart>(c.name).host_send({&byte, 1});
    board.clock().advance_to(board.now() + 10 * kPsPerMs);
    EXPECT_TRUE(pending(c.source)) << c.name;
    EXPECT_FALSE(pending(c.other)) << c.name;
    EXPECT_EQ(board.read32(c.base + uart::URXH) & 0xFF, byte) << c.name;
  }
}

TEST_F(BoardTableTest, EachTimerRaisesItsOwnLine) {
  const std::uint32_t base = 0x01D50000;
  const unsigned start_bit[] = {0, 8, 12, 16, 20, 24};
  for (int n = 0; n < 6; ++n) {
    board.reset();
    board.write32(base + timers::tcntb(n), 10);
    board.write32(base + timers::TCON, 2u << start_bit[n]);  // manual update
    board.write32(base + timers::TCON, 1u << start_bit[n]);  // start, one-shot
    board.clock().advance_to(board.now() + kPsPerMs);
    for (int m = 0; m < 6; ++m) EXPECT_EQ(pending(kIntTIMER0 - m), m == n) << n << " " << m;
  }
}

}  // namespace
}  // namespace sim
