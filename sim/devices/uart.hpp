// UART channel of the S3C44B0X (UART0 and UART1 are two instances of this model).
//
// Models: every register of the channel (ULCON, UCON, UFCON, UMCON, UTRSTAT, UERSTAT, UFSTAT,
// UMSTAT, UTXH, URXH, UBRDIV); the 16-byte transmit and receive FIFOs when UFCON enables them
// (a one-byte holding register each otherwise) and their reset bits; the frame timing, one frame
// being (1 start + data bits + parity bit + stop bits) x 16 x (UBRDIV + 1) MCLK cycles, the
// transmitter moving one byte at a time from the buffer into its shift register and handing it to
// the TxD sink when its frame ends; RxD fed by the host one frame after the other at the line's
// rate; UTRSTAT (bit 0 receive data ready, bit 1 transmit buffer empty, bit 2 transmitter empty),
// UFSTAT (counts in bits 3:0 and 7:4, full flags in bits 8 and 9: a full FIFO of 16 bytes reads a
// count of 0 with its full flag set); receive overrun (UERSTAT bit 0, read-to-clear; in FIFO mode
// the new byte is lost, without FIFO it overwrites the unread one) with the UERR01 interrupt when
// UCON bit 6 enables it; the receive and transmit interrupts of UCON's interrupt/polling mode,
// pulse or level type: receive when data is ready (FIFO: count at or above the trigger level of
// UFCON bits 5:4, 4/8/12/16 bytes, or a time-out of 3 frames without a new byte while UCON bit 7
// enables it), transmit when the buffer is empty (FIFO: count at or below the trigger level of
// UFCON bits 7:6, 0/4/8/12 bytes); loop-back mode (TxD returns to the receiver, the line and the
// host's frames are cut off); UMSTAT with CTS always active (the host is always ready).
// The host speaks the frame format the channel is programmed with, so parity, frame and break
// errors never occur. A byte is timed at the clock rate in force when its frame starts.
// Not modelled (guest errors if used): send break, infra-red mode, automatic flow control, the
// DMA request modes of UCON. A receiver in disabled mode (UCON bits 1:0 = 0) loses the frames
// that arrive; a transmitter in disabled mode keeps its buffer until it is enabled.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>

#include "core/device.hpp"

namespace sim {

namespace uart {
enum : std::uint32_t {
  ULCON = 0x00,
  UCON = 0x04,
  UFCON = 0x08,
  UMCON = 0x0C,
  UTRSTAT = 0x10,
  UERSTAT = 0x14,
  UFSTAT = 0x18,
  UMSTAT = 0x1C,
  UTXH = 0x20,
  URXH = 0x24,
  UBRDIV = 0x28,
};
// ULCON
constexpr Field LCON_WORD{0, 2}, LCON_STOP2{2}, LCON_PARITY{3, 3}, LCON_INFRARED{6};
// UCON
constexpr Field CON_RX_MODE{0, 2}, CON_TX_MODE{2, 2}, CON_BREAK{4}, CON_LOOPBACK{5}, CON_ERR_IRQ{6},
    CON_TIMEOUT{7}, CON_RX_LEVEL{8}, CON_TX_LEVEL{9};
// UFCON
constexpr Field FCON_ENABLE{0}, FCON_RX_RESET{1}, FCON_TX_RESET{2}, FCON_RX_TRIGGER{4, 2},
    FCON_TX_TRIGGER{6, 2};
// UMCON
constexpr Field MCON_AFC{4};
// The data registers also take a byte.
inline constexpr Reg kRegs[] = {
    {ULCON, "ULCON", 0, Access::ReadWrite, W32, 0x7F},
    {UCON, "UCON", 0, Access::ReadWrite, W32, 0x3FF},
    {UFCON, "UFCON", 0, Access::ReadWrite, W32, 0xF7},
    {UMCON, "UMCON", 0, Access::ReadWrite, W32, 0x11},
    {UTRSTAT, "UTRSTAT", 0x6, Access::ReadOnly},
    {UERSTAT, "UERSTAT", 0, Access::ReadOnly},
    {UFSTAT, "UFSTAT", 0, Access::ReadOnly},
    {UMSTAT, "UMSTAT", 0x1, Access::ReadOnly},
    {UTXH, "UTXH", 0, Access::WriteOnly, W8 | W32, 0xFF},
    {URXH, "URXH", 0, Access::ReadOnly, W8 | W32},
    {UBRDIV, "UBRDIV", 0, Access::ReadWrite, W32, 0xFFFF},
};
}  // namespace uart

class Uart : public Device {
 public:
  static constexpr unsigned kFifoSize = 16;

