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

class Ports : public Device {
 public:
  enum Port : int { A = 0, B, C, D, E, F, G, kPorts };

  explicit Ports(DeviceContext& ctx);
  std::string_view name() const override { return "ports"; }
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
  std::uint32_t extintpnd() const { return extintpnd_; }

 private:
  enum Reg : std::size_t {
    kPconA,
    kPdatA,
    kPconB,
    kPdatB,
    kPconC,
    kPdatC,
    kPupC,
    kPconD,
    kPdatD,
    kPupD,
    kPconE,
    kPdatE,
    kPupE,
    kPconF,
    kPdatF,
    kPupF,
    kPconG,
    kPdatG,
    kPupG,
    kSpucr,
    kExtint,
    kExtintpnd,
    kRegs
  };
  // Function field of a pin: 0 input, 1 output, 2.. functions (ports A and B: 1 output, 2 the
  // function).
  unsigned pin_function(Port port, int pin) const;
  bool pull_up_on(Port port, int pin) const;
  // Re-evaluates the external interrupt lines after any change of pin levels or configuration.
  void update_eints();
  void notify(Port port, std::uint32_t before);

  std::array<std::uint32_t, kRegs> regs_{};
  std::uint32_t extintpnd_ = 0;
  std::array<std::uint32_t, kPorts> driven_{};      // pins a device drives
  std::array<std::uint32_t, kPorts> drive_high_{};  // their levels
  std::uint8_t eint_seen_ = 0xFF;                   // level of each line when last evaluated
  std::uint8_t eint_active_ = 0;                    // level-triggered lines now active
  std::vector<Listener> listeners_;
};

}  // namespace sim
