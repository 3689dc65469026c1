// The L3 control bus between the processor's port pins and the codec: PB4 is the mode line, PB5
// the clock line, PA9 the data line.
//
// Models: bytes assembled least significant bit first, one bit on each rising clock edge; an
// address byte while the mode line is low, a data byte while it is high; consecutive data bytes
// with no separation; the codec's minimum timings, checked against the virtual clock and
// reported as guest errors: clock high and low 250 ns, clock cycle 500 ns, data set-up 190 ns
// before a rising edge and held 30 ns after it, mode line set up 190 ns before the first
// falling edge of a byte (which is also the halt time after an address byte) and held 190 ns
// after the last rising edge; a mode change in the middle of a byte (the partial byte is
// dropped). Every complete byte is handed to the codec, logged (bytes()) and traced.
// Not modelled: reading from the codec (the data line is never driven by it). The bus has no
// register window on the processor's bus.
#pragma once

#include <cstdint>
#include <vector>

#include "core/device.hpp"
#include "ports.hpp"
#include "uda1341.hpp"

namespace sim {

class L3Bus : public Device {
 public:
  static constexpr int kModePin = 4;   // port B
  static constexpr int kClockPin = 5;  // port B
  static constexpr int kDataPin = 9;   // port A

  // Minimum timings of the codec's L3 interface.
  static constexpr Picos kClockHigh = 250'000;
  static constexpr Picos kClockLow = 250'000;
  static constexpr Picos kClockCycle = 500'000;
  static constexpr Picos kDataSetup = 190'000;
  static constexpr Picos kDataHold = 30'000;
  static constexpr Picos kModeSetup = 190'000;
  static constexpr Picos kModeHold = 190'000;

  L3Bus(DeviceContext& ctx, std::string_view name, Ports& ports, Uda1341& codec);
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;

  // Pin levels of a port changed (bit n = pin n); the board's port model calls this.
  void on_pins(Ports::Port port, std::uint32_t before, std::uint32_t after);

  struct Byte {
    Picos when;
    bool address;  // sent with the mode line low
    std::uint8_t value;
  };
  // Every complete byte seen on the bus since reset or clear_bytes().
  const std::vector<Byte>& bytes() const { return bytes_; }
  void clear_bytes() { bytes_.clear(); }

 private:
  bool describe(StateList& s) override;
  void mode_changed(bool level);
  void clock_changed(bool level);
  void data_changed(bool level);
  void violation(const char* what, Picos seen, Picos needed);

  Uda1341& codec_;
  bool mode_ = true, clock_ = true, data_ = true;
  Picos t_mode_ = 0, t_data_ = 0, t_rise_ = 0, t_fall_ = 0;
  bool seen_rise_ = false;  // a rising edge happened since reset (t_rise_ is meaningful)
  bool in_byte_ = false;    // between the first falling edge of a byte and its eighth bit
  unsigned bits_ = 0;
  std::uint8_t shift_ = 0;
  std::vector<Byte> bytes_;
};

}  // namespace sim
