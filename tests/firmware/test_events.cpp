// The event generator on the real image: key presses on the virtual keypad through the whole
// debounce chain (EINT1, timer 0, scan, queue, release, 100 ms) into the event queue, with the
// seven-segment and LED feedback, and the queue's order, wrap and full state.
#include <string>
#include <vector>

#include "timebase_rig.hpp"

namespace {

using namespace timebase;

enum : std::uint8_t { ABRECAJA = 1, CIERRACAJA, CAJALIBRE, CLIENTEESPERA, SINCLIENTES };

struct Event {
  std::uint8_t id, arg;
  bool operator==(const Event&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Event& e) {
  return o << "{" << int(e.id) << "," << int(e.arg) << "}";
}

// efifo: 256 events of 9 bytes, then size, head and tail (16 bits each).
constexpr std::uint32_t kSlots = 256;
constexpr std::uint32_t kSizeAt = kSlots * 9;
constexpr std::uint32_t kHeadAt = kSizeAt + 2;
constexpr std::uint32_t kTailAt = kSizeAt + 4;

class EventsFw : public Rig {
 protected:
  static constexpr sim::Picos kStart = 2 * kSec;
  void SetUp() override {
    Rig::SetUp();
    call("rtc_init");
    board.get<sim::Rtc>().set_power_on_time({24, 3, 5, 3, 9, 30, 0});
    call("eventGenerator_init");
    fifo = addr("efifo");
    board.clock().advance_to(kStart);
    next = kStart;
  }
  // Presses each key of `keys` (hexadecimal digits) in turn, 150 ms each, 400 ms apart, and
  // lets the chain finish.
  void type_keys(const std::string& keys, sim::Picos hold = 150 * kMs) {
    for (char ch : keys) {
      press_at(next, std::stoi(std::string(1, ch), nullptr, 16), hold);
      next += hold + 250 * kMs;
    }
    idle(next - board.now());
  }
  std::vector<Event> take_all() {
    std::vector<Event> out;
    while (call("any_event")) {
      call("get_event", {kOut});
      out.push_back({board.read8(kOut + 7), board.read8(kOut + 8)});
      if (out.size() > 300) break;
    }
    return out;
  }
  std::uint16_t field(std::uint32_t at) { return board.read16(fifo + at); }
  void set_field(std::uint32_t at, std::uint16_t v) { board.write16(fifo + at, v); }
  int segs() { return board.get<sim::Segs>().blank() ? -1 : board.get<sim::Segs>().digit(); }

