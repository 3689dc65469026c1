// The codec's L3 registers and what they do to the samples it plays and records.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "devices/intc.hpp"
#include "devices/uda1341.hpp"
#include "rig.hpp"

namespace sim {
namespace {

// Drives a simulated codec through its L3 control bytes and checks the registers, the played
// samples and the recorded ones that result. The fixture sends an address byte and then data
// bytes, and plays interleaved left and right samples on a timeline that starts at 0. Settings
// stay in the codec between the steps of a test, so the order of the writes matters. Tests that
// expect sound call configure() first, because the codec is silent at power-on.
constexpr Picos kFrame = kPsPerSec / 31250;  // 32 us

struct CodecTest : ::testing::Test, ModelRig {
  Uda1341 codec{ctx, "uda1341"};
  // Start time of the next play(). Tests that call codec.play() themselves pass their own times
  // and leave this alone.
  Picos t = 0;

  // play() reads its results back from codec.audio(), which stays empty when keeping is off.
  CodecTest() { codec.keep_audio(true); }

  void status(std::initializer_list<std::uint8_t> bytes) { send(0x16, bytes); }
  void data0(std::initializer_list<std::uint8_t> bytes) { send(0x14, bytes); }
  // The low two bits of the address pick the kind of data: 0x14 is DATA0, 0x15 DATA1, 0x16 status.
  // One address serves all the bytes that follow it.
  void send(std::uint8_t address, std::initializer_list<std::uint8_t> bytes) {
    codec.l3_address(address);
    for (auto b : bytes) codec.l3_data(b);
  }
  // The board's start-up settings: 256 fs, I2S, both converters on, full volume.
  void configure() {
    // 0x60 sets the reset bit 0x40 along with the clock setting 0x20; the second byte releases
    // reset and keeps that setting.
    status({0x60, 0x20});
    // 0xC2 selects extended register 2, 0xE1 writes 1 to it, and 0x00 is volume code 0.
    data0({0xC2, 0xE1, 0x00});
    status({0xA3});
  }
  // Plays frames back to back from time t and returns what came out for them.
  std::vector<std::int16_t> play(const std::vector<std::int16_t>& lr) {
    // Each call starts where the last one ended, which leaves no gap to fill with silence, so
    // whatever lies past the old size is this call's output. lr needs an even length.
    const std::size_t before = codec.audio().size();
    codec.play(lr, t, kFrame);
    t += lr.size() / 2 * kFrame;
    const auto& a = codec.audio();
    return {a.begin() + static_cast<std::ptrdiff_t>(before), a.end()};
  }
  bool error_with(const std::string& text) const {
    for (const auto& e : log.errors())
      if (e.message.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(CodecTest, StartupSequenceSetsEveryRegister) {
  configure();
  const auto& r = codec.registers();
  EXPECT_EQ(r.status0, 0x20);
  EXPECT_FALSE(codec.in_reset());
  EXPECT_EQ(codec.system_clock_ratio(), 256u);
  // Bit 7 picks the status register and is not stored: 0xA3 reads back as 0x23.
  EXPECT_EQ(r.status1, 0x23);
  EXPECT_TRUE(codec.dac_on());
  EXPECT_TRUE(codec.adc_on());
  EXPECT_EQ(r.ext[2], 0x01);
  EXPECT_EQ(r.volume, 0);
  EXPECT_EQ(codec.volume_db(), 0);
  EXPECT_TRUE(log.errors().empty());
}

TEST_F(CodecTest, PowerOnStateIsSilentUntilTheDacIsPowered) {
  EXPECT_FALSE(codec.dac_on());
  EXPECT_EQ(play({1000, -1000}), (std::vector<std::int16_t>{0, 0}));
}

TEST_F(CodecTest, VolumeCodesFollowTheAttenuationTable) {
  struct {
    std::uint8_t code;
    int db;
  } const cases[] = {{0, 0},    {1, 0},    {2, -1},     {7, -6},    {51, -50},
                     {52, -52}, {56, -66}, {57, -1000}, {63, -1000}};
  for (const auto& c : cases) {
    data0({c.code});
    EXPECT_EQ(codec.volume_db(), c.db) << int(c.code);
  }
}

TEST_F(CodecTest, SamplesAreScaledMutedAndGatedAsTheRegistersSay) {
  configure();
  EXPECT_EQ(play({12345, -32768}), (std::vector<std::int16_t>{12345, -32768}));  // 0 dB exact
  // -6 dB is a factor of about 0.5012, so 10000 becomes 5012 and not 5000.
  data0({0x07});                                                                 // -6 dB
  EXPECT_EQ(play({10000, -10000}), (std::vector<std::int16_t>{5012, -5012}));
  data0({0x00, 0x84});  // full volume, muted
  EXPECT_EQ(play({10000, 20000}), (std::vector<std::int16_t>{0, 0}));
  data0({0x80});  // unmuted
  EXPECT_EQ(play({10000, 20000}), (std::vector<std::int16_t>{10000, 20000}));
  status({0xC3});  // output gain switch +6 dB: saturates
  EXPECT_EQ(play({10000, 20000}), (std::vector<std::int16_t>{20000, 32767}));
  // A status byte replaces the whole register, so 0xAB also drops the gain bit 0x40 that 0xC3 set.
  // Negating -32768 gives 32768, which int16_t cannot hold, hence 32767.
  status({0xAB});  // DAC polarity inverted
  EXPECT_EQ(play({10000, -32768}), (std::vector<std::int16_t>{-10000, 32767}));
  status({0xA2});  // DAC off, ADC on
  EXPECT_EQ(play({10000, 20000}), (std::vector<std::int16_t>{0, 0}));
  status({0x60});  // reset held: silent even with the DAC on again
  status({0xA3});
  EXPECT_EQ(play({10000, 20000}), (std::vector<std::int16_t>{0, 0}));
}

TEST_F(CodecTest, TimelineIsFilledWithSilenceWhereNothingPlayed) {
  configure();
  clock.advance_to(10 * kFrame);
  EXPECT_EQ(codec.audio().size(), 20u);
  // 10 frames have passed, 5 more are skipped and 1 is played: 16 frames or 32 samples, with the
  // new pair at 30 and 31.
  codec.play(std::vector<std::int16_t>{7, 8}, 15 * kFrame, kFrame);  // after a gap of 5 frames
  const auto& a = codec.audio();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a[30], 7);
  EXPECT_EQ(a[31], 8);
  for (std::size_t i = 0; i < 30; ++i) EXPECT_EQ(a[i], 0);
  EXPECT_EQ(codec.frame_rate(), 31250u);
}

TEST_F(CodecTest, OutputStreamsToTheSinkAndIsKeptOnlyWhenAsked) {
  configure();
  codec.keep_audio(false);
  std::vector<std::int16_t> streamed;
  codec.add_audio_sink([&](std::span<const std::int16_t> s) {
    EXPECT_EQ(s.size() % 2, 0u) << "whole frames";
    streamed.insert(streamed.end(), s.begin(), s.end());
  });
  std::vector<std::int16_t> tone(2 * 3000);  // longer than one piece handed to the sink
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>(i);
  codec.play(tone, 5 * kFrame, kFrame);
  // The tone fills frames 5 to 3004, so 5 silent frames follow it up to 3010.
  clock.advance_to(3010 * kFrame);
  codec.flush();
  EXPECT_TRUE(codec.audio().empty());
  ASSERT_EQ(streamed.size(), 2u * 3010);
  EXPECT_EQ(codec.frames_played(), 3010u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(streamed[i], 0) << i;
  EXPECT_TRUE(std::equal(tone.begin(), tone.end(), streamed.begin() + 10));
  for (std::size_t i = 10 + tone.size(); i < streamed.size(); ++i) EXPECT_EQ(streamed[i], 0) << i;
}

TEST_F(CodecTest, MismatchedClockOrFormatIsReportedOnceAndSilent) {
  configure();
  codec.set_link({512, false});
  EXPECT_EQ(play({100, 100}), (std::vector<std::int16_t>{0, 0}));
  EXPECT_EQ(play({100, 100}), (std::vector<std::int16_t>{0, 0}));
  EXPECT_EQ(log.errors().size(), 1u);
  EXPECT_TRUE(error_with("512 fs"));
  // The ratio now agrees with configure(), but true contradicts its I2S setting, so a different
  // error is due.
  codec.set_link({256, true});
  EXPECT_EQ(play({100, 100}), (std::vector<std::int16_t>{0, 0}));
  EXPECT_TRUE(error_with("format"));
  codec.set_link({256, false});
  EXPECT_EQ(play({100, 100}), (std::vector<std::int16_t>{100, 100}));
}

TEST_F(CodecTest, RecordingGoesThroughTheAdcSettings) {
  EXPECT_EQ(codec.record(1000), 0);  // ADC off at power-on
  status({0x20, 0x82});              // ADC on, no input gain
  EXPECT_EQ(codec.record(1000), 1000);
  status({0xA2});  // input gain switch +6 dB
  EXPECT_EQ(codec.record(1000), 2000);
  EXPECT_EQ(codec.record(-20000), -32768);
  // 0x92 leaves out the gain bit 0x20, so the sample is negated but no longer doubled.
  status({0x92});  // ADC polarity inverted
  EXPECT_EQ(codec.record(1000), -1000);
}

TEST_F(CodecTest, BytesTheCodecDoesNotTakeAreGuestErrors) {
  struct {
    std::uint8_t address;
    std::vector<std::uint8_t> data;
    const char* error;
  } const cases[] = {
      {0x15, {}, "DATA1"},                  // read-back channel
      {0x17, {}, "data type 3"},            // unused type
      {0x20, {0x00}, "selects no device"},  // another device address
      {0x14, {0xE3}, "no extended address"},
      {0x14, {0xD0}, "no register"},
      {0x14, {0x88}, "de-emphasis"},
      {0x16, {0x84}, "double speed"},
  };
  for (const auto& c : cases) {
    // The codec is shared by the cases; clearing the log keeps an earlier message from satisfying
    // a later one.
    log.clear();
    codec.l3_address(c.address);
    for (auto b : c.data) codec.l3_data(b);
    EXPECT_TRUE(error_with(c.error)) << c.error;
  }
  // Data with no address selected reaches nothing.
  log.clear();
  codec.l3_address(0x20);
  codec.l3_data(0x00);
  EXPECT_TRUE(error_with("no codec address"));
}

}  // namespace
}  // namespace sim
