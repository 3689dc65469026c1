// The keypad driver on the real image: scan priorities, per-key status, the blocking reads with
// their debounce, press time and time-out, and the open/close pair.
#include <vector>

#include "timebase_rig.hpp"

namespace {

using namespace timebase;

// Both codes lie above the key numbers 0 to 15, so a result can never be mistaken for a key.
constexpr std::uint32_t kFailure = 0xFF;
constexpr std::uint32_t kTimeout = 0xFE;

class KeypadFw : public Rig {
 protected:
  void SetUp() override {
    Rig::SetUp();
    call("keypad_init");
  }
  // Releasing all sixteen keys first makes the list absolute: keys({}) leaves nothing down, and no
  // key of an earlier call lingers.
  void keys(std::initializer_list<int> down) {
    for (int k = 0; k < 16; ++k) board.get<sim::Keypad>().set_key(k, false);
    for (int k : down) board.get<sim::Keypad>().set_key(k, true);
  }
  std::uint16_t out16() { return board.read16(kOut); }
};

TEST_F(KeypadFw, ScanReturnsTheLowestKeyDown) {
  struct {
    std::initializer_list<int> down;
    std::uint32_t want;
  } const cases[] = {
      {{}, kFailure}, {{5, 7}, 5},  {{2, 13}, 2}, {{15}, 15},
      {{0, 15}, 0},   {{12, 9}, 9}, {{11}, 11},   {{3, 4}, 3},
  };
  for (const auto& c : cases) {
    keys(c.down);
    EXPECT_EQ(call("keypad_scan"), c.want);
  }
  for (int k = 0; k < 16; ++k) {
    keys({k});
    EXPECT_EQ(call("keypad_scan"), static_cast<std::uint32_t>(k));
  }
}

TEST_F(KeypadFw, StatusOfOneKeyWhateverElseIsDown) {
  keys({6, 4});
  EXPECT_EQ(call("keypad_status", {6}), 1u);
  EXPECT_EQ(call("keypad_status", {4}), 1u);
  EXPECT_EQ(call("keypad_status", {5}), 0u);
  EXPECT_EQ(call("keypad_status", {0x10}), 0u);
  // With key 0 down as well, an index cut to four bits would turn 0x10 into 0 and report 1.
  keys({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  EXPECT_EQ(call("keypad_status", {0x10}), 0u);
  EXPECT_EQ(call("keypad_status", {0xFF}), 0u);
  for (int k = 0; k < 16; ++k) {
    keys({k});
    for (int j = 0; j < 16; ++j)
      EXPECT_EQ(call("keypad_status", {static_cast<std::uint32_t>(j)}), j == k ? 1u : 0u)
          << "key " << k << " down, status of " << j;
  }
}

TEST_F(KeypadFw, GetcharReturnsAfterTheReleaseAndItsDebounce) {
  const sim::Picos t0 = board.now();
  press_at(t0 + 50 * kMs, 0xA, 120 * kMs);
  sim::Picos took = 0;
  EXPECT_EQ(timed_call("keypad_getchar", {}, &took), 0xAu);
  // The press comes at 50 ms and lasts 120 ms, and the release is debounced for 100 ms, 270 ms in
  // all. The 30 ms press debounce runs during the hold and adds nothing.
  EXPECT_NEAR(ms(took), 50 + 120 + 100, 5.0);
}

TEST_F(KeypadFw, GetcharTimeMeasuresTheHold) {
  press_at(board.now() + 20 * kMs, 9, 250 * kMs);
  EXPECT_EQ(call("keypad_getchartime", {kOut}), 9u);
  EXPECT_NEAR(out16(), 250, 2);
  press_at(board.now() + 20 * kMs, 3, 7 * kSec);  // beyond the stopwatch's 6.5535 s
  EXPECT_EQ(call("keypad_getchartime", {kOut}), 3u);
  // A hold too long to measure still yields its key, with the time capped at 6553 ms instead of
  // wrapping.
  EXPECT_EQ(out16(), 6553u);
}

TEST_F(KeypadFw, ATooShortOrBouncingPress) {
  // Released before the 30 ms debounce ends: nothing to read.
  press_at(board.now() + 10 * kMs, 4, 15 * kMs);
  EXPECT_EQ(call("keypad_getchar"), kFailure);
  // Chattering for 12 ms, then held: read once it settled.
  board.get<sim::Keypad>().set_bounce(12 * kMs, kMs);
  press_at(board.now() + 10 * kMs, 8, 200 * kMs);
  EXPECT_EQ(call("keypad_getchar"), 8u);
}

TEST_F(KeypadFw, TimeoutGetchar) {
  sim::Picos took = 0;
  EXPECT_EQ(timed_call("keypad_timeout_getchar", {400}, &took), kTimeout);
  EXPECT_NEAR(ms(took), 400, 1.0);
  // Pressed after 200 ms and held past the end: time-out when the time runs out.
  press_at(board.now() + 200 * kMs, 2, 300 * kMs);
  // The key is down from 200 to 500 ms, so at 400 ms it is still held: a press without its release
  // does not count as a read.
  EXPECT_EQ(timed_call("keypad_timeout_getchar", {400}, &took), kTimeout);
  EXPECT_NEAR(ms(took), 400, 1.0);
  // The key stays down for another 100 ms after the time-out. Waiting 200 ms keeps that hold out
  // of the next read.
  idle(200 * kMs);
  // Pressed and released in time.
  press_at(board.now() + 100 * kMs, 0xD, 100 * kMs);
  EXPECT_EQ(timed_call("keypad_timeout_getchar", {1000}, &took), 0xDu);
  // 100 ms to the press, 100 ms of hold and 100 ms of release debounce.
  EXPECT_NEAR(ms(took), 300, 5.0);
  // Out of range: 0 is taken as 1 ms, more than 6553 as 6553 ms (the count programmed).
  EXPECT_EQ(timed_call("keypad_timeout_getchar", {0}, &took), kTimeout);
  EXPECT_LT(ms(took), 2.0);
  // The timer takes ten counts per millisecond: 1 ms gives 10 and 6553 ms gives 65530, while 7000
  // ms would need 70000, more than 16 bits hold.
  EXPECT_EQ(reg(kTCNTB3), 10u);
  // A press ends the read early, so the limit of 6553 ms can be seen in the register without
  // waiting it out.
  press_at(board.now() + 50 * kMs, 0xC, 50 * kMs);
  EXPECT_EQ(call("keypad_timeout_getchar", {7000}), 0xCu);
  EXPECT_EQ(reg(kTCNTB3), 65530u);
}

TEST_F(KeypadFw, WaitKeydownIgnoresOtherKeysAndReturnsWhileHeld) {
  const sim::Picos t0 = board.now();
  press_at(t0 + 50 * kMs, 5, 100 * kMs);
  press_at(t0 + 500 * kMs, 3, 1 * kSec);
  sim::Picos took = 0;
  timed_call("keypad_wait_keydown", {3}, &took);
  // Key 5 comes and goes between 50 and 150 ms without ending the wait. Key 3 goes down at 500 ms
  // and is accepted after its 30 ms debounce.
  EXPECT_NEAR(ms(took), 530, 5.0);
  EXPECT_TRUE(board.get<sim::Keypad>().contacts() & (1u << 3));
}

TEST_F(KeypadFw, WaitKeyupAndAnyKey) {
  const sim::Picos t0 = board.now();
  press_at(t0 + 50 * kMs, 1, 100 * kMs);
  press_at(t0 + 500 * kMs, 7, 200 * kMs);
  sim::Picos took = 0;
  timed_call("keypad_wait_keyup", {7}, &took);
  EXPECT_NEAR(ms(took), 500 + 200 + 100, 5.0);
  press_at(board.now() + 40 * kMs, 0xF, 300 * kMs);
  timed_call("keypad_wait_any_keydown", {}, &took);
  EXPECT_NEAR(ms(took), 70, 3.0);
  // The wait returned about 30 ms into a 300 ms hold, so the key must come up before the next
  // press is set.
  idle(500 * kMs);
  press_at(board.now() + 40 * kMs, 0xE, 300 * kMs);
  timed_call("keypad_wait_any_keyup", {}, &took);
  EXPECT_NEAR(ms(took), 440, 5.0);
}

TEST_F(KeypadFw, OpenAndCloseTouchOnlyTheKeypadSlotAndMask) {
  const std::vector<std::uint8_t> before = board.read_bytes(kIsrTable, kIsrTableBytes);
  const std::uint32_t mask = reg(kINTMSK);
  call("keypad_open", {addr("keypad_scan")});
  EXPECT_EQ(reg(kSlotKEYPAD), addr("keypad_scan"));
  EXPECT_EQ(reg(kINTMSK), mask & ~(kBitKEYPAD | kBitGLOBAL));
  call("keypad_close");
  EXPECT_EQ(reg(kSlotKEYPAD), addr("isr_KEYPAD_dummy"));
  // The whole table is compared, so a write to a neighbouring slot would show too.
  EXPECT_EQ(board.read_bytes(kIsrTable, kIsrTableBytes), before);
  // Closing masks the keypad source again but leaves the global bit clear, as other interrupts may
  // depend on it.
  EXPECT_EQ(reg(kINTMSK), (mask & ~kBitGLOBAL) | kBitKEYPAD);
}

TEST_F(KeypadFw, InitSetsTheAnyKeyLineToFallingEdge) {
  EXPECT_EQ(reg(kEXTINT) & 0xF0, 0x20u);
  EXPECT_EQ(reg(0x01D20040) & 0xC, 0xCu);  // PG1 is EINT1
  EXPECT_EQ(reg(0x01D20048) & 0x2, 0u);    // its pull-up on
  EXPECT_EQ(reg(0x01D20008) & 0x100, 0x100u);
}

}  // namespace
