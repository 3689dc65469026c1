// Steady stretches of the rounds run from their trace (cpu_rounds.cpp), in arithmetic.
//
// Shape taken: in a run of rounds, frames (a frame: from a read that leaves the polling loop,
// through the round from the trace and the polling after it, to the next read that leaves it)
// that come back in a cycle: the device's state at a frame's start (Device::phase: for the IIS
// the FIFO counts, the restart flag, the channel of the next slot and the time to it, the
// settings) equal to the state p frames before (p <= 16; the music of this firmware drifts
// against the slot grid by a few cycles a frame and comes back every seven), the same read
// value, every frame of the cycle polled after its round with the same values read in its round
// and the loop's registers alike at its end; and a round that steps (cpu::SteadyRound: registers
// the same or stepping by a constant, values loaded at stepping addresses, its device stores of
// same, stepping or loaded values, the conditions on the same flags or on a compare's zero).
// Then each later frame is the frame of the cycle in its place but for the values written: the
// stretch runs up to the frame whose round goes another way (the compare of the caller's loop,
// a stepping load leaving its region: counted as rounds left, as counted loops count theirs) or
// the last frame that ends before the next event or the run's limit. Each frame's device writes
// are made on the model at their cycles with the values loaded from memory at the stepping
// addresses (so the FIFO, its slots, the codec and the sound are as when the core makes them);
// with an access trace set every access of the frame (the round's, the polling's) is noted at
// its cycle with its value, as the frame of the cycle noted it; the counters move by the
// cycle's frames; the registers at the end are those of the last round run on its start
// registers (same ones, stepping ones moved, carried loads from memory), with the loop's registers
// as it leaves them. The cycle found is kept for later runs of rounds: from their second frame
// on, a frame that starts in the state of one of its frames, with the same round (none recorded
// since), the same loop (its known ends unchanged), device window, clock rate and noting, runs as
// that frame, and the stretch begins there.
// Why the result is the same: a frame's device accesses, their cycles and read values, its length
// and the polling after its round follow from the device's state at its start, the round's path
// and the cycles from its start (Device::phase's promise: the values written do not enter); the
// round's path and registers follow from the stepping registers and the loads (SteadyRound's
// induction). A frame p frames on starts in the same state, so it runs as the one before, and so
// on by induction; memory does not change meanwhile (the rounds store to devices only, nothing
// else runs: no event is due).
// Falls back (the rounds go on one by one): everything the rounds fall back on (a trace keeping
// registers per access included); no cycle of equal states in the last 17 frames (a phase
// change: an event changed the device or the timing, an underrun pattern that does not come
// back, DMA serving the interface); a frame that did not poll after its round, or whose round
// read more than 8 values; a round that does not step as above (a store to memory is never in a
// round); a condition on a compare other than its zero. A debugger's marks and the
// footprints/checkpoints are as with the rounds: no round is run from the trace with a breakpoint,
// watchpoint or step count set, and the code noted once for the run (the stretch runs no other
// code).
#include <algorithm>

#include "board/board.hpp"
#include "board/cpu.hpp"
#include "cpu/alu.hpp"

