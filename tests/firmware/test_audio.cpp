// The audio drivers on the real image: the codec configured over L3, playback and recording by
// the processor and by DMA, WAV images, and a play nested in an interrupt over a running one.
#include <algorithm>
#include <string>
#include <vector>

#include "devices/intc.hpp"
#include "fixture.hpp"

namespace {

using sim::Picos;

constexpr std::uint32_t IISCON = 0x01D18000, IISMOD = 0x01D18004, IISPSR = 0x01D18008,
                        IISFCON = 0x01D1800C;
constexpr std::uint32_t BDISRC0 = 0x01F80004, BDICNT0 = 0x01F8000C;
constexpr std::uint32_t PCONC = 0x01D20010, PDATB = 0x01D2000C;
constexpr std::uint32_t INTMSK = 0x01E0000C, I_ISPC = 0x01E00024;
constexpr std::uint32_t UDA_DAC = 1, UDA_ADC = 2, IIS_DMA = 1, IIS_POLLING = 2;
constexpr std::uint32_t LEFT_LED = 1, RIGHT_LED = 2;
constexpr Picos kSlot = 16 * sim::kPsPerUs;
constexpr std::uint32_t kWavMax = 0x0C7FFF00 - 0x0C630000;  // the largest room a clip has

class AudioTest : public fwtest::FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    call("sys_init");
    call("timers_init");
  }
  // Time passes with the processor busy-waiting in the image (interrupts are taken).
  void wait_ms(std::uint32_t ms) { call("timer3_delay_ms", {ms}); }
  // Time passes for the devices alone (nothing of the image runs).
  void idle(Picos t) { board.clock().advance_to(board.now() + t); }
  void start_polling() {
    call("uda1341ts_init");
    call("iis_init", {IIS_POLLING});
  }
  // (address?, value) of every L3 byte since the last clear.
  std::vector<std::pair<bool, int>> l3_bytes() const {
    std::vector<std::pair<bool, int>> v;
    for (const auto& b : const_cast<sim::Board&>(board).get<sim::L3Bus>().bytes())
      v.emplace_back(b.address, b.value);
    return v;
  }
  void clear_l3() { board.get<sim::L3Bus>().clear_bytes(); }
  // Guest errors of the audio devices.
  std::vector<std::string> guest_errors() const {
    std::vector<std::string> v;
    for (const auto& e : const_cast<sim::Board&>(board).log().errors())
      if (e.device == "l3bus" || e.device == "uda1341" || e.device == "iis" || e.device == "bdma")
        v.push_back(e.device + ": " + e.message);
    return v;
  }
  void put_samples(std::uint32_t at, const std::vector<std::int16_t>& s) {
    std::vector<std::uint8_t> bytes;
    for (auto v : s) {
      bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    }
    board.write_bytes(at, bytes);
  }
  std::vector<std::int16_t> read_samples(std::uint32_t at, std::size_t n) {
    std::vector<std::int16_t> s;
    for (std::size_t i = 0; i < n; ++i)
      s.push_back(static_cast<std::int16_t>(board.read16(at + 2 * static_cast<std::uint32_t>(i))));
    return s;
  }
  // A canonical WAV image at `at`: 44-byte header, then `data` (its size field says `size`).
  void put_wav(std::uint32_t at, const std::vector<std::int16_t>& data, std::uint32_t size) {
    std::vector<std::uint8_t> h = {'R', 'I', 'F', 'F', 0,    0,    0,   0,   'W',  'A',
                                   'V', 'E', 'f', 'm', 't',  ' ',  16,  0,   0,    0,
                                   1,   0,   2,   0,   0x12, 0x7A, 0,   0,   0x48, 0xE8,
                                   1,   0,   4,   0,   16,   0,    'd', 'a', 't',  'a'};
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    board.write_bytes(at, h);
    put_samples(at + 44, data);
  }
  std::size_t audio_mark() { return board.get<sim::Uda1341>().audio().size(); }
  // Non-silent samples the codec played since `mark`.
  std::vector<std::int16_t> sound_since(std::size_t mark) {
    idle(2 * sim::kPsPerMs);  // let the FIFO drain
    const auto& a = board.get<sim::Uda1341>().audio();
    std::vector<std::int16_t> s;
    for (std::size_t i = mark; i < a.size(); ++i)
      if (a[i]) s.push_back(a[i]);
    return s;
  }
  static std::vector<std::int16_t> ramp(int n, int from) {
    std::vector<std::int16_t> v;
    for (int i = 0; i < n; ++i) v.push_back(static_cast<std::int16_t>(from + i));
    return v;
  }
};

