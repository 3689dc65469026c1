// The debugger going back: reverse-stepi and reverse-continue on the board's checkpoints.
//
// Both load a checkpoint before the place the board is at and run from it again with every
// instruction counted (a step count keeps the polling skip out): reverse-stepi to the
// instruction boundary just before that place, reverse-continue to the last stop of a breakpoint
// or a watchpoint before it (a watchpoint's just before the instruction that made the access,
// as gdb expects going back), going back checkpoint by checkpoint until one is met or the
// history begins. While the board goes over its run again, its console and audio reach nobody;
// they do again past the furthest point they had reached.
#include "board/board.hpp"
#include "board/cpu.hpp"
#include "frontends/gdb.hpp"

namespace sim {
namespace {

constexpr int kSigTrap = 5;
constexpr Picos kStepLimit = kPsPerSec;  // virtual time a single step may take (an idle core)
constexpr Picos kNear = 4 * kPsPerUs;    // run in one go up to this much before a place

}  // namespace

void GdbServer::set_rewind(SaveMore more, LoadMore load_more, bool footprints) {
  rewind_.reset();
  rewind_ = std::make_unique<Rewind>(board_, std::move(more), std::move(load_more),
                                     Rewind::Limits{}, footprints);
  furthest_ = rewind_->here();
}

void GdbServer::after_input() {
  input_ = true;
  if (!rewind_) return;
  // The run from here is a new one: what it shows is shown.
  furthest_ = rewind_->here();
  if (muted_) {
    board_.get<Uda1341>().flush();
    board_.get<Uda1341>().mute_sinks(false);
    board_.mute_console_sinks(false);
    muted_ = false;
  }
}

void GdbServer::before_run(Picos& until) {
  if (!rewind_) return;
  if (muted_) {
    if (rewind_->here().cycles >= furthest_.cycles || board_.now() >= furthest_.time) {
      board_.get<Uda1341>().flush();  // up to here it was played already
      board_.get<Uda1341>().mute_sinks(false);
      board_.mute_console_sinks(false);
      muted_ = false;
    } else {
      until = std::min(until, furthest_.time);
      cross_input(until);
    }
  }
  if (!attached()) return;
  const bool input = input_ || board_.inputs_seen() != inputs_seen_;
  input_ = false;
  rewind_->checkpoint(input ? Rewind::Why::Input : Rewind::Why::Due);
}

// Going over the run again, the board takes what reached it from outside at the place it came:
// the checkpoint taken there holds it. (The last few microseconds before it are run with the
// debugger's marks out of the core.)
void GdbServer::cross_input(Picos& until) {
  const auto in = rewind_->input_after(rewind_->here());
  if (!in) return;
  if (board_.now() + kNear < in->time) {
    until = std::min(until, in->time - kNear);
    return;
  }
  core_marks(false);
  while (rewind_->here().cycles < in->cycles && step_one()) {
  }
  core_marks(true);
  if (rewind_->here() == *in) rewind_->restore_input(*in);
}

std::string GdbServer::reverse(bool step) {
  Rewind::Place from = rewind_->here();
  if (input_ || board_.inputs_seen() != inputs_seen_) {
    rewind_->checkpoint(Rewind::Why::Input);
    input_ = false;
  }
  if (!muted_) {
    board_.get<Uda1341>().flush();  // what was played up to here goes out before going back
    board_.get<Uda1341>().mute_sinks(true);
    board_.mute_console_sinks(true);
    muted_ = true;
  }
  if (from.cycles > furthest_.cycles) furthest_ = from;
  after_watch_ = false;
  reset_unseen_ = false;
  std::string report;
  try {
    report = step ? reverse_step(from) : reverse_continue(from);
  } catch (const StateError& e) {
    note((std::string("cannot go back: ") + e.what()).c_str());
    report = "E.cannot go back";
  }
  core_marks(true);
  inputs_seen_ = board_.inputs_seen();
  state_ = State::Held;
  last_signal_ = kSigTrap;
  return report;
}

std::string GdbServer::history_begins() {
  rewind_->restore_first();
  std::string s = stop_report(kSigTrap);
  return s.insert(3, "replaylog:begin;");
}

void GdbServer::core_marks(bool on) {
  Cpu& cpu = board_.cpu();
  for (const auto& [addr, count] : breakpoints_)
    on ? cpu.add_breakpoint(addr) : cpu.remove_breakpoint(addr);
  for (const auto& [w, count] : watchpoints_)
    on ? cpu.add_watchpoint(w.addr, w.len, w.kinds) : cpu.remove_watchpoint(w.addr, w.len, w.kinds);
}

bool GdbServer::step_one() {
  Cpu& cpu = board_.cpu();
  cpu.stop_after(1);
  board_.run_until(board_.now() + kStepLimit);
  cpu.cancel_step();
  const Board::Stop why = board_.stop_reason();
  return why != Board::Stop::Halted && why != Board::Stop::Fault;
}

// From the checkpoint just loaded, with no marks in the core, to `target` exactly.
bool GdbServer::seek(const Rewind::Place& target) {
  core_marks(false);
  if (target.time > board_.now() + kNear) board_.run_until(target.time - kNear);
  while (rewind_->here().cycles < target.cycles)
    if (!step_one()) return false;
  return rewind_->here().cycles == target.cycles;
}

std::string GdbServer::reverse_step(const Rewind::Place& from) {
  for (std::size_t skip = 0;; ++skip) {
    const auto start = rewind_->before(from, skip);
    if (!start) return history_begins();
    // The boundaries passed on the way to `from`, from close enough before it.
    for (Picos near = kNear;; near *= 8) {
      rewind_->restore_before(from, skip);
      core_marks(false);
      if (from.time > start->time + near) {
        board_.run_until(from.time - near);
        rewind_->keep_here();  // the way back to `prev`, and the next step back, start here
      }
      Rewind::Place prev = rewind_->here();
      if (prev.cycles >= from.cycles) continue;  // too close: from further back
      for (;;) {
        if (!step_one()) return "E.cannot go back";
        const Rewind::Place at = rewind_->here();
        if (at.cycles >= from.cycles) break;
        prev = at;
      }
      if (rewind_->here().cycles != from.cycles) return "E.cannot go back";
      rewind_->restore_before({prev.cycles + 1, prev.time});
      if (!seek(prev)) return "E.cannot go back";
      return stop_report(kSigTrap);
    }
  }
}

// Runs on from the checkpoint just loaded, the debugger's marks in the core, up to `end`; the
// stops of breakpoints and watchpoints before it (or at it too, `at_end`), up to the `stop_at`th
// when not 0.
std::vector<GdbServer::Hit> GdbServer::hits_until(const Rewind::Place& end, bool at_end,
                                                  std::size_t stop_at) {
  core_marks(true);
  Cpu& cpu = board_.cpu();
  std::vector<Hit> hits;
  while (rewind_->here().cycles < end.cycles) {
    if (end.time > board_.now() + kNear)
      board_.run_until(end.time - kNear);
    else if (!step_one())
      break;
    const Board::Stop why = board_.stop_reason();
    const bool hit = why == Board::Stop::Watchpoint ||
                     (why == Board::Stop::Breakpoint && breakpoints_.contains(cpu.pc()));
    if (hit && (rewind_->here().cycles < end.cycles || (at_end && rewind_->here() == end)))
      hits.push_back({rewind_->here(), why == Board::Stop::Watchpoint});
    if (stop_at && hits.size() == stop_at) break;
    if (why == Board::Stop::Halted || why == Board::Stop::Fault) break;
  }
  return hits;
}

// Whether a breakpoint or a watchpoint set could stop the run from the checkpoint at `start` to
// the next: yes unless that stretch's footprint is known and rules out every one. A breakpoint
// stops only where code runs (or at the stretch's end, before the instruction there); a write
// watchpoint on RAM only in a line stored into. A read, or a mark outside the memories the core
// reaches directly (device registers), is not in the footprint: such a stretch is run again.
bool GdbServer::may_stop_in(const Rewind::Place& start) const {
  const std::optional<Rewind::Stretch> s = rewind_->stretch_after(start);
  if (!s) return true;
  for (const auto& [addr, count] : breakpoints_)
    if (!board_.bus().host(addr, 1) || s->ran_at(addr)) return true;
  for (const auto& [w, count] : watchpoints_) {
    const std::uint64_t end = std::uint64_t{w.addr} + std::max(w.len, 1u);
    if ((w.kinds & Cpu::kWatchRead) || w.addr < kRamBase || end > kRamBase + kRamSize ||
        s->stored_into(w.addr, w.len))
      return true;
  }
  return false;
}

std::string GdbServer::reverse_continue(const Rewind::Place& from) {
  for (std::size_t skip = 0;; ++skip) {
    const auto start = rewind_->before(from, skip);
    if (!start) return history_begins();
    if (!may_stop_in(*start)) {
      ++stretches_passed_;
      continue;
    }
    ++stretches_run_;
    const Rewind::Place end = skip == 0 ? from : *rewind_->before(from, skip - 1);
    rewind_->restore_before(from, skip);
    const bool at_end = skip > 0;  // a stop that ends at a checkpoint is this stretch's
    const std::size_t n = hits_until(end, at_end, 0).size();
    if (n == 0) continue;
    rewind_->restore_before(from, skip);
    const std::vector<Hit> landed = hits_until(end, at_end, n);
    if (landed.size() != n) return "E.cannot go back";
    if (!landed.back().watch) return stop_report(kSigTrap);
    // Going back, gdb is shown the access about to be made: the stop before its instruction,
    // with the memory as it was.
    const std::uint32_t hit = board_.cpu().watch_hit();
    const unsigned kind = board_.cpu().watch_hit_kind();
    const std::string before = reverse_step(landed.back().at);
    return before[0] == 'E' ? before : watch_report(hit, kind);
  }
}

}  // namespace sim
