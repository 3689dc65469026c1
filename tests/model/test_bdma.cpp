// Bridge DMA channel 0 feeding and emptying the IIS FIFOs: counts, the end-of-count interrupt,
// auto-reload, recording to memory and the settings the model refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "devices/bdma.hpp"
#include "devices/iis.hpp"
#include "devices/intc.hpp"
#include "devices/uda1341.hpp"
#include "rig.hpp"

namespace sim {
namespace {

// Drives the Bdma and Iis models together through their registers on a hand-stepped clock and
// checks what reaches the codec, the memory and the interrupt controller. A playback runs from
// fill through the channel and the IIS FIFO into the codec's kept audio, which played_from reads
// back; a recording goes from the record source into the same buffer. The channel is programmed
// and enabled before the interface starts, and t0 is taken at that start, so the tests name a
// moment as a number of slots after t0.
enum : std::uint32_t { IISCON = 0x00, IISMOD = 0x04, IISPSR = 0x08, IISFCON = 0x0C };
enum : std::uint32_t {
  BDCON0 = 0x00,
  BDISRC0 = 0x04,
  BDIDES0 = 0x08,
  BDICNT0 = 0x0C,
  BDCSRC0 = 0x10,
  BDCDES0 = 0x14,
  BDCCNT0 = 0x18,
  BDICNT1 = 0x2C,
};
constexpr Picos kSlot = 16 * kPsPerUs;
constexpr std::uint32_t kBuf = 0x0c300000;
constexpr std::uint32_t kIisFifo = 0x01D18010;
constexpr std::uint32_t kEnable = 0x100000;

struct BdmaTest : ::testing::Test, ModelRig {
  Uda1341 codec{ctx, "uda1341"};
  Bdma bdma{ctx, "bdma", intc.line(kIntBDMA0), intc.line(kIntBDMA1)};
  // Built from codec and bdma, so it has to be declared after them: members are constructed in
  // order of declaration, after the ModelRig base.
  Iis iis{ctx, "iis", codec, bdma};
  Picos t0 = 0;

