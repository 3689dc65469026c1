/*
 * Derives each timer's count from a segment: a start time, a start count and the clock rate in
 * force. Counts follow from the edges passed since the origin, so only reaching 0 and reloading
 * need an event. Starting, manual updates, reloads and rate changes begin a new segment through
 * rebase(), and schedule() then picks the next event from the state left behind. Register accesses
 * and events call follow_rate() first, so that a changed rate is applied before anything else is
 * done.
 */
#include "timers.hpp"

namespace sim {
namespace {

// Lowest TCON bit of each timer's group; within a group: start, manual update, then (timers 0
// to 4) inverter and auto-reload, (timer 5) auto-reload.
constexpr unsigned kTconShift[PwmTimers::kTimers] = {0, 8, 12, 16, 20, 24};
constexpr std::uint32_t kStart = 1;
constexpr std::uint32_t kManual = 2;
// Timer 0 has a fifth bit in its group, and timer 5 has only three because it lacks the inverter,
// which also moves its auto-reload bit down to 4.
std::uint32_t group_mask(int n) {
  return n == 5 ? 0x7u : (n == 0 ? 0x1Fu : 0xFu);
}
std::uint32_t reload_bit(int n) {
  return n == 5 ? 4u : 8u;
}
std::uint32_t group(std::uint32_t tcon, int n) {
  return (tcon >> kTconShift[n]) & group_mask(n);
}

using u128 = unsigned __int128;

}  // namespace

using namespace timers;

PwmTimers::PwmTimers(DeviceContext& ctx, std::string_view name, std::array<IrqLine, kTimers> lines)
    : Device(ctx, name, kRegs), lines_(lines) {
  reset();
}

void PwmTimers::reset() {
  reset_state();
}

bool PwmTimers::describe(StateList& s) {
  for (int n = 0; n < kTimers; ++n) {
    Timer& t = timers_[n];
    s.value(t.running, false);
    s.value(t.cmp, 0u);
    s.value(t.origin, Picos{0});
    s.value(t.cycles_per_tick, std::uint64_t{2});
    s.value(t.mclk, 0u);
    s.value(t.start_count, 0u);
    s.value(t.next, Next::None);
    s.event(t.event, [this, n](Picos when) { arm(n, when); });
    s.value(t.reported, false);
  }
  return true;
}

void PwmTimers::arm(int n, Picos when) {
  timers_[n].event =
      ctx_.clock.schedule_at(when, "timer" + std::to_string(n), [this, n] { on_event(n); });
}

std::uint32_t PwmTimers::count_buffer(int n) const {
  return regs_.at(tcntb(n));
}

bool PwmTimers::autoreload(int n) const {
  return group(regs_.at(TCON), n) & reload_bit(n);
}

std::uint64_t PwmTimers::cycles_per_tick_now(int n) const {
  const std::uint32_t prescaler = tcfg0_prescaler(n / 2)(regs_.at(TCFG0));
  const std::uint32_t mux = tcfg1_mux(n)(regs_.at(TCFG1));
  if (mux > 4) return 0;  // external clock: not modelled
  // Prescaler 0 with code 0 gives 1 * 2 = 2 cycles, and prescaler 255 with code 4 gives 256 * 32 =
  // 8192. The 0 returned above means that the timer has no modelled clock.
  return std::uint64_t{prescaler + 1} * (2u << mux);
}

Picos PwmTimers::tick_period(int n) const {
  const std::uint64_t cpt = cycles_per_tick_now(n);
  return cpt ? ctx_.clock.cycles(cpt) : kForever;
}

std::uint64_t PwmTimers::edges_at(const Timer& t, Picos when) const {
  if (t.cycles_per_tick == 0 || t.mclk == 0 || when <= t.origin) return 0;
  // The products need 128 bits: 65535 edges of 8192 cycles, scaled to picoseconds, already exceed
  // 64 bits.
  const u128 num = u128{when - t.origin} * t.mclk;
  const u128 den = u128{kPsPerSec} * t.cycles_per_tick;
  return static_cast<std::uint64_t>(num / den);
}

Picos PwmTimers::edge_time(const Timer& t, std::uint64_t k) const {
  const u128 num = u128{k} * t.cycles_per_tick * kPsPerSec;
  // Rounds up, because edges_at() rounds down. At 3 Hz and 2 cycles per tick, edge 1 falls at
  // 666666666667 ps; one picosecond earlier edges_at() would still return 0 and the event would
  // find its edge not yet passed.
  return t.origin + static_cast<Picos>((num + t.mclk - 1) / t.mclk);
}

std::uint32_t PwmTimers::count(int n) const {
  const Timer& t = timers_[n];
  if (!t.running) return t.start_count;
  const std::uint64_t e = edges_at(t, ctx_.clock.now());
  return e >= t.start_count ? 0 : t.start_count - static_cast<std::uint32_t>(e);
}

void PwmTimers::rebase(int n, std::uint32_t start) {
  Timer& t = timers_[n];
  t.origin = ctx_.clock.now();
  t.start_count = start;
  t.cycles_per_tick = cycles_per_tick_now(n);
  t.mclk = ctx_.clock.mclk_hz();
}

void PwmTimers::follow_rate(int n) {
  Timer& t = timers_[n];
  if (!t.running) return;
  if (t.cycles_per_tick == cycles_per_tick_now(n) && t.mclk == ctx_.clock.mclk_hz()) return;
  // The count is worked out with the old rate before rebase() overwrites it. Edges are then
  // counted from now, so a partly elapsed step starts over.
  rebase(n, count(n));
  check_settings(n);
  schedule(n);
}

void PwmTimers::check_settings(int n) {
  Timer& t = timers_[n];
  if (!t.running || t.reported) return;
  if (cycles_per_tick_now(n) == 0) {
    t.reported = true;
    guest_error("timer " + std::to_string(n) + " runs on an external clock (TCFG1 " +
                hex(regs_.at(TCFG1)) + "): not modelled, the count stays put");
  }
}

void PwmTimers::schedule(int n) {
  Timer& t = timers_[n];
  // Any pending event is dropped first, so a timer has at most one and callers may call this
  // repeatedly.
  ctx_.clock.cancel(t.event);
  t.event = 0;
  t.next = Next::None;
  if (!t.running || t.cycles_per_tick == 0) return;
  const std::uint64_t e = edges_at(t, ctx_.clock.now());
  std::uint64_t edge = 0;
  if (e < t.start_count) {
    t.next = Next::Zero;
    edge = t.start_count;
  } else if (autoreload(n)) {
    if (count_buffer(n) == 0) {
      if (!t.reported)
        guest_error("timer " + std::to_string(n) +
                    " auto-reloads a count buffer of 0: not modelled, the counter stays at 0");
      t.reported = true;
      return;
    }
    t.next = Next::Reload;
    // The reload comes one edge after 0. A buffer of 3 counts 3, 2, 1, 0 on edges 0 to 3,
    // interrupts at edge 3 and reloads at edge 4, a period of 4 edges.
    edge = e + 1;
  } else {
    return;  // one-shot run over: the counter rests at 0
  }
  arm(n, edge_time(t, edge));
}

void PwmTimers::on_event(int n) {
  Timer& t = timers_[n];
  // The kind is saved first because follow_rate() may call schedule(), which overwrites it.
  const Next kind = t.next;
  t.event = 0;
  t.next = Next::None;
  follow_rate(n);
  if (kind == Next::Zero) {
    trace("underflow", {{"timer", n}});
    lines_[n].pulse();
  } else if (kind == Next::Reload && autoreload(n)) {
    rebase(n, count_buffer(n));
  }
  schedule(n);
}

Picos PwmTimers::stable_until(std::uint32_t offset) const {
  for (int n = 0; n < kTimers; ++n) {
    if (tcnto(n) != offset) continue;
    const Timer& t = timers_[n];
    if (!t.running || t.cycles_per_tick == 0 || count(n) == 0) return kForever;
    return edge_time(t, edges_at(t, ctx_.clock.now()) + 1);
  }
  return kForever;
}

std::uint32_t PwmTimers::read(std::uint32_t offset, unsigned size) {
  const Reg* r = decode(Dir::Read, offset, size);
  if (!r) return 0;
  for (int n = 0; n < kTimers; ++n) follow_rate(n);
  for (int n = 0; n < kTimers; ++n)
    if (r->offset == tcnto(n)) return count(n);
  return regs_[*r];
}

void PwmTimers::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Reg* r = decode(Dir::Write, offset, size);
  if (!r) return;
  for (int n = 0; n < kTimers; ++n) follow_rate(n);
  switch (r->offset) {
    case TCFG1:
      if (TCFG1_DMA(value))
        unmodelled("TCFG1 " + hex(value) + " selects a timer for DMA requests: not modelled");
      [[fallthrough]];
    case TCFG0:
      store(*r, value);
      // The call before the switch settled any earlier rate change; this one applies the divider
      // or prescaler just stored.
      for (int n = 0; n < kTimers; ++n) follow_rate(n);
      return;
    case TCON: {
      const std::uint32_t old = regs_[*r];
      const std::uint32_t tcon = store(*r, value);
      for (int n = 0; n < kTimers; ++n) {
        const std::uint32_t was = group(old, n);
        const std::uint32_t now = group(tcon, n);
        // Timers whose bits did not change keep running undisturbed. A set manual update bit is
        // the exception: it reloads the counter on each write that contains it.
        if (was == now && !(now & kManual)) continue;
        Timer& t = timers_[n];
        std::uint32_t c = count(n);
        const bool was_running = t.running;
        if (now & kManual) {
          c = count_buffer(n);
          t.cmp = n == 5 ? 0 : regs_.at(tcmpb(n));
        }
        if (!(now & kStart)) {
          t.running = false;
          // The frozen count is kept in start_count, which count() returns while stopped and a
          // later start resumes from.
          t.start_count = c;
          schedule(n);
        } else if (!was_running || (now & kManual)) {
          t.running = true;
          t.reported = false;
          rebase(n, c);
          check_settings(n);
          schedule(n);
        } else {
          schedule(n);  // auto-reload changed under a running count
        }
        trace("tcon", {{"timer", n}, {"bits", now}, {"count", c}});
      }
      return;
    }
    default:
      store(*r, value);
      for (int n = 0; n < kTimers; ++n)
        if (r->offset == tcntb(n) && timers_[n].running && timers_[n].next == Next::None) {
          timers_[n].reported = false;
          schedule(n);
        }
      return;
  }
}

}  // namespace sim
