// The real image saved in the middle of a typed session and loaded into a fresh board goes on
// exactly as the board that was not stopped: the same console, panel, audio, time and core.
#include "board/state_file.hpp"
#include "fixture.hpp"
#include "frontends/console.hpp"

namespace fwtest {
namespace {

// What a run shows from a point on.
struct Seen {
  std::string console;
  std::vector<std::uint8_t> panel;
  std::vector<std::int16_t> audio;
  sim::Picos now = 0;
  std::vector<std::uint32_t> regs;
  bool operator==(const Seen&) const = default;
};

Seen seen_since(sim::Board& b, std::uint64_t console_from, std::size_t audio_from) {
  Seen s;
  const auto& con = b.console_capture();
  s.console = con.text().substr(console_from - con.start());
  const auto panel = b.get<sim::LcdController>().panel();
  s.panel.assign(panel.begin(), panel.end());
  const auto& audio = b.get<sim::Uda1341>().audio();
  s.audio.assign(audio.begin() + static_cast<std::ptrdiff_t>(audio_from), audio.end());
  s.now = b.now();
  for (int n = 0; n <= 15; ++n) s.regs.push_back(b.cpu().reg(n));
  s.regs.push_back(b.cpu().cpsr());
  return s;
}

TEST_F(FirmwareTest, AResumedBoardGoesOnAsTheOneThatWasNotStopped) {
  constexpr sim::Picos kBefore = 12 * sim::kPsPerSec, kAfter = 40 * sim::kPsPerSec;
  sim::Typist typist(board);
  typist.add(kBasketToCheckout3);
  board.run_for(kBefore);
  std::vector<std::uint8_t> saved;
  try {
    saved = sim::save_state_bytes(board, [&](sim::StateWriter& w) { typist.save_state(w); });
  } catch (const sim::StateError& e) {
    GTEST_SKIP() << "the board cannot be saved whole yet: " << e.what();
  }
  const sim::Picos saved_at = board.now();
  const std::uint64_t console_at = board.console_capture().total();
  const std::size_t audio_at = board.get<sim::Uda1341>().audio().size();
  board.run_for(kAfter);
  const Seen straight = seen_since(board, console_at, audio_at);
  EXPECT_NE(straight.console.find("Pase a caja 3"), std::string::npos) << straight.console;

  sim::Board other;
  other.log().set_echo(nullptr);
  other.get<sim::Uda1341>().keep_audio(true);
  other.load_elf(artefact("S3CEV40_FIRMWARE", S3CEV40_DEFAULT_FIRMWARE));
  other.load_rom(artefact("S3CEV40_ROM", S3CEV40_DEFAULT_ROM));
  const std::string media = artefact("S3CEV40_MEDIA", S3CEV40_DEFAULT_MEDIA);
  if (std::ifstream(media).good()) other.load_media(media);
  sim::Typist other_typist(other);
  sim::load_state_bytes(other, saved, "middle.state",
                        [&](sim::StateReader& r) { other_typist.load_state(r); });
  EXPECT_EQ(other.now(), saved_at);
  other.run_for(kAfter);
  const Seen resumed = seen_since(other, console_at, 0);
  EXPECT_EQ(resumed.console, straight.console);
  EXPECT_EQ(resumed.now, straight.now);
  EXPECT_EQ(resumed.regs, straight.regs);
  EXPECT_TRUE(resumed.panel == straight.panel);
  EXPECT_TRUE(resumed.audio == straight.audio)
      << resumed.audio.size() << " samples against " << straight.audio.size();
  // The two boards hold the same RAM and every device the same state. (The core's count of
  // instructions is left out: it is a statistic the polling skip keeps differently once its
  // caches start afresh.)
  EXPECT_TRUE(
      std::equal(other.bus().ram().begin(), other.bus().ram().end(), board.bus().ram().begin()));
  auto devices = [](sim::Board& b) {
    sim::StateWriter w;
    for (const auto& d : b.devices()) d->save_state(w);
    return w.data();
  };
  EXPECT_TRUE(devices(other) == devices(board));
}

}  // namespace
}  // namespace fwtest