// ---------------------------------------------------------------------------------------------
// Codec control

TEST_F(AudioTest, InitConfiguresTheCodecAndTheDriversCopy) {
  EXPECT_EQ(call("uda1341ts_getvol"), 0u);
  EXPECT_EQ(call("uda1341ts_status", {UDA_DAC}), 0u);
  clear_l3();
  call("uda1341ts_init");
  const std::vector<std::pair<bool, int>> expected = {
      {true, 0x16}, {false, 0x60}, {false, 0x20}, {true, 0x14},  {false, 0xC2}, {false, 0xE1},
      {true, 0x14}, {false, 0x00}, {true, 0x16},  {false, 0xA1}, {true, 0x16},  {false, 0xA3}};
  EXPECT_EQ(l3_bytes(), expected);
  EXPECT_EQ(call("uda1341ts_getvol"), 63u);
  EXPECT_EQ(call("uda1341ts_status", {UDA_DAC}), 1u);
  EXPECT_EQ(call("uda1341ts_status", {UDA_ADC}), 1u);
  EXPECT_EQ(call("uda1341ts_status", {UDA_DAC | UDA_ADC}), 3u);  // the whole state byte
  const auto& codec = board.get<sim::Uda1341>();
  EXPECT_FALSE(codec.in_reset());
  EXPECT_EQ(codec.system_clock_ratio(), 256u);
  EXPECT_TRUE(codec.dac_on());
  EXPECT_TRUE(codec.adc_on());
  EXPECT_FALSE(codec.muted());
  EXPECT_EQ(codec.volume_db(), 0);
  EXPECT_EQ(codec.registers().ext[2], 1);
  EXPECT_TRUE(guest_errors().empty()) << guest_errors().front();  // L3 timings met
}

TEST_F(AudioTest, VolumeIsCutToSixBitsAndSentAsAttenuation) {
  call("uda1341ts_init");
  struct {
    std::uint32_t arg, stored;
    int sent;
  } const cases[] = {{0x40, 0, 0x3F}, {200, 8, 0x37}, {63, 63, 0x00}, {0x20, 0x20, 0x1F}};
  for (const auto& c : cases) {
    clear_l3();
    call("uda1341ts_setvol", {c.arg});
    EXPECT_EQ(call("uda1341ts_getvol"), c.stored) << c.arg;
    EXPECT_EQ(l3_bytes(), (std::vector<std::pair<bool, int>>{{true, 0x14}, {false, c.sent}}))
        << c.arg;
    EXPECT_EQ(board.get<sim::Uda1341>().registers().volume, c.sent);
  }
}

TEST_F(AudioTest, ConverterPowerAndMuteReachTheCodec) {
  call("uda1341ts_init");
  clear_l3();
  call("uda1341ts_off", {UDA_DAC});
  EXPECT_EQ(l3_bytes(), (std::vector<std::pair<bool, int>>{{true, 0x16}, {false, 0xA2}}));
  EXPECT_EQ(call("uda1341ts_status", {UDA_DAC}), 0u);
  EXPECT_EQ(call("uda1341ts_status", {UDA_ADC}), 1u);  // 1, not 2
  EXPECT_FALSE(board.get<sim::Uda1341>().dac_on());
  call("uda1341ts_on", {UDA_DAC});
  EXPECT_TRUE(board.get<sim::Uda1341>().dac_on());
  struct {
    std::uint32_t on;
    int sent;
    bool muted;
  } const mutes[] = {{1, 0x84, true}, {0, 0x80, false}, {7, 0x84, true}};
  for (const auto& m : mutes) {
    clear_l3();
    call("uda1341ts_mute", {m.on});
    EXPECT_EQ(l3_bytes(), (std::vector<std::pair<bool, int>>{{true, 0x14}, {false, m.sent}}));
    EXPECT_EQ(board.get<sim::Uda1341>().muted(), m.muted);
  }
}

