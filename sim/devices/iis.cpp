#include "iis.hpp"

#include <string>

namespace sim {
namespace {

// Frames handed to the codec in batches of at most this many samples.
constexpr std::size_t kFlushSamples = 8192;

}  // namespace

using namespace iis;

Iis::Iis(DeviceContext& ctx, std::string_view name, Uda1341& codec, Bdma& bdma)
    : Device(ctx, name, kRegs), codec_(codec), bdma_(bdma) {
  codec_.set_source([this] {
    sync();
    flush();
    return running_;
  });
  bdma_.on_start([this] {
    sync();
    serve_dma();
    schedule();
  });
  reset();
}

// The event and both callbacks hold `this`, so they must go before the object does.
Iis::~Iis() {
  ctx_.clock.cancel(event_);
  codec_.set_source(nullptr);
  bdma_.on_start(nullptr);
}

void Iis::reset() {
  sync();
  if (running_) stop();
  reset_state();
  reconfigure();
}

// The slot timing is set up again whenever the interface starts, and the recording source is
// the host's: a reset leaves them.
bool Iis::describe(StateList& s) {
  for (Fifo* f : {&tx_, &rx_}) {
    s.kept_values(f->data);
    s.value(f->head, 0u);
    s.value(f->count, 0u);
  }
  s.value(running_, false);
  s.kept(slot_ps_);
  s.kept(mclk_);
  s.kept(base_time_);
  s.kept(base_index_);
  s.kept(next_slot_);
  s.event(event_, [this](Picos when) { arm_slot(when); });
  s.kept_values(half_);
  s.kept(left_starved_);
  s.value(tx_writes_, std::uint64_t{0});
  s.queue(out_, true);
  s.kept(out_start_);
  s.queue(record_, true);
  s.kept(rec_pos_);
  s.value(underruns_, std::uint64_t{0});
  s.value(overruns_, std::uint64_t{0});
  return true;
}

void Iis::arm_slot(Picos when) {
  event_ = ctx_.clock.schedule_at(when, "iis slot", [this] {
    event_ = 0;
    sync();
    schedule();
  });
}

void Iis::set_record_source(std::vector<std::int16_t> samples) {
  // Slots already due take their samples from the old recording.
  sync();
  record_ = std::move(samples);
  rec_pos_ = 0;
}

// ---------------------------------------------------------------------------------------------
// Time

Picos Iis::compute_slot_ps() const {
  const unsigned ratio = MOD_384FS(mod()) ? 384 : 256;
  const unsigned a = PSR_A(psr()) + 1;
  return ctx_.clock.cycles(std::uint64_t{a} * ratio / 2);
}

void Iis::catch_up() {
  const Picos now = ctx_.clock.now();
  while (slot_time(next_slot_) <= now) {
    if (quiet()) {
      run_quiet((now - slot_time(next_slot_)) / slot_ps_ + 1);  // the slots due
      break;
    }
    if (only_sending()) {
      run_sending(now);
      continue;
    }
    run_slot();
  }
  if (ctx_.clock.mclk_hz() != mclk_) {  // the clock changed: later slots have a new length
    base_time_ = slot_time(next_slot_);
    base_index_ = next_slot_;
    mclk_ = ctx_.clock.mclk_hz();
    slot_ps_ = compute_slot_ps();
  }
}

bool Iis::quiet() const {
  // Nothing but zeros to send and nothing that can still enter the receive FIFO: whole runs of
  // slots then differ only in the recording source position.
  if (dma_serving()) return false;
  if (tx_on() && tx_.count > 0) return false;
  if (rx_on() && rx_.count < kFifoDepth) return false;
  return true;
}

// Silence goes to the codec in whole frames, so odd slots at either end run singly. From slot 5
// with 6 due: slot 5 alone, slots 6 to 9 as two frames, then slot 10 alone.
void Iis::run_quiet(std::uint64_t slots) {
  if (next_slot_ % 2 && slots) {  // finish the frame in progress
    run_slot();
    --slots;
  }
  const std::uint64_t frames = slots / 2;
  if (frames) {
    // Earlier samples must reach the codec before the silence that follows them.
    flush();
    codec_.play_silence(frames, slot_time(next_slot_), 2 * slot_ps_);
    if (tx_on()) underruns_ += 2 * frames;
    if (rx_on()) {
      // An odd position is first moved up to a left sample, as run_slot() would do.
      rec_pos_ += (rec_pos_ & 1) + 2 * frames;  // received and dropped
      overruns_ += 2 * frames;
    }
    next_slot_ += 2 * frames;
  }
  if (slots % 2) run_slot();
}

bool Iis::only_sending() const {
  return tx_on() && !rx_on() && !tx_dma() && !rx_dma();
}

// run_slot() for the slots due by `now` while only the transmitter works: no DMA to serve, no
// receiver; up to the slot that finds the FIFO empty (then the caller looks again).
void Iis::run_sending(Picos now) {
  Picos at = slot_time(next_slot_);
  for (; at <= now && tx_.count; at += slot_ps_) {
    const bool left = (next_slot_ & 1) == 0;
    // After an underrun the transmitter starts again with a left slot.
    if (!left && left_starved_) break;
    if (left) left_starved_ = false;
    emit(static_cast<std::int16_t>(tx_.pop()));
    ++next_slot_;
  }
  if (at <= now) run_slot();
}

void Iis::run_slot() {
  const unsigned channel = static_cast<unsigned>(next_slot_ & 1);
  const std::uint64_t before = underruns_;
  std::int16_t sample = 0;
  if (tx_on()) {
    // After an underrun the transmitter starts again with a left slot.
    if (tx_.count && (channel == 0 || !left_starved_))
      sample = static_cast<std::int16_t>(tx_.pop());
    else
      ++underruns_;
    // If the left slot found nothing, the right slot sends zero even when a sample has arrived
    // since. That sample waits for the next left slot, so the channels do not swap.
    if (channel == 0) left_starved_ = underruns_ != before;
  }
  if (rx_on()) {
    if ((rec_pos_ & 1) != channel) ++rec_pos_;  // keep the source's channels in place
    if (rx_.count < kFifoDepth) {
      const std::int16_t in = rec_pos_ < record_.size() ? record_[rec_pos_] : 0;
      rx_.push(static_cast<std::uint16_t>(codec_.record(in)));
    } else {
      // The source position moves on below all the same: the sample is lost, not delayed.
      ++overruns_;
    }
    ++rec_pos_;
  }
  // Refills the entry just sent, or empties the one just received, before the next slot.
  serve_dma();
  emit(sample);
  ++next_slot_;
}

void Iis::serve_dma() {
  if (tx_dma())
    while (tx_.count < kFifoDepth) {
      const auto v = bdma_.iis_fetch();
      if (!v) break;
      tx_.push(*v);
    }
  if (rx_dma())
    while (rx_.count > 0) {
      // The entry is popped once memory has taken it; a failed store leaves it in the FIFO.
      if (!bdma_.iis_store(rx_.data[rx_.head])) break;
      rx_.pop();
    }
}

void Iis::emit(std::int16_t sample) {
  // The codec takes the left channel while LRCK is low (the first slot of a frame) unless the
  // polarity bit says otherwise.
  const bool first = (next_slot_ & 1) == 0;
  const unsigned ch = (first ? 0u : 1u) ^ mode_.polarity;
  half_[ch] = sample;
  if (first) return;
  if (out_.empty()) out_start_ = slot_time(next_slot_ - 1);
  out_.push_back(half_[0]);
  out_.push_back(half_[1]);
  half_ = {};
  if (out_.size() >= kFlushSamples) flush();
}

void Iis::flush() {
  if (out_.empty()) return;
  codec_.play(out_, out_start_, 2 * slot_ps_);
  out_.clear();
}

void Iis::schedule() {
  const bool want = running_ && dma_serving();
  if (!want) {
    ctx_.clock.cancel(event_);
    event_ = 0;
    return;
  }
  if (ctx_.clock.pending(event_)) return;
  arm_slot(slot_time(next_slot_));
}

// ---------------------------------------------------------------------------------------------
// Configuration

void Iis::refresh_mode() {
  mode_.tx_on = running_ && MOD_TX(mod()) && !CON_TX_IDLE(con()) && FCON_TX_EN(fcon());
  mode_.rx_on = running_ && MOD_RX(mod()) && !CON_RX_IDLE(con()) && FCON_RX_EN(fcon());
  mode_.tx_fifo = FCON_TX_EN(fcon());
  mode_.tx_dma = CON_TX_DMA(con()) && mode_.tx_fifo && FCON_TX_DMA(fcon());
  mode_.rx_dma = CON_RX_DMA(con()) && FCON_RX_EN(fcon()) && FCON_RX_DMA(fcon());
  mode_.polarity = MOD_LR_POLARITY(mod());
}

void Iis::start() {
  running_ = true;
  mclk_ = ctx_.clock.mclk_hz();
  slot_ps_ = compute_slot_ps();
  base_time_ = ctx_.clock.now();
  base_index_ = next_slot_ = 0;
  half_ = {};
  left_starved_ = false;
  if (!MOD_16BIT(mod())) unmodelled("8-bit channels not modelled (taken as 16-bit)");
  if (MOD_BIT_CLOCK(mod()) == 0) guest_error("a 16 fs bit clock cannot carry 16-bit channels");
  if (MOD_BIT_CLOCK(mod()) == 3) guest_error("bit clock code 11 is not defined");
  refresh_mode();
  trace("start", {{"frame_rate", static_cast<double>(kPsPerSec) / (2.0 * slot_ps_)}});
}

void Iis::stop() {
  if (next_slot_ & 1) {  // half a frame sent: the codec gets it with silence in the other half
    out_.push_back(half_[0]);
    out_.push_back(half_[1]);
    if (out_.size() == 2) out_start_ = slot_time(next_slot_ - 1);
  }
  flush();
  running_ = false;
  refresh_mode();
  trace("stop");
}

void Iis::reconfigure() {
  refresh_mode();
  const bool run = CON_ENABLE(con()) && CON_PRESCALER(con()) && !MOD_SLAVE(mod());
  if (CON_ENABLE(con()) && MOD_SLAVE(mod()) && !running_) unmodelled("slave mode not modelled");
  if (run && !running_)
    start();
  else if (!run && running_)
    stop();
  else if (running_ && compute_slot_ps() != slot_ps_) {
    flush();
    base_time_ = slot_time(next_slot_);
    base_index_ = next_slot_;
    slot_ps_ = compute_slot_ps();
  }
  if (!FCON_TX_EN(fcon())) tx_.clear();
  if (!FCON_RX_EN(fcon())) rx_.clear();
  const unsigned ratio = MOD_384FS(mod()) ? 384 : 256;
  const unsigned a = PSR_A(psr()) + 1, b = PSR_B(psr()) + 1;
  Uda1341::Link link;
  link.clock_ratio = (ratio * a) % b == 0 ? ratio * a / b : 0;
  link.msb_justified = MOD_MSB_JUSTIFIED(mod());
  flush();
  codec_.set_link(link);
  serve_dma();
  schedule();
}

// ---------------------------------------------------------------------------------------------
// Registers

std::uint32_t Iis::read(std::uint32_t offset, unsigned size) {
  const Reg* r = decode(Dir::Read, offset, size);
  if (!r) return 0;
  sync();
  switch (r->offset) {
    case IISCON: {
      std::uint32_t v =
          con() | CON_RX_READY.bits(rx_.count != 0) | CON_TX_READY.bits(tx_.count < kFifoDepth);
      if (running_ && next_slot_ > 0)
        v |= CON_CHANNEL.bits(((next_slot_ - 1) & 1) ^ mode_.polarity);
      return v;
    }
    case IISFCON:
      return fcon() | FCON_TX_COUNT.bits(tx_.count) | FCON_RX_COUNT.bits(rx_.count);
    case IISFIF: {
      if (!FCON_RX_EN(fcon())) {
        guest_error("read of IISFIF with the receive FIFO off");
        return 0;
      }
      if (!rx_.count) {
        guest_error("read of IISFIF with the receive FIFO empty");
        return 0;
      }
      const std::uint16_t v = rx_.pop();
      serve_dma();
      schedule();
      return v;
    }
    default:
      return regs_[*r];
  }
}

void Iis::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Reg* r = decode(Dir::Write, offset, size);
  if (!r) return;
  sync();
  if (r->offset != IISFIF) {
    store(*r, value);
    reconfigure();
  } else {
    push_fifo(value);
  }
}

