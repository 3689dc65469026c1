// IIS bus interface of the S3C44B0X, in master mode, feeding the codec.
//
// Models: IISCON (interface and prescaler enable, receive and transmit idle, receive and
// transmit DMA request enables; read-only bit 6 receive FIFO ready = holds data, bit 7 transmit
// FIFO ready = has room, bit 8 channel of the current slot, 0 left), IISMOD (transfer mode,
// channel polarity, format, codec clock 256 or 384 fs), IISPSR (prescaler A for the interface's
// own clock, B for the codec clock, each dividing MCLK by N+1), IISFCON (FIFO enables and DMA
// access, read-only counts), IISFIF (one half-word per access). Once enabled with its prescaler
// the interface runs continuously: a frame lasts 256 (or 384) x (A+1) MCLK cycles, split into a
// left slot (LRCK low) and a right slot. At the start of each slot the transmitter takes one
// half-word from its 8-entry FIFO (an empty FIFO sends 0 for that slot; after a left slot sent
// empty, the right slot of that frame is sent empty too, so that the transmitter starts again on
// a left slot; a frame whose right half-word comes late has it sent in the next left slot) and
// the receiver puts one half-word into its FIFO (dropped when the FIFO is full). A FIFO whose
// enable bit is cleared is emptied. With DMA access and DMA requests enabled, BDMA0 keeps the
// transmit FIFO full and the receive FIFO empty, one unit per request. Timing: without DMA nothing
// is scheduled: the FIFOs are brought up to date from the virtual time whenever they are looked at
// (register access, codec, stable_until says when a count next changes); while BDMA0 serves the
// interface one event per slot moves the data at its real time. The receive side hears the
// recording source (set_record_source: interleaved stereo samples, consumed one per received slot,
// then silence) through the codec's ADC. Not modelled (guest errors): slave mode, 8-bit channels, a
// 16 fs bit clock with 16-bit channels. A change of MCLK while the interface runs takes effect from
// the next slot. With the prescaler disabled the interface gets no clock and does not run.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "bdma.hpp"
#include "core/device.hpp"
#include "uda1341.hpp"

namespace sim {

namespace iis {
enum : std::uint32_t { IISCON = 0x00, IISMOD = 0x04, IISPSR = 0x08, IISFCON = 0x0C, IISFIF = 0x10 };
// IISCON (bits 8:6 read-only status)
constexpr Field CON_ENABLE{0}, CON_PRESCALER{1}, CON_RX_IDLE{2}, CON_TX_IDLE{3}, CON_RX_DMA{4},
    CON_TX_DMA{5}, CON_RX_READY{6}, CON_TX_READY{7}, CON_CHANNEL{8};
// IISMOD
constexpr Field MOD_BIT_CLOCK{0, 2}, MOD_384FS{2}, MOD_16BIT{3}, MOD_MSB_JUSTIFIED{4},
    MOD_LR_POLARITY{5}, MOD_RX{6}, MOD_TX{7}, MOD_SLAVE{8};
// IISPSR: prescaler B (codec clock) and A (the interface's own clock)
constexpr Field PSR_B{0, 4}, PSR_A{4, 4};
// IISFCON (counts read-only)
constexpr Field FCON_RX_COUNT{0, 4}, FCON_TX_COUNT{4, 4}, FCON_RX_EN{8}, FCON_TX_EN{9},
    FCON_RX_DMA{10}, FCON_TX_DMA{11};
inline constexpr Reg kRegs[] = {
    {IISCON, "IISCON", 0, Access::ReadWrite, W16_32, 0x3F},
    {IISMOD, "IISMOD", 0, Access::ReadWrite, W16_32, 0x1FF},
    {IISPSR, "IISPSR", 0, Access::ReadWrite, W16_32, 0xFF},
    {IISFCON, "IISFCON", 0, Access::ReadWrite, W16_32, 0xF00},
    {IISFIF, "IISFIF", 0, Access::ReadWrite, W16_32, 0xFFFF},
};
}  // namespace iis

class Iis : public Device {
 public:
  static constexpr unsigned kFifoDepth = 8;

  Iis(DeviceContext& ctx, std::string_view name, Uda1341& codec, Bdma& bdma);
  ~Iis() override;
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;
  Picos stable_until(std::uint32_t offset) const override;
  bool plan(std::span<Planned> accesses) const override;
  bool phase(Picos at, Phase& state) const override;
  void write_at(std::span<const TimedWrite> writes) override;

  // What the receive side hears: interleaved stereo samples (left first).
  void set_record_source(std::vector<std::int16_t> samples);

  // Observers (brought up to date first).
  bool running() const { return running_; }
  unsigned tx_level();
  unsigned rx_level();
  std::uint64_t tx_underruns();                           // slots sent empty while transmitting
  std::uint64_t rx_overruns();                            // slots dropped on a full receive FIFO
  std::uint64_t tx_writes() const { return tx_writes_; }  // half-words taken from IISFIF writes
  Picos frame_ps() const { return 2 * slot_ps_; }

