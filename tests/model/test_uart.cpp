// The UART channel: frame timing, FIFOs and their flags, overrun, interrupts, loop-back.
#include <gtest/gtest.h>

#include <vector>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/device.hpp"
#include "devices/intc.hpp"
#include "devices/uart.hpp"
#include "rig.hpp"

namespace sim {
namespace {

using namespace uart;

// ModelRig is a base rather than a member, so its clock, interrupt controller and context exist
// before `uart` is built from them. Simulated time moves only when a test calls run(), which makes
// exact picosecond checks possible.
struct UartTest : ::testing::Test, ModelRig {
  Uart uart{ctx, "uart0", intc.line(kIntURXD0), intc.line(kIntUTXD0), intc.line(kIntUERR01)};
  std::vector<std::pair<Picos, std::uint8_t>> sent;

  UartTest() {
    clock.set_mclk_hz(64'000'000);
    uart.set_tx_sink([this](std::uint8_t b) { sent.emplace_back(clock.now(), b); });
  }
  // The console's settings: 8N1, FIFOs on, polling/interrupt mode, divisor 33.
  void console(std::uint32_t ucon = 0x05, std::uint32_t ufcon = 0x01) {
    // UCON goes last because it switches the receiver and transmitter on. Format, divisor and FIFO
    // mode are then settled before a frame can start.
    uart.write(UFCON, ufcon, 4);
    uart.write(UMCON, 0, 4);
    uart.write(ULCON, 0x03, 4);
    uart.write(UBRDIV, 33, 4);
    uart.write(UCON, ucon, 4);
  }
  // Reads can change state: URXH takes the byte out and UERSTAT clears itself. A test must not add
  // a read of these just to look.
  std::uint32_t rd(std::uint32_t off) { return uart.read(off, 4); }
  void run(Picos t) { clock.advance_to(clock.now() + t); }
  void send(std::vector<std::uint8_t> bytes) { uart.host_send(bytes); }
  bool pending(int src) const { return intc.pending() & (1u << src); }
  // Acknowledges one source in the interrupt controller. A source whose line is still held shows
  // as pending again straight away.
  void clear(int src) { intc.write(0x24, 1u << src, 4); }
  // 10 bits x 16 x 34 cycles at 64 MHz.
  static constexpr Picos kFrame = 85 * kPsPerUs;
};

TEST_F(UartTest, FrameTimeFollowsLineControlDivisorAndClock) {
  struct Case {
    std::uint32_t ulcon, ubrdiv, mclk;
    std::uint64_t bits;
  } cases[] = {
      {0x03, 33, 64'000'000, 10},  // 8N1
      {0x07, 33, 64'000'000, 11},  // 8N2
      {0x2B, 33, 64'000'000, 11},  // 8, odd parity, 1
      {0x00, 33, 64'000'000, 7},   // 5N1
      {0x03, 0, 8'000'000, 10},    // divisor 0: 16 cycles a bit
      {0x3F, 3, 8'000'000, 12},    // 8, forced parity, 2 stop bits
  };
  for (const auto& c : cases) {
    clock.set_mclk_hz(c.mclk);
    uart.write(ULCON, c.ulcon, 4);
    uart.write(UBRDIV, c.ubrdiv, 4);
    // Multiplying before dividing keeps the result exact, and the 64-bit `bits` widens the
    // product. For 8N1: 10 x 16 x 34 = 5440 cycles, which at 64 MHz is 85 us. `bits` counts the
    // start bit too, so 8 data bits with parity and two stop bits make 12.
    EXPECT_EQ(uart.frame_time(), c.bits * 16 * (c.ubrdiv + 1) * kPsPerSec / c.mclk)
        << "ULCON " << c.ulcon << " UBRDIV " << c.ubrdiv;
  }
}

TEST_F(UartTest, ResetValues) {
  EXPECT_EQ(rd(UTRSTAT), 0x6u);
  EXPECT_EQ(rd(UFSTAT), 0u);
  EXPECT_EQ(rd(UERSTAT), 0u);
  EXPECT_EQ(rd(ULCON), 0u);
  EXPECT_EQ(rd(UCON), 0u);
  EXPECT_EQ(rd(UMSTAT) & 1, 1u);
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(UartTest, TransmitsEachByteAtTheEndOfItsFrame) {
  console();
  for (std::uint8_t b : {'H', 'o', 'l', 'a'}) uart.write(UTXH, b, 4);
  // The first byte went straight to the shift register.
  EXPECT_EQ(rd(UFSTAT) >> 4 & 0xF, 3u);
  // Neither empty bit is set: three bytes wait and one is being shifted out.
  EXPECT_EQ(rd(UTRSTAT), 0u);
  run(kFrame - 1);
  EXPECT_TRUE(sent.empty());
  run(3 * kFrame + 1);
  ASSERT_EQ(sent.size(), 4u);
  const Picos t0 = sent[0].first;
  // Equal spacing shows that the shifter takes the next byte at the very end of a frame, with no
  // gap between them.
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].first, t0 + i * kFrame);
  EXPECT_EQ(sent[0].second, 'H');
  EXPECT_EQ(sent[3].second, 'a');
  EXPECT_EQ(rd(UTRSTAT), 0x6u);
}

TEST_F(UartTest, TransmitterStatusBitsWithoutFifo) {
  console(0x05, 0x00);
  uart.write(UTXH, 'a', 4);      // into the shift register at once
  EXPECT_EQ(rd(UTRSTAT), 0x2u);  // buffer empty, transmitter busy
  uart.write(UTXH, 'b', 4);
  EXPECT_EQ(rd(UTRSTAT), 0x0u);
  uart.write(UTXH, 'c', 4);  // no room: lost, reported
  EXPECT_EQ(log.errors().size(), 1u);
  run(2 * kFrame);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].second, 'b');
  EXPECT_EQ(rd(UTRSTAT), 0x6u);
}