TEST_F(AudioTest, LedBitsSurviveEveryL3Write) {
  call("leds_init");
  call("led_on", {LEFT_LED});
  std::vector<std::uint32_t> seen;
  board.get<sim::Ports>().on_output_change(
      [&](sim::Ports::Port p, std::uint32_t, std::uint32_t after) {
        if (p == sim::Ports::B) seen.push_back(after);
      });
  call("uda1341ts_init");
  ASSERT_GT(seen.size(), 12u * 18u);
  for (std::uint32_t v : seen) {
    EXPECT_EQ(v & 0x200, 0u);  // left LED still lit
    EXPECT_EQ(v & 0x400, 0x400u);
  }
  EXPECT_EQ(board.read32(PDATB) & 0x630, 0x430u);  // right LED dark, mode and clock high
  EXPECT_EQ(call("led_status", {LEFT_LED}), 1u);
  EXPECT_EQ(call("led_status", {RIGHT_LED}), 0u);
  EXPECT_TRUE(board.get<sim::Leds>().left_on());
  EXPECT_FALSE(board.get<sim::Leds>().right_on());
}

// ---------------------------------------------------------------------------------------------
// Polling mode

TEST_F(AudioTest, PollingPlayWritesWholePairsAndNothingElse) {
  start_polling();
  const std::uint32_t buf = kScratch;
  put_samples(buf, {1001, 1002, 1003, 1004, 1005, 1006});
  std::size_t mark = audio_mark();
  std::uint64_t writes = board.get<sim::Iis>().tx_writes();
  call("iis_play", {buf, 8, 0});
  EXPECT_EQ(board.get<sim::Iis>().tx_writes() - writes, 4u);
  EXPECT_EQ(sound_since(mark), (std::vector<std::int16_t>{1001, 1002, 1003, 1004}));
  mark = audio_mark();
  writes = board.get<sim::Iis>().tx_writes();
  const Picos t = board.now();
  call("iis_play", {buf, 0, 0});
  EXPECT_LT(board.now() - t, 20 * sim::kPsPerUs);
  EXPECT_EQ(board.get<sim::Iis>().tx_writes(), writes);
  EXPECT_TRUE(sound_since(mark).empty());
  // An odd number of samples: the last one goes out with a partner of 0, nothing past it.
  mark = audio_mark();
  writes = board.get<sim::Iis>().tx_writes();
  call("iis_play", {buf, 6, 0});
  EXPECT_EQ(board.get<sim::Iis>().tx_writes() - writes, 4u);
  EXPECT_EQ(sound_since(mark), (std::vector<std::int16_t>{1001, 1002, 1003}));
  const auto& a = board.get<sim::Uda1341>().audio();
  const auto it = std::find(a.begin() + static_cast<std::ptrdiff_t>(mark), a.end(), 1003);
  ASSERT_NE(it, a.end());
  EXPECT_EQ((it - a.begin()) % 2, 0);  // 1003 is a left sample, its right one 0
}

TEST_F(AudioTest, PollingPlaybackKeepsTheRateAndReleasesTheCallerAtTheEnd) {
  start_polling();
  const auto clip = ramp(2 * 3125, 1);  // 3125 frames: 100 ms
  put_samples(kScratch, clip);
  const std::size_t mark = audio_mark();
  const Picos t = board.now();
  call("iis_play", {kScratch, static_cast<std::uint32_t>(2 * clip.size()), 0});
  const Picos took = board.now() - t;
  EXPECT_GE(took, 100 * sim::kPsPerMs - 4 * 2 * kSlot - kSlot);  // released with <= 4 frames queued
  EXPECT_LE(took, 100 * sim::kPsPerMs);
  EXPECT_EQ(sound_since(mark), clip);
}

TEST_F(AudioTest, PollingRecordFillsTheBufferFromTheInput) {
  board.get<sim::Iis>().set_record_source(ramp(400, 100));
  start_polling();
  std::vector<std::uint8_t> guard(40, 0xEE);
  board.write_bytes(kScratch, guard);
  call("iis_rec", {kScratch, 14});  // seven samples: the last frame's ch1 is dropped
  const auto got = read_samples(kScratch, 8);
  // The codec's input gain doubles the input; the samples are consecutive frames, ch0 first.
  ASSERT_EQ(got[0] % 2, 0);
  for (int i = 1; i < 7; ++i) EXPECT_EQ(got[i], got[0] + 2 * i) << i;
  EXPECT_EQ(static_cast<std::uint16_t>(got[7]), 0xEEEEu);  // nothing past 14 bytes
}

