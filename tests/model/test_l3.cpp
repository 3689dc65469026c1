// The L3 bus decoder on the port pins: bit order, address and data bytes, the codec's timings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "devices/intc.hpp"
#include "devices/l3bus.hpp"
#include "devices/ports.hpp"
#include "devices/uda1341.hpp"
#include "rig.hpp"

namespace sim {
namespace {

enum : std::uint32_t { PCONA = 0x00, PDATA = 0x04, PCONB = 0x08, PDATB = 0x0C };
constexpr Picos kNs = 1000;

struct L3Test : ::testing::Test, ModelRig {
  Ports ports{ctx, "ports", {}};
  Uda1341 codec{ctx, "uda1341"};
  L3Bus l3{ctx, "l3bus", ports, codec};

  L3Test() {
    clock.set_mclk_hz(64'000'000);
    ports.write(PCONA, ports.read(PCONA, 4) & ~0x200u, 4);  // PA9 output
    ports.write(PCONB, ports.read(PCONB, 4) & ~0x30u, 4);   // PB4, PB5 outputs
    ports.write(PDATB, 0x30, 4);                            // idle: mode and clock high
    wait(1000 * kNs);
  }
  void wait(Picos t) { clock.advance_to(clock.now() + t); }
  void pdatb(std::uint32_t v, Picos after) {
    ports.write(PDATB, v, 4);
    wait(after);
  }
  // One byte the way the board's driver sends it, every step followed by `step` of time.
  void send(std::uint8_t byte, bool data_mode, Picos step = 400 * kNs) {
    const std::uint32_t mode = data_mode ? 0x10 : 0;
    pdatb(0x20 | mode, step);
    for (int i = 0; i < 8; ++i) {
      pdatb(mode, 0);
      ports.write(PDATA, ((byte >> i) & 1u) << 9, 4);
      wait(step);
      pdatb(0x20 | mode, step);
    }
    pdatb(0x30, step);
  }
  bool error_with(const std::string& text) const {
    for (const auto& e : log.errors())
      if (e.message.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(L3Test, AddressByteIsTakenLsbFirstOnRisingEdgesWithModeLow) {
  // Watch the pins as the codec sees them: data level and mode level at each rising clock edge.
  std::vector<int> data_at_rise, mode_at_rise;
  ports.on_output_change([&](Ports::Port p, std::uint32_t before, std::uint32_t after) {
    if (p == Ports::B && !(before & 0x20) && (after & 0x20)) {
      data_at_rise.push_back(ports.pin_level(Ports::A, 9));
      mode_at_rise.push_back((after >> 4) & 1);
    }
  });
  send(0x16, false);
  EXPECT_EQ(data_at_rise, (std::vector<int>{0, 1, 1, 0, 1, 0, 0, 0}));
  EXPECT_EQ(mode_at_rise, std::vector<int>(8, 0));
  EXPECT_TRUE(ports.pin_level(Ports::B, 4));  // mode back high afterwards
  ASSERT_EQ(l3.bytes().size(), 1u);
  EXPECT_TRUE(l3.bytes()[0].address);
  EXPECT_EQ(l3.bytes()[0].value, 0x16);
  EXPECT_TRUE(log.errors().empty()) << log.errors().front().message;
}

TEST_F(L3Test, ConsecutiveDataBytesFollowOneAddressAndReachTheCodec) {
  send(0x16, false);
  send(0x60, true);
  send(0x20, true);
  send(0x16, false);
  send(0xA3, true);
  ASSERT_EQ(l3.bytes().size(), 5u);
  const bool address[] = {true, false, false, true, false};
  const std::uint8_t value[] = {0x16, 0x60, 0x20, 0x16, 0xA3};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(l3.bytes()[i].address, address[i]) << i;
    EXPECT_EQ(l3.bytes()[i].value, value[i]) << i;
  }
  EXPECT_EQ(codec.registers().status0, 0x20);
  EXPECT_EQ(codec.registers().status1, 0x23);
  EXPECT_TRUE(codec.dac_on());
  EXPECT_TRUE(codec.adc_on());
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(L3Test, DecodesEveryBitPattern) {
  for (unsigned v : {0x00u, 0xFFu, 0x01u, 0x80u, 0x55u, 0xAAu, 0x14u}) {
    l3.clear_bytes();
    send(static_cast<std::uint8_t>(v), true);
    ASSERT_EQ(l3.bytes().size(), 1u) << v;
    EXPECT_EQ(l3.bytes()[0].value, v);
  }
}

TEST_F(L3Test, ModeChangeInsideAByteDropsIt) {
  pdatb(0x20, 400 * kNs);  // address mode
  for (int i = 0; i < 3; ++i) {
    pdatb(0x00, 400 * kNs);
    pdatb(0x20, 400 * kNs);
  }
  pdatb(0x30, 400 * kNs);  // mode high after three bits
  EXPECT_TRUE(error_with("after 3 bits"));
  EXPECT_TRUE(l3.bytes().empty());
  log.clear();
  send(0x14, false);  // the next byte starts afresh
  ASSERT_EQ(l3.bytes().size(), 1u);
  EXPECT_EQ(l3.bytes()[0].value, 0x14);
}

// Each timing is broken on its own; the rest of the byte keeps generous margins.
struct TimingCase {
  const char* what;
  Picos mode_setup, clock_low_before_data, data_setup, clock_high;
};

TEST_F(L3Test, TimingViolationsAreGuestErrors) {
  const TimingCase cases[] = {
      {"mode set-up", 100 * kNs, 100 * kNs, 400 * kNs, 400 * kNs},
      {"data set-up", 400 * kNs, 100 * kNs, 150 * kNs, 400 * kNs},
      {"clock low", 400 * kNs, 0, 200 * kNs, 400 * kNs},
      {"clock high", 400 * kNs, 100 * kNs, 400 * kNs, 200 * kNs},
      {"clock cycle", 400 * kNs, 10 * kNs, 240 * kNs, 240 * kNs},
  };
  for (const auto& c : cases) {
    log.clear();
    pdatb(0x20, c.mode_setup);  // address mode, clock high
    for (int i = 0; i < 8; ++i) {
      pdatb(0x00, c.clock_low_before_data);
      ports.write(PDATA, (i & 1u) << 9, 4);
      wait(c.data_setup);
      pdatb(0x20, c.clock_high);
    }
    pdatb(0x30, 1000 * kNs);
    EXPECT_TRUE(error_with(c.what)) << c.what;
  }
}

TEST_F(L3Test, DataChangingRightAfterTheRisingEdgeBreaksTheHoldTime) {
  pdatb(0x20, 400 * kNs);
  pdatb(0x00, 400 * kNs);
  pdatb(0x20, 10 * kNs);
  ports.write(PDATA, 0x200, 4);
  EXPECT_TRUE(error_with("data hold"));
}

TEST_F(L3Test, DriverLikeTimingAtTheBoardClockIsAccepted) {
  // The slowest legal byte: every phase just at its minimum.
  send(0x16, false, 250 * kNs);
  EXPECT_TRUE(log.errors().empty()) << log.errors().front().message;
  ASSERT_EQ(l3.bytes().size(), 1u);
}

}  // namespace
}  // namespace sim