namespace sim {
namespace {

constexpr std::size_t kChunk = 512;  // writes handed to the device at once

// The loop's registers and the flags it sets alike in `a` and `b`.
bool loop_regs_alike(const cpu::PollLoopShape& shape, const cpu::RoundRegs& a,
                     const cpu::RoundRegs& b) {
  const std::uint32_t flags = std::uint32_t{shape.flags_written} << 28;
  if ((a.cpsr ^ b.cpsr) & flags) return false;
  for (unsigned m = shape.written; m; m &= m - 1) {
    const int n = std::countr_zero(m);
    if (a.r[n] != b.r[n]) return false;
  }
  return true;
}

}  // namespace

Cpu::Counters Cpu::counters() const {
  return {device_accesses_,      skipped_polls_, code_skips_,          skipped_rounds_,
          skipped_instructions_, traced_rounds_, traced_instructions_, core_.stores()};
}

void Cpu::add_counters(const Counters& c) {
  device_accesses_ += c[0];
  skipped_polls_ += c[1];
  code_skips_ += c[2];
  skipped_rounds_ += c[3];
  skipped_instructions_ += c[4];
  traced_rounds_ += c[5];
  traced_instructions_ += c[6];
  core_.add_stores(c[7]);
}

// At the read in hand, which leaves the loop: a frame begins. When the frames before it come back
// in a cycle whose rounds step (or it is in the state of a frame of the cycle kept from an
// earlier run of rounds), the stretch up to the next event is run in arithmetic (true).
bool Cpu::steady_frames(const Bus::Window& w, const KnownLoop& loop, RoundRun& run) {
  Steady& st = steady_;
  Frame& f = st.at(st.count++);
  f.at = run.t;
  f.value = run.v;
  f.regs = run.regs;
  f.phased = w.dev->phase(time_of(run.t), f.phase);
  f.polled = false;
  f.counts = counters();
  f.reads[0] = run.v;
  f.reads_seen = 1;
  f.accesses.clear();
  st.current = &f;
  if (st.tried || !f.phased || st.count < 2 || run.t >= run.due) return false;
  Cycle c;
  if (!kept_cycle(w, loop, c)) {
    unsigned p = 0;
    for (unsigned q = 1; q < kSteadyFrames && q < st.count && !p; ++q) {
      const Frame& g = st.at(st.count - 1 - q);
      if (g.phased && g.phase == f.phase && g.value == f.value) p = q;
    }
    if (!p || st.count < 3) return false;
    st.tried = true;
    if (!steady_cycle(loop, p, c)) return false;
    keep_cycle(w, loop, p);
  }
  st.tried = true;
  // The round steps from the last frame's registers to these.
  const std::uint32_t flags = std::uint32_t{loop.shape.flags_written} << 28;
  const cpu::SteadyRound::After after{loop.shape.written, loop.shape.read, flags != 0,
                                      loop.shape.flags_read != 0};
  const Frame& first = *c.frames[0];
  const std::span<const std::uint32_t> reads(first.reads.data(), first.reads_seen);
  if (!st.round.analyse(round_.trace, st.at(st.count - 2).regs, f.regs, reads, after, regions_))
    return false;
  const auto writes = std::count_if(round_.steps.begin(), round_.steps.end(),
                                    [](const RoundStep& s) { return s.write; });
  if (static_cast<std::size_t>(writes) != st.round.writes().size() || writes > 8) return false;
  // Rounds: as many as the round steps, and the frames that end before the event or limit.
  std::uint64_t cycle = 0;
  for (unsigned i = 0; i < c.p; ++i) cycle += c.lengths[i];
  const std::uint64_t room = run.due - 1 - run.t;
  std::uint64_t rounds = room / cycle * c.p;
  for (std::uint64_t i = 0, left = room % cycle; c.lengths[i] <= left; ++i) {
    left -= c.lengths[i];
    ++rounds;
  }
  rounds = std::min(rounds, st.round.rounds());
  cpu::RoundRegs end;
  if (rounds == 0 || !st.round.end_of(rounds - 1, end)) return false;
  run_stretch(w, c, rounds, run);
  run.regs = end;
  return true;
}

// The frames of the cycle of `p` frames before the current one polled, read the same in their
// rounds and left the loop's registers alike: `c` holds them.
bool Cpu::steady_cycle(const KnownLoop& loop, unsigned p, Cycle& c) {
  Steady& st = steady_;
  const Frame& f = st.at(st.count - 1);
  const std::uint64_t from = st.count - 1 - p;
  const Frame& first = st.at(from);
  const std::uint32_t flags = std::uint32_t{loop.shape.flags_written} << 28;
  if (flags != 0 && flags != cpu::kFlags) return false;
  c.p = p;
  for (unsigned i = 0; i < p; ++i) {
    const Frame& g = st.at(from + i);
    const Frame& next = st.at(from + i + 1);
    if (!g.polled || g.reads_seen != first.reads_seen ||
        !std::equal(g.reads.begin(), g.reads.begin() + g.reads_seen, first.reads.begin()) ||
        !loop_regs_alike(loop.shape, g.regs, f.regs))
      return false;
    c.take(i, g, next);
  }
  return true;
}

// Keeps the cycle just found (its p frames and the current one, which closed it).
void Cpu::keep_cycle(const Bus::Window& w, const KnownLoop& loop, unsigned p) {
  KeptCycle& k = kept_;
  for (unsigned i = 0; i <= p; ++i) k.frames[i] = steady_.at(steady_.count - 1 - p + i);
  k.valid = true;
  k.p = p;
  k.round = round_generation_;
  k.loop_round = loop.round;
  k.ps_per_cycle = ps_per_cycle_;
  k.pc = loop.pc;
  k.mclk = mclk_;
  k.ends = loop.ends;
  k.window = &w;
  k.traced = trace_ != nullptr;
}

// The current frame starts in the state of a frame of the kept cycle, found with the same round,
// loop (its known ends too), device, rate and noting: `c` holds the cycle from that frame on.
bool Cpu::kept_cycle(const Bus::Window& w, const KnownLoop& loop, Cycle& c) {
  const KeptCycle& k = kept_;
  const Frame& f = steady_.at(steady_.count - 1);
  if (!k.valid || k.round != round_generation_ || k.loop_round != loop.round ||
      k.ps_per_cycle != ps_per_cycle_ || k.pc != loop.pc || k.mclk != mclk_ || k.window != &w ||
      k.traced != (trace_ != nullptr))
    return false;
  for (std::size_t e = 0; e < k.ends.size(); ++e) {
    const LoopEnd &a = k.ends[e], &b = loop.ends[e];
    if (a.valid != b.valid || a.value != b.value || a.regs != b.regs || a.cpsr != b.cpsr)
      return false;
  }
  unsigned at = k.p;
  for (unsigned i = 0; i < k.p && at == k.p; ++i)
    if (k.frames[i].phase == f.phase && k.frames[i].value == f.value) at = i;
  if (at == k.p) return false;
  // Every frame of the cycle left the loop's registers alike.
  if (!loop_regs_alike(loop.shape, k.frames[0].regs, f.regs)) return false;
  c.p = k.p;
  for (unsigned i = 0; i < k.p; ++i) {
    const unsigned j = (at + i) % k.p;
    c.take(i, k.frames[j], k.frames[j + 1]);
  }
  return true;
}

// `rounds` frames from the read in hand, the k-th as the frame of the cycle in its place.
void Cpu::run_stretch(const Bus::Window& w, const Cycle& c, std::uint64_t rounds, RoundRun& run) {
  Steady& st = steady_;
  std::array<const RoundStep*, 8> stores{};
  unsigned n = 0;
  for (const RoundStep& s : round_.steps)
    if (s.write) stores[n++] = &s;
  const auto& writes = st.round.writes();
  std::vector<Device::TimedWrite>& chunk = st.chunk;
  std::uint64_t at = run.t;
  unsigned i = 0;  // the frame of the cycle
  for (std::uint64_t k = 0; k < rounds; ++k) {
    const std::size_t begin = chunk.size();
    // At a whole number of picoseconds a cycle, a write's time is the frame's and its offset's.
    const Picos ps = ps_per_cycle_ ? time_of(at) : 0;
    for (unsigned j = 0; j < n; ++j)
      chunk.push_back(
          {ps_per_cycle_ ? ps + stores[j]->offset * ps_per_cycle_ : time_of(at + stores[j]->offset),
           stores[j]->addr - w.base, writes[j].in(k), stores[j]->size});
    if (trace_) {
      const Device::TimedWrite* value = &chunk[begin];
      for (const FrameAccess& a : c.frames[i]->accesses)
        note_access(at + a.offset, a.addr, a.write ? (value++)->value : a.value, a.size, a.write);
    }
    if (chunk.size() >= kChunk || k + 1 == rounds) {
      w.dev->write_at(chunk);
      chunk.clear();
    }
    at += c.lengths[i];
    if (++i == c.p) i = 0;
  }
  // The counters: by whole cycles, then the frames of the last part.
  Counters moved{};
  for (unsigned j = 0; j < c.p; ++j)
    for (unsigned m = 0; m < kCounters; ++m)
      moved[m] += c.moves[j][m] * (rounds / c.p + (j < rounds % c.p ? 1 : 0));
  add_counters(moved);
  ++steady_stretches_;
  steady_rounds_ += rounds;
  run.t = at;
  run.made = false;
  run.ran = true;
  st.count = 0;
  st.current = nullptr;
}

}  // namespace sim