// ---------------------------------------------------------------------------------------------
// WAV images

TEST_F(AudioTest, WavImagePlaysExactlyItsDataChunk) {
  start_polling();
  const std::uint32_t at = kScratch;
  put_wav(at, {11, 12, 13, 14, 15, 16, 17, 18, 99, 98, 97, 96}, 16);
  const std::size_t mark = audio_mark();
  call("iis_playwawFile", {at, kWavMax});
  EXPECT_EQ(sound_since(mark), (std::vector<std::int16_t>{11, 12, 13, 14, 15, 16, 17, 18}));
}

TEST_F(AudioTest, FirstDataTagWinsEvenInsideAnEarlierChunk) {
  start_polling();
  const std::uint32_t at = kScratch;
  // A LIST chunk whose text holds "data" with size 4 and two samples after it, then the real
  // data chunk.
  std::vector<std::uint8_t> img = {'R', 'I', 'F', 'F', 0,   0,  0,  0,  'W', 'A', 'V',
                                   'E', 'L', 'I', 'S', 'T', 12, 0,  0,  0,   'd', 'a',
                                   't', 'a', 4,   0,   0,   0,  21, 0,  22,  0,   'd',
                                   'a', 't', 'a', 4,   0,   0,  0,  31, 0,   32,  0};
  board.write_bytes(at, img);
  const std::size_t mark = audio_mark();
  call("iis_playwawFile", {at, kWavMax});
  EXPECT_EQ(sound_since(mark), (std::vector<std::int16_t>{21, 22}));
}

TEST_F(AudioTest, TagSearchAndPlaybackStopAtTheRoom) {
  start_polling();
  const std::uint32_t base = 0x0C600000;
  struct {
    std::uint32_t room, tag_at, size;
    std::vector<std::int16_t> expected;
  } const cases[] = {
      {kWavMax, kWavMax - 8, 0, {}},                  // last place a tag with its size fits
      {kWavMax, kWavMax - 12, 0xFFFFFFFF, {41, 42}},  // a size past the room is cut at it
      {kWavMax, kWavMax - 7, 4, {}},                  // the size would lie past it: not found
      {64, 52, 0xFFFFFFFF, {41, 42}},                 // a clip's own room, smaller
      {64, 57, 4, {}},
      {kWavMax + 64, kWavMax - 7, 4, {}},  // no room is larger than the music's
  };
  for (const auto& c : cases) {
    board.write_bytes(base, std::vector<std::uint8_t>(kWavMax + 16, 0));
    std::vector<std::uint8_t> tag = {'d', 'a', 't', 'a'};
    for (int i = 0; i < 4; ++i) tag.push_back(static_cast<std::uint8_t>(c.size >> (8 * i)));
    tag.insert(tag.end(), {41, 0, 42, 0, 43, 0, 44, 0});
    board.write_bytes(base + c.tag_at, tag);
    const std::size_t mark = audio_mark();
    call("iis_playwawFile", {base, c.room});
    EXPECT_EQ(sound_since(mark), c.expected) << "room " << c.room << ", tag at " << c.tag_at;
  }
}

// ---------------------------------------------------------------------------------------------
// DMA mode

