// The debugger's view of the core: registers, memory, breakpoints and stepping, packet by packet.
#include <gtest/gtest.h>

#include <cstring>

#include "board/board.hpp"
#include "board/cpu.hpp"
#include "frontends/gdb.hpp"

namespace {

constexpr std::uint32_t kCode = 0x0c000000;

class GdbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board.log().set_echo(nullptr);
    // mov r0,#1; add r0,r0,#1; add r0,r0,#1; b .
    const std::uint32_t words[] = {0xE3A00001, 0xE2800001, 0xE2800001, 0xEAFFFFFE};
    for (std::uint32_t i = 0; i < 4; ++i) board.write32(kCode + 4 * i, words[i]);
    board.cpu().invalidate(kCode, 16);
    board.cpu().set_cpsr(0xD3);
    board.cpu().set_pc(kCode);
  }
  sim::Board board;
  sim::GdbServer gdb{board, 0};
};

TEST_F(GdbTest, RegistersUseTheClassicArmLayoutLittleEndian) {
  board.cpu().set_reg(1, 0x12345678);
  const std::string g = gdb.handle("g");
  ASSERT_EQ(g.size(), (16 * 4 + 8 * 12 + 4 + 4) * 2u);
  EXPECT_EQ(g.substr(8, 8), "78563412");          // r1
  EXPECT_EQ(g.substr(15 * 8, 8), "0000000c");     // pc 0x0c000000
  EXPECT_EQ(g.substr(g.size() - 8), "d3000000");  // cpsr
  EXPECT_EQ(gdb.handle("p19"), "d3000000");
  EXPECT_EQ(gdb.handle("P2=efbeadde"), "OK");
  EXPECT_EQ(board.cpu().reg(2), 0xdeadbeefu);
}

TEST_F(GdbTest, MemoryReadWriteAndErrors) {
  EXPECT_EQ(gdb.handle("m0c000000,4"), "0100a0e3");
  EXPECT_EQ(gdb.handle("M0c100000,2:abcd"), "OK");
  EXPECT_EQ(board.read16(0x0c100000), 0xcdabu);
  EXPECT_EQ(gdb.handle("m08000000,4"), "E14");  // nothing mapped there
  EXPECT_EQ(gdb.handle("mzz"), "E01");
}

TEST_F(GdbTest, StepAndBreakpoint) {
  EXPECT_EQ(gdb.handle("s"), "S05");
  EXPECT_EQ(board.cpu().pc(), kCode + 4);
  EXPECT_EQ(board.cpu().reg(0), 1u);
  EXPECT_EQ(gdb.handle("Z0,c000008,4"), "OK");
  EXPECT_EQ(gdb.handle("c"), "S05");
  EXPECT_EQ(board.cpu().pc(), kCode + 8);
  EXPECT_EQ(board.cpu().reg(0), 2u);
  EXPECT_EQ(gdb.handle("z0,c000008,4"), "OK");
}

}  // namespace