void Iis::fifo_refused() {
  if (!mode_.tx_fifo)
    guest_error("write of IISFIF with the transmit FIFO off: sample dropped");
  else
    guest_error("write of IISFIF with the transmit FIFO full: sample dropped");
}

Picos Iis::stable_until(std::uint32_t offset) const {
  if (offset == IISFIF) return ctx_.clock.now();  // reading the FIFO takes an entry
  if (!running_) return kForever;
  const Picos next = slot_time(next_slot_);
  if (offset == IISCON) return next;  // channel index and FIFO flags
  if (offset != IISFCON) return kForever;
  if (dma_serving()) return next;
  if (tx_on() && tx_.count > 0) return next;
  if (rx_on() && rx_.count < kFifoDepth) return next;
  return kForever;
}

// The slots of `w` on that come at or before `until`, as run_slot() takes them, on the counts
// alone; false (`w` part way) on reaching slot `last`.
bool Iis::walk(Walk& w, Picos until, std::uint64_t last) const {
  const bool sending = tx_on(), receiving = rx_on();
  for (; w.at <= until; ++w.slot, w.at += slot_ps_) {
    if (w.slot == last) return false;
    const bool left = (w.slot & 1) == 0;
    if (sending) {
      const bool sent = w.tx && (left || !w.starved);
      w.tx -= sent;
      if (left) w.starved = !sent;
    }
    w.rx += receiving && w.rx < kFifoDepth;
  }
  return true;
}

