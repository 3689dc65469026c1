// The IIS interface: frame rate from the clocks, FIFO counts as they drain and fill, what the
// codec receives, the receive side, and that polling costs no events.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/state_io.hpp"
#include "devices/bdma.hpp"
#include "devices/iis.hpp"
#include "devices/intc.hpp"
#include "devices/uda1341.hpp"
#include "rig.hpp"

namespace sim {
namespace {

using namespace iis;
constexpr Picos kSlot = 16 * kPsPerUs;  // half a frame at 31250 frames/s

// The interface with its codec and DMA controller, as the board wires them.
struct IisRig : ModelRig {
  Uda1341 codec{ctx, "uda1341"};
  Bdma bdma{ctx, "bdma", intc.line(kIntBDMA0), intc.line(kIntBDMA1)};
  Iis iis{ctx, "iis", codec, bdma};
  Picos t0 = 0;

  IisRig() {
    codec.keep_audio(true);
    clock.set_mclk_hz(64'000'000);
    codec.l3_address(0x16);
    for (std::uint8_t b : {0x60, 0x20, 0x83}) codec.l3_data(b);  // 256 fs, I2S, DAC and ADC on
    clock.advance_to(32 * 2 * kSlot);                            // a whole number of frames
  }
  // The board's polling set-up: transmit and receive, both FIFOs, interface running.
  void start_polling(std::uint32_t psr = 0x77, std::uint32_t mod = 0xC9) {
    iis.write(IISPSR, psr, 4);
    iis.write(IISMOD, mod, 4);
    iis.write(IISFCON, 0x300, 4);
    t0 = clock.now();
    iis.write(IISCON, 0x03, 4);
  }
  void at(Picos t) { clock.advance_to(t); }
  unsigned tx_count() { return (iis.read(IISFCON, 4) >> 4) & 0xF; }
  unsigned rx_count() { return iis.read(IISFCON, 4) & 0xF; }
  void put(std::int16_t s) { iis.write(IISFIF, static_cast<std::uint32_t>(std::int32_t{s}), 4); }
  // Samples the codec played from time `from` on.
  std::vector<std::int16_t> played_since(Picos from) {
    const auto& a = codec.audio();
    const std::size_t first = 2 * static_cast<std::size_t>(from / (2 * kSlot));
    return {a.begin() + static_cast<std::ptrdiff_t>(std::min(first, a.size())), a.end()};
  }
  bool error_with(const std::string& text) const {
    for (const auto& e : log.errors())
      if (e.message.find(text) != std::string::npos) return true;
    return false;
  }
};

struct IisTest : ::testing::Test, IisRig {};

TEST_F(IisTest, FrameLengthFollowsMclkPrescalerAndCodecClock) {
  struct {
    std::uint32_t mclk, psr, mod;
    Picos frame;
  } const cases[] = {
      {64'000'000, 0x77, 0xC9, 32 * kPsPerUs},  // the board: 31250 frames/s
      {64'000'000, 0x33, 0xC9, 16 * kPsPerUs},
      {64'000'000, 0x77, 0xCD, 48 * kPsPerUs},  // 384 fs
      {8'000'000, 0x00, 0xC9, 32 * kPsPerUs},
  };
  for (const auto& c : cases) {
    iis.write(IISCON, 0, 4);
    clock.set_mclk_hz(c.mclk);
    start_polling(c.psr, c.mod);
    EXPECT_EQ(iis.frame_ps(), c.frame) << c.psr;
  }
}

TEST_F(IisTest, TransmitFifoDrainsOneHalfWordPerSlot) {
  start_polling();
  at(t0 + kSlot + 100);  // slots 0 and 1 sent empty: the next slot is a left one
  for (int i = 0; i < 8; ++i) put(static_cast<std::int16_t>(100 + i));
  EXPECT_EQ(tx_count(), 8u);
  const Picos t1 = t0 + kSlot;
  EXPECT_EQ(iis.stable_until(IISFCON), t1 + kSlot);
  for (unsigned k = 1; k <= 8; ++k) {
    at(t1 + k * kSlot - 1);
    EXPECT_EQ(tx_count(), 8 - (k - 1)) << k;
    at(t1 + k * kSlot);
    EXPECT_EQ(tx_count(), 8 - k) << k;
  }
  EXPECT_EQ(iis.stable_until(IISFCON), kForever);  // receive FIFO full, transmit FIFO empty
  EXPECT_EQ(rx_count(), 8u);
  EXPECT_EQ(clock.next_event_time(), kForever);  // no event was ever needed
  EXPECT_TRUE(log.errors().empty());
}

// What the transmitter sends, with the receiver on and with it off (IISMOD).
struct IisSending : IisTest, ::testing::WithParamInterface<std::uint32_t> {};
INSTANTIATE_TEST_SUITE_P(Receiver, IisSending, ::testing::Values(0xC9u, 0x89u),
                         [](const auto& info) { return info.param & 0x40 ? "on" : "off"; });

TEST_P(IisSending, CodecReceivesTheSamplesInFramesWithSilenceAroundThem) {
  start_polling(0x77, GetParam());
  at(t0 + kSlot + 100);  // slot 1 (right) done: the next slot is a left one
  for (std::int16_t s : {1, 2, 3, 4, 5, 6}) put(s);
  at(t0 + 12 * kSlot);
  const auto out = played_since(t0);
  // frame 0 and the frame of slots 2-3 ... : (0,0) (1,2) (3,4) (5,6) (0,0) (0,0)
  ASSERT_GE(out.size(), 12u);
  EXPECT_EQ(std::vector<std::int16_t>(out.begin(), out.begin() + 12),
            (std::vector<std::int16_t>{0, 0, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0}));
  EXPECT_EQ(iis.tx_underruns(), 13u - 6u);  // slots 0 to 12
}

TEST_P(IisSending, TransmitterRestartsOnALeftSlotAfterAnUnderrun) {
  start_polling(0x77, GetParam());
  at(t0 + 100);  // slot 0 (left) already sent empty: slot 1 stays empty too
  put(7);
  put(8);
  at(t0 + 6 * kSlot);
  auto out = played_since(t0);
  ASSERT_GE(out.size(), 6u);
  EXPECT_EQ(std::vector<std::int16_t>(out.begin(), out.begin() + 6),
            (std::vector<std::int16_t>{0, 0, 7, 8, 0, 0}));
  // A right half-word written too late goes out in the next left slot.
  at(t0 + 7 * kSlot + 100);
  put(1);                    // taken by slot 8 (left)
  at(t0 + 9 * kSlot + 100);  // slot 9 (right) was sent empty
  put(2);
  at(t0 + 12 * kSlot);
  out = played_since(t0);
  ASSERT_GE(out.size(), 12u);
  EXPECT_EQ(std::vector<std::int16_t>(out.begin() + 6, out.begin() + 12),
            (std::vector<std::int16_t>{0, 0, 1, 0, 2, 0}));
  EXPECT_EQ(iis.tx_writes(), 4u);
}

TEST_F(IisTest, StoppedInterfaceHoldsItsFifoAndPlaysSilence) {
  start_polling();
  for (int i = 0; i < 8; ++i) put(1000);
  at(t0 + 2 * kSlot);
  iis.write(IISCON, 0x02, 4);  // interface off, prescaler on
  const unsigned held = tx_count();
  EXPECT_EQ(iis.stable_until(IISFCON), kForever);
  at(t0 + 40 * kSlot);
  EXPECT_EQ(tx_count(), held);
  const auto out = played_since(t0 + 4 * kSlot);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::int16_t s) { return s == 0; }));
  EXPECT_GE(out.size(), 2u * 17);  // the timeline goes on at the frame rate
}

