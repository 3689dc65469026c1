/*
 * Moves bytes between the guest's registers, the buffers and the two serial lines, with one clock
 * event marking the end of each frame. A UTXH write fills tx_, start_tx() takes one byte into the
 * shift register, and tx_done() hands it to the sink or, in loop-back, to receive(). Host bytes go
 * through host_, line_start_frame() and line_frame_done() to the same receive(), and URXH reads
 * drain rx_. update_interrupts() compares the buffers with what it saw last time, so it has to run
 * after a change of buffer or mode.
 */
#include "uart.hpp"

namespace sim {
namespace {

constexpr unsigned kRxTrigger[4] = {4, 8, 12, 16};
constexpr unsigned kTxTrigger[4] = {0, 4, 8, 12};

}  // namespace

using namespace uart;

Uart::Uart(DeviceContext& ctx, std::string_view name, IrqLine rx, IrqLine tx, IrqLine err)
    : Device(ctx, name, kRegs), rx_line_(rx), tx_line_(tx), err_line_(err) {
  reset();
}

void Uart::reset() {
  // Must come before reset_state(), which clears the level flags: after that nothing would tell
  // that a line is still asserted.
  if (rx_level_) rx_line_.set(false);
  if (tx_level_) tx_line_.set(false);
  reset_state();
  // The host goes on sending what it still has.
  if (!host_.empty()) line_start_frame();
}

bool Uart::describe(StateList& s) {
  s.queue(rx_);
  s.queue(tx_);
  // reset() starts a frame from this queue after reset_state(), so its bytes have to outlive a
  // reset.
  s.queue(host_, true);
  s.value(uerstat_, 0u);
  s.value(last_rx_, std::uint8_t{0});
  s.value(tx_busy_, false);
  s.kept(tx_shift_);
  s.event(tx_event_, [this](Picos when) { arm_tx(when); });
  s.value(line_busy_, false);  // a frame on the line during a reset is lost
  s.kept(line_byte_);
  s.event(line_event_, [this](Picos when) { arm_line(when); });
  s.event(timeout_event_, [this](Picos when) { arm_timeout(when); });
  s.value(timed_out_, false);
  s.value(rx_prev_, false);
  s.value(tx_prev_, false);
  s.value(rx_level_, false);
  s.value(tx_level_, false);
  return true;
}

void Uart::arm_tx(Picos when) {
  tx_event_ = ctx_.clock.schedule_at(when, std::string(name()) + ".tx", [this] { tx_done(); });
}

void Uart::arm_line(Picos when) {
  line_event_ =
      ctx_.clock.schedule_at(when, std::string(name()) + ".rx", [this] { line_frame_done(); });
}

void Uart::arm_timeout(Picos when) {
  timeout_event_ = ctx_.clock.schedule_at(when, std::string(name()) + ".timeout", [this] {
    if (rx_.empty()) return;
    timed_out_ = true;
    update_interrupts();
  });
}

Picos Uart::frame_time() const {
  const std::uint32_t ulcon = regs_[kUlcon];
  // Bit 5 is the top bit of the three-bit parity field and alone decides whether a parity bit is
  // sent. ULCON = 0x03 gives 1 + 8 + 0 + 1 = 10 bits.
  const unsigned bits =
      1 + (5 + LCON_WORD(ulcon)) + ((ulcon & 0x20) ? 1 : 0) + (LCON_STOP2(ulcon) ? 2 : 1);
  // The + 1 keeps a frame from having zero length when UBRDIV is 0. Ten bits at UBRDIV = 129 take
  // 10 x 16 x 130 = 20800 cycles.
  const std::uint64_t cycles = std::uint64_t{bits} * 16 * (regs_[kUbrdiv] + 1);
  return static_cast<Picos>(static_cast<unsigned __int128>(cycles) * kPsPerSec /
                            ctx_.clock.mclk_hz());
}

// ---- transmitter ----

void Uart::start_tx() {
  // Callers need not check anything first: a running frame, an empty buffer or a disabled
  // transmitter makes this a no-op.
  if (tx_busy_ || tx_.empty() || tx_mode() == 0) return;
  tx_shift_ = tx_.front();
  tx_.pop_front();
  tx_busy_ = true;
  arm_tx(ctx_.clock.now() + frame_time());
}

void Uart::tx_done() {
  tx_busy_ = false;
  const std::uint8_t byte = tx_shift_ & data_mask();
  trace("tx", {{"byte", byte}});
  if (loopback())
    receive(byte);
  else if (tx_sink_)
    tx_sink_(byte);
  // Runs before update_interrupts() so that the next byte has already left tx_. Without the FIFO
  // that is what empties the buffer and raises the transmit condition.
  start_tx();
  update_interrupts();
}

// ---- receiver and the host's side of RxD ----

void Uart::host_send(std::span<const std::uint8_t> bytes) {
  if (host_observer_) host_observer_(bytes);
  host_.insert(host_.end(), bytes.begin(), bytes.end());
  // On a busy line the new bytes just wait: line_frame_done() starts the next frame itself.
  if (!line_busy_) line_start_frame();
}

bool Uart::host_idle() const {
  return host_.empty() && !line_busy_;
}

void Uart::line_start_frame() {
  if (host_.empty()) return;
  line_byte_ = host_.front();
  host_.pop_front();
  line_busy_ = true;
  arm_line(ctx_.clock.now() + frame_time());
}

void Uart::line_frame_done() {
  line_busy_ = false;
  const std::uint8_t byte = line_byte_ & data_mask();
  // A lost frame still took its time on the line and has left host_, so the host's queue drains at
  // the same pace whether or not anyone listens.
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
    // back() exists because the capacity is at least 1. If the FIFO was switched off with several
    // bytes unread, the newest one is replaced.
    if (!fifo_on()) rx_.back() = byte;
    trace("overrun");
    if (CON_ERR_IRQ(regs_[kUcon])) err_line_.pulse();
  } else {
    rx_.push_back(byte);
  }
  // An overrun restarts the time-out as well, since the line was not idle.
  timed_out_ = false;
  schedule_timeout();
  update_interrupts();
}