TEST_F(AudioTest, DmaPlayIsBusyUntilTheEndInterruptAndQueuesTheNextPlay) {
  call("uda1341ts_init");
  call("iis_init", {IIS_DMA});
  EXPECT_EQ(call("iis_status"), 0u);
  const auto first = ramp(256, 1), second = ramp(64, 5001);
  put_samples(kScratch, first);
  put_samples(kScratch + 0x1000, second);
  const std::size_t mark = audio_mark();
  const Picos t0 = board.now();
  call("iis_play", {kScratch, 512, 0});
  EXPECT_LT(board.now() - t0, 50 * sim::kPsPerUs);  // returns at once
  EXPECT_EQ(call("iis_status"), 1u);
  EXPECT_EQ(reg(BDICNT0) & 0xFFFFF, 512u);
  // The second play waits for the end interrupt of the first: 256 units, 8 of them at the start.
  call("iis_play", {kScratch + 0x1000, 128, 0});
  EXPECT_GE(board.now() - t0, (256 - 8) * kSlot - kSlot);
  EXPECT_EQ(reg(BDISRC0) & 0x0FFFFFFF, kScratch + 0x1000);
  EXPECT_EQ(call("iis_status"), 1u);
  wait_ms(5);
  EXPECT_EQ(call("iis_status"), 0u);
  EXPECT_EQ(reg(IISCON) & 1, 0u);  // the end interrupt stopped the interface
  // Everything of both buffers came out, the first before the second.
  std::vector<std::int16_t> both = first;
  both.insert(both.end(), second.begin(), second.end() - 8);  // the last 8 stay in the FIFO
  EXPECT_EQ(sound_since(mark), both);
  EXPECT_TRUE(guest_errors().empty()) << guest_errors().front();
}

TEST_F(AudioTest, DmaCountsAreTheLowTwentyBitsAndZeroIsRefused) {
  call("uda1341ts_init");
  call("iis_init", {IIS_DMA});
  put_samples(kScratch, {7, 8, 9, 10});
  call("iis_play", {kScratch, 0x100004, 0});
  EXPECT_EQ(reg(BDICNT0) & 0xFFFFF, 4u);
  wait_ms(1);
  EXPECT_EQ(call("iis_status"), 0u);
  const std::uint32_t before = reg(BDICNT0);
  call("iis_play", {kScratch, 0x100000, 0});  // count 0: nothing is started
  EXPECT_EQ(call("iis_status"), 0u);
  EXPECT_EQ(reg(BDICNT0), before);
  call("iis_rec", {kScratch, 0});
  EXPECT_EQ(call("iis_status"), 0u);
  EXPECT_TRUE(guest_errors().empty()) << guest_errors().front();
}

TEST_F(AudioTest, LoopingDmaRunsUntilPauseAndContinueResumesOnlyAPendingTransfer) {
  call("uda1341ts_init");
  call("iis_init", {IIS_DMA});
  put_samples(kScratch, {1, 2, 3, 4});
  call("iis_play", {kScratch, 8, 1});
  wait_ms(10);
  EXPECT_EQ(call("iis_status"), 1u);  // a loop never ends by itself
  call("iis_pause");
  EXPECT_EQ(call("iis_status"), 0u);
  call("iis_continue");
  EXPECT_EQ(call("iis_status"), 1u);  // the looping transfer is still pending
  call("iis_pause");
  // A finished transfer: continue must not leave the flag set for ever.
  call("iis_play", {kScratch, 8, 0});
  wait_ms(1);
  EXPECT_EQ(call("iis_status"), 0u);
  call("iis_continue");
  EXPECT_EQ(call("iis_status"), 0u);
  const Picos t = board.now();
  call("iis_play", {kScratch, 8, 0});  // does not wait for ever
  EXPECT_LT(board.now() - t, sim::kPsPerMs);
}

TEST_F(AudioTest, DmaRecordFillsTheBuffer) {
  call("uda1341ts_init");
  call("iis_init", {IIS_DMA});
  board.get<sim::Iis>().set_record_source(ramp(400, 1));
  call("iis_rec", {kScratch, 64});
  wait_ms(5);
  EXPECT_EQ(call("iis_status"), 0u);
  const auto got = read_samples(kScratch, 32);
  for (int i = 1; i < 32; ++i) EXPECT_EQ(got[i], got[0] + 2 * i) << i;
}

TEST_F(AudioTest, UnknownModeSetsUpThePinsButNoInterfaceRegister) {
  call("uda1341ts_init");
  call("iis_init", {3});
  EXPECT_EQ(reg(PCONC) & 0xFF, 0xFFu);
  EXPECT_EQ(reg(IISCON) & 0x3F, 0u);  // the upper bits are read-only status
  for (std::uint32_t r : {IISMOD, IISPSR, IISFCON}) EXPECT_EQ(reg(r), 0u) << r;
  put_samples(kScratch, {1, 2, 3, 4});
  const Picos t = board.now();
  call("iis_play", {kScratch, 8, 0});
  EXPECT_LT(board.now() - t, 10 * sim::kPsPerUs);
  EXPECT_EQ(call("iis_status"), 0u);
}

