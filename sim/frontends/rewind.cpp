#include "frontends/rewind.hpp"

#include <algorithm>

#include "board/board.hpp"
#include "board/cpu.hpp"

namespace sim {

Rewind::Rewind(Board& board, SaveMore more, LoadMore load_more, Limits limits)
    : board_(board), limits_(limits), more_(std::move(more)), load_more_(std::move(load_more)) {}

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
    bytes_ -= checkpoints_.back().state.size();
    checkpoints_.pop_back();
  }
  Checkpoint c{at, save_state_bytes(board_, more_), input};
  bytes_ += c.state.size();
  checkpoints_.push_back(std::move(c));
  thin();
  last_taken_ = std::chrono::steady_clock::now();
  last_cost_ = last_taken_ - t0;
}

void Rewind::drop_after(const Place& place) {
  while (!checkpoints_.empty() && checkpoints_.back().at.cycles > place.cycles) {
    bytes_ -= checkpoints_.back().state.size();
    checkpoints_.pop_back();
  }
}

// Over the bounds, one checkpoint goes (not an input's, not a recent one): the one whose
// neighbours are closest for its age, so that what is kept of the run thins out the further
// back it lies (a gap about proportional to the age).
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
      const double score = gap / static_cast<double>(now - checkpoints_[i].at.time + 1);
      if (!drop || score < best) best = score, drop = i;
    }
    if (!drop) return;
    bytes_ -= checkpoints_[drop].state.size();
    checkpoints_.erase(checkpoints_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
}

std::optional<Rewind::Place> Rewind::before(const Place& place, std::size_t skip) const {
  auto it = std::lower_bound(
      checkpoints_.begin(), checkpoints_.end(), place.cycles,
      [](const Checkpoint& c, std::uint64_t cycles) { return c.at.cycles < cycles; });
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
  load_state_bytes(board_, c.state, "checkpoint", load_more_);
}

}  // namespace sim