 private:
  struct Fifo {
    std::array<std::uint16_t, kFifoDepth> data{};
    unsigned head = 0, count = 0;
    void push(std::uint16_t v) { data[(head + count++) % kFifoDepth] = v; }
    std::uint16_t pop() {
      const std::uint16_t v = data[head];
      head = (head + 1) % kFifoDepth;
      --count;
      return v;
    }
    void clear() { head = count = 0; }
  };

  std::uint32_t con() const { return regs_[kCon]; }
  std::uint32_t mod() const { return regs_[kMod]; }
  std::uint32_t psr() const { return regs_[kPsr]; }
  std::uint32_t fcon() const { return regs_[kFcon]; }
  // What the registers and the running state say each slot does, worked out again whenever
  // either changes (refresh_mode) rather than at every slot.
  struct Mode {
    bool tx_on = false, rx_on = false;    // the transmitter sends, the receiver takes
    bool tx_dma = false, rx_dma = false;  // DMA access and requests enabled
    bool tx_fifo = false;                 // the transmit FIFO is enabled (takes IISFIF writes)
    unsigned polarity = 0;                // LRCK polarity: 1 when the first slot is the right one
  };
  void refresh_mode();
  bool tx_on() const { return mode_.tx_on; }
  bool rx_on() const { return mode_.rx_on; }
  bool tx_dma() const { return mode_.tx_dma; }
  bool rx_dma() const { return mode_.rx_dma; }
  bool dma_serving() const {
    return (tx_dma() && bdma_.serves_iis_tx()) || (rx_dma() && bdma_.serves_iis_rx());
  }
  Picos slot_time(std::uint64_t k) const { return base_time_ + (k - base_index_) * slot_ps_; }

  // Brings the FIFOs up to the current time.
  void sync() {
    if (running_ && (slot_time(next_slot_) <= ctx_.clock.now() || ctx_.clock.mclk_hz() != mclk_))
      catch_up();
  }
  bool describe(StateList& s) override;
  void loaded() override { refresh_mode(); }
  void arm_slot(Picos when);
  void catch_up();
  // IISFIF written, the FIFOs up to date: the half-word into the transmit FIFO, or refused.
  void push_fifo(std::uint32_t value) {
    if (!mode_.tx_fifo || tx_.count == kFifoDepth) return fifo_refused();
    tx_.push(static_cast<std::uint16_t>(value));
    ++tx_writes_;
  }
  void fifo_refused();
  void run_slot();
  bool only_sending() const;
  void run_sending(Picos now);
  bool quiet() const;
  void run_quiet(std::uint64_t slots);
  void serve_dma();
  void emit(std::int16_t sample);
  void flush();
  void reconfigure();
  void start();
  void stop();
  void schedule();
  Picos compute_slot_ps() const;

  // Where plan()'s walk of the slots stands: the next slot and its time, and the counts and the
  // transmitter's restart flag as the slots before it left them.
  struct Walk {
    std::uint64_t slot = 0;
    Picos at = 0;
    unsigned tx = 0, rx = 0;
    bool starved = false;
  };
  static constexpr std::uint64_t kMaxPlannedSlots = 64;  // a long stretch: not what plan() is for
  bool walk(Walk& w, Picos until, std::uint64_t last) const;

  static constexpr const Reg& kCon = row<iis::kRegs, iis::IISCON>;
  static constexpr const Reg& kMod = row<iis::kRegs, iis::IISMOD>;
  static constexpr const Reg& kPsr = row<iis::kRegs, iis::IISPSR>;
  static constexpr const Reg& kFcon = row<iis::kRegs, iis::IISFCON>;

  Uda1341& codec_;
  Bdma& bdma_;
  Fifo tx_, rx_;

  bool running_ = false;
  Mode mode_;
  Picos slot_ps_ = 16'000'000;
  std::uint32_t mclk_ = 0;  // MCLK the slot length was computed for
  Picos base_time_ = 0;
  std::uint64_t base_index_ = 0;
  std::uint64_t next_slot_ = 0;  // first slot not yet carried out
  Clock::EventId event_ = 0;

  std::array<std::int16_t, 2> half_{};  // the frame being assembled
  bool left_starved_ = false;           // the left slot of this frame found the FIFO empty
  std::uint64_t tx_writes_ = 0;
  std::vector<std::int16_t> out_;  // complete frames not yet handed to the codec
  Picos out_start_ = 0;

  std::vector<std::int16_t> record_;
  std::uint64_t rec_pos_ = 0;
  std::uint64_t underruns_ = 0, overruns_ = 0;
};

}  // namespace sim
