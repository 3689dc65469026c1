/*
 * Combines the port registers with what board devices drive on the pins and works out pin levels
 * from both on demand. Changes to port G, by register write or drive_input(), go through
 * update_eints(), which compares the levels with those it saw last and raises or releases
 * interrupt requests. Writes to a port's registers also give the listeners its levels before and
 * after.
 */
#include "ports.hpp"

namespace sim {
using namespace ports;

namespace {

// Matches no register offset, so the port search in write() cannot hit the missing pull-up
// registers of ports A and B.
constexpr std::uint32_t kNone = ~0u;
struct PortInfo {
  std::uint32_t pcon;
  std::uint32_t pdat;
  std::uint32_t pup;  // kNone when the port has no pull-ups
  int pins;
};
// Indexed by Port, so the rows must stay in the order of that enum.
constexpr PortInfo kPortInfo[Ports::kPorts] = {
    {PCONA, PDATA, kNone, 10}, {PCONB, PDATB, kNone, 11}, {PCONC, PDATC, PUPC, 16},
    {PCOND, PDATD, PUPD, 8},   {PCONE, PDATE, PUPE, 9},   {PCONF, PDATF, PUPF, 9},
    {PCONG, PDATG, PUPG, 8},
};

}  // namespace

Ports::Ports(DeviceContext& ctx, std::string_view name, std::array<IrqLine, 5> eint)
    : Device(ctx, name, kRegs), eint_(eint) {
  reset();
}

// Level requests still held are released first, while eint_active_ tells which they are. Once the
// state reset has zeroed it, update_eints() would see no change and leave them raised.
void Ports::reset() {
  // Devices keep driving their pins across a reset of the chip.
  for (int line = 0; line < 8; ++line)
    if (eint_active_ & (1u << line) && line < 4) eint_[line].set(false);
  if (eint_active_ & 0xF0) eint_[4].set(false);
  reset_state();
  update_eints();
}

// What devices drive on the pins is theirs: a reset of the chip keeps it.
bool Ports::describe(StateList& s) {
  s.kept_values(driven_);
  s.kept_values(drive_high_);
  s.kept(eint_seen_);
  s.value(eint_active_, std::uint8_t{0});
  return true;
}

int Ports::pin_count(Port port) {
  return kPortInfo[port].pins;
}

// Ports A and B have no input setting, so their single bit maps to 1 or 2 and the value 1 means
// output for every port. On port F the three-bit fields start at bit 10: PF6 is at 10 + 3 = 13,
// bits 15:13.
unsigned Ports::pin_function(Port port, int pin) const {
  const std::uint32_t pcon = regs_.at(kPortInfo[port].pcon);
  switch (port) {
    case A:
    case B:
      return (pcon >> pin) & 1 ? 2 : 1;
    case F:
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
  const std::uint32_t pup = kPortInfo[port].pup;
  return pup != kNone && !((regs_.at(pup) >> pin) & 1);
}

bool Ports::pin_level(Port port, int pin) const {
  if (port < 0 || port >= kPorts || pin < 0 || pin >= kPortInfo[port].pins) return true;
  const std::uint32_t bit = 1u << pin;
  if (is_output(port, pin)) return regs_.at(kPortInfo[port].pdat) & bit;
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
    // Both bits are cleared, so drive_high_ never has a bit set that driven_ lacks.
    driven_[port] &= ~bit;
    drive_high_[port] &= ~bit;
  }
  if (port == G) update_eints();
}

void Ports::update_eints() {
  const std::uint32_t extint = regs_.at(EXTINT);
  std::uint8_t active = 0;
  for (int line = 0; line < 8; ++line) {
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << line);
    const bool level = pin_level(G, line);
    // The level is recorded before the eint_selected() test, so a pin that moved while it had
    // another function does not show up as an edge when it is later switched to EINT.
    const bool was = eint_seen_ & bit;
    if (level)
      eint_seen_ |= bit;
    else
      eint_seen_ = static_cast<std::uint8_t>(eint_seen_ & ~bit);
    if (!eint_selected(line)) continue;
    const unsigned trig = extint_trigger(line)(extint);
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
      eint_[line].pulse();
    } else {
      regs_.at(EXTINTPND) |= 1u << (line - 4);
      eint_[4].pulse();
    }
  }
  // Level-triggered lines: their request follows the line.
  for (int line = 0; line < 4; ++line) {
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << line);
    // Only a change of the active state reaches the interrupt line; a steady level makes no
    // further calls.
    if ((active ^ eint_active_) & bit) eint_[line].set(active & bit);
  }
  regs_.at(EXTINTPND) |= static_cast<std::uint32_t>(active >> 4);
  // The four lines share one request, so it drops only when the last of them goes inactive.
  if ((active ^ eint_active_) & 0xF0) eint_[4].set((active & 0xF0) != 0);
  eint_active_ = active;
}

void Ports::notify(Port port, std::uint32_t before) {
  const std::uint32_t after = port_levels(port);
  for (auto& l : listeners_) l(port, before, after);
}

std::uint32_t Ports::read(std::uint32_t offset, unsigned size) {
  const Reg* r = decode(Dir::Read, offset, size);
  if (!r) return 0;
  for (int p = 0; p < kPorts; ++p) {
    if (kPortInfo[p].pdat != r->offset) continue;
    // An output pin reads its latch, any other pin its level.
    std::uint32_t v = 0;
    for (int pin = 0; pin < kPortInfo[p].pins; ++pin)
      if (pin_level(static_cast<Port>(p), pin)) v |= 1u << pin;
    return v;
  }
  return regs_[*r];
}

void Ports::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Reg* r = decode(Dir::Write, offset, size);
  if (!r) return;
  if (r->offset == EXTINTPND) {
    // A level-triggered line that is still active sets its bit again.
    store(*r, value);
    regs_[*r] |= static_cast<std::uint32_t>(eint_active_ >> 4);
    return;
  }
  int port = -1;
  for (int p = 0; p < kPorts; ++p)
    if (kPortInfo[p].pcon == r->offset || kPortInfo[p].pdat == r->offset ||
        kPortInfo[p].pup == r->offset)
      port = p;
  // Must be taken before store(), since levels are computed from the registers and the old ones
  // are gone afterwards.
  const std::uint32_t before = port >= 0 ? port_levels(static_cast<Port>(port)) : 0;
  store(*r, value);
  // Interrupt lines are brought up to date before the listeners run. SPUCR and EXTINT belong to no
  // port, so port stays -1 and nobody is notified.
  if (port == G || r->offset == EXTINT) update_eints();
  if (port >= 0) notify(static_cast<Port>(port), before);
}

}  // namespace sim