void Uart::schedule_timeout() {
  // Cancelling first leaves at most one time-out pending. A URXH read comes here too, so the three
  // frames count from the last byte received or read.
  ctx_.clock.cancel(timeout_event_);
  if (!fifo_on() || !CON_TIMEOUT(regs_[kUcon]) || rx_.empty()) return;
  arm_timeout(ctx_.clock.now() + 3 * frame_time());
}

// ---- interrupts ----

bool Uart::rx_ready() const {
  if (!fifo_on()) return !rx_.empty();
  // With trigger code 1, seven bytes are not enough until the time-out sets timed_out_; the eighth
  // makes the condition true at once.
  return rx_.size() >= kRxTrigger[FCON_RX_TRIGGER(regs_[kUfcon])] || (timed_out_ && !rx_.empty());
}

bool Uart::tx_ready() const {
  if (!fifo_on()) return tx_.empty();
  return tx_.size() <= kTxTrigger[FCON_TX_TRIGGER(regs_[kUfcon])];
}

void Uart::update_interrupts() {
  const bool rx = rx_ready();
  const bool tx = tx_ready();
  const bool rx_on = rx_mode() == 1;
  const bool tx_on = tx_mode() == 1;
  const bool rx_level_type = CON_RX_LEVEL(regs_[kUcon]);
  const bool tx_level_type = CON_TX_LEVEL(regs_[kUcon]);
  const bool rx_lvl = rx_level_type && rx_on && rx;
  const bool tx_lvl = tx_level_type && tx_on && tx;
  // The line is driven only on a change, so repeated calls with the same state have no effect.
  if (rx_lvl != rx_level_) rx_line_.set(rx_lvl);
  if (tx_lvl != tx_level_) tx_line_.set(tx_lvl);
  rx_level_ = rx_lvl;
  tx_level_ = tx_lvl;
  // Pulse type: one request when the condition starts to hold.
  if (!rx_level_type && rx_on && rx && !rx_prev_) rx_line_.pulse();
  if (!tx_level_type && tx_on && tx && !tx_prev_) tx_line_.pulse();
  // Stored whatever the mode, so switching interrupts on while the condition already holds sends
  // no pulse.
  rx_prev_ = rx;
  tx_prev_ = tx;
}