TEST_F(IisTest, ReceiveFifoFillsFromTheRecordingSource) {
  std::vector<std::int16_t> src;
  for (int i = 0; i < 40; ++i) src.push_back(static_cast<std::int16_t>(i + 1));
  iis.set_record_source(src);
  start_polling();
  at(t0 + 3 * kSlot);
  EXPECT_EQ(rx_count(), 4u);  // slots 0..3
  std::vector<std::int16_t> got;
  for (int i = 0; i < 4; ++i) got.push_back(static_cast<std::int16_t>(iis.read(IISFIF, 4)));
  EXPECT_EQ(got, (std::vector<std::int16_t>{1, 2, 3, 4}));
  at(t0 + 20 * kSlot);
  EXPECT_EQ(rx_count(), 8u);  // full: later slots are dropped
  EXPECT_EQ(static_cast<std::int16_t>(iis.read(IISFIF, 4)), 5);
  EXPECT_GT(iis.rx_overruns(), 0u);
}

TEST_F(IisTest, FifoMisuseIsAGuestError) {
  start_polling();
  at(t0 + 100);
  for (int i = 0; i < 9; ++i) put(1);
  EXPECT_TRUE(error_with("transmit FIFO full"));
  iis.write(IISFCON, 0x000, 4);
  EXPECT_EQ(tx_count(), 0u);  // a FIFO switched off is emptied
  put(1);
  EXPECT_TRUE(error_with("transmit FIFO off"));
  iis.write(IISFCON, 0x100, 4);
  iis.read(IISFIF, 4);
  EXPECT_TRUE(error_with("receive FIFO empty"));
  iis.read(0x14, 4);
  EXPECT_TRUE(error_with("unknown register"));
}

