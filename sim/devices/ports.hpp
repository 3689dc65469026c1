// I/O ports A to G of the S3C44B0X, with the pull-ups, SPUCR and the external interrupts.
//
// Models: every port's pins (A 10, B 11, C 16, D 8, E 9, F 9, G 8) and function fields (ports A
// and B one bit a pin, 0 output and 1 the pin's function; ports C, D, E and G two bits a pin, 00
// input, 01 output, 10 and 11 functions; port F two bits for PF0..PF4 and three bits for
// PF5..PF8, 000 input, 001 output); the data registers (an output pin shows its latch, any other
// pin reads its level); the pull-up registers of ports C to G (a 1 bit switches the pull-up off);
// EINT0..7 on PG0..PG7 while PCONG selects function 11 for the pin, with the trigger of EXTINT
// per line (000 low level, 001 high level, 01x falling edge, 10x rising edge, 11x both edges).
// EINT0..3 raise their own interrupt sources; EINT4..7 set EXTINTPND bits 0..3 (a write of 1
// clears a bit; a level-triggered line keeps its bit set while it is active) and raise the shared
// source EINT4567. Edge triggers request a pulse; level triggers hold the request through the
// interrupt controller's level input while the line is active. An edge is seen whenever the
// level on a pin in its EINT function changes: a board device driving it, or a write to PCONG,
// PDATG or PUPG.
// Pin levels: an output pin is its data latch; an input or function pin is what a board device
// drives on it, else high (pull-up on, or floating: floating inputs read high on this board).
// Not modelled: the electrical effect of SPUCR (data-bus pull-ups, recorded only), the digital
// filter of the external interrupt inputs, and what the peripheral functions of the pins put on
// them (a function pin is not an output of this model).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/device.hpp"

namespace sim {

namespace ports {
enum : std::uint32_t {
  PCONA = 0x00,
  PDATA = 0x04,
  PCONB = 0x08,
  PDATB = 0x0C,
  PCONC = 0x10,
  PDATC = 0x14,
  PUPC = 0x18,
  PCOND = 0x1C,
  PDATD = 0x20,
  PUPD = 0x24,
  PCONE = 0x28,
  PDATE = 0x2C,
  PUPE = 0x30,
  PCONF = 0x34,
  PDATF = 0x38,
  PUPF = 0x3C,
  PCONG = 0x40,
  PDATG = 0x44,
  PUPG = 0x48,
  SPUCR = 0x4C,
  EXTINT = 0x50,
  EXTINTPND = 0x54,
};
// EXTINT: the trigger of line n
constexpr Field extint_trigger(int line) {
  return Field{0, 4}.at(unsigned(line));
}
// Reset values: ports A and B in their bus functions, port C in its reset functions, the other
// ports inputs, every pull-up on, every EINT line on low level (but no pin in its EINT function).
inline constexpr Reg kRegs[] = {
    {PCONA, "PCONA", 0x3FF, Access::ReadWrite, W32, 0x3FF},
    {PDATA, "PDATA", 0, Access::ReadWrite, W32, 0x3FF},
    {PCONB, "PCONB", 0x7FF, Access::ReadWrite, W32, 0x7FF},
    {PDATB, "PDATB", 0, Access::ReadWrite, W32, 0x7FF},
    {PCONC, "PCONC", 0x0AAAAAAA},
    {PDATC, "PDATC", 0, Access::ReadWrite, W32, 0xFFFF},
    {PUPC, "PUPC", 0, Access::ReadWrite, W32, 0xFFFF},
    {PCOND, "PCOND", 0, Access::ReadWrite, W32, 0xFFFF},
    {PDATD, "PDATD", 0, Access::ReadWrite, W32, 0xFF},
    {PUPD, "PUPD", 0, Access::ReadWrite, W32, 0xFF},
    {PCONE, "PCONE", 0, Access::ReadWrite, W32, 0x3FFFF},
    {PDATE, "PDATE", 0, Access::ReadWrite, W32, 0x1FF},
    {PUPE, "PUPE", 0, Access::ReadWrite, W32, 0x1FF},
    {PCONF, "PCONF", 0, Access::ReadWrite, W32, 0x3FFFFF},
    {PDATF, "PDATF", 0, Access::ReadWrite, W32, 0x1FF},
    {PUPF, "PUPF", 0, Access::ReadWrite, W32, 0x1FF},
    {PCONG, "PCONG", 0, Access::ReadWrite, W32, 0xFFFF},
    {PDATG, "PDATG", 0, Access::ReadWrite, W32, 0xFF},
    {PUPG, "PUPG", 0, Access::ReadWrite, W32, 0xFF},
    {SPUCR, "SPUCR", 0x4, Access::ReadWrite, W32, 0x7},
    {EXTINT, "EXTINT", 0, Access::ReadWrite, W32, 0x77777777},
    {EXTINTPND, "EXTINTPND", 0, Access::WriteOneToClear, W32, 0xF},
};
}  // namespace ports

class Ports : public Device {
 public:
  enum Port : int { A = 0, B, C, D, E, F, G, kPorts };

  // `eint`: the interrupt lines of EINT0, EINT1, EINT2, EINT3 and the shared EINT4567.
  Ports(DeviceContext& ctx, std::string_view name, std::array<IrqLine, 5> eint);
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;

  // Level on a pin as the outside sees it: the data latch of an output pin; for any other pin
  // the level a device drives on it, else high with the pull-up on, else high (floating inputs
  // read high on this board).
  bool pin_level(Port port, int pin) const;
  bool is_output(Port port, int pin) const;
  // A board device drives an input pin (true high, false low) or releases it (nullopt).
  void drive_input(Port port, int pin, std::optional<bool> level);
  // Called after every register write that may change what output pins show, with the levels of
  // all pins of the port before and after (bit n = pin n).
  using Listener = std::function<void(Port port, std::uint32_t before, std::uint32_t after)>;
  void on_output_change(Listener listener) { listeners_.push_back(std::move(listener)); }

  // Levels of all pins of a port (bit n = pin n).
  std::uint32_t port_levels(Port port) const;
  // Number of pins of a port.
  static int pin_count(Port port);
  // True when PCONG gives pin PGn its external-interrupt function.
  bool eint_selected(int line) const;
  // Raw register values, for traces and tests.
  std::uint32_t extintpnd() const { return regs_.at(ports::EXTINTPND); }

 private:
  // Function field of a pin: 0 input, 1 output, 2.. functions (ports A and B: 1 output, 2 the
  // function).
  bool describe(StateList& s) override;
  unsigned pin_function(Port port, int pin) const;
  bool pull_up_on(Port port, int pin) const;
  // Re-evaluates the external interrupt lines after any change of pin levels or configuration.
  void update_eints();
  void notify(Port port, std::uint32_t before);

  std::array<std::uint32_t, kPorts> driven_{};      // pins a device drives
  std::array<std::uint32_t, kPorts> drive_high_{};  // their levels
  std::uint8_t eint_seen_ = 0xFF;                   // level of each line when last evaluated
  std::uint8_t eint_active_ = 0;                    // level-triggered lines now active
  std::vector<Listener> listeners_;
  std::array<IrqLine, 5> eint_;
};

}  // namespace sim