void Uart::check_modes(std::uint32_t ucon) {
  // Only reports; the caller still stores the mode. Modes 2 and 3 move bytes like mode 1 but raise
  // no receive or transmit requests.
  if (CON_RX_MODE(ucon) >= 2 || CON_TX_MODE(ucon) >= 2)
    unmodelled("UCON " + hex(ucon) + " selects a DMA request mode: not modelled (no requests)");
  if (CON_BREAK(ucon)) unmodelled("send break (UCON bit 4) is not modelled; ignored");
}

// ---- registers ----

std::uint32_t Uart::read(std::uint32_t offset, unsigned size) {
  const Reg* r = decode(Dir::Read, offset, size);
  if (!r) return 0;
  switch (r->offset) {
    case UTRSTAT:
      return (rx_.empty() ? 0u : 1u) | (tx_.empty() ? 2u : 0u) |
             (tx_.empty() && !tx_busy_ ? 4u : 0u);
    case UERSTAT: {
      const std::uint32_t v = uerstat_;
      uerstat_ = 0;
      return v;
    }
    case UFSTAT: {
      const std::uint32_t rx = rx_count(), tx = tx_count();
      // Three bytes received and 16 waiting to be sent read as 3 | 0 | 0x200 = 0x203.
      return (rx & 0xF) | ((tx & 0xF) << 4) | (rx >= kFifoSize ? 1u << 8 : 0) |
             (tx >= kFifoSize ? 1u << 9 : 0);
    }
    case UMSTAT:
      return 1;  // CTS active, no change
    case URXH:
      if (!rx_.empty()) {
        last_rx_ = rx_.front();
        rx_.pop_front();
        timed_out_ = false;
        schedule_timeout();
        update_interrupts();
      }
      // Reading an empty buffer returns the last byte again and changes nothing.
      return last_rx_;
    default:
      return regs_[*r];
  }
}

void Uart::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Reg* r = decode(Dir::Write, offset, size);
  if (!r) return;
  value &= r->mask;
  switch (r->offset) {
    case UTXH:
      if (tx_.size() >= capacity()) {
        guest_error("UTXH written with the transmit buffer full: byte " + hex(value) + " lost");
        return;
      }
      tx_.push_back(static_cast<std::uint8_t>(value));
      update_interrupts();  // the buffer held data, if only until the shift register takes it
      start_tx();
      break;
    case UFCON:
      if (FCON_RX_RESET(value)) {
        rx_.clear();
        timed_out_ = false;
        ctx_.clock.cancel(timeout_event_);
      }
      if (FCON_TX_RESET(value)) tx_.clear();
      // The two reset bits act once and are not stored, so they read back as 0.
      store(*r, value & ~(FCON_RX_RESET.mask() | FCON_TX_RESET.mask()));
      break;
    case UCON:
      check_modes(value);
      store(*r, value & ~CON_BREAK.mask());
      // The write may have enabled the transmitter while bytes were waiting in tx_. It follows
      // store() because start_tx() reads the mode from the register.
      start_tx();
      schedule_timeout();
      break;
    case ULCON:
      if (LCON_INFRARED(value)) unmodelled("infra-red mode (ULCON bit 6) is not modelled");
      store(*r, value);
      break;
    case UMCON:
      if (MCON_AFC(value)) unmodelled("automatic flow control (UMCON bit 4) is not modelled");
      store(*r, value);
      break;
    default:
      store(*r, value);
      break;
  }
  // Also needed for plain stores: the FIFO enable, trigger levels and modes all feed the interrupt
  // conditions.
  update_interrupts();
}

}  // namespace sim
