// Going back in time under a debugger: checkpoints of the whole board taken as it runs (in
// memory, bounded, thinned as they age), and exact runs from them. A place in the run is the
// core's cycle count at an instruction boundary, which only grows; its virtual time goes with it.
//
// A checkpoint is taken at every stop, every kEvery of virtual time while the board runs (and
// no oftener than keeps their cost within a tenth of the host time the run takes), and
// whenever something reached the board from outside its own run (a byte typed, a key, a reset, a
// debugger's write): such a checkpoint is kept however old it is, so that a run from the
// checkpoint before it, which cannot know of that input, never has to cross it. Runs from a
// checkpoint then give the board exactly as it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "board/state_file.hpp"
#include "core/clock.hpp"

namespace sim {

class Board;

// How much a Rewind keeps: at most `bytes` of states and `count` checkpoints, the `recent` newest
// of them never thinned.
struct RewindLimits {
  std::size_t bytes = 128u << 20;
  std::size_t count = 4096;
  std::size_t recent = 16;
};

class Rewind {
 public:
  static constexpr Picos kEvery = 20 * kPsPerMs;
  using Limits = RewindLimits;

  struct Place {
    std::uint64_t cycles = 0;
    Picos time = 0;
    bool operator==(const Place&) const = default;
  };

  // `more` / `load_more`: the frontends' parts of a checkpoint (what is still to be typed).
  Rewind(Board& board, SaveMore more, LoadMore load_more, Limits limits = {});

  Place here() const;
  // A checkpoint here, unless the run is going over known ground again: at a stop; at an input
  // (kept however old, and the checkpoints after it go); when due, once the last one is kEvery
  // old and the host time since it is at least kCostShare times what it cost. One at the same
  // place is replaced.
  static constexpr int kCostShare = 10;
  enum class Why { Stop, Input, Due };
  void checkpoint(Why why);
  // The checkpoints after `place` describe a future that will not come (an input changed it).
  void drop_after(const Place& place);

  // The newest checkpoint strictly before `place`, loaded into the board; false when there is
  // none. `skip` more of them are passed over going back.
  bool restore_before(const Place& place, std::size_t skip = 0);
  // Loads the oldest checkpoint.
  void restore_first();
  // The first input's checkpoint after `place`, and loading it (the board being at its place).
  std::optional<Place> input_after(const Place& place) const;
  void restore_input(const Place& place);
  // Where the checkpoint restore_before(place, skip) would load, if there is one.
  std::optional<Place> before(const Place& place, std::size_t skip = 0) const;

  std::size_t count() const { return checkpoints_.size(); }
  // The places of the checkpoints, oldest first.
  std::vector<Place> places() const;
  std::size_t bytes() const { return bytes_; }

 private:
  struct Checkpoint {
    Place at;
    std::vector<std::uint8_t> state;
    bool input;
  };
  void load(const Checkpoint& c);
  void thin();

  Board& board_;
  Limits limits_;
  SaveMore more_;
  LoadMore load_more_;
  std::vector<Checkpoint> checkpoints_;  // by place
  std::size_t bytes_ = 0;
  std::chrono::steady_clock::time_point last_taken_{};
  std::chrono::steady_clock::duration last_cost_{};
};

}  // namespace sim
