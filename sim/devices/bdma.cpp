/*
 * Keeps the registers of two DMA channels and moves half-words between memory and the IIS on
 * channel 0. A write that raises the enable bit of a count register runs start(), which loads the
 * working addresses and count, then either accepts the setup or clears the bit again. From then on
 * the IIS paces the transfer: it calls iis_fetch() or iis_store() for one unit at a time. Both
 * finish in unit_done(), which counts down and at zero reloads or ends the transfer.
 */
#include "bdma.hpp"

#include <string>

#include "core/bus.hpp"
#include "intc.hpp"

namespace sim {
namespace {

// Word index inside a channel's block, shared by both channels. Offset 0x2C gives channel 0x2C /
// 0x20 = 1 and index (0x2C % 0x20) / 4 = 3, kIcnt.
enum Reg : std::uint32_t { kCon, kIsrc, kIdes, kIcnt, kCsrc, kCdes, kCcnt, kRegsPerChannel };
constexpr std::uint32_t kChannelStride = 0x20;

constexpr RegSpec kRegTable[] = {
    {0x00, "BDCON0", 0},
    {0x04, "BDISRC0", 0},
    {0x08, "BDIDES0", 0},
    {0x0C, "BDICNT0", 0},
    {0x10, "BDCSRC0", 0, true, false},
    {0x14, "BDCDES0", 0, true, false},
    {0x18, "BDCCNT0", 0, true, false},
    {0x20, "BDCON1", 0},
    {0x24, "BDISRC1", 0},
    {0x28, "BDIDES1", 0},
    {0x2C, "BDICNT1", 0},
    {0x30, "BDCSRC1", 0, true, false},
    {0x34, "BDCDES1", 0, true, false},
    {0x38, "BDCCNT1", 0, true, false},
};

constexpr std::uint32_t kEnable = 1u << 20;
constexpr std::uint32_t kReload = 1u << 21;
constexpr std::uint32_t kCountMask = 0xFFFFF;
// The four bits above the address hold two 2-bit fields: 31..30 the unit size or transfer
// direction, 29..28 the address direction.
constexpr std::uint32_t kAddrMask = 0x0FFFFFFF;
constexpr unsigned kInc = 1, kDec = 2, kFixed = 3;

}  // namespace

Bdma::Bdma(DeviceContext& ctx) : Device(ctx) {
  reset();
}

// The callback set with on_start() survives a reset, so the IIS stays connected.
void Bdma::reset() {
  ch_ = {};
  units_ = 0;
}

std::uint32_t Bdma::read(std::uint32_t offset, unsigned size) {
  const auto idx = reg_at(kRegTable, "read", offset, size);
  if (!idx) return 0;
  const Channel& c = ch_[offset / kChannelStride];
  switch ((offset % kChannelStride) / 4) {
    case kCon:
      return c.con;
    case kIsrc:
      return c.isrc;
    case kIdes:
      return c.ides;
    case kIcnt:
      return c.icnt;
    case kCsrc:
      // The working address has no field bits of its own; they are taken from the initial
      // register.
      return (c.isrc & ~kAddrMask) | c.cur_src;
    case kCdes:
      return (c.ides & ~kAddrMask) | c.cur_dst;
    default:
      // The enable bit shown here follows `running`, not the last value written.
      return (c.icnt & ~(kCountMask | kEnable)) | (c.running ? kEnable : 0) | c.cur_cnt;
  }
}

void Bdma::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const auto idx = reg_at(kRegTable, "write", offset, size);
  if (!idx) return;
  if (!kRegTable[*idx].writable) {
    guest_error("write to read-only register " + std::string(kRegTable[*idx].name));
    return;
  }
  const int n = static_cast<int>(offset / kChannelStride);
  Channel& c = ch_[n];
  switch ((offset % kChannelStride) / 4) {
    case kCon:
      c.con = value;
      break;
    case kIsrc:
      c.isrc = value;
      break;
    case kIdes:
      c.ides = value;
      break;
    default: {  // BDICNT
      // Only a change from 0 to 1 starts the channel. With the bit already set, the new value is
      // just stored, and its count takes effect at the next reload.
      const bool was = c.icnt & kEnable;
      c.icnt = value;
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
  // Loaded before the checks, so a refused channel still shows the new values in its current
  // registers.
  c.cur_src = c.isrc & kAddrMask;
  c.cur_dst = c.ides & kAddrMask;
  c.cur_cnt = c.icnt & kCountMask;
  c.iis_tx = c.iis_rx = false;
  const std::string ch = "BDMA" + std::to_string(n) + ": ";
  // Clearing the bit lets the guest try again: its next write with enable set counts as a fresh 0
  // to 1 change.
  auto refuse = [&](const std::string& why) {
    guest_error(ch + why);
    c.icnt &= ~kEnable;
  };
  if (n != 0) return refuse("transfers on channel 1 not modelled");
  if ((c.icnt >> 30) != 1) return refuse("request sources other than the IIS not modelled");
  // Mode 0 passes and raises no interrupt; mode 3 raises one when the count runs out.
  const unsigned ints = (c.icnt >> 22) & 3;
  if (ints == 1 || ints == 2) return refuse("interrupt modes 01 and 10 not modelled");
  if ((c.isrc >> 30) != 1) return refuse("the IIS takes half-word units only");
  if (c.cur_cnt == 0) return refuse("enabled with a count of 0 (not modelled)");
  // unit_done() tests for exactly 0 after taking off 2: a count of 3 would go to 1 and then wrap
  // round.
  if (c.cur_cnt % 2) return refuse("count is not a multiple of the unit size");
  const unsigned tdm = c.ides >> 30;
  const unsigned sdir = (c.isrc >> 28) & 3, ddir = (c.ides >> 28) & 3;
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
  // Must come last: the IIS reacts by fetching or storing units at once, and those calls do
  // nothing until `running` and the direction flag are set.
  if (on_start_) on_start_();
}

// Leaves the enable bit in icnt alone; a caller that stops the channel after a failed access
// clears it itself.
void Bdma::stop(int n) {
  ch_[n].running = false;
  trace("stop", {{"channel", n}, {"count", ch_[n].cur_cnt}});
}

// Addresses wrap within 28 bits: 0x0FFFFFFE plus 2 gives 0.
std::uint32_t Bdma::step(std::uint32_t addr, unsigned direction, unsigned unit) {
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
  if (((c.icnt >> 22) & 3) == 3) ctx_.intc.request(n == 0 ? kIntBDMA0 : kIntBDMA1);
  // The initial registers are read as they stand now, so a guest may write the next buffer's
  // address while the current one plays. A count of 4 goes 4, 2, 0, and is 4 again with the
  // channel still running.
  if (c.icnt & kReload) {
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
  // Step before unit_done(): a reload there overwrites cur_src, and stepping afterwards would skip
  // the first unit of the new round.
  c.cur_src = step(c.cur_src, (c.isrc >> 28) & 3, 2);
  unit_done(0, 2);
  return static_cast<std::uint16_t>(v);
}

// On false the value has not been stored, and the IIS keeps it in its receive FIFO.
bool Bdma::iis_store(std::uint16_t value) {
  Channel& c = ch_[0];
  if (!c.running || !c.iis_rx) return false;
  if (!ctx_.bus.write(c.cur_dst, value, 2)) {
    guest_error("BDMA0: write of " + hex(c.cur_dst) + ": no memory there; channel stopped");
    stop(0);
    c.icnt &= ~kEnable;
    return false;
  }
  c.cur_dst = step(c.cur_dst, (c.ides >> 28) & 3, 2);
  unit_done(0, 2);
  return true;
}

}  // namespace sim