TEST_F(UartTest, TransmitFifoFullFlagReadsCountZero) {
  console();
  for (int i = 0; i < 17; ++i) uart.write(UTXH, 'a' + i, 4);  // one in the shifter, 16 waiting
  // The count field has four bits, so 16 waiting bytes read as 0 and only the full flag in bit 9
  // tells this from an empty FIFO.
  EXPECT_EQ(rd(UFSTAT), 1u << 9);
  EXPECT_TRUE(log.errors().empty());
  uart.write(UTXH, 'z', 4);
  EXPECT_EQ(log.errors().size(), 1u);
  run(kFrame);
  // At the end of the first frame the shifter takes the next byte: the full flag drops and the
  // count becomes 15.
  EXPECT_EQ(rd(UFSTAT), 15u << 4);
  run(16 * kFrame);
  ASSERT_EQ(sent.size(), 17u);
  EXPECT_EQ(sent.back().second, 'a' + 16);
}

TEST_F(UartTest, ReceivesHostBytesOneFrameApart) {
  console();
  send({'1', '2', '3'});
  EXPECT_FALSE(uart.host_idle());
  run(kFrame - 1);
  EXPECT_EQ(rd(UFSTAT) & 0xF, 0u);
  run(1);
  EXPECT_EQ(rd(UFSTAT) & 0xF, 1u);
  EXPECT_EQ(rd(UTRSTAT) & 1, 1u);
  run(kFrame);
  EXPECT_EQ(rd(UFSTAT) & 0xF, 2u);
  run(kFrame);
  // Idle refers to the sending side only; the three bytes are still unread in the FIFO.
  EXPECT_TRUE(uart.host_idle());
  EXPECT_EQ(rd(URXH), '1');
  EXPECT_EQ(uart.read(URXH, 1), '2');  // byte access to the holding register
  EXPECT_EQ(rd(URXH), '3');
  EXPECT_EQ(rd(UTRSTAT) & 1, 0u);
  EXPECT_EQ(rd(UFSTAT), 0u);
}

TEST_F(UartTest, FullReceiveFifoReadsCountZeroWithFullFlagThenOverruns) {
  console();
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 17; ++i) bytes.push_back(static_cast<std::uint8_t>('A' + i));
  send(bytes);
  run(16 * kFrame);
  EXPECT_EQ(rd(UFSTAT), 1u << 8);
  EXPECT_EQ(rd(UTRSTAT) & 1, 1u);
  EXPECT_EQ(rd(UERSTAT), 0u);
  run(kFrame);  // the 17th byte finds no room
  EXPECT_EQ(rd(UERSTAT), 1u);
  EXPECT_EQ(rd(UERSTAT), 0u);  // read-to-clear
  // The loop below tests the full flag (0x100) along with the count. With 16 bytes waiting the
  // count is 0, so a test of the count alone would end before the first read. The byte lost is the
  // newest, 'Q'.
  std::string got;
  while (rd(UFSTAT) & 0x10F) got += static_cast<char>(rd(URXH));
  EXPECT_EQ(got, "ABCDEFGHIJKLMNOP");
}

