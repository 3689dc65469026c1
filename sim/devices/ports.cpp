/*
 * Holds the state of the I/O ports and derives the external interrupts from it. A pin's level is
 * worked out on demand from its function field, the data latch and what a device drives. Changes
 * to port G, from drive_input() or a register write, go through update_eints(), which compares the
 * levels with eint_seen_ to find edges. Level-triggered lines are remembered in eint_active_,
 * which has to match what the interrupt controller was last told, since only differences are
 * passed on. Register writes to a port end by giving the listeners its levels before and after.
 */
#include "ports.hpp"

#include "intc.hpp"

namespace sim {
namespace {

// Reset values: ports A and B in their bus functions, port C in its reset functions, the other
// ports inputs, every pull-up on, every EINT line on low level (but no pin in its EINT function).
constexpr RegSpec kRegTable[] = {
    {0x00, "PCONA", 0x3FF}, {0x04, "PDATA", 0},          {0x08, "PCONB", 0x7FF},
    {0x0C, "PDATB", 0},     {0x10, "PCONC", 0x0AAAAAAA}, {0x14, "PDATC", 0},
    {0x18, "PUPC", 0},      {0x1C, "PCOND", 0},          {0x20, "PDATD", 0},
    {0x24, "PUPD", 0},      {0x28, "PCONE", 0},          {0x2C, "PDATE", 0},
    {0x30, "PUPE", 0},      {0x34, "PCONF", 0},          {0x38, "PDATF", 0},
    {0x3C, "PUPF", 0},      {0x40, "PCONG", 0},          {0x44, "PDATG", 0},
    {0x48, "PUPG", 0},      {0x4C, "SPUCR", 0x4},        {0x50, "EXTINT", 0},
    {0x54, "EXTINTPND", 0},
};

// Bits each register holds.
constexpr std::uint32_t kRegMask[] = {
    0x3FF, 0x3FF, 0x7FF,    0x7FF, 0xFFFFFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFF, 0xFF,       0x3FFFF,
    0x1FF, 0x1FF, 0x3FFFFF, 0x1FF, 0x1FF,      0xFFFF, 0xFF,   0xFF,   0x7,  0x77777777, 0xF,
};
static_assert(std::size(kRegMask) == std::size(kRegTable));

struct PortInfo {
  std::size_t pcon;
  std::size_t pdat;
  int pup;  // register index, or -1 when the port has no pull-ups
  int pins;
};
// One row per port in the order of enum Port. The first three numbers are positions in enum Reg,
// so inserting a register there means renumbering here: 16, 17 and 18 are kPconG, kPdatG and
// kPupG.
constexpr PortInfo kPortInfo[Ports::kPorts] = {
    {0, 1, -1, 10},  {2, 3, -1, 11},  {4, 5, 6, 16},   {7, 8, 9, 8},
    {10, 11, 12, 9}, {13, 14, 15, 9}, {16, 17, 18, 8},
};

constexpr int kEintSource[4] = {kIntEINT0, kIntEINT1, kIntEINT2, kIntEINT3};

}  // namespace

Ports::Ports(DeviceContext& ctx) : Device(ctx) {
  reset();
}

void Ports::reset() {
  for (std::size_t i = 0; i < kRegs; ++i) regs_[i] = kRegTable[i].reset_value;
  extintpnd_ = 0;
  // Devices keep driving their pins across a reset of the chip.
  for (int line = 0; line < 8; ++line)
    if (eint_active_ & (1u << line) && line < 4) ctx_.intc.set_level(kEintSource[line], false);
  if (eint_active_ & 0xF0) ctx_.intc.set_level(kIntEINT4567, false);
  eint_active_ = 0;
  // PCONG is back at 0, so no line is selected and this call only records the present levels in
  // eint_seen_.
  update_eints();
}

int Ports::pin_count(Port port) {
  return kPortInfo[port].pins;
}

unsigned Ports::pin_function(Port port, int pin) const {
  const std::uint32_t pcon = regs_[kPortInfo[port].pcon];
  switch (port) {
    case A:
    case B:
      // The single bit is mapped to the numbering of the other ports, so is_output() can test for
      // 1 everywhere.
      return (pcon >> pin) & 1 ? 2 : 1;
    case F:
      // The three-bit fields start after five two-bit ones: PF5 is at bits 12:10 and PF8 at bits
      // 21:19.
      if (pin >= 5) return (pcon >> (10 + 3 * (pin - 5))) & 7;
      return (pcon >> (2 * pin)) & 3;
    default:
      return (pcon >> (2 * pin)) & 3;
  }
}

bool Ports::is_output(Port port, int pin) const {
  if (port < 0 || port >= kPorts || pin < 0 || pin >= kPortInfo[port].pins) return false;
  return pin_function(port, pin) == 1;
}

bool Ports::pull_up_on(Port port, int pin) const {
  const int pup = kPortInfo[port].pup;
  return pup >= 0 && !((regs_[static_cast<std::size_t>(pup)] >> pin) & 1);
}

bool Ports::pin_level(Port port, int pin) const {
  // A pin that does not exist reads high, like a floating one.
  if (port < 0 || port >= kPorts || pin < 0 || pin >= kPortInfo[port].pins) return true;
  const std::uint32_t bit = 1u << pin;
  if (is_output(port, pin)) return regs_[kPortInfo[port].pdat] & bit;
  if (driven_[port] & bit) return drive_high_[port] & bit;
  // Pulled up, or floating: both read high on this board.
  return true;
}

std::uint32_t Ports::port_levels(Port port) const {
  std::uint32_t v = 0;
  for (int pin = 0; pin < kPortInfo[port].pins; ++pin)
    if (pin_level(port, pin)) v |= 1u << pin;
  return v;
}

bool Ports::eint_selected(int line) const {
  return line >= 0 && line < 8 && pin_function(G, line) == 3;
}

void Ports::drive_input(Port port, int pin, std::optional<bool> level) {
  if (port < 0 || port >= kPorts || pin < 0 || pin >= kPortInfo[port].pins) return;
  const std::uint32_t bit = 1u << pin;
  if (level) {
    driven_[port] |= bit;
    if (*level)
      drive_high_[port] |= bit;
    else
      drive_high_[port] &= ~bit;
  } else {
    driven_[port] &= ~bit;
    // Clearing the level as well keeps drive_high_ a subset of driven_.
    drive_high_[port] &= ~bit;
  }
  // Only port G carries external interrupts. Listeners are not called from here; they hear of
  // register writes only.
  if (port == G) update_eints();
}

void Ports::update_eints() {
  const std::uint32_t extint = regs_[kExtint];
  std::uint8_t active = 0;
  for (int line = 0; line < 8; ++line) {
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << line);
    const bool level = pin_level(G, line);
    const bool was = eint_seen_ & bit;
    // The level is recorded even for lines not in their EINT function, so a line selected later is
    // compared with its real previous level and not a stale one.
    if (level)
      eint_seen_ |= bit;
    else
      eint_seen_ = static_cast<std::uint8_t>(eint_seen_ & ~bit);
    if (!eint_selected(line)) continue;
    const unsigned trig = (extint >> (4 * line)) & 7;
    bool edge = false;
    switch (trig) {
      case 0:
        active |= level ? 0 : bit;
        break;
      case 1:
        active |= level ? bit : 0;
        break;
      case 2:
      case 3:
        edge = was && !level;
        break;
      case 4:
      case 5:
        edge = !was && level;
        break;
      default:
        edge = was != level;
        break;
    }
    if (!edge) continue;
    trace("eint", {{"line", line}, {"level", level}});
    if (line < 4) {
      ctx_.intc.request(kEintSource[line]);
    } else {
      // EINT4 to EINT7 share one source, and the pending bit tells them apart: EINT6 sets bit 2.
      extintpnd_ |= 1u << (line - 4);
      ctx_.intc.request(kIntEINT4567);
    }
  }
  // Level-triggered lines: their request follows the line.
  for (int line = 0; line < 4; ++line) {
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << line);
    // A line that has left its EINT function or moved to an edge trigger is missing from active,
    // so its held request is released here.
    if ((active ^ eint_active_) & bit) ctx_.intc.set_level(kEintSource[line], active & bit);
  }
  // Bits are only added here. When a line goes inactive its pending bit stays until the guest
  // writes a 1 to it.
  extintpnd_ |= static_cast<std::uint32_t>(active >> 4);
  if ((active ^ eint_active_) & 0xF0) ctx_.intc.set_level(kIntEINT4567, (active & 0xF0) != 0);
  eint_active_ = active;
}