  BdmaTest() {
    codec.keep_audio(true);
    clock.set_mclk_hz(64'000'000);
    codec.l3_address(0x16);
    for (std::uint8_t b : {0x60, 0x20, 0x83}) codec.l3_data(b);
    // Puts the start an even number of slots after time zero, so t0 falls on a frame boundary and
    // played_from has earlier output to skip.
    clock.advance_to(64 * kSlot);
    iis.write(IISPSR, 0x77, 4);
  }
  void fill(std::uint32_t addr, const std::vector<std::int16_t>& s) {
    for (std::size_t i = 0; i < s.size(); ++i)
      bus.write(addr + 2 * static_cast<std::uint32_t>(i), static_cast<std::uint16_t>(s[i]), 2);
  }
  // A playback as the board's driver programs it; `mode` holds the interrupt and reload bits.
  void play(std::uint32_t length, std::uint32_t mode = 0x44C00000) {
    bdma.write(BDISRC0, kBuf | 0x50000000, 4);
    bdma.write(BDIDES0, 0x71D18010, 4);
    bdma.write(BDCON0, 0, 4);
    bdma.write(BDICNT0, (length & 0xFFFFF) | mode, 4);
    // The enable goes in with a second write, once addresses and count are in place; reading the
    // register back keeps the count and mode bits.
    bdma.write(BDICNT0, bdma.read(BDICNT0, 4) | kEnable, 4);
    iis.write(IISMOD, 0x89, 4);
    iis.write(IISFCON, 0xA00, 4);
    // Taken right before IISCON starts the interface, so slot n falls at t0 + n * kSlot.
    t0 = clock.now();
    iis.write(IISCON, 0x23, 4);
  }
  bool bdma0_pending() const { return intc.pending() & (1u << kIntBDMA0); }
  void at(Picos t) { clock.advance_to(t); }
  std::vector<std::int16_t> played_from(Picos t) {
    const auto& a = codec.audio();
    // Two samples are kept per frame of two slots, counted from time zero. At t = 64 slots, 32
    // frames have passed and the index is 64; a time inside a frame rounds down to its start.
    const auto first = static_cast<std::ptrdiff_t>(2 * (t / (2 * kSlot)));
    return {a.begin() + first, a.end()};
  }
  bool error_with(const std::string& text) const {
    for (const auto& e : log.errors())
      if (e.message.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(BdmaTest, PlaysTheBufferAndInterruptsWhenTheCountRunsOut) {
  std::vector<std::int16_t> clip;
  for (int i = 0; i < 40; ++i) clip.push_back(static_cast<std::int16_t>(i + 1));
  fill(kBuf, clip);
  play(80);
  // The FIFO is filled at once and slot 0, due at the enable, has taken one unit and had it
  // replaced: nine units moved.
  EXPECT_EQ((iis.read(IISFCON, 4) >> 4) & 0xF, 8u);
  // The count is in bytes: nine half-words are 18 of the 80.
  EXPECT_EQ(bdma.read(BDCCNT0, 4) & 0xFFFFF, 80u - 18u);
  // The top four bits carry settings written along with the address, so they are masked off.
  EXPECT_EQ(bdma.read(BDCSRC0, 4) & 0x0FFFFFFF, kBuf + 18);
  EXPECT_EQ(bdma.read(BDCDES0, 4) & 0x0FFFFFFF, kIisFifo);
  // The first slot takes unit 0; unit 39 (the last) is fetched when slot 31 frees its place.
  at(t0 + 31 * kSlot - 1);
  // One picosecond earlier the last unit is still to be fetched, which pins the interrupt to slot
  // 31 exactly.
  EXPECT_FALSE(bdma0_pending());
  EXPECT_TRUE(bdma.running(0));
  at(t0 + 31 * kSlot);
  EXPECT_TRUE(bdma0_pending());
  EXPECT_FALSE(bdma.running(0));
  EXPECT_EQ(bdma.read(BDICNT0, 4) & kEnable, 0u);  // the channel switched itself off
  at(t0 + 60 * kSlot);
  const auto out = played_from(t0);
  ASSERT_GE(out.size(), 42u);
  EXPECT_EQ(std::vector<std::int16_t>(out.begin(), out.begin() + 40), clip);
  EXPECT_EQ(out[40], 0);
  EXPECT_TRUE(log.errors().empty()) << log.errors().front().message;
}

TEST_F(BdmaTest, AutoReloadRepeatsTheBuffer) {
  fill(kBuf, {11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
  play(20, 0x44200000);  // no interrupt, auto-reload
  at(t0 + 100 * kSlot);
  EXPECT_TRUE(bdma.running(0));
  EXPECT_FALSE(bdma0_pending());
  const auto out = played_from(t0);
  // Twenty bytes are ten samples, so 100 slots play the buffer ten times; sample 37, for example,
  // is 11 + 7 = 18.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(out[i], 11 + i % 10) << i;
}

TEST_F(BdmaTest, AutoReloadWithInterruptRaisesItAtEveryReload) {
  fill(kBuf, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  play(32, 0x44E00000);
  at(t0 + 8 * kSlot);  // units 8..15 moved by slots 0..7
  EXPECT_TRUE(bdma0_pending());
  intc.write(0x24, 1u << kIntBDMA0, 4);  // I_ISPC
  EXPECT_FALSE(bdma0_pending());
  // Slot n moves unit 8 + n, so the second pass ends with unit 31 at slot 23. The first request
  // was cleared above, so this one must be new.
  at(t0 + 25 * kSlot);
  EXPECT_TRUE(bdma0_pending());
  EXPECT_TRUE(bdma.running(0));
}

TEST_F(BdmaTest, RecordsTheReceiveSideIntoMemory) {
  std::vector<std::int16_t> src;
  for (int i = 0; i < 20; ++i) src.push_back(static_cast<std::int16_t>(100 * (i + 1)));
  // The source has 20 samples and the count of 24 bytes takes 12, so it is the count that ends the
  // recording.
  iis.set_record_source(src);
  bdma.write(BDISRC0, 0x71D18010, 4);
  bdma.write(BDIDES0, kBuf | 0x90000000, 4);
  bdma.write(BDICNT0, 24 | 0x44C00000, 4);
  bdma.write(BDICNT0, bdma.read(BDICNT0, 4) | kEnable, 4);
  iis.write(IISMOD, 0x49, 4);
  iis.write(IISFCON, 0x500, 4);
  t0 = clock.now();
  iis.write(IISCON, 0x13, 4);
  at(t0 + 11 * kSlot);  // slots 0..11: the twelfth sample is stored
  EXPECT_TRUE(bdma0_pending());
  for (std::uint32_t i = 0; i < 12; ++i) {
    std::uint32_t v = 0;
    bus.read(kBuf + 2 * i, 2, v);
    EXPECT_EQ(static_cast<std::int16_t>(v), src[i]) << i;
  }
  std::uint32_t after = 0;
  bus.read(kBuf + 24, 2, after);
  EXPECT_EQ(after, 0u);  // nothing past the count
}

TEST_F(BdmaTest, SettingsOutsideTheModelAreRefused) {
  // A row departs from the setup in play by one setting, such as a count of 0x11: 17 bytes would
  // cut a half-word in two.
  struct {
    std::uint32_t isrc, ides, icnt;
    const char* error;
  } const cases[] = {
      {kBuf | 0x50000000, 0x71D18010, 0x04C00010, "request sources"},
      {kBuf | 0x50000000, 0x71D18010, 0x44C00000, "count of 0"},
      {kBuf | 0x90000000, 0x71D18010, 0x44C00010, "half-word"},
      {kBuf | 0x50000000, 0x71D18000, 0x44C00010, "IISFIF"},
      {kBuf | 0x50000000, 0x71D18010, 0x44800010, "interrupt modes"},
      {kBuf | 0x50000000, 0x71D18010, 0x44C00011, "multiple"},
  };
  for (const auto& c : cases) {
    // An error left by the previous row must not satisfy this one, and writing 0 to BDICNT0 drops
    // the enable before the addresses change.
    log.clear();
    bdma.write(BDICNT0, 0, 4);
    bdma.write(BDISRC0, c.isrc, 4);
    bdma.write(BDIDES0, c.ides, 4);
    bdma.write(BDICNT0, c.icnt | kEnable, 4);
    EXPECT_TRUE(error_with(c.error)) << c.error;
    EXPECT_FALSE(bdma.running(0)) << c.error;
  }
  log.clear();
  bdma.write(BDICNT1, 0x44C00010 | kEnable, 4);
  EXPECT_TRUE(error_with("channel 1"));
  bdma.write(BDCSRC0, 0, 4);
  EXPECT_TRUE(error_with("read-only"));
  bdma.read(0x40, 4);
  EXPECT_TRUE(error_with("unknown register"));
}

TEST_F(BdmaTest, SlotEventsOnlyWhileTheChannelServesTheInterface) {
  fill(kBuf, std::vector<std::int16_t>(64, 5));
  play(128);
  EXPECT_NE(clock.next_event_time(), kForever);
  at(t0 + 200 * kSlot);
  EXPECT_FALSE(bdma.running(0));
  EXPECT_EQ(clock.next_event_time(), kForever);
  // The first fill moves 8 of the 64 units, leaving 56 for the slots, plus one event of margin. An
  // event in each of the 200 slots would break this bound.
  EXPECT_LE(clock.events_run(), 64u - 8u + 1u);
}

}  // namespace
}  // namespace sim
