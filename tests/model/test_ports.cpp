// The I/O ports: pin functions and levels, pull-ups, listeners, and the external interrupts.
#include <gtest/gtest.h>

#include <vector>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/device.hpp"
#include "devices/intc.hpp"
#include "devices/ports.hpp"
#include "rig.hpp"

namespace sim {
namespace {

using namespace ports;

struct PortsTest : ::testing::Test, ModelRig {
  Ports ports{ctx, "ports", eint_lines()};

  void wr(std::uint32_t off, std::uint32_t v) { ports.write(off, v, 4); }
  std::uint32_t rd(std::uint32_t off) { return ports.read(off, 4); }
  bool pending(int src) const { return intc.pending() & (1u << src); }
  void clear(int src) { intc.write(0x24, 1u << src, 4); }
  // PGn in its EINT function with trigger `trig`, pull-up on.
  void eint(int line, unsigned trig) {
    wr(PUPG, 0);
    wr(PCONG, rd(PCONG) | 3u << (2 * line));
    wr(EXTINT, (rd(EXTINT) & ~(7u << (4 * line))) | trig << (4 * line));
  }
  void pg(int pin, std::optional<bool> level) { ports.drive_input(Ports::G, pin, level); }
};

TEST_F(PortsTest, DataRegistersHoldOnlyTheirPortsPins) {
  // Every pin an output, the latch all ones: a read gives the port's pins.
  struct Case {
    std::uint32_t pcon, pcon_out, pdat;
    Ports::Port port;
    std::uint32_t pins;
  } cases[] = {
      {PCONA, 0x000, PDATA, Ports::A, 0x3FF},
      {PCONB, 0x000, PDATB, Ports::B, 0x7FF},
      {PCONC, 0x55555555, PDATC, Ports::C, 0xFFFF},
      {PCOND, 0x5555, PDATD, Ports::D, 0xFF},
      {PCONE, 0x15555, PDATE, Ports::E, 0x1FF},
      {PCONF, 0x9249 << 10 | 0x155, PDATF, Ports::F, 0x1FF},
      {PCONG, 0x5555, PDATG, Ports::G, 0xFF},
  };
  for (const auto& c : cases) {
    wr(c.pcon, c.pcon_out);
    wr(c.pdat, 0xFFFFFFFF);
    EXPECT_EQ(rd(c.pdat), c.pins) << c.port;
    EXPECT_EQ(Ports::pin_count(c.port), std::popcount(c.pins));
    wr(c.pdat, 0);
    EXPECT_EQ(rd(c.pdat), 0u) << c.port;
    for (int pin = 0; pin < Ports::pin_count(c.port); ++pin)
      EXPECT_TRUE(ports.is_output(c.port, pin));
  }
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(PortsTest, FunctionFieldsOfEachPort) {
  // The board's working configuration: which pins are outputs.
  struct Case {
    std::uint32_t pcon, value;
    Ports::Port port;
    std::uint32_t outputs;
  } cases[] = {
      {PCONA, 0xFE, Ports::A, 0x301},   // one bit a pin, 0 output: PA0, PA8, PA9
      {PCONB, 0x14F, Ports::B, 0x6B0},  // PB4, PB5, PB7, PB9, PB10
      {PCONE, 0x255A9, Ports::E, 0x0F1},
      {PCONF, 0x2555, Ports::F, 0x07F},  // PF0..PF4 two bits, PF5..PF8 three bits
      {PCONF, 0x251A, Ports::F, 0x074},
      {PCONG, 0xF5FF, Ports::G, 0x030},
      {PCOND, 0xAAAA, Ports::D, 0x000},
  };
  for (const auto& c : cases) {
    wr(c.pcon, c.value);
    std::uint32_t out = 0;
    for (int pin = 0; pin < Ports::pin_count(c.port); ++pin)
      if (ports.is_output(c.port, pin)) out |= 1u << pin;
    EXPECT_EQ(out, c.outputs) << "port " << c.port << " value " << c.value;
  }
}

TEST_F(PortsTest, PinLevelsOfInputsOutputsAndPullUps) {
  wr(PCONC, 0x1);  // PC0 output, the rest inputs
  wr(PDATC, 0);
  EXPECT_FALSE(ports.pin_level(Ports::C, 0));
  EXPECT_TRUE(ports.pin_level(Ports::C, 1));  // pulled up (PUPC 0)
  wr(PUPC, 0xFFFF);
  EXPECT_TRUE(ports.pin_level(Ports::C, 1));  // floating reads high
  ports.drive_input(Ports::C, 1, false);
  EXPECT_FALSE(ports.pin_level(Ports::C, 1));
  EXPECT_EQ(rd(PDATC), 0xFFFCu);
  ports.drive_input(Ports::C, 0, true);  // an output pin shows its latch whatever is driven
  EXPECT_FALSE(ports.pin_level(Ports::C, 0));
  ports.drive_input(Ports::C, 1, std::nullopt);
  EXPECT_EQ(rd(PDATC), 0xFFFEu);
}

TEST_F(PortsTest, ListenersSeeTheLevelsBeforeAndAfterEachWrite) {
  std::vector<std::tuple<Ports::Port, std::uint32_t, std::uint32_t>> seen;
  ports.on_output_change(
      [&](Ports::Port p, std::uint32_t b, std::uint32_t a) { seen.emplace_back(p, b, a); });
  wr(PDATB, 0x7FF);
  wr(PCONB, 0x14F);  // PB9, PB10 become outputs driving high
  wr(PDATB, 0x5FF);  // PB9 low
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(std::get<0>(seen[2]), Ports::B);
  EXPECT_EQ(std::get<1>(seen[2]), 0x7FFu);
  EXPECT_EQ(std::get<2>(seen[2]), 0x5FFu);
  wr(SPUCR, 7);
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(PortsTest, ResetValues) {
  EXPECT_EQ(rd(PCONA), 0x3FFu);
  EXPECT_EQ(rd(PCONB), 0x7FFu);
  EXPECT_EQ(rd(PCONG), 0u);
  EXPECT_EQ(rd(EXTINT), 0u);
  EXPECT_EQ(rd(EXTINTPND), 0u);
  EXPECT_EQ(rd(PDATG), 0xFFu);  // inputs with pull-ups
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(PortsTest, EdgeAndLevelTriggersOfEint1) {
  // Levels driven on PG1 one after the other, and the requests expected after each.
  struct Case {
    const char* name;
    unsigned trig;
    std::vector<bool> levels;
    std::vector<bool> requests;
  } cases[] = {
      {"falling", 2, {false, true, false}, {true, false, true}},
      {"falling", 3, {true, false}, {false, true}},
      {"rising", 4, {false, true, false}, {false, true, false}},
      {"both", 6, {false, true, true}, {true, true, false}},
      {"low level", 0, {false, false, true}, {true, true, false}},
      {"high level", 1, {true, false}, {true, false}},
  };
  for (const auto& c : cases) {
    ports.reset();
    intc.reset();
    eint(1, c.trig);
    for (std::size_t i = 0; i < c.levels.size(); ++i) {
      clear(kIntEINT1);
      pg(1, c.levels[i]);
      // A level request stays pending while the line is active, whatever is cleared.
      if (c.trig < 2) clear(kIntEINT1);
      EXPECT_EQ(pending(kIntEINT1), c.requests[i]) << c.name << " step " << i;
    }
    pg(1, std::nullopt);
  }
}

TEST_F(PortsTest, LowLevelRequestStaysWhileTheLineIsLow) {
  eint(0, 0);
  pg(0, false);
  clear(kIntEINT0);
  EXPECT_TRUE(pending(kIntEINT0));
  pg(0, true);
  clear(kIntEINT0);
  EXPECT_FALSE(pending(kIntEINT0));
}

TEST_F(PortsTest, NoInterruptWithoutTheEintFunction) {
  wr(EXTINT, 0x22222222);
  wr(PCONG, 0x0000);  // inputs
  pg(1, false);
  wr(PCONG, 0x5555);  // outputs
  wr(PDATG, 0);
  EXPECT_EQ(intc.pending(), 0u);
}

TEST_F(PortsTest, EachLineRaisesItsSource) {
  wr(PUPG, 0);
  wr(PCONG, 0xFFFF);
  wr(EXTINT, 0x22222222);
  const int sources[4] = {kIntEINT0, kIntEINT1, kIntEINT2, kIntEINT3};
  for (int line = 0; line < 4; ++line) {
    pg(line, false);
    EXPECT_EQ(intc.pending(), 1u << sources[line]) << line;
    clear(sources[line]);
  }
  for (int line = 4; line < 8; ++line) {
    pg(line, false);
    EXPECT_EQ(intc.pending(), 1u << kIntEINT4567) << line;
    EXPECT_EQ(rd(EXTINTPND), 1u << (line - 4)) << line;
    wr(EXTINTPND, 1u << (line - 4));
    EXPECT_EQ(rd(EXTINTPND), 0u);
    clear(kIntEINT4567);
  }
}

TEST_F(PortsTest, LevelTriggeredSharedLineKeepsItsPendingBit) {
  eint(5, 0);
  pg(5, false);
  EXPECT_EQ(rd(EXTINTPND), 2u);
  wr(EXTINTPND, 0xF);
  EXPECT_EQ(rd(EXTINTPND), 2u);
  clear(kIntEINT4567);
  EXPECT_TRUE(pending(kIntEINT4567));
  pg(5, true);
  wr(EXTINTPND, 0xF);
  clear(kIntEINT4567);
  EXPECT_EQ(rd(EXTINTPND), 0u);
  EXPECT_FALSE(pending(kIntEINT4567));
}

TEST_F(PortsTest, EdgesFromConfigurationAndDataWrites) {
  // PG2 an output driving low, then given its EINT function with a rising trigger: the pin goes
  // over to the pull-up, which is a rising edge.
  wr(PUPG, 0);
  wr(EXTINT, 4u << 8);
  wr(PCONG, 1u << 4);
  wr(PDATG, 0);
  EXPECT_FALSE(pending(kIntEINT2));
  wr(PCONG, 3u << 4);
  EXPECT_TRUE(pending(kIntEINT2));
  clear(kIntEINT2);
  // Floating once the pull-up is off: still high, no edge.
  wr(PUPG, 0xFF);
  EXPECT_FALSE(pending(kIntEINT2));
}

TEST_F(PortsTest, TheBoardsPortConfigurationRaisesNothing) {
  // Both passes of the firmware's port set-up: no line may fire on its own.
  const std::pair<std::uint32_t, std::uint32_t> writes[] = {
      {PDATG, 0xFFFFFFFF}, {PCONG, 0x5555}, {PUPG, 0xFFFFFFFF}, {SPUCR, 7}, {EXTINT, 0x22222222},
      {PDATG, 0xFFFFFFFF}, {PCONG, 0xF5FF}, {PUPG, 0x30},       {SPUCR, 7}, {EXTINT, 0x22000220},
  };
  for (auto [off, v] : writes) wr(off, v);
  EXPECT_EQ(intc.pending(), 0u);
  EXPECT_EQ(rd(EXTINTPND), 0u);
  pg(1, false);  // a key goes down
  EXPECT_EQ(intc.pending(), 1u << kIntEINT1);
}

TEST_F(PortsTest, BadAccessesAreGuestErrors) {
  rd(0x58);
  wr(0x5C, 0);
  ports.read(PDATB, 1);
  EXPECT_EQ(log.errors().size(), 3u);
}

}  // namespace
}  // namespace sim
