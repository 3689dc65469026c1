/*
 * Keeps saved board states in order of cycle count and loads them back to return to an earlier
 * point of a run. checkpoint() and keep_here() add states, and thin() then works the list back
 * towards its limits; the restore methods pick one and hand it to load(). With footprints on,
 * noted_from_ tells where the core's current notes began, and close_stretch() files them with the
 * newest checkpoint only if they began there. bytes_ is a running total, so whatever adds, changes
 * or removes a state or a stretch must adjust it too.
 */
#include "frontends/rewind.hpp"

#include <algorithm>
#include <iterator>

#include "board/board.hpp"
#include "board/cpu.hpp"

namespace sim {

namespace {

using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Sorted disjoint ranges from lines given in any order.
Ranges ranges_of(std::vector<std::uint32_t> lines) {
  // Lines that touch become one range: lines at 0, 1 and 3 times kLine give [0, 2 kLine) and [3
  // kLine, 4 kLine). Only a range ending exactly at the next line grows, so a line is expected
  // once.
  constexpr std::uint32_t kLine = 1u << cpu::kLineShift;
  std::sort(lines.begin(), lines.end());
  Ranges r;
  for (std::uint32_t a : lines) {
    if (!r.empty() && r.back().second == a)
      r.back().second = a + kLine;
    else
      r.emplace_back(a, a + kLine);
  }
  return r;
}

Ranges joined(const Ranges& a, const Ranges& b) {
  Ranges all;
  // Both inputs are sorted, as std::merge needs; the pass below joins ranges that overlap or
  // touch, so [0, 64) and [32, 96) become [0, 96).
  std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(all));
  Ranges r;
  for (const auto& x : all) {
    if (!r.empty() && x.first <= r.back().second)
      r.back().second = std::max(r.back().second, x.second);
    else
      r.push_back(x);
  }
  return r;
}

Rewind::Stretch stretch_of(cpu::Arm7tdmi::Footprint f, std::uint32_t next_pc) {
  Rewind::Stretch s;
  s.stored = ranges_of(std::move(f.lines));
  // A stop at the stretch's end is before the instruction there.
  f.pages.push_back(next_pc & ~(cpu::kFootprintPage - 1));
  // ran_at() bisects these pages and thin() unites them with std::set_union, and both need them
  // sorted.
  std::sort(f.pages.begin(), f.pages.end());
  f.pages.erase(std::unique(f.pages.begin(), f.pages.end()), f.pages.end());
  s.ran = std::move(f.pages);
  return s;
}

}  // namespace

bool Rewind::Stretch::stored_into(std::uint32_t addr, std::uint32_t len) const {
  // 64 bits keep addr + len from wrapping at the top of the address space. The first range ending
  // after addr decides: with [0x100, 0x120) stored, 4 bytes at 0xFC end at 0x100 and miss, while 8
  // bytes there hit.
  const std::uint64_t end = std::uint64_t{addr} + len;
  auto it = std::upper_bound(stored.begin(), stored.end(), addr,
                             [](std::uint32_t a, const auto& r) { return a < r.second; });
  return it != stored.end() && it->first < end;
}

bool Rewind::Stretch::ran_at(std::uint32_t addr) const {
  return std::binary_search(ran.begin(), ran.end(), addr & ~(cpu::kFootprintPage - 1));
}

std::size_t Rewind::Stretch::bytes() const {
  return stored.size() * sizeof stored[0] + ran.size() * sizeof ran[0];
}

Rewind::Rewind(Board& board, SaveMore more, LoadMore load_more, Limits limits, bool footprints)
    : board_(board),
      limits_(limits),
      more_(std::move(more)),
      load_more_(std::move(load_more)),
      footprints_(footprints) {
  if (footprints_) board_.cpu().core().set_footprints(true);
}

Rewind::~Rewind() {
  if (footprints_) board_.cpu().core().set_footprints(false);
}