// ---------------------------------------------------------------------------------------------
// A play nested in an interrupt handler over a running one

TEST_F(AudioTest, NestedPlayFromAnInterruptResumesTheInterruptedOneExactly) {
  start_polling();
  // The music: 2000 frames (L = n, R = -n); the warning: 300 frames of large values.
  std::vector<std::int16_t> music, warning;
  for (int n = 1; n <= 2000; ++n) {
    music.push_back(static_cast<std::int16_t>(n));
    music.push_back(static_cast<std::int16_t>(-n));
  }
  for (int n = 0; n < 600; ++n) warning.push_back(static_cast<std::int16_t>(20000 + n));
  const std::uint32_t music_at = 0x0C500000, warning_at = 0x0C580000, handler = 0x0C5F0000;
  put_wav(music_at, music, static_cast<std::uint32_t>(2 * music.size()));
  put_wav(warning_at, warning, static_cast<std::uint32_t>(2 * warning.size()));
  // An IRQ handler written for this test: plays the warning, acknowledges EINT3, returns.
  const std::uint32_t kEint3 = 1u << sim::kIntEINT3;
  const std::uint32_t code[] = {0xE92D500F,  // stmfd sp!, {r0-r3, r12, lr}
                                0xE59F0020,  // ldr r0, warning
                                0xE59F1020,  // ldr r1, room
                                0xE59FC020,  // ldr r12, iis_playwawFile
                                0xE1A0E00F,  // mov lr, pc
                                0xE12FFF1C,  // bx r12
                                0xE59F0018,  // ldr r0, I_ISPC
                                0xE59F1018,  // ldr r1, bit
                                0xE5801000,  // str r1, [r0]
                                0xE8BD500F,  // ldmfd sp!, {r0-r3, r12, lr}
                                0xE25EF004,  // subs pc, lr, #4
                                warning_at, kWavMax, addr("iis_playwawFile"), I_ISPC, kEint3};
  for (std::uint32_t i = 0; i < std::size(code); ++i) board.write32(handler + 4 * i, code[i]);
  board.cpu().invalidate(handler, sizeof code);
  board.write32(0x0C7FFF20 + 4 * sim::kIntEINT3, handler);
  board.write32(INTMSK, board.read32(INTMSK) & ~(kEint3 | (1u << 26)));
  const Picos when = board.now() + 20 * sim::kPsPerMs;
  board.clock().schedule_at(when, "test interrupt",
                            [&] { board.get<sim::Intc>().request(sim::kIntEINT3); });

  const std::size_t mark = audio_mark();
  call("iis_playwawFile", {music_at, kWavMax});
  idle(2 * sim::kPsPerMs);
  const auto& a = board.get<sim::Uda1341>().audio();
  // Frames as they came out: every music frame whole (n, -n) and in order, the warning inside.
  std::vector<std::int16_t> got;
  for (std::size_t i = mark; i < a.size(); ++i)
    if (a[i]) got.push_back(a[i]);
  const auto split = std::find(got.begin(), got.end(), 20000);
  ASSERT_NE(split, got.end());
  const auto k = split - got.begin();
  EXPECT_EQ(k % 2, 0);
  EXPECT_GT(k, 0);
  std::vector<std::int16_t> expected(music.begin(), music.begin() + k);
  expected.insert(expected.end(), warning.begin(), warning.end());
  expected.insert(expected.end(), music.begin() + k, music.end());
  EXPECT_EQ(got, expected);
  // Every music frame stays whole: n is a left sample with -n right after it.
  for (std::size_t i = mark; i < a.size(); ++i) {
    if (a[i] > 0 && a[i] <= 2000) {
      EXPECT_EQ(i % 2, 0u) << "music frame split at " << i;
      ASSERT_LT(i + 1, a.size());
      EXPECT_EQ(a[i + 1], -a[i]) << i;
    }
  }
  EXPECT_TRUE(guest_errors().empty()) << guest_errors().front();
}

}  // namespace