  // `rx`, `tx`, `err`: the receive, transmit and error interrupt lines.
  Uart(DeviceContext& ctx, std::string_view name, IrqLine rx, IrqLine tx, IrqLine err);
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;

  // Every byte the UART finished sending on its TxD line, at the virtual time it ended.
  void set_tx_sink(std::function<void(std::uint8_t)> sink) { tx_sink_ = std::move(sink); }
  // Bytes arriving on the RxD line from the host, one frame after the other at the line's rate
  // (as programmed in UBRDIV and ULCON); queued when the line is busy.
  void host_send(std::span<const std::uint8_t> bytes);
  // Told of every host_send() (a recorder of the session's inputs).
  void set_host_observer(std::function<void(std::span<const std::uint8_t>)> f) {
    host_observer_ = std::move(f);
  }
  // Nothing left to put on the RxD line.
  bool host_idle() const;

  // Length of one frame at the current settings and clock rate.
  Picos frame_time() const;
  // Bytes waiting in the receive and transmit buffers (the shift registers excluded).
  unsigned rx_count() const { return static_cast<unsigned>(rx_.size()); }
  unsigned tx_count() const { return static_cast<unsigned>(tx_.size()); }

 private:
  static constexpr const Reg& kUlcon = row<uart::kRegs, uart::ULCON>;
  static constexpr const Reg& kUcon = row<uart::kRegs, uart::UCON>;
  static constexpr const Reg& kUfcon = row<uart::kRegs, uart::UFCON>;
  static constexpr const Reg& kUbrdiv = row<uart::kRegs, uart::UBRDIV>;

  bool fifo_on() const { return uart::FCON_ENABLE(regs_[kUfcon]); }
  unsigned capacity() const { return fifo_on() ? kFifoSize : 1; }
  unsigned rx_mode() const { return uart::CON_RX_MODE(regs_[kUcon]); }
  unsigned tx_mode() const { return uart::CON_TX_MODE(regs_[kUcon]); }
  bool loopback() const { return uart::CON_LOOPBACK(regs_[kUcon]); }
  std::uint8_t data_mask() const {
    return static_cast<std::uint8_t>(0xFFu >> (3 - uart::LCON_WORD(regs_[kUlcon])));
  }

  bool describe(StateList& s) override;
  void arm_tx(Picos when);
  void arm_line(Picos when);
  void arm_timeout(Picos when);
  void start_tx();
  void tx_done();
  void line_start_frame();
  void line_frame_done();
  void receive(std::uint8_t byte);
  void schedule_timeout();
  bool rx_ready() const;
  bool tx_ready() const;
  void update_interrupts();
  void check_modes(std::uint32_t ucon);

  IrqLine rx_line_, tx_line_, err_line_;
  std::deque<std::uint8_t> rx_;
  std::deque<std::uint8_t> tx_;
  std::deque<std::uint8_t> host_;
  std::uint32_t uerstat_ = 0;
  std::uint8_t last_rx_ = 0;
  bool tx_busy_ = false;
  std::uint8_t tx_shift_ = 0;
  Clock::EventId tx_event_ = 0;
  bool line_busy_ = false;
  std::uint8_t line_byte_ = 0;
  Clock::EventId line_event_ = 0;
  Clock::EventId timeout_event_ = 0;
  bool timed_out_ = false;
  bool rx_prev_ = false;
  bool tx_prev_ = false;
  bool rx_level_ = false;
  bool tx_level_ = false;
  std::function<void(std::uint8_t)> tx_sink_;
  std::function<void(std::span<const std::uint8_t>)> host_observer_;
};

}  // namespace sim
