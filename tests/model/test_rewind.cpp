// The debugger's checkpoints: bounded, thinned as they age (the older the run, the sparser),
// never the newest nor an input's, and each loads the board as it was at its place.
#include <gtest/gtest.h>

#include <algorithm>

#include "board/board.hpp"
#include "board/cpu.hpp"
#include "board/state_file.hpp"
#include "frontends/rewind.hpp"

namespace sim {
namespace {

// A bare board (no image: the core runs the zeroed ROM) that time passes on.
struct Rig {
  Board board;
  Rig() {
    board.log().set_echo(nullptr);
    board.reset();
  }
  void run_to(Picos t) { board.run_until(t); }
};

TEST(Rewind, CheckpointsThinAsTheyAgeAndKeepInputsAndTheNewest) {
  Rig rig;
  const Rewind::Limits limits{1u << 30, 40, 4};
  Rewind rewind(rig.board, {}, {}, limits);
  constexpr Picos kTaken = 400;
  const Picos input_at = 50;  // one of them came with an input
  for (Picos i = 0; i < kTaken; ++i) {
    rig.run_to((i + 1) * Rewind::kEvery);
    rewind.checkpoint(i == input_at ? Rewind::Why::Input : Rewind::Why::Stop);
  }
  const std::vector<Rewind::Place> kept = rewind.places();
  ASSERT_LE(kept.size(), limits.count);
  EXPECT_EQ(kept.front().time, Rewind::kEvery) << "the oldest stays: the history's beginning";
  EXPECT_EQ(kept.back().time, kTaken * Rewind::kEvery);
  for (std::size_t i = kept.size() - limits.recent + 1; i < kept.size(); ++i)
    EXPECT_EQ(kept[i].time - kept[i - 1].time, Rewind::kEvery) << "a recent one was thinned";
  EXPECT_NE(std::find_if(
                kept.begin(), kept.end(),
                [&](const Rewind::Place& p) { return p.time == (input_at + 1) * Rewind::kEvery; }),
            kept.end())
      << "the input's checkpoint went";
  // Older stretches are sparser than newer ones.
  const std::size_t half = kept.size() / 2;
  const Picos old_span = kept[half].time - kept.front().time;
  const Picos new_span = kept.back().time - kept[half].time;
  EXPECT_GT(old_span, 2 * new_span);
}

// A run whose inputs alone pass the bounds (a key pressed more often than the checkpoints can be
// kept): the newest stay, each input's with the history after it, and the history begins later.
TEST(Rewind, InputsPastTheBoundsMoveTheHistorysBeginningOn) {
  Rig rig;
  const std::size_t one = save_state_bytes(rig.board).size();
  struct {
    const char* name;
    Rewind::Limits limits;
  } cases[] = {{"count", {1u << 30, 40, 4}}, {"bytes", {40 * one, 4096, 4}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rewind rewind(rig.board, {}, {}, c.limits);
    const Picos from = rig.board.now();
    constexpr Picos kTaken = 400;
    for (Picos i = 1; i <= kTaken; ++i) {
      rig.run_to(from + i * Rewind::kEvery);
      rewind.checkpoint(i % 2 ? Rewind::Why::Input : Rewind::Why::Stop);
    }
    const std::vector<Rewind::Place> kept = rewind.places();
    EXPECT_LE(kept.size(), c.limits.count);
    EXPECT_LE(rewind.bytes(), c.limits.bytes);
    EXPECT_GT(kept.size(), c.limits.recent + 2);
    EXPECT_EQ(kept.back().time, from + kTaken * Rewind::kEvery);
    EXPECT_GT(kept.front().time, from + Rewind::kEvery) << "the history still begins at the start";
    for (Picos i = 1; i <= kTaken; i += 2) {
      const Picos t = from + i * Rewind::kEvery;
      if (t < kept.front().time) continue;
      EXPECT_TRUE(std::any_of(kept.begin(), kept.end(),
                              [&](const Rewind::Place& p) { return p.time == t; }))
          << "the input at " << i << " lost its checkpoint";
    }
    rewind.restore_first();
    EXPECT_EQ(rewind.here(), kept.front());
    EXPECT_FALSE(rewind.restore_before(kept.front()));
    rig.run_to(from + (kTaken + 1) * Rewind::kEvery);
  }
}

TEST(Rewind, ACheckpointLoadsTheBoardAsItWasAndOneTooEarlyIsNone) {
  Rig rig;
  Rewind rewind(rig.board, {}, {});
  rig.run_to(5 * kPsPerMs);
  rewind.checkpoint(Rewind::Why::Stop);
  const Rewind::Place first = rewind.here();
  const std::uint32_t r0 = rig.board.cpu().reg(15);
  rig.run_to(50 * kPsPerMs);
  rewind.checkpoint(Rewind::Why::Stop);
  const Rewind::Place second = rewind.here();
  rig.run_to(70 * kPsPerMs);
  ASSERT_TRUE(rewind.restore_before(rewind.here()));
  EXPECT_EQ(rewind.here(), second);
  ASSERT_TRUE(rewind.restore_before(second));
  EXPECT_EQ(rewind.here(), first);
  EXPECT_EQ(rig.board.cpu().reg(15), r0);
  EXPECT_FALSE(rewind.restore_before(first));
  EXPECT_EQ(rewind.here(), first) << "nothing loaded when there is no checkpoint before";
}

}  // namespace
}  // namespace sim