// The stretch from the newest checkpoint to here is known when the core noted all of it.
void Rewind::close_stretch() {
  if (!footprints_) return;
  cpu::Arm7tdmi::Footprint f = board_.cpu().take_footprint();
  // Notes that began elsewhere, as after loading an older checkpoint, say nothing about the newest
  // one's stretch and are dropped.
  if (!checkpoints_.empty() && noted_from_ == checkpoints_.back().at) {
    Checkpoint& c = checkpoints_.back();
    forget_stretch(c);
    c.after = stretch_of(std::move(f), board_.cpu().pc());
    bytes_ += c.after->bytes();
  }
  noted_from_ = here();
}

void Rewind::forget_stretch(Checkpoint& c) {
  if (c.after) bytes_ -= c.after->bytes();
  c.after.reset();
}

std::optional<Rewind::Stretch> Rewind::stretch_after(const Place& start) const {
  const auto it = std::lower_bound(
      checkpoints_.begin(), checkpoints_.end(), start.cycles,
      [](const Checkpoint& c, std::uint64_t cycles) { return c.at.cycles < cycles; });
  if (it == checkpoints_.end() || !(it->at == start)) return std::nullopt;
  if (it + 1 != checkpoints_.end()) return it->after;
  // The newest checkpoint's stretch is still growing, so it is built from the core's notes so far,
  // without taking them.
  if (!footprints_ || noted_from_ != start) return std::nullopt;
  return stretch_of(board_.cpu().core().footprint(), board_.cpu().pc());
}

std::vector<Rewind::Place> Rewind::places() const {
  std::vector<Place> v;
  for (const Checkpoint& c : checkpoints_) v.push_back(c.at);
  return v;
}

Rewind::Place Rewind::here() const {
  return {board_.cpu().cycles(), board_.now()};
}

void Rewind::checkpoint(Why why) {
  const Place at = here();
  bool input = why == Why::Input;
  // An input changes the future, so later checkpoints go and one is taken even where one already
  // is. A due one waits for both bounds: if the last cost 1 ms, at least 50 ms of host time must
  // have passed.
  if (input) {
    drop_after(at);
  } else if (!checkpoints_.empty() &&
             (checkpoints_.back().at.cycles >= at.cycles ||
              (why == Why::Due &&
               (checkpoints_.back().at.time + kEvery > at.time ||
                std::chrono::steady_clock::now() - last_taken_ < kCostShare * last_cost_)))) {
    return;  // a run over known ground, or the last checkpoint is recent
  }
  const auto t0 = std::chrono::steady_clock::now();
  if (!checkpoints_.empty() && checkpoints_.back().at == at) {
    input = input || checkpoints_.back().input;
    forget_stretch(checkpoints_.back());
    bytes_ -= checkpoints_.back().state.size();
    checkpoints_.pop_back();
  }
  // This must come before the push, while back() is still the checkpoint whose stretch ends here.
  close_stretch();
  Checkpoint c{at, save_state_bytes(board_, more_), input, std::nullopt};
  c.state.shrink_to_fit();  // what is counted is what is held
  bytes_ += c.state.size();
  checkpoints_.push_back(std::move(c));
  thin();
  last_taken_ = std::chrono::steady_clock::now();
  last_cost_ = last_taken_ - t0;
}

void Rewind::keep_here() {
  const Place at = here();
  const auto it = std::lower_bound(
      checkpoints_.begin(), checkpoints_.end(), at.cycles,
      [](const Checkpoint& c, std::uint64_t cycles) { return c.at.cycles < cycles; });
  // Only a place between two checkpoints, and not on one, is added.
  if (it == checkpoints_.begin() || it == checkpoints_.end() || it->at == at) return;
  // What the core did from the checkpoint before to the next holds this part of it too.
  Checkpoint c{at, save_state_bytes(board_, more_), false, (it - 1)->after};
  c.state.shrink_to_fit();
  bytes_ += c.state.size() + (c.after ? c.after->bytes() : 0);
  checkpoints_.insert(it, std::move(c));
  thin();
}

void Rewind::drop_after(const Place& place) {
  bool dropped = false;
  while (!checkpoints_.empty() && checkpoints_.back().at.cycles > place.cycles) {
    forget_stretch(checkpoints_.back());
    bytes_ -= checkpoints_.back().state.size();
    checkpoints_.pop_back();
    dropped = true;
  }
  // The stretch of the checkpoint that is now last led to one that is gone.
  if (dropped && !checkpoints_.empty()) forget_stretch(checkpoints_.back());
}

