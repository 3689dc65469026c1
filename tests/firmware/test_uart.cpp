// UART0 console on the real image: set-up, number and text output byte for byte, line input
// with its limits, and the number parsers.

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

constexpr std::uint32_t kULCON0 = 0x01D00000;
constexpr std::uint32_t kUCON0 = 0x01D00004;
constexpr std::uint32_t kUFCON0 = 0x01D00008;
constexpr std::uint32_t kUMCON0 = 0x01D0000C;
constexpr std::uint32_t kUFSTAT0 = 0x01D00018;
constexpr std::uint32_t kUBRDIV0 = 0x01D00028;
constexpr std::uint32_t kPCONE = 0x01D20028;
constexpr std::uint32_t kPUPE = 0x01D20030;
constexpr std::uint32_t kBSelf = 0xEAFFFFFE;  // b .

class UartTest : public fwtest::FirmwareTest {
 protected:
  static constexpr std::uint32_t kPark = kScratch + 0x8000;
  static constexpr std::uint32_t kLine = kScratch + 0x1000;

  void SetUp() override {
    FirmwareTest::SetUp();
    call("sys_init");
    drain();
    board.clear_console();
  }

  // Parks the core in a wait loop while `t` of virtual time passes (the UART keeps sending and
  // receiving meanwhile).
  void drain(sim::Picos t = 5 * sim::kPsPerMs) {
    board.write32(kPark, kBSelf);
    board.cpu().invalidate(kPark, 4);
    board.cpu().set_pc(kPark);
    board.run_for(t);
  }
  // What one output call sends, every byte of it.
  std::string sent_by(const std::string& fn, std::vector<std::uint32_t> args) {
    board.clear_console();
    call(fn, args);
    drain();
    return console();
  }
  void type(const std::string& text) {
    board.get<sim::Uart>("uart0").host_send(
        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  std::string read_line(std::size_t max = 600) { return board.read_cstring(kLine, max); }
};

TEST_F(UartTest, InitProgramsFrameFifoAndDivisor) {
  EXPECT_EQ(reg(kULCON0), 0x03u);
  EXPECT_EQ(reg(kUCON0), 0x05u);
  EXPECT_EQ(reg(kUFCON0) & 0x1, 0x1u);
  EXPECT_EQ(reg(kUMCON0), 0x00u);
  EXPECT_EQ(reg(kUBRDIV0), 33u) << "64 MHz / 16 / 115200 - 1";
  EXPECT_EQ(reg(kPCONE) & 0x3C, 0x28u) << "PE1 TxD0, PE2 RxD0";
  EXPECT_EQ(reg(kPUPE) & 0x06, 0x06u) << "their pull-ups off";
}

TEST_F(UartTest, DivisorFollowsTheMasterClock) {
  const struct {
    std::uint32_t mclk, divisor;
  } cases[] = {{64000000, 33}, {32000000, 16}, {8000000, 3}};
  for (const auto& c : cases) {
    board.write32(addr("mclk"), c.mclk);
    call("uart0_init");
    EXPECT_EQ(reg(kUBRDIV0), c.divisor) << c.mclk;
  }
}

TEST_F(UartTest, InitKeepsTheOtherPortEPins) {
  board.write32(kPCONE, 0x3FFFF);
  board.write32(kPUPE, 0x000);
  call("uart0_init");
  EXPECT_EQ(reg(kPCONE), 0x3FFEBu);
  EXPECT_EQ(reg(kPUPE), 0x006u);
}

TEST_F(UartTest, PutintSignedDecimal) {
  const struct {
    std::int32_t value;
    const char* text;
  } cases[] = {{0, "0"},
               {-7, "-7"},
               {10, "10"},
               {-10, "-10"},
               {INT_MAX, "2147483647"},
               {INT_MIN, "-2147483648"}};
  for (const auto& c : cases)
    EXPECT_EQ(sent_by("uart0_putint", {static_cast<std::uint32_t>(c.value)}), c.text) << c.value;
}

TEST_F(UartTest, PuthexLowerCaseWithoutLeadingZeros) {
  const struct {
    std::uint32_t value;
    const char* text;
  } cases[] = {
      {0, "0"}, {255, "ff"}, {0x1A, "1a"}, {0x80000000, "80000000"}, {0xFFFFFFFF, "ffffffff"}};
  for (const auto& c : cases) EXPECT_EQ(sent_by("uart0_puthex", {c.value}), c.text) << c.value;
}

TEST_F(UartTest, BytesPassUnchanged) {
  EXPECT_EQ(sent_by("uart0_puts", {put_string("")}), "");
  const std::string latin1 =
      "n\xFAmero \xA1"
      "Espa\xF1"
      "a!\n\r\x7F";
  EXPECT_EQ(sent_by("uart0_puts", {put_string(latin1)}), latin1) << "no CR added, nothing dropped";
  EXPECT_EQ(sent_by("uart0_putchar", {'\n'}), "\n");
  EXPECT_EQ(sent_by("uart0_putchar", {0xE1}), "\xE1");
}

TEST_F(UartTest, LongOutputWaitsForRoomInTheFifo) {
  const std::string text(100, 'z');  // far more than the 16-byte FIFO
  EXPECT_EQ(sent_by("uart0_puts", {put_string(text)}), text);
}

TEST_F(UartTest, GetsStoresTheLineWithoutItsLineFeed) {
  const struct {
    const char* typed;
    const char* stored;
  } cases[] = {
      {"hola\n", "hola"},
      {"12\r\n", "12\r"},  // a carriage return is stored like any byte
      {"\n", ""},
      {"a\bb\n", "a\bb"},  // no editing
      {"\xF1\xE1\n", "\xF1\xE1"},
  };
  for (const auto& c : cases) {
    type(c.typed);
    call("uart0_gets", {kLine});
    EXPECT_EQ(read_line(), c.stored) << c.typed;
  }
  EXPECT_EQ(console(), "") << "nothing typed is echoed";
}

TEST_F(UartTest, GetsKeeps255CharactersAndDropsTheRestOfTheLine) {
  board.write_bytes(kLine, std::vector<std::uint8_t>(600, 0xEE));
  type(std::string(300, 'x') + "\nok\n");
  call("uart0_gets", {kLine});
  EXPECT_EQ(read_line(), std::string(255, 'x'));
  EXPECT_EQ(board.read8(kLine + 256), 0xEE) << "nothing written past the 256-byte buffer";
  call("uart0_gets", {kLine});
  EXPECT_EQ(read_line(), "ok") << "the dropped bytes end at their line feed";
}

TEST_F(UartTest, ReadsFromAFullReceiveFifo) {
  // 16 bytes arrive while nobody reads: the FIFO is full and reports a count of 0.
  type("0123456789abcde\n");
  drain(10 * sim::kPsPerMs);
  EXPECT_EQ(reg(kUFSTAT0) & 0x10F, 0x100u) << "receive count 0 with the full flag";
  call("uart0_gets", {kLine}, sim::kPsPerSec);
  EXPECT_EQ(read_line(), "0123456789abcde");
}

TEST_F(UartTest, Getint) {
  const struct {
    const char* typed;
    std::int32_t value;
  } cases[] = {
      {"-42\n", -42},
      {"-\n", 0},
      {"\n", 0},
      {"007\n", 7},
      {"12\r\n", 12},  // the terminal's line end does not change the number
      {"-5\r\n", -5},
      {"2147483647\n", INT_MAX},
      {"-2147483648\n", INT_MIN},
      {"4294967297\n", 1},  // 32-bit accumulation wraps around
      {"1a\n", 59},         // no digit check: 'a' counts as 0x61 - 0x30
      {"+3\n", -47},        // no plus sign: '+' counts as 0x2B - 0x30
  };
  for (const auto& c : cases) {
    type(c.typed);
    EXPECT_EQ(static_cast<std::int32_t>(call("uart0_getint")), c.value) << c.typed;
  }
}

TEST_F(UartTest, Gethex) {
  const struct {
    const char* typed;
    std::uint32_t value;
  } cases[] = {
      {"1A\n", 26},
      {"1a\n", 26},
      {"ff\r\n", 255},    // the terminal's line end does not change the number
      {"0x10\n", 18448},  // no prefix: 'x' counts as 0x78 - 0x30 = 72
      {"\n", 0},
      {"FFFFFFFF\n", 0xFFFFFFFF},
      {"123456789\n", 0x23456789},  // wraps around
  };
  for (const auto& c : cases) {
    type(c.typed);
    EXPECT_EQ(call("uart0_gethex"), c.value) << c.typed;
  }
}

TEST_F(UartTest, NumberLineOfMaximumLength) {
  // 255 characters fill the number buffer; the carriage return past them is dropped with the
  // rest of the line and the digits still count.
  type(std::string(254, '0') + "9\r\n");
  EXPECT_EQ(call("uart0_getint"), 9u);
}

}  // namespace