TEST_F(UartTest, OverrunWithoutFifoKeepsTheNewestByte) {
  console(0x45, 0x00);  // receive error interrupt on
  send({'x', 'y'});
  run(2 * kFrame);
  EXPECT_EQ(rd(UERSTAT), 1u);
  // Reading UERSTAT cleared the error flag in the channel, but the request stays latched in the
  // controller.
  EXPECT_TRUE(pending(kIntUERR01));
  EXPECT_EQ(rd(URXH), 'y');
}

TEST_F(UartTest, FifoResetBitsEmptyTheFifosAndClearThemselves) {
  console();
  send({'a', 'b'});
  run(2 * kFrame);
  for (int i = 0; i < 5; ++i) uart.write(UTXH, 'x', 4);
  // Four of the five bytes written wait behind the shifter (0x40), and two received bytes are
  // unread (0x02).
  EXPECT_EQ(rd(UFSTAT), 0x42u);
  uart.write(UFCON, 0x07, 4);
  EXPECT_EQ(rd(UFSTAT), 0u);
  EXPECT_EQ(rd(UFCON), 0x01u);
  run(10 * kFrame);
  EXPECT_EQ(sent.size(), 1u);  // the byte in the shift register still went out
}

TEST_F(UartTest, DisabledReceiverLosesFramesAndDisabledTransmitterHoldsItsBuffer) {
  console(0x00);
  send({'a'});
  uart.write(UTXH, 'b', 4);
  run(3 * kFrame);
  // The one waiting byte is 'b', still in the transmit FIFO. The receive count is 0 because 'a'
  // passed while the receiver was off.
  EXPECT_EQ(rd(UFSTAT), 0x10u);
  EXPECT_TRUE(sent.empty());
  uart.write(UCON, 0x05, 4);
  run(kFrame);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, 'b');
}

TEST_F(UartTest, PulseReceiveInterruptWithoutFifoOnEveryByte) {
  console(0x05, 0x00);
  send({'a', 'b'});
  run(kFrame);
  EXPECT_TRUE(pending(kIntURXD0));
  // Without this the second check would pass on the first byte's request.
  clear(kIntURXD0);
  rd(URXH);
  run(kFrame);
  EXPECT_TRUE(pending(kIntURXD0));
  EXPECT_FALSE(pending(kIntURXD1));
}

TEST_F(UartTest, FifoReceiveInterruptAtTriggerLevel) {
  struct Case {
    std::uint32_t ufcon;
    unsigned trigger;
  } cases[] = {{0x01, 4}, {0x11, 8}, {0x21, 12}, {0x31, 16}};
  for (const auto& c : cases) {
    // The added 0x06 empties both FIFOs. The bytes of the previous case are never read, so the 4
    // left from the first would make the second reach its level of 8 after only 4 more.
    console(0x05, c.ufcon | 0x06);
    clear(kIntURXD0);
    send(std::vector<std::uint8_t>(c.trigger, 'q'));
    run((c.trigger - 1) * kFrame);
    EXPECT_FALSE(pending(kIntURXD0)) << c.trigger;
    run(kFrame);
    EXPECT_TRUE(pending(kIntURXD0)) << c.trigger;
  }
}

TEST_F(UartTest, ReceiveTimeOutRaisesTheReceiveInterrupt) {
  console(0x85);  // time-out enabled, trigger 4
  send({'a'});
  // One byte is below the trigger level of 4, so only the time-out can raise the request, three
  // frame times after the byte came in.
  run(kFrame);
  run(3 * kFrame - 1);
  EXPECT_FALSE(pending(kIntURXD0));
  run(1);
  EXPECT_TRUE(pending(kIntURXD0));
}

TEST_F(UartTest, LevelReceiveInterruptHoldsWhileDataWaits) {
  console(0x105, 0x00);
  send({'a'});
  run(kFrame);
  clear(kIntURXD0);
  EXPECT_TRUE(pending(kIntURXD0));  // still held: the byte is unread
  rd(URXH);
  // The order matters: the byte has to be read first, since clearing while it waits brings the
  // request back.
  clear(kIntURXD0);
  EXPECT_FALSE(pending(kIntURXD0));
}