// Over the bounds, one checkpoint goes (not an input's, not a recent one): the one whose
// neighbours are closest for its age, so that what is kept of the run thins out the further
// back it lies (a gap about proportional to the age). When only inputs' are left to go, the
// oldest goes: the history begins later (no run from a checkpoint kept has an input to cross
// without its checkpoint).
void Rewind::thin() {
  while ((bytes_ > limits_.bytes || checkpoints_.size() > limits_.count) &&
         checkpoints_.size() > limits_.recent + 2) {
    const Picos now = checkpoints_.back().at.time;
    std::size_t drop = 0;
    double best = 0;
    for (std::size_t i = 1; i + limits_.recent < checkpoints_.size(); ++i) {
      if (checkpoints_[i].input) continue;
      const double gap =
          static_cast<double>(checkpoints_[i + 1].at.time - checkpoints_[i - 1].at.time);
      // With checkpoints every 20 ms and the newest at 100 ms, the one at 20 scores 40 / 80 = 0.5
      // and the one at 80 scores 40 / 20 = 2, so the older goes. The + 1 keeps the divisor above
      // zero for equal times.
      const double score = gap / static_cast<double>(now - checkpoints_[i].at.time + 1);
      if (!drop || score < best) best = score, drop = i;
    }
    if (!drop) {
      forget_stretch(checkpoints_.front());
      bytes_ -= checkpoints_.front().state.size();
      checkpoints_.erase(checkpoints_.begin());
      continue;
    }
    Checkpoint &gone = checkpoints_[drop], &prev = checkpoints_[drop - 1];
    // The checkpoint before takes over the stretch of the one that goes; the whole is known only
    // when both parts are.
    if (prev.after && gone.after) {
      bytes_ -= prev.after->bytes();
      prev.after->stored = joined(prev.after->stored, gone.after->stored);
      std::vector<std::uint32_t> ran;
      std::set_union(prev.after->ran.begin(), prev.after->ran.end(), gone.after->ran.begin(),
                     gone.after->ran.end(), std::back_inserter(ran));
      prev.after->ran = std::move(ran);
      bytes_ += prev.after->bytes();
    } else {
      forget_stretch(prev);
    }
    forget_stretch(gone);
    bytes_ -= gone.state.size();
    checkpoints_.erase(checkpoints_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
}

std::optional<Rewind::Place> Rewind::before(const Place& place, std::size_t skip) const {
  auto it = std::lower_bound(
      checkpoints_.begin(), checkpoints_.end(), place.cycles,
      [](const Checkpoint& c, std::uint64_t cycles) { return c.at.cycles < cycles; });
  // The iterator is at the first checkpoint not before the place: with 3 ahead of it, skip 2 gives
  // the oldest and skip 3 gives nothing.
  if (static_cast<std::size_t>(it - checkpoints_.begin()) <= skip) return std::nullopt;
  return (it - 1 - static_cast<std::ptrdiff_t>(skip))->at;
}

bool Rewind::restore_before(const Place& place, std::size_t skip) {
  const auto at = before(place, skip);
  if (!at) return false;
  const auto it = std::find_if(checkpoints_.begin(), checkpoints_.end(),
                               [&](const Checkpoint& c) { return c.at == *at; });
  load(*it);
  return true;
}

void Rewind::restore_first() {
  // The caller must know that there is a checkpoint, since front() of an empty vector is
  // undefined.
  load(checkpoints_.front());
}

std::optional<Rewind::Place> Rewind::input_after(const Place& place) const {
  for (const Checkpoint& c : checkpoints_)
    if (c.input && c.at.cycles > place.cycles) return c.at;
  return std::nullopt;
}

void Rewind::restore_input(const Place& place) {
  for (const Checkpoint& c : checkpoints_)
    if (c.input && c.at == place) return load(c);
}

void Rewind::load(const Checkpoint& c) {
  // Later checkpoints stay in the list, as a run from here repeats the same course until an input
  // calls drop_after().
  load_state_bytes(board_, c.state, "checkpoint", load_more_);
  if (!footprints_) return;
  board_.cpu().take_footprint();  // the run from here is noted afresh
  noted_from_ = c.at;
}

}  // namespace sim
