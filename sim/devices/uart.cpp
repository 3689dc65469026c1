/*
 * Bytes pass through three queues, paced by clock events. A UTXH write fills tx_, start_tx() moves
 * one byte to the shift register, and tx_done() hands it to the sink or, in loop-back, to
 * receive(). On the other side host_send() fills host_, one frame at a time crosses the line, and
 * receive() stores it in rx_ until URXH is read. Code that changes a buffer or a setting finishes
 * with update_interrupts(), which compares the new conditions with the remembered ones to drive
 * levels and pulses.
 */
#include "uart.hpp"

#include "intc.hpp"

namespace sim {
namespace {

// Rows must stay in the order of enum Reg: the index found here is compared with the enumerators
// and also selects the entry of regs_ and kRegMask. The reset values of the status rows are copied
// to regs_, but read() computes those registers afresh.
constexpr RegSpec kRegTable[] = {
    {0x00, "ULCON", 0},
    {0x04, "UCON", 0},
    {0x08, "UFCON", 0},
    {0x0C, "UMCON", 0},
    {0x10, "UTRSTAT", 0x6, true, false},
    {0x14, "UERSTAT", 0, true, false},
    {0x18, "UFSTAT", 0, true, false},
    {0x1C, "UMSTAT", 0x1, true, false},
    {0x20, "UTXH", 0, false, true},
    {0x24, "URXH", 0, true, false},
    {0x28, "UBRDIV", 0},
};
constexpr std::uint32_t kRegMask[] = {0x7F, 0x3FF, 0xF7, 0x11, 0, 0, 0, 0, 0xFF, 0, 0xFFFF};
static_assert(std::size(kRegTable) == std::size(kRegMask));

constexpr std::uint32_t kUconBreak = 1u << 4;
constexpr std::uint32_t kUconErrIrq = 1u << 6;
constexpr std::uint32_t kUconTimeout = 1u << 7;
constexpr std::uint32_t kUconRxLevel = 1u << 8;
constexpr std::uint32_t kUconTxLevel = 1u << 9;
constexpr std::uint32_t kUfconRxReset = 1u << 1;
constexpr std::uint32_t kUfconTxReset = 1u << 2;

constexpr unsigned kRxTrigger[4] = {4, 8, 12, 16};
constexpr unsigned kTxTrigger[4] = {0, 4, 8, 12};

}  // namespace

Uart::Uart(DeviceContext& ctx, int index)
    : Device(ctx),
      index_(index),
      src_rx_(index == 0 ? kIntURXD0 : kIntURXD1),
      src_tx_(index == 0 ? kIntUTXD0 : kIntUTXD1) {
  reset();
}

// Events are cancelled first, so no callback of an old frame can run on the cleared state. The
// sink and the bytes still in host_ survive.
void Uart::reset() {
  ctx_.clock.cancel(tx_event_);
  ctx_.clock.cancel(line_event_);
  ctx_.clock.cancel(timeout_event_);
  for (std::size_t i = 0; i < kRegs; ++i) regs_[i] = kRegTable[i].reset_value;
  rx_.clear();
  tx_.clear();
  uerstat_ = 0;
  last_rx_ = 0;
  tx_busy_ = false;
  line_busy_ = false;  // a frame on the line during the reset is lost
  timed_out_ = false;
  rx_prev_ = tx_prev_ = false;
  // Only a line this channel has raised is lowered, so the call from the constructor leaves the
  // interrupt controller alone.
  if (rx_level_) ctx_.intc.set_level(src_rx_, false);
  if (tx_level_) ctx_.intc.set_level(src_tx_, false);
  rx_level_ = tx_level_ = false;
  // The host goes on sending what it still has.
  if (!host_.empty()) line_start_frame();
}

// With ULCON = 3 (8 data bits, no parity, one stop bit) a frame is 1 + 8 + 0 + 1 = 10 bits; with
// UBRDIV = 0 that makes 160 MCLK cycles, 2.5 us at 64 MHz. The product is formed in 128 bits
// because the longest frame, 12 bits at UBRDIV = 0xFFFF, gives about 1.26e19, beyond a signed
// 64-bit value.
Picos Uart::frame_time() const {
  const std::uint32_t ulcon = regs_[kUlcon];
  const unsigned bits = 1 + (5 + (ulcon & 3)) + ((ulcon & 0x20) ? 1 : 0) + ((ulcon & 4) ? 2 : 1);
  const std::uint64_t cycles = std::uint64_t{bits} * 16 * (regs_[kUbrdiv] + 1);
  return static_cast<Picos>(static_cast<unsigned __int128>(cycles) * kPsPerSec /
                            ctx_.clock.mclk_hz());
}

// ---- transmitter ----

void Uart::start_tx() {
  if (tx_busy_ || tx_.empty() || tx_mode() == 0) return;
  tx_shift_ = tx_.front();
  tx_.pop_front();
  tx_busy_ = true;
  tx_event_ =
      ctx_.clock.schedule_in(frame_time(), std::string(name()) + ".tx", [this] { tx_done(); });
}

void Uart::tx_done() {
  tx_busy_ = false;
  const std::uint8_t byte = tx_shift_ & data_mask();
  trace("tx", {{"byte", byte}});
  if (loopback())
    receive(byte);
  else if (tx_sink_)
    tx_sink_(byte);
  // The next byte is taken before the interrupts are evaluated, so the drop in the buffer shows in
  // this same event. With a trigger level of 4 and five bytes queued, taking one leaves four and
  // the transmit condition begins here.
  start_tx();
  update_interrupts();
}

// ---- receiver and the host's side of RxD ----

void Uart::host_send(std::span<const std::uint8_t> bytes) {
  host_.insert(host_.end(), bytes.begin(), bytes.end());
  if (!line_busy_) line_start_frame();
}

bool Uart::host_idle() const {
  return host_.empty() && !line_busy_;
}

// The caller must make sure the line is free, as this does not test line_busy_; a second call
// would replace the byte on the line.
void Uart::line_start_frame() {
  if (host_.empty()) return;
  line_byte_ = host_.front();
  host_.pop_front();
  line_busy_ = true;
  line_event_ = ctx_.clock.schedule_in(frame_time(), std::string(name()) + ".rx",
                                       [this] { line_frame_done(); });
}

void Uart::line_frame_done() {
  line_busy_ = false;
  const std::uint8_t byte = line_byte_ & data_mask();
  // Loop-back is tested before the receiver mode, so it is the reason traced when both apply. A
  // lost byte is not queued again.
  if (loopback()) {
    trace("rx_lost", {{"byte", byte}, {"why", "loop-back"}});
  } else if (rx_mode() == 0) {
    trace("rx_lost", {{"byte", byte}, {"why", "receiver disabled"}});
  } else {
    receive(byte);
  }
  line_start_frame();
}

void Uart::receive(std::uint8_t byte) {
  trace("rx", {{"byte", byte}});
  if (rx_.size() >= capacity()) {
    // Overrun: a FIFO keeps what it holds; the holding register takes the new byte.
    uerstat_ |= 1;
    // back() is valid here: the capacity is at least 1, so a full buffer holds a byte.
    if (!fifo_on()) rx_.back() = byte;
    trace("overrun");
    // The error source does not depend on index_: both channels request the same one.
    if (regs_[kUcon] & kUconErrIrq) ctx_.intc.request(kIntUERR01);
  } else {
    rx_.push_back(byte);
  }
  // Any arriving byte restarts the time-out, even one lost to an overrun.
  timed_out_ = false;
  schedule_timeout();
  update_interrupts();
}

// Cancelling before scheduling keeps at most one time-out pending. It is called after each arrival
// and each URXH read that takes a byte, so the three frames count from the latest of these.
void Uart::schedule_timeout() {
  ctx_.clock.cancel(timeout_event_);
  if (!fifo_on() || !(regs_[kUcon] & kUconTimeout) || rx_.empty()) return;
  timeout_event_ =
      ctx_.clock.schedule_in(3 * frame_time(), std::string(name()) + ".timeout", [this] {
        if (rx_.empty()) return;
        timed_out_ = true;
        update_interrupts();
      });
}

// ---- interrupts ----

bool Uart::rx_ready() const {
  if (!fifo_on()) return !rx_.empty();
  return rx_.size() >= kRxTrigger[(regs_[kUfcon] >> 4) & 3] || (timed_out_ && !rx_.empty());
}

bool Uart::tx_ready() const {
  if (!fifo_on()) return tx_.empty();
  return tx_.size() <= kTxTrigger[(regs_[kUfcon] >> 6) & 3];
}

// A level line is set only when its state changes, and it also falls when UCON leaves level type
// or interrupt mode. A pulse needs the condition to have been false at the previous call, so
// callers must run this after each change that could end or begin a condition.
void Uart::update_interrupts() {
  const bool rx = rx_ready();
  const bool tx = tx_ready();
  const bool rx_on = rx_mode() == 1;
  const bool tx_on = tx_mode() == 1;
  const bool rx_lvl = (regs_[kUcon] & kUconRxLevel) && rx_on && rx;
  const bool tx_lvl = (regs_[kUcon] & kUconTxLevel) && tx_on && tx;
  if (rx_lvl != rx_level_) ctx_.intc.set_level(src_rx_, rx_lvl);
  if (tx_lvl != tx_level_) ctx_.intc.set_level(src_tx_, tx_lvl);
  rx_level_ = rx_lvl;
  tx_level_ = tx_lvl;
  // Pulse type: one request when the condition starts to hold.
  if (!(regs_[kUcon] & kUconRxLevel) && rx_on && rx && !rx_prev_) ctx_.intc.request(src_rx_);
  if (!(regs_[kUcon] & kUconTxLevel) && tx_on && tx && !tx_prev_) ctx_.intc.request(src_tx_);
  // Recorded whatever the mode, so a condition already seen to hold gives no pulse when UCON later
  // enables the interrupt.
  rx_prev_ = rx;
  tx_prev_ = tx;
}

// Only reports. In modes 2 and 3 bytes still move, because the transfer code tests for mode 0
// alone, but no data interrupt comes, because update_interrupts() wants mode 1.
void Uart::check_modes(std::uint32_t ucon) {
  const unsigned rx = ucon & 3;
  const unsigned tx = (ucon >> 2) & 3;
  if (rx >= 2 || tx >= 2)
    guest_error("UCON " + hex(ucon) + " selects a DMA request mode: not modelled (no requests)");
  if (ucon & kUconBreak) guest_error("send break (UCON bit 4) is not modelled; ignored");
}

// ---- registers ----

std::uint32_t Uart::read(std::uint32_t offset, unsigned size) {
  // Words everywhere; the data register also takes a byte.
  const auto idx = find_reg(kRegTable, offset);
  if (!idx || (size != 4 && !(*idx == kUrxh && size == 1))) {
    unknown_register("read", offset, size);
    return 0;
  }
  if (!kRegTable[*idx].readable) {
    guest_error("read of write-only register " + std::string(kRegTable[*idx].name));
    return 0;
  }
  switch (*idx) {
    case kUtrstat:
      return (rx_.empty() ? 0u : 1u) | (tx_.empty() ? 2u : 0u) |
             (tx_.empty() && !tx_busy_ ? 4u : 0u);
    case kUerstat: {
      const std::uint32_t v = uerstat_;
      uerstat_ = 0;
      return v;
    }
    case kUfstat: {
      const std::uint32_t rx = rx_count(), tx = tx_count();
      return (rx & 0xF) | ((tx & 0xF) << 4) | (rx >= kFifoSize ? 1u << 8 : 0) |
             (tx >= kFifoSize ? 1u << 9 : 0);
    }
    case kUmstat:
      return 1;  // CTS active, no change
    case kUrxh:
      // Reading an empty buffer repeats the last byte taken and changes nothing.
      if (!rx_.empty()) {
        last_rx_ = rx_.front();
        rx_.pop_front();
        timed_out_ = false;
        schedule_timeout();
        // Lets rx_prev_ fall when the read ends the condition; without it the next refill would
        // raise no pulse.
        update_interrupts();
      }
      return last_rx_;
    default:
      return regs_[*idx];
  }
}

void Uart::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  // Words everywhere; the data register also takes a byte.
  const auto idx = find_reg(kRegTable, offset);
  if (!idx || (size != 4 && !(*idx == kUtxh && size == 1))) {
    unknown_register("write", offset, size);
    return;
  }
  if (!kRegTable[*idx].writable) {
    guest_error("write to read-only register " + std::string(kRegTable[*idx].name));
    return;
  }
  value &= kRegMask[*idx];
  switch (*idx) {
    case kUtxh:
      // The shift register is not counted: without FIFO a second byte is accepted while the first
      // is being sent, and a third is refused.
      if (tx_.size() >= capacity()) {
        guest_error("UTXH written with the transmit buffer full: byte " + hex(value) + " lost");
        return;
      }
      tx_.push_back(static_cast<std::uint8_t>(value));
      // Clears tx_prev_ when the new byte ends the condition. If start_tx() then empties the
      // buffer, the call at the end of write() sees the condition begin again and sends a pulse.
      update_interrupts();  // the buffer held data, if only until the shift register takes it
      start_tx();
      break;
    case kUfcon:
      if (value & kUfconRxReset) {
        rx_.clear();
        timed_out_ = false;
        ctx_.clock.cancel(timeout_event_);
      }
      // Drops only the waiting bytes; a frame already in the shift register is still sent.
      if (value & kUfconTxReset) tx_.clear();
      regs_[kUfcon] = value & ~(kUfconRxReset | kUfconTxReset);
      break;
    case kUcon:
      check_modes(value);
      regs_[kUcon] = value & ~kUconBreak;
      // Bytes written while the transmitter was disabled start to go out here, and the time-out is
      // armed or cancelled to follow bit 7.
      start_tx();
      schedule_timeout();
      break;
    case kUlcon:
      if (value & 0x40) guest_error("infra-red mode (ULCON bit 6) is not modelled");
      regs_[kUlcon] = value;
      break;
    case kUmcon:
      if (value & 0x10) guest_error("automatic flow control (UMCON bit 4) is not modelled");
      regs_[kUmcon] = value;
      break;
    default:
      regs_[*idx] = value;
      break;
  }
  update_interrupts();
}

}  // namespace sim