TEST_F(UartTest, TransmitInterruptWhenTheBufferEmpties) {
  // Pulse type, no FIFO: one request each time the holding register passes its byte on.
  console(0x05, 0x00);
  EXPECT_FALSE(pending(kIntUTXD0));
  uart.write(UTXH, 'a', 4);
  // The idle shifter takes 'a' at once, so the buffer empties with the write itself. 'b' has to
  // wait for that frame to end, which puts its request one frame later.
  EXPECT_TRUE(pending(kIntUTXD0));
  clear(kIntUTXD0);
  uart.write(UTXH, 'b', 4);
  run(kFrame);
  EXPECT_TRUE(pending(kIntUTXD0));
  // Level type: held while the buffer is empty.
  console(0x205, 0x00);
  run(2 * kFrame);
  clear(kIntUTXD0);
  EXPECT_TRUE(pending(kIntUTXD0));
}

TEST_F(UartTest, FifoTransmitInterruptAtTriggerLevel) {
  console(0x05, 0x41);  // trigger: 4 bytes or fewer
  for (int i = 0; i < 8; ++i) uart.write(UTXH, 'a', 4);
  // Drops any request raised while filling, so the one checked below comes from the FIFO draining
  // to its level.
  clear(kIntUTXD0);
  run(3 * kFrame);  // 8 - 1 in the shifter - 3 sent: 4 left
  EXPECT_TRUE(pending(kIntUTXD0));
  EXPECT_EQ(rd(UFSTAT) >> 4 & 0xF, 4u);
}

TEST_F(UartTest, LoopBackReturnsTransmittedBytesToTheReceiver) {
  console(0x25);
  uart.write(UTXH, 'L', 4);
  send({'h'});  // the line is cut off
  run(2 * kFrame);
  EXPECT_TRUE(sent.empty());
  // One byte, not two: 'h' was sent by the host but never reached the receiver.
  EXPECT_EQ(rd(UFSTAT) & 0xF, 1u);
  EXPECT_EQ(rd(URXH), 'L');
}

TEST_F(UartTest, ShortWordsCarryOnlyTheirDataBits) {
  uart.write(ULCON, 0x02, 4);  // 7 bits
  uart.write(UCON, 0x05, 4);
  uart.write(UTXH, 0xFF, 4);
  // kFrame holds only for console()'s settings, which this test does not use, so it waits a full
  // millisecond.
  run(kPsPerSec / 1000);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, 0x7F);
}

TEST_F(UartTest, SecondChannelRaisesItsOwnSources) {
  // The error source is shared with the fixture's channel; the receive and transmit sources are
  // separate.
  Uart uart1{ctx, "uart1", intc.line(kIntURXD1), intc.line(kIntUTXD1), intc.line(kIntUERR01)};
  EXPECT_EQ(uart1.name(), "uart1");
  uart1.write(UCON, 0x05, 4);
  const std::uint8_t b = 'x';
  uart1.host_send({&b, 1});
  run(kPsPerSec / 1000);
  EXPECT_TRUE(pending(kIntURXD1));
  EXPECT_FALSE(pending(kIntURXD0));
}

TEST_F(UartTest, BadAccessesAreGuestErrors) {
  rd(UTXH);
  rd(0x2C);
  uart.write(UTRSTAT, 0, 4);
  uart.write(UCON, 0x10, 4);   // send break
  uart.write(UCON, 0x0A, 4);   // DMA request modes
  uart.write(UMCON, 0x10, 4);  // automatic flow control
  uart.read(UCON, 2);
  // One error for each access above; the write of 0x0A counts once although it sets two modes.
  EXPECT_EQ(log.errors().size(), 7u);
}

TEST_F(UartTest, ResetDropsBuffersAndKeepsTheHostSending) {
  console();
  uart.write(UTXH, 'a', 4);
  send({'1', '2', '3'});
  run(kFrame);    // '1' received, '2' on the line: lost with the reset
  clock.reset();  // as the board does: events first, then the devices
  // kFrame is only right at 64 MHz, so the rate is set again after the clock's reset.
  clock.set_mclk_hz(64'000'000);
  uart.reset();
  EXPECT_EQ(rd(UTRSTAT), 0x6u);
  EXPECT_EQ(rd(UFSTAT), 0u);
  // The reset cleared the channel's settings, and the receiver must be on again before '3' can
  // arrive.
  console();
  run(2 * kFrame);
  EXPECT_EQ(rd(UFSTAT), 1u);
  EXPECT_EQ(rd(URXH), '3');
}

}  // namespace
}  // namespace sim