TEST_F(IisTest, IisconShowsTheCurrentChannelAndFifoFlags) {
  start_polling();
  EXPECT_EQ(iis.read(IISCON, 4) & 0x100, 0u);  // slot 0: left
  EXPECT_NE(iis.read(IISCON, 4) & 0x80, 0u);   // room in the transmit FIFO
  at(t0 + kSlot);
  EXPECT_EQ(iis.read(IISCON, 4) & 0x100, 0x100u);
  EXPECT_EQ(iis.stable_until(IISCON), t0 + 2 * kSlot);
}

// The closed form (plan) against the accesses made, in the states the model gets into: something
// changes the model after a plan (or makes what was planned), and a later plan's reads must be
// what reading then sees.
struct PlanChange {
  const char* name;
  std::vector<Device::Planned> warm;  // times from the present
  void (*change)(IisRig&, const std::vector<std::uint8_t>& saved);
};

struct IisPlanning : IisTest, ::testing::WithParamInterface<PlanChange> {};

Device::Planned read_at(Picos at, std::uint32_t offset) {
  return {at, offset, 4, false, 0, kForever};
}
Device::Planned write_at(Picos at, std::uint32_t value) {
  return {at, IISFIF, 4, true, value, kForever};
}

const PlanChange kPlanChanges[] = {
    {"writes_made_as_planned",
     {write_at(1000, 5), write_at(2000, 6), read_at(3 * kSlot, IISFCON)},
     [](IisRig& t, const auto&) {
       t.at(t.clock.now() + 1000);
       t.put(5);
       t.at(t.clock.now() + 1000);
       t.put(6);
     }},
    {"writes_made_a_slot_late",
     {write_at(1000, 5), write_at(2000, 6), read_at(3 * kSlot, IISFCON)},
     [](IisRig& t, const auto&) {
       t.at(t.clock.now() + kSlot + 1000);
       t.put(5);
       t.put(6);
     }},
    {"a_write_not_planned",
     {read_at(3 * kSlot, IISFCON)},
     [](IisRig& t, const auto&) { t.put(9); }},
    {"transmitter_idle",
     {read_at(3 * kSlot, IISFCON)},
     [](IisRig& t, const auto&) { t.iis.write(IISCON, 0x0B, 4); }},
    {"receive_fifo_off",
     {read_at(3 * kSlot, IISFCON)},
     [](IisRig& t, const auto&) { t.iis.write(IISFCON, 0x200, 4); }},
    {"receive_fifo_read",
     {read_at(3 * kSlot, IISFCON)},
     [](IisRig& t, const auto&) { t.iis.read(IISFIF, 4); }},
    {"shorter_slots",
     {read_at(kSlot, IISFCON)},
     [](IisRig& t, const auto&) { t.iis.write(IISPSR, 0x33, 4); }},
    {"reset_and_started_again",
     {read_at(3 * kSlot, IISFCON)},
     [](IisRig& t, const auto&) {
       t.iis.reset();
       t.start_polling();
       t.put(1);
     }},
    {"a_state_loaded",
     {read_at(3 * kSlot, IISCON)},
     [](IisRig& t, const std::vector<std::uint8_t>& saved) {
       StateReader in(saved);
       t.iis.load_state(in);
     }},
};
INSTANTIATE_TEST_SUITE_P(Changes, IisPlanning, ::testing::ValuesIn(kPlanChanges),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(IisPlanning, PlannedReadsSeeWhatReadingSees) {
  start_polling();
  at(t0 + 2 * kSlot + 100);  // slots 0 to 2 done, the receive FIFO holding three
  put(1);
  StateWriter saved;
  iis.save_state(saved);  // one sample in the transmit FIFO
  put(2);
  put(3);
  std::vector<Device::Planned> warm = GetParam().warm;
  for (auto& p : warm) p.at += clock.now();
  ASSERT_TRUE(iis.plan(warm));
  GetParam().change(*this, saved.data());
  // From where the warm plan ended on, as the rounds plan their reads.
  const Picos from = warm.back().at;
  std::vector<Device::Planned> later;
  for (Picos dt : {kSlot / 2, kSlot, 2 * kSlot + 1, 5 * kSlot})
    for (std::uint32_t offset : {IISFCON, IISCON}) later.push_back(read_at(from + dt, offset));
  ASSERT_TRUE(iis.plan(later));
  for (const auto& p : later) {
    at(p.at);
    EXPECT_EQ(iis.read(p.offset, 4), p.value) << p.offset << " at " << (p.at - from);
  }
}

// The transmitter's restart after an underrun is part of the state the closed form starts from:
// a state that differs from another in that alone (loaded from another board at the same point)
// plans its own reads.
TEST_F(IisTest, PlannedReadsAfterALoadedUnderrun) {
  IisRig other;  // the same time and counts, but its left slot 2 had a sample to send
  for (IisRig* r : {static_cast<IisRig*>(this), &other}) r->start_polling(0x77, 0x89);
  other.at(other.t0 + kSlot + 100);
  other.put(1);
  for (IisRig* r : {static_cast<IisRig*>(this), &other}) {
    r->at(r->t0 + 2 * kSlot + 100);  // slots 0 to 2 done, the next a right one
    r->put(3);
  }
  StateWriter saved;
  other.iis.save_state(saved);
  std::vector<Device::Planned> warm{read_at(clock.now() + kSlot, IISFCON)};
  ASSERT_TRUE(iis.plan(warm));
  StateReader in(saved.data());
  iis.load_state(in);
  std::vector<Device::Planned> later{read_at(warm[0].at, IISFCON)};
  ASSERT_TRUE(iis.plan(later));
  at(later[0].at);
  EXPECT_EQ(iis.read(IISFCON, 4), later[0].value);
}

TEST_F(IisTest, LongIdleStretchesAreCheap) {
  start_polling();
  at(t0 + 60 * kPsPerSec);  // a minute of a running, starved interface
  EXPECT_EQ(codec.audio().size() / 2, (t0 + 60 * kPsPerSec) / (2 * kSlot));
  EXPECT_EQ(clock.events_run(), 0u);
}

}  // namespace
}  // namespace sim