  std::uint32_t fifo = 0;
  sim::Picos next = 0;
};

TEST_F(EventsFw, KeySequencesGiveTheirEventsAndFeedback) {
  struct Case {
    const char* keys;
    std::vector<Event> events;
    int digit;
    bool leds;
  };
  const Case cases[] = {
      {"7", {{CAJALIBRE, 7}}, 7, false},
      {"A3", {{ABRECAJA, 3}}, 3, false},
      {"CB2", {{CIERRACAJA, 2}}, 2, false},
      {"AE4", {{ABRECAJA, 4}}, 4, false},
      {"ACE5", {{ABRECAJA, 5}}, 5, false},  // C and E wait with the A
      {"B", {}, 0xB, false},
      {"D", {}, 0xD, false},
      {"F", {}, 0xF, false},
      {"0", {{CAJALIBRE, 0}}, 0, false},
      {"E", {{CLIENTEESPERA, 0}}, 0xE, true},
      {"E", {{SINCLIENTES, 0}}, 0xE, false},
      {"9E", {{CAJALIBRE, 9}, {CLIENTEESPERA, 0}}, 0xE, true},
      {"E", {{SINCLIENTES, 0}}, 0xE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    type_keys(c.keys);
    EXPECT_EQ(take_all(), c.events);
    EXPECT_EQ(segs(), c.digit);
    EXPECT_EQ(board.get<sim::Leds>().left_on(), c.leds);
    EXPECT_EQ(board.get<sim::Leds>().right_on(), c.leds);
  }
  EXPECT_EQ(board.stop_reason(), sim::Board::Stop::None);
  EXPECT_TRUE(board.log().errors().empty());
}

TEST_F(EventsFw, TheDisplayEchoesEachKeyAsItIsRead) {
  press_at(next, 0xA, 150 * kMs);
  idle(next + 40 * kMs - board.now());
  EXPECT_EQ(segs(), 0xA);
  EXPECT_FALSE(call("any_event"));
  press_at(next + 400 * kMs, 3, 150 * kMs);
  idle(next + 440 * kMs - board.now());
  EXPECT_EQ(segs(), 3);
  EXPECT_EQ(take_all(), (std::vector<Event>{{ABRECAJA, 3}}));
}

TEST_F(EventsFw, EventsCarryTheTimeTheyWereRecognised) {
  board.get<sim::Rtc>().set_power_on_time({24, 3, 5, 3, 9, 30, 0});  // at 2 s of virtual time
  next = kStart + 3 * kSec + 500 * kMs;  // recognised 30 ms later: 9:30:03
  type_keys("6");
  ASSERT_TRUE(call("any_event"));
  call("get_event", {kOut});
  const std::vector<std::uint8_t> got = board.read_bytes(kOut, 9);
  EXPECT_EQ(got, (std::vector<std::uint8_t>{3, 30, 9, 5, 3, 3, 24, CAJALIBRE, 6}));
}

TEST_F(EventsFw, AHeldKeyGivesOneEventAndAReleaseRearmsTheChain) {
  type_keys("5", 3 * kSec);
  type_keys("5");
  EXPECT_EQ(take_all(), (std::vector<Event>{{CAJALIBRE, 5}, {CAJALIBRE, 5}}));
}

TEST_F(EventsFw, AChatteringPressGivesOneEvent) {
  // Press and release chatter for 20 ms: within the 30 ms and 100 ms debounce times.
  board.get<sim::Keypad>().set_bounce(20 * kMs, 2 * kMs);
  type_keys("81");
  EXPECT_EQ(take_all(), (std::vector<Event>{{CAJALIBRE, 8}, {CAJALIBRE, 1}}));
}

TEST_F(EventsFw, APressTooShortToScanBlanksTheDigit) {
  type_keys("4");
  EXPECT_EQ(segs(), 4);
  type_keys("2", 10 * kMs);
  EXPECT_EQ(segs(), -1);
  EXPECT_EQ(take_all(), (std::vector<Event>{{CAJALIBRE, 4}}));
  // The chain then waits for a release edge: the next press only re-arms it with its release.
  type_keys("6");
  EXPECT_EQ(segs(), -1);
  type_keys("8");
  EXPECT_EQ(segs(), 8);
  EXPECT_EQ(take_all(), (std::vector<Event>{{CAJALIBRE, 8}}));
}

TEST_F(EventsFw, QueueKeepsOrderAcrossTheWrap) {
  set_field(kHeadAt, 250);
  set_field(kTailAt, 250);
  type_keys("0123456789");
  EXPECT_EQ(field(kSizeAt), 10u);
  EXPECT_EQ(field(kTailAt), 4u);
  std::vector<Event> want;
  for (std::uint8_t d = 0; d < 10; ++d) want.push_back({CAJALIBRE, d});
  EXPECT_EQ(take_all(), want);
  EXPECT_EQ(field(kHeadAt), 4u);
  EXPECT_EQ(field(kSizeAt), 0u);
}

TEST_F(EventsFw, AFullQueueDropsEventsButNotTheirFeedback) {
  // 255 events held: slots 0..254, tail at 255.
  for (std::uint32_t i = 0; i < 255; ++i) board.write8(fifo + 9 * i + 7, CAJALIBRE);
  set_field(kSizeAt, 255);
  set_field(kTailAt, 255);
  type_keys("E7");
  EXPECT_EQ(field(kSizeAt), 255u);
  EXPECT_EQ(field(kTailAt), 255u);
  EXPECT_TRUE(board.get<sim::Leds>().left_on());  // E still toggles the LEDs
  EXPECT_EQ(segs(), 7);
  call("get_event", {kOut});
  EXPECT_EQ(field(kSizeAt), 254u);
  type_keys("3E");  // one more fits, then full again
  EXPECT_EQ(field(kSizeAt), 255u);
  EXPECT_EQ(field(kTailAt), 0u);
  EXPECT_EQ(board.read8(fifo + 9 * 255 + 7), CAJALIBRE);
  EXPECT_EQ(board.read8(fifo + 9 * 255 + 8), 3u);
  EXPECT_FALSE(board.get<sim::Leds>().left_on());
}

TEST_F(EventsFw, TakingFromAnEmptyQueueChangesNothing) {
  EXPECT_FALSE(call("any_event"));
  board.write_bytes(kOut, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  call("get_event", {kOut});
  EXPECT_EQ(board.read_bytes(kOut, 9), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(field(kSizeAt), 0u);
  EXPECT_EQ(field(kHeadAt), 0u);
}

TEST_F(EventsFw, InitStartsTheChainOnAFallingEdge) {
  EXPECT_EQ(reg(kEXTINT) & 0xF0, 0x20u);
  EXPECT_EQ(reg(kINTMSK) & (kBitKEYPAD | kBitGLOBAL), 0u);
  EXPECT_FALSE(board.get<sim::Leds>().left_on());
  EXPECT_FALSE(board.get<sim::Leds>().right_on());
  EXPECT_TRUE(board.get<sim::Segs>().blank());
  EXPECT_EQ(field(kSizeAt), 0u);
}

}  // namespace
