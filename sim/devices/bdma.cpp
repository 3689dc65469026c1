/*
 * Models a DMA register block that moves half-words between memory and the IIS FIFO. Setting the
 * enable bit in BDICNT runs start(), which copies the addresses and count into working registers
 * and turns the channel on only if the set-up is one it models. No data moves by itself: each call
 * of iis_fetch() or iis_store() moves one unit, and unit_done() then counts down and at zero may
 * pulse the interrupt line, and reloads or ends. `running` and the enable bit in icnt must change
 * together.
 */
#include "bdma.hpp"

#include <string>

#include "core/bus.hpp"

namespace sim {
namespace {

constexpr std::uint32_t kEnable = bdma::CNT_ENABLE.mask();
constexpr std::uint32_t kCountMask = bdma::CNT_COUNT.mask();
constexpr std::uint32_t kAddrMask = bdma::ADDR.mask();
constexpr unsigned kInc = 1, kDec = 2, kFixed = 3;

}  // namespace

using namespace bdma;

Bdma::Bdma(DeviceContext& ctx, std::string_view name, IrqLine ch0, IrqLine ch1)
    : Device(ctx, name, kRegs), lines_{ch0, ch1} {
  reset();
}

void Bdma::reset() {
  reset_state();
}

bool Bdma::describe(StateList& s) {
  for (Channel& c : ch_) {
    for (std::uint32_t* r : {&c.con, &c.isrc, &c.ides, &c.icnt, &c.cur_src, &c.cur_dst, &c.cur_cnt})
      s.value(*r, 0u);
    s.value(c.running, false);
    s.value(c.iis_tx, false);
    s.value(c.iis_rx, false);
  }
  s.value(units_, std::uint64_t{0});
  return true;
}

std::uint32_t Bdma::read(std::uint32_t offset, unsigned size) {
  if (!decode(Dir::Read, offset, size)) return 0;
  const Channel& c = ch_[offset / kChannelStride];
  switch (offset % kChannelStride) {
    case BDCON:
      return c.con;
    case BDISRC:
      return c.isrc;
    case BDIDES:
      return c.ides;
    case BDICNT:
      return c.icnt;
    case BDCSRC:
      // The working address was masked when it was set, so it can be joined to BDISRC's control
      // bits.
      return (c.isrc & ~kAddrMask) | c.cur_src;
    case BDCDES:
      return (c.ides & ~kAddrMask) | c.cur_dst;
    default:
      return (c.icnt & ~(kCountMask | kEnable)) | (c.running ? kEnable : 0) | c.cur_cnt;
  }
}

void Bdma::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (!decode(Dir::Write, offset, size)) return;
  const int n = static_cast<int>(offset / kChannelStride);
  Channel& c = ch_[n];
  switch (offset % kChannelStride) {
    case BDCON:
      c.con = value;
      break;
    case BDISRC:
      c.isrc = value;
      break;
    case BDIDES:
      c.ides = value;
      break;
    default: {  // BDICNT
      const bool was = c.icnt & kEnable;
      c.icnt = value;
      // Only a change from 0 to 1 starts; a write with enable already set leaves the working count
      // alone until a reload takes the new value.
      if ((value & kEnable) && !was)
        start(n);
      else if (!(value & kEnable) && c.running)
        stop(n);
      break;
    }
  }
}

