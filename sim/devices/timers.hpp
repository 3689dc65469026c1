// PWM timers 0 to 5 of the S3C44B0X.
//
// Models: the three 8-bit prescalers of TCFG0 (timers 0-1, 2-3, 4-5) and the dividers of TCFG1
// (codes 0..4: 1/2, 1/4, 1/8, 1/16, 1/32), giving each timer's input clock MCLK / (prescaler + 1)
// / divider; the TCON groups (start, manual update, output inverter, auto-reload, dead zone;
// timer 5 without inverter); TCNTBn and TCMPBn buffers; TCNTOn read back exactly at the current
// virtual time. A started timer counts down one step at each input-clock edge; when the count
// reaches 0 the timer requests its interrupt (a pulse on TIMER0..TIMER5); at the next edge, with
// auto-reload set, the count takes TCNTBn again (so a period is TCNTBn + 1 edges), without it the
// counter stays at 0. A manual update loads TCNTBn (and TCMPBn) into the counter at the write.
// Every count is computed from time, never stepped: the model schedules one event when a count
// reaches 0 and one when it reloads.
// Timing conventions: the input-clock edges of a timer are counted from the moment it starts (or
// from its last reload, or from a change of its rate, prescaler, divider or MCLK, which is taken
// into account at the next access to the block or event of the timer).
// Not modelled: the TOUT pins (compare, inverter and dead zone are recorded only), the DMA request
// mode and the external clocks of TCFG1 (divider codes 5..15 and DMA bits are guest errors when
// a timer runs with them), auto-reload with a count buffer of 0 (guest error; the counter stays at
// 0). The CLKCON gate of the timer clock does not stop the model.
#pragma once

#include <array>
#include <cstdint>

#include "core/device.hpp"

namespace sim {

namespace timers {
enum : std::uint32_t { TCFG0 = 0x00, TCFG1 = 0x04, TCON = 0x08, TCNTB5 = 0x48, TCNTO5 = 0x4C };
// TCNTBn, TCMPBn, TCNTOn of timers 0 to 4 are three words apart from TCNTB0; timer 5 has no
// compare buffer.
constexpr std::uint32_t tcntb(int n) {
  return n == 5 ? TCNTB5 : 0x0Cu + 12u * unsigned(n);
}
constexpr std::uint32_t tcmpb(int n) {
  return 0x10u + 12u * unsigned(n);
}
constexpr std::uint32_t tcnto(int n) {
  return n == 5 ? TCNTO5 : 0x14u + 12u * unsigned(n);
}
// TCFG0: prescaler of timer pair p (0-1, 2-3, 4-5); TCFG1: divider of timer n, DMA select.
constexpr Field tcfg0_prescaler(int p) {
  return Field{0, 8}.at(unsigned(p));
}
constexpr Field tcfg1_mux(int n) {
  return Field{0, 4}.at(unsigned(n));
}
constexpr Field TCFG1_DMA{24, 4};
constexpr std::uint32_t kTcntMask = 0xFFFF;
inline constexpr Reg kRegs[] = {
    {TCFG0, "TCFG0"},
    {TCFG1, "TCFG1", 0, Access::ReadWrite, W32, 0x0FFFFFFF},
    {TCON, "TCON", 0, Access::ReadWrite, W32, 0x07FFFF1F},
    {tcntb(0), "TCNTB0", 0, Access::ReadWrite, W32, kTcntMask},
    {tcmpb(0), "TCMPB0", 0, Access::ReadWrite, W32, kTcntMask},
    {tcnto(0), "TCNTO0", 0, Access::ReadOnly},
    {tcntb(1), "TCNTB1", 0, Access::ReadWrite, W32, kTcntMask},
    {tcmpb(1), "TCMPB1", 0, Access::ReadWrite, W32, kTcntMask},
    {tcnto(1), "TCNTO1", 0, Access::ReadOnly},
    {tcntb(2), "TCNTB2", 0, Access::ReadWrite, W32, kTcntMask},
    {tcmpb(2), "TCMPB2", 0, Access::ReadWrite, W32, kTcntMask},
    {tcnto(2), "TCNTO2", 0, Access::ReadOnly},
    {tcntb(3), "TCNTB3", 0, Access::ReadWrite, W32, kTcntMask},
    {tcmpb(3), "TCMPB3", 0, Access::ReadWrite, W32, kTcntMask},
    {tcnto(3), "TCNTO3", 0, Access::ReadOnly},
    {tcntb(4), "TCNTB4", 0, Access::ReadWrite, W32, kTcntMask},
    {tcmpb(4), "TCMPB4", 0, Access::ReadWrite, W32, kTcntMask},
    {tcnto(4), "TCNTO4", 0, Access::ReadOnly},
    {tcntb(5), "TCNTB5", 0, Access::ReadWrite, W32, kTcntMask},
    {tcnto(5), "TCNTO5", 0, Access::ReadOnly},
};
}  // namespace timers

class PwmTimers : public Device {
 public:
  static constexpr int kTimers = 6;

  // `lines`: the interrupt line of each timer.
  PwmTimers(DeviceContext& ctx, std::string_view name, std::array<IrqLine, kTimers> lines);
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;
  Picos stable_until(std::uint32_t offset) const override;

  // Current count of timer n (what TCNTOn reads now).
  std::uint32_t count(int n) const;
  bool running(int n) const { return timers_[n].running; }
  // Length of one input-clock step of timer n with the current settings and MCLK.
  Picos tick_period(int n) const;

 private:
  enum class Next { None, Zero, Reload };
  struct Timer {
    bool running = false;
    std::uint32_t cmp = 0;              // compare register (recorded)
    Picos origin = 0;                   // time of edge 0 of the current segment
    std::uint64_t cycles_per_tick = 2;  // MCLK cycles per input-clock edge
    std::uint32_t mclk = 0;             // MCLK the segment was computed at
    std::uint32_t start_count = 0;      // count at edge 0 of the segment
    Next next = Next::None;
    Clock::EventId event = 0;
    bool reported = false;  // the unmodelled-setting error was reported for this run
  };

  bool describe(StateList& s) override;
  void arm(int n, Picos when);
  std::uint32_t count_buffer(int n) const;
  std::uint64_t cycles_per_tick_now(int n) const;
  bool autoreload(int n) const;
  // Edges passed since the segment's origin at time t, and the time of edge k.
  std::uint64_t edges_at(const Timer& t, Picos when) const;
  Picos edge_time(const Timer& t, std::uint64_t k) const;
  // Starts a new segment now with the given count (rate taken from the current settings).
  void rebase(int n, std::uint32_t start);
  // Rebases a running timer whose rate changed since its segment began.
  void follow_rate(int n);
  void schedule(int n);
  void on_event(int n);
  void check_settings(int n);

  std::array<IrqLine, kTimers> lines_;
  std::array<Timer, kTimers> timers_{};
};

}  // namespace sim
