// The saved-state byte stream: values come back as written, sections check their tag and that
// they were read to the end, and every truncation or damage is a StateError, never a bad read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/device.hpp"
#include "core/state_io.hpp"
#include "rig.hpp"

namespace sim {
namespace {

// A little of everything, nested: what a device with a sub-block would write.
std::vector<std::uint8_t> sample() {
  StateWriter w;
  w.u8(0xab);
  w.section("outer", [&] {
    w.u16(0x1234);
    w.u32(0xdeadbeef);
    w.section("inner", [&] {
      w.u64(0x0123456789abcdefULL);
      w.i64(-5);
      w.boolean(true);
    });
    w.str("Caja 3");
    const std::uint8_t b[] = {1, 2, 3};
    w.bytes(b);
  });
  return w.take();
}

void read_sample(StateReader& r) {
  EXPECT_EQ(r.u8(), 0xab);
  StateReader outer = r.section("outer");
  EXPECT_EQ(outer.u16(), 0x1234);
  EXPECT_EQ(outer.u32(), 0xdeadbeefu);
  StateReader inner = outer.section("inner");
  EXPECT_EQ(inner.u64(), 0x0123456789abcdefULL);
  EXPECT_EQ(inner.i64(), -5);
  EXPECT_TRUE(inner.boolean());
  inner.expect_end();
  EXPECT_EQ(outer.str(), "Caja 3");
  std::uint8_t b[3] = {};
  outer.bytes_into(b);
  EXPECT_EQ(std::vector<std::uint8_t>(b, b + 3), (std::vector<std::uint8_t>{1, 2, 3}));
  outer.expect_end();
  r.expect_end();
}

TEST(StateIo, ValuesComeBackAsWrittenLittleEndian) {
  const auto data = sample();
  StateReader r(data);
  read_sample(r);
  // Fixed layout whatever the host: the first bytes are the u8, the tag's length and the tag.
  ASSERT_GE(data.size(), 10u);
  EXPECT_EQ(data[0], 0xab);
  EXPECT_EQ(data[1], 5);  // length of "outer", low byte first
  EXPECT_EQ(data[2], 0);
  EXPECT_EQ(std::string(data.begin() + 5, data.begin() + 10), "outer");
}

TEST(StateIo, EveryTruncationIsAnError) {
  const auto data = sample();
  for (std::size_t n = 0; n < data.size(); ++n) {
    StateReader r{std::span(data).first(n), "cut"};
    EXPECT_THROW(read_sample(r), StateError) << "cut at " << n;
  }
}

TEST(StateIo, DamageIsNamedWithItsPlace) {
  struct Case {
    const char* name;
    std::size_t at;  // byte to overwrite
    std::uint8_t value;
    const char* message;  // part of the error
  };
  // Offsets in sample(): 0 u8, 1..4 tag length, 5..9 "outer", 10..13 body length, 14.. body.
  const Case cases[] = {
      {"another tag", 5, 'X', "section 'Xuter' where 'outer' belongs"},
      {"body longer than the file", 13, 0x7f, "truncated"},
      {"tag longer than a tag may be", 2, 0x10, "at most 64"},
  };
  for (const auto& c : cases) {
    auto data = sample();
    data[c.at] = c.value;
    StateReader r(data, "f.state");
    try {
      read_sample(r);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const StateError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("f.state", 0), 0u) << e.what();
    }
  }
}

TEST(StateIo, APartReadShortOrWrongIsRefused) {
  StateWriter w;
  w.section("dev", [&] {
    w.u32(7);
    w.u8(2);
  });
  const auto data = w.take();
  {
    StateReader r(data);
    StateReader s = r.section("dev");
    s.u32();
    EXPECT_THROW(s.expect_end(), StateError);  // one byte unread: reader and writer disagree
  }
  {
    StateReader r(data);
    StateReader s = r.section("dev");
    s.u32();
    EXPECT_THROW(s.boolean(), StateError);  // 2 is not a flag
  }
  {
    StateReader r(data);
    StateReader s = r.section("dev");
    std::uint8_t four[4];
    EXPECT_THROW(s.bytes_into(four), StateError);  // claims 7 bytes where 4 belong
  }
  {
    StateReader r(data);
    EXPECT_EQ(r.peek_tag(), "dev");
    EXPECT_EQ(r.left(), data.size());  // peeking does not move
    EXPECT_THROW(r.section("uart0"), StateError);
  }
}

// The clock keeps its events' times, order and names; the owners arm them again on load, in
// any order, and they run as they would have.
struct SavedClock : ::testing::Test {
  Clock clock;
  std::string ran;
  void arm(Clock& c, char name, Picos when) {
    c.schedule_at(when, std::string(1, name), [this, name] { ran += name; });
  }
  std::vector<std::uint8_t> saved() {
    clock.advance_to(5);
    arm(clock, 'a', 10);
    arm(clock, 'b', 10);
    arm(clock, 'c', 20);
    clock.schedule_output_in(7, "trace sample", [this] { ran += 'o'; });
    arm(clock, 'x', 8);
    clock.cancel(clock.schedule_at(9, "gone", [] {}));
    clock.advance_to(9);  // x runs
    StateWriter w;
    clock.save_state(w);
    return w.take();
  }
};

TEST_F(SavedClock, EventsComeBackInTheirOrderWhateverOrderTheyAreArmedIn) {
  const auto data = saved();
  Clock other;
  StateReader r(data);
  other.load_state(r);
  EXPECT_EQ(other.now(), 9u);
  arm(other, 'c', 20);
  arm(other, 'b', 10);
  arm(other, 'a', 10);
  other.finish_load();
  ran.clear();
  other.advance_to(30);
  EXPECT_EQ(ran, "abc");  // the output's event is not part of the state
  // Events scheduled after the load come after the restored ones of the same time.
  arm(other, 'd', 40);
  arm(clock, 'd', 40);
  ran.clear();
  clock.advance_to(40);
  EXPECT_EQ(ran, "abocd");
}

TEST_F(SavedClock, AnEventNotArmedAgainOrArmedOtherwiseIsNamed) {
  struct Case {
    const char* what;
    std::vector<std::pair<char, Picos>> armed;
    const char* named;
  };
  const Case cases[] = {
      {"one missing", {{'a', 10}, {'c', 20}}, "'b'"},
      {"one more", {{'a', 10}, {'b', 10}, {'c', 20}, {'e', 12}}, "'e'"},
      {"one at another time", {{'a', 10}, {'b', 11}, {'c', 20}}, "'b'"},
  };
  const auto data = saved();
  for (const Case& c : cases) {
    Clock other;
    StateReader r(data);
    other.load_state(r);
    for (const auto& [name, when] : c.armed) arm(other, name, when);
    try {
      other.finish_load();
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const StateError& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos)
          << c.what << ": " << e.what();
    }
  }
}

// A model without a state of its own refuses both ways, naming itself.
struct Plain : Device {
  explicit Plain(DeviceContext& ctx) : Device(ctx, "plain") {}
  std::uint32_t read(std::uint32_t, unsigned) override { return 0; }
  void write(std::uint32_t, std::uint32_t, unsigned) override {}
  void reset() override {}
};

TEST(StateIo, ADeviceWithoutStateCannotBeSaved) {
  ModelRig rig;
  Plain dev(rig.ctx);
  StateWriter w;
  EXPECT_THROW(dev.save_state(w), StateError);
  StateReader r(w.data());
  try {
    dev.load_state(r);
    ADD_FAILURE() << "loaded";
  } catch (const StateError& e) {
    EXPECT_NE(std::string(e.what()).find("plain"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace sim