void Bdma::start(int n) {
  Channel& c = ch_[n];
  c.cur_src = c.isrc & kAddrMask;
  c.cur_dst = c.ides & kAddrMask;
  c.cur_cnt = c.icnt & kCountMask;
  c.iis_tx = c.iis_rx = false;
  const std::string ch = "BDMA" + std::to_string(n) + ": ";
  auto refuse = [&](const std::string& why) {
    guest_error(ch + why);
    // Clearing enable makes the guest's next enabling write a fresh 0-to-1 change.
    c.icnt &= ~kEnable;
  };
  if (n != 0) return refuse("transfers on channel 1 not modelled");
  if (CNT_SOURCE(c.icnt) != 1) return refuse("request sources other than the IIS not modelled");
  const unsigned ints = CNT_INT_MODE(c.icnt);
  if (ints == 1 || ints == 2) return refuse("interrupt modes 01 and 10 not modelled");
  if (SRC_UNIT(c.isrc) != 1) return refuse("the IIS takes half-word units only");
  if (c.cur_cnt == 0) return refuse("enabled with a count of 0 (not modelled)");
  // The count is in bytes, 2 per unit; an odd one would step past the test for 0 in unit_done().
  if (c.cur_cnt % 2) return refuse("count is not a multiple of the unit size");
  const unsigned tdm = DES_TRANSFER(c.ides);
  const unsigned sdir = DIR(c.isrc), ddir = DIR(c.ides);
  if (tdm == 1) {  // memory to peripheral
    if ((c.ides & kAddrMask) != kIisFifo || ddir != kFixed)
      return refuse("peripheral side other than a fixed IISFIF not modelled");
    if (sdir == 0) return refuse("source address direction 00 is not defined");
    c.iis_tx = true;
  } else if (tdm == 2) {  // peripheral to memory
    if ((c.isrc & kAddrMask) != kIisFifo || sdir != kFixed)
      return refuse("peripheral side other than a fixed IISFIF not modelled");
    if (ddir == 0) return refuse("destination address direction 00 is not defined");
    c.iis_rx = true;
  } else {
    return refuse("transfer direction " + std::to_string(tdm) + " not modelled");
  }
  c.running = true;
  trace("start", {{"channel", n}, {"src", c.cur_src}, {"dst", c.cur_dst}, {"count", c.cur_cnt}});
  // Comes last, so that a callback asking for data at once finds the channel running.
  if (on_start_) on_start_();
}

void Bdma::stop(int n) {
  // icnt is left alone, so callers see to its enable bit; cur_cnt still shows what was left.
  ch_[n].running = false;
  trace("stop", {{"channel", n}, {"count", ch_[n].cur_cnt}});
}

std::uint32_t Bdma::step(std::uint32_t addr, unsigned direction, unsigned unit) {
  // Wraps within the address field; a direction other than up or down keeps the address.
  if (direction == kInc) return (addr + unit) & kAddrMask;
  if (direction == kDec) return (addr - unit) & kAddrMask;
  return addr;
}

void Bdma::unit_done(int n, unsigned unit) {
  Channel& c = ch_[n];
  ++units_;
  c.cur_cnt -= unit;
  if (c.cur_cnt != 0) return;
  trace("terminal_count", {{"channel", n}});
  if (CNT_INT_MODE(c.icnt) == 3) lines_[n].pulse();
  if (CNT_RELOAD(c.icnt)) {
    // A reload takes the registers as they are now, so addresses written during the transfer take
    // effect here.
    c.cur_src = c.isrc & kAddrMask;
    c.cur_dst = c.ides & kAddrMask;
    c.cur_cnt = c.icnt & kCountMask;
  } else {
    c.running = false;
    c.icnt &= ~kEnable;
  }
}

std::optional<std::uint16_t> Bdma::iis_fetch() {
  Channel& c = ch_[0];
  if (!c.running || !c.iis_tx) return std::nullopt;
  std::uint32_t v = 0;
  if (!ctx_.bus.read(c.cur_src, 2, v)) {
    guest_error("BDMA0: read of " + hex(c.cur_src) + ": no memory there; channel stopped");
    stop(0);
    c.icnt &= ~kEnable;
    return std::nullopt;
  }
  // Must come before unit_done(), which may reload cur_src. Counting up from 0x1000 with a count
  // of 4 and reload on, the reads go to 0x1000, 0x1002 and 0x1000 again; the other order would
  // move the reloaded address on.
  c.cur_src = step(c.cur_src, DIR(c.isrc), 2);
  unit_done(0, 2);
  return static_cast<std::uint16_t>(v);
}

bool Bdma::iis_store(std::uint16_t value) {
  Channel& c = ch_[0];
  // False tells the caller that the value was not stored, here as well as when the bus write
  // fails.
  if (!c.running || !c.iis_rx) return false;
  if (!ctx_.bus.write(c.cur_dst, value, 2)) {
    guest_error("BDMA0: write of " + hex(c.cur_dst) + ": no memory there; channel stopped");
    stop(0);
    c.icnt &= ~kEnable;
    return false;
  }
  c.cur_dst = step(c.cur_dst, DIR(c.ides), 2);
  unit_done(0, 2);
  return true;
}

}  // namespace sim