void Ports::notify(Port port, std::uint32_t before) {
  const std::uint32_t after = port_levels(port);
  for (auto& l : listeners_) l(port, before, after);
}

std::uint32_t Ports::read(std::uint32_t offset, unsigned size) {
  const auto idx = reg_at(kRegTable, "read", offset, size);
  if (!idx) return 0;
  // The pending bits live in extintpnd_; the regs_ entry of this register is not kept up to date.
  if (*idx == kExtintpnd) return extintpnd_;
  for (int p = 0; p < kPorts; ++p) {
    if (kPortInfo[p].pdat != *idx) continue;
    // An output pin reads its latch, any other pin its level.
    std::uint32_t v = 0;
    for (int pin = 0; pin < kPortInfo[p].pins; ++pin)
      if (pin_level(static_cast<Port>(p), pin)) v |= 1u << pin;
    return v;
  }
  return regs_[*idx];
}

void Ports::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const auto idx = reg_at(kRegTable, "write", offset, size);
  if (!idx) return;
  if (*idx == kExtintpnd) {
    // Write 1 to clear; a level-triggered line that is still active sets its bit again.
    extintpnd_ &= ~value;
    extintpnd_ |= static_cast<std::uint32_t>(eint_active_ >> 4);
    return;
  }
  // SPUCR and EXTINT belong to no port and leave this at -1, so no listener is called for them.
  int port = -1;
  for (int p = 0; p < kPorts; ++p)
    if (kPortInfo[p].pcon == *idx || kPortInfo[p].pdat == *idx ||
        kPortInfo[p].pup == static_cast<int>(*idx))
      port = p;
  // Has to be taken before the store below, since levels are computed from the registers and the
  // old ones would be lost.
  const std::uint32_t before = port >= 0 ? port_levels(static_cast<Port>(port)) : 0;
  regs_[*idx] = value & kRegMask[*idx];
  // Interrupt lines are settled before the listeners run, so a listener that calls drive_input()
  // on port G starts from a current eint_seen_.
  if (port == G || *idx == kExtint) update_eints();
  if (port >= 0) notify(static_cast<Port>(port), before);
}

}  // namespace sim