// Without DMA the FIFO counts follow from the slots alone: each slot as run_slot() takes it
// (the transmitter's restart on a left slot, the receiver's push while there is room), worked on
// the counts only. Reads of the status and the settings, and writes of IISFIF into room, are
// stated; anything else (a FIFO read, a setting written, a full FIFO, a new clock rate, over 64
// slots between two accesses) is not.
bool Iis::plan(std::span<Planned> accesses) const {
  if (dma_serving() || (running_ && ctx_.clock.mclk_hz() != mclk_)) return false;
  Walk w{next_slot_, running_ ? slot_time(next_slot_) : kForever, tx_.count, rx_.count,
         left_starved_};
  const std::uint32_t fcon_now = fcon();
  for (Planned& a : accesses) {
    if (!walk(w, a.at, w.slot + kMaxPlannedSlots)) return false;
    // Every register takes half-words and words, both ways.
    if (a.offset > IISFIF || a.offset % 4 || (a.size != 2 && a.size != 4)) return false;
    if (a.write) {
      if (a.offset != IISFIF || !mode_.tx_fifo || w.tx == kFifoDepth) return false;
      ++w.tx;
      continue;
    }
    switch (a.offset) {
      case IISCON:
        a.value = con() | CON_RX_READY.bits(w.rx != 0) | CON_TX_READY.bits(w.tx < kFifoDepth);
        if (running_ && w.slot > 0)
          a.value |= CON_CHANNEL.bits(((w.slot - 1) & 1) ^ mode_.polarity);
        a.until = w.at;
        break;
      case IISFCON:
        a.value = fcon_now | FCON_TX_COUNT.bits(w.tx) | FCON_RX_COUNT.bits(w.rx);
        a.until = w.at;
        break;
      case IISFIF:
        return false;
      default:
        a.value = regs_.at(a.offset);
        a.until = kForever;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Steady stretches

// The counts, the restart flag and the channel of the next slot as the slots leave them by `at`
// (as plan() walks them), the time from `at` to that slot, the slot length and the settings:
// what plan() reads of the model, so that equal states a whole number of frames apart plan
// alike (the values written do not enter the counts).
bool Iis::phase(Picos at, Phase& state) const {
  if (!running_ || dma_serving() || ctx_.clock.mclk_hz() != mclk_) return false;
  Walk w{next_slot_, slot_time(next_slot_), tx_.count, rx_.count, left_starved_};
  if (!walk(w, at, w.slot + kMaxPlannedSlots)) return false;
  state.words = {w.tx | w.rx << 8 | std::uint64_t{w.starved} << 16 | (w.slot & 1) << 17, w.at - at,
                 slot_ps_,
                 std::uint64_t{con()} | std::uint64_t{mod()} << 16 | std::uint64_t{fcon()} << 32 |
                     std::uint64_t{psr()} << 48};
  return true;
}

// IISFIF writes as write() makes them, without the register lookup: the slots up to each one's
// time, then the half-word into the FIFO as write() puts it; anything else through write(). While
// the transmitter has a half-word for a slot, without DMA, and the receiver is off or full, a slot
// does what run_slot() (and run_sending()) do then: the half-word sent, the restart flag cleared
// on a left slot, the received half-word dropped; other slots go through sync().
void Iis::write_at(std::span<const TimedWrite> writes) {
  const bool steady =
      running_ && ctx_.clock.mclk_hz() == mclk_ && tx_on() && !tx_dma() && !rx_dma();
  for (const TimedWrite& w : writes) {
    ctx_.clock.advance_to(w.at);
    if (w.offset != IISFIF || (w.size != 2 && w.size != 4)) {
      write(w.offset, w.value, w.size);
      continue;
    }
    while (steady && slot_time(next_slot_) <= w.at) {
      const unsigned channel = static_cast<unsigned>(next_slot_ & 1);
      if (!tx_.count || (channel && left_starved_) || (rx_on() && rx_.count < kFifoDepth)) break;
      const auto sample = static_cast<std::int16_t>(tx_.pop());
      if (channel == 0) left_starved_ = false;
      if (rx_on()) {
        if ((rec_pos_ & 1) != channel) ++rec_pos_;
        ++overruns_;
        ++rec_pos_;
      }
      emit(sample);
      ++next_slot_;
    }
    sync();
    push_fifo(w.value);
  }
}

// The counters and levels lag behind the clock until sync() has run the slots that are due.
unsigned Iis::tx_level() {
  sync();
  return tx_.count;
}
unsigned Iis::rx_level() {
  sync();
  return rx_.count;
}
std::uint64_t Iis::tx_underruns() {
  sync();
  return underruns_;
}
std::uint64_t Iis::rx_overruns() {
  sync();
  return overruns_;
}

}  // namespace sim
