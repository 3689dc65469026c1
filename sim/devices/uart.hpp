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

class Uart : public Device {
 public:
  static constexpr unsigned kFifoSize = 16;

  Uart(DeviceContext& ctx, int index);
  std::string_view name() const override { return index_ == 0 ? "uart0" : "uart1"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;

  // Every byte the UART finished sending on its TxD line, at the virtual time it ended.
  void set_tx_sink(std::function<void(std::uint8_t)> sink) { tx_sink_ = std::move(sink); }
  // Bytes arriving on the RxD line from the host, one frame after the other at the line's rate
  // (as programmed in UBRDIV and ULCON); queued when the line is busy.
  void host_send(std::span<const std::uint8_t> bytes);
  // Nothing left to put on the RxD line.
  bool host_idle() const;

  // Length of one frame at the current settings and clock rate.
  Picos frame_time() const;
  // Bytes waiting in the receive and transmit buffers (the shift registers excluded).
  unsigned rx_count() const { return static_cast<unsigned>(rx_.size()); }
  unsigned tx_count() const { return static_cast<unsigned>(tx_.size()); }

 private:
  enum Reg : std::size_t {
    kUlcon,
    kUcon,
    kUfcon,
    kUmcon,
    kUtrstat,
    kUerstat,
    kUfstat,
    kUmstat,
    kUtxh,
    kUrxh,
    kUbrdiv,
    kRegs
  };
  bool fifo_on() const { return regs_[kUfcon] & 1; }
  unsigned capacity() const { return fifo_on() ? kFifoSize : 1; }
  unsigned rx_mode() const { return regs_[kUcon] & 3; }
  unsigned tx_mode() const { return (regs_[kUcon] >> 2) & 3; }
  bool loopback() const { return regs_[kUcon] & (1u << 5); }
  std::uint8_t data_mask() const {
    return static_cast<std::uint8_t>(0xFFu >> (3 - (regs_[kUlcon] & 3)));
  }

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

  int index_;
  int src_rx_;
  int src_tx_;
  std::array<std::uint32_t, kRegs> regs_{};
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
};

}  // namespace sim
