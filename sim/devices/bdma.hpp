// Bridge DMA controller, channels BDMA0 and BDMA1.
//
// Models for channel 0: BDCON0, BDISRC0 (unit size, address direction, address), BDIDES0
// (transfer direction, address direction, address), BDICNT0 (request source, interrupt mode,
// auto-reload, enable, count in bytes) and the read-only current registers BDCSRC0, BDCDES0 and
// BDCCNT0. Enabling the channel loads the current addresses and count from the initial ones; each
// request of the IIS moves one unit between memory (incrementing, decrementing or fixed address)
// and the IIS FIFO; when the count runs out the channel raises BIT_BDMA0 if its interrupt mode is
// "at terminal count" (11) and then either reloads and goes on (auto-reload) or stops, clearing
// its enable bit.
// Not modelled (a guest error when the channel is enabled so): request sources other than the
// IIS (01), units other than half-words for the IIS, a peripheral address other than IISFIF,
// interrupt modes 01 and 10, a count of 0 or not a multiple of the unit, IO-to-IO transfers, any
// transfer on channel 1 (its registers are kept), the BDCON control bits (kept as written).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/device.hpp"

namespace sim {

namespace bdma {
// Channel n's registers are at these offsets + n x kChannelStride.
enum : std::uint32_t {
  BDCON = 0x00,
  BDISRC = 0x04,
  BDIDES = 0x08,
  BDICNT = 0x0C,
  BDCSRC = 0x10,
  BDCDES = 0x14,
  BDCCNT = 0x18,
};
constexpr std::uint32_t kChannelStride = 0x20;
// BDISRC / BDIDES: address, address direction (1 increment, 2 decrement, 3 fixed), and the
// unit size (BDISRC) or transfer direction (BDIDES)
constexpr Field ADDR{0, 28}, DIR{28, 2}, SRC_UNIT{30, 2}, DES_TRANSFER{30, 2};
// BDICNT
constexpr Field CNT_COUNT{0, 20}, CNT_ENABLE{20}, CNT_RELOAD{21}, CNT_INT_MODE{22, 2},
    CNT_SOURCE{30, 2};
inline constexpr Reg kRegs[] = {
    {BDCON, "BDCON0"},
    {BDISRC, "BDISRC0"},
    {BDIDES, "BDIDES0"},
    {BDICNT, "BDICNT0"},
    {BDCSRC, "BDCSRC0", 0, Access::ReadOnly},
    {BDCDES, "BDCDES0", 0, Access::ReadOnly},
    {BDCCNT, "BDCCNT0", 0, Access::ReadOnly},
    {kChannelStride + BDCON, "BDCON1"},
    {kChannelStride + BDISRC, "BDISRC1"},
    {kChannelStride + BDIDES, "BDIDES1"},
    {kChannelStride + BDICNT, "BDICNT1"},
    {kChannelStride + BDCSRC, "BDCSRC1", 0, Access::ReadOnly},
    {kChannelStride + BDCDES, "BDCDES1", 0, Access::ReadOnly},
    {kChannelStride + BDCCNT, "BDCCNT1", 0, Access::ReadOnly},
};
}  // namespace bdma

class Bdma : public Device {
 public:
  static constexpr std::uint32_t kIisFifo = 0x01D18010;

  // `ch0`, `ch1`: the interrupt lines of the two channels.
  Bdma(DeviceContext& ctx, std::string_view name, IrqLine ch0, IrqLine ch1);
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;

  // --- IIS requests on channel 0
  // Whether channel 0 is running and serves the IIS in this direction.
  bool serves_iis_tx() const { return ch_[0].running && ch_[0].iis_tx; }
  bool serves_iis_rx() const { return ch_[0].running && ch_[0].iis_rx; }
  // Memory to IISFIF: the unit read from memory, or nothing when the channel does not serve.
  std::optional<std::uint16_t> iis_fetch();
  // IISFIF to memory: false when the channel does not serve.
  bool iis_store(std::uint16_t value);
  // Called whenever channel 0 starts, so that the IIS can raise the requests it holds.
  void on_start(std::function<void()> f) { on_start_ = std::move(f); }

  // --- Observers
  bool running(int channel) const { return ch_[channel].running; }
  std::uint32_t current_count(int channel) const { return ch_[channel].cur_cnt; }
  std::uint32_t current_src(int channel) const { return ch_[channel].cur_src; }
  std::uint32_t current_dst(int channel) const { return ch_[channel].cur_dst; }
  std::uint64_t units_moved() const { return units_; }

 private:
  struct Channel {
    std::uint32_t con = 0, isrc = 0, ides = 0, icnt = 0;
    std::uint32_t cur_src = 0, cur_dst = 0, cur_cnt = 0;
    bool running = false;
    bool iis_tx = false, iis_rx = false;
  };
  bool describe(StateList& s) override;
  void start(int ch);
  void stop(int ch);
  void unit_done(int ch, unsigned unit);
  static std::uint32_t step(std::uint32_t addr, unsigned direction, unsigned unit);

  std::array<IrqLine, 2> lines_;
  std::array<Channel, 2> ch_{};
  std::function<void()> on_start_;
  std::uint64_t units_ = 0;
};

}  // namespace sim
