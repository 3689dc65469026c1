// Going back in time under a debugger: checkpoints of the whole board taken as it runs (in
// memory, bounded, thinned as they age), and exact runs from them. A place in the run is the
// core's cycle count at an instruction boundary, which only grows; its virtual time goes with it.
//
// A checkpoint is taken at every stop, every kEvery of virtual time while the board runs (and
// no oftener than keeps their cost within a fiftieth of the host time the run takes), and
// whenever something reached the board from outside its own run (a byte typed, a key, a reset, a
// debugger's write): such a checkpoint is thinned out only with the history before it (the
// oldest goes when nothing else can), so that a run from the checkpoint before it, which cannot
// know of that input, never has to cross it. Runs from a
// checkpoint then give the board exactly as it was.
//
// With footprints on, each stretch of the run from one checkpoint to the next keeps what the
// core did there as far as a debugger's stop can tell: the lines of memory it stored into and
// the pages of code it ran (cpu::Arm7tdmi::Footprint). A stretch is known only when the board
// ran it in one go from its checkpoint with footprints noted; a checkpoint thinned out joins its
// stretch to the one before.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "board/state_file.hpp"
#include "core/clock.hpp"
#include "cpu/arm7tdmi.hpp"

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

  // What the core did over a stretch: the addresses stored into, as sorted disjoint ranges
  // [first, last) of whole lines, and the pages code ran from, sorted.
  struct Stretch {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stored;
    std::vector<std::uint32_t> ran;
    bool stored_into(std::uint32_t addr, std::uint32_t len) const;
    bool ran_at(std::uint32_t addr) const;
    std::size_t bytes() const;
  };

  // `more` / `load_more`: the frontends' parts of a checkpoint (what is still to be typed).
  // `footprints`: the stretches between checkpoints are noted (the core's footprints on).
  Rewind(Board& board, SaveMore more, LoadMore load_more, Limits limits = {},
         bool footprints = false);
  ~Rewind();

  Place here() const;
  // A checkpoint here, unless the run is going over known ground again: at a stop; at an input
  // (kept while the history before it is, and the checkpoints after it go); when due, once the last
  // one is kEvery old and the host time since it is at least kCostShare times what it cost. One at
  // the same place is replaced.
  static constexpr int kCostShare = 50;
  enum class Why { Stop, Input, Due };
  void checkpoint(Why why);
  // A checkpoint here, the board going over known ground again (a step back looks for the
  // instruction before a place): the next runs to places after it start from it.
  void keep_here();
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
  // What the core did from the checkpoint at `start` to the next one (for the newest, up to the
  // board's place now, unless it has been loaded since); nullopt when that is not known.
  std::optional<Stretch> stretch_after(const Place& start) const;

  std::size_t count() const { return checkpoints_.size(); }
  // The places of the checkpoints, oldest first.
  std::vector<Place> places() const;
  std::size_t bytes() const { return bytes_; }

 private:
  struct Checkpoint {
    Place at;
    std::vector<std::uint8_t> state;
    bool input;
    std::optional<Stretch> after;  // to the next checkpoint
  };
  void load(const Checkpoint& c);
  void thin();
  void close_stretch();
  void forget_stretch(Checkpoint& c);

  Board& board_;
  Limits limits_;
  SaveMore more_;
  LoadMore load_more_;
  bool footprints_;
  std::vector<Checkpoint> checkpoints_;  // by place
  std::size_t bytes_ = 0;
  std::optional<Place> noted_from_;  // the core's footprint is of the run since here
  std::chrono::steady_clock::time_point last_taken_{};
  std::chrono::steady_clock::duration last_cost_{};
};

}  // namespace sim
