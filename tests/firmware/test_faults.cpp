// Faults the firmware must survive on the real image: damaged or missing pictures and sounds
// (a customer is still served, no clip is read past its own room, nothing hangs), a watchdog
// reset in the middle of a day (the firmware starts again from a clean state) and guest errors
// in bulk (every device register written with junk: the host carries on).

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "frontends/console.hpp"
#include "media_files.hpp"

namespace fwtest {
namespace {

using namespace media;

constexpr std::uint32_t kMediaStart = 0x0C210000, kMediaEnd = 0x0C7FFF00;
constexpr std::uint32_t kAbrir = 0x0C230000, kCerrar = 0x0C240000, kPase = 0x0C250000;
constexpr std::uint32_t kPaseRoomEnd = 0x0C400000;
constexpr std::uint32_t kTres = 0x0C460000, kCuatro = 0x0C480000, kCinco = 0x0C4A0000;
constexpr std::uint32_t kWavTag = 36;     // "data" in a canonical WAV header
constexpr std::uint32_t kBmpOffset = 10;  // the pixel-array offset field of a BMP header

// A day's start with one customer: the dialog at 10:04:49, then a customer waits (E), register
// 3 opens (A, 3) and the customer is sent to it, announced by CAJANUMERO and TRES over PASE.
struct OneCustomer : FirmwareTest {
 public:
  void SetUp() override {
    FirmwareTest::SetUp();
    board.get<sim::Rtc>().set_power_on_time(*sim::Rtc::parse("2018-12-21 10:00:00"));
  }
  // Runs the session; false when it did not end in time or a watchpoint stopped it.
  bool serve(sim::Picos limit = 60 * sim::kPsPerSec) {
    sim::Typist typist(board);
    typist.add(kBasketToCheckout3);
    const bool served = board.run_while_not(
        [&] { return console().find("Pase a caja 3\n") != std::string::npos; }, limit);
    if (!served) return false;
    board.run_for(2 * sim::kPsPerSec);  // the announcement (about 1.3 s) ends
    return board.stop_reason() == sim::Board::Stop::None;
  }
  std::vector<std::uint8_t> frame() { return board.read_bytes(addr("lcd_buffer"), kFrameBytes); }
  const std::vector<std::int16_t>& audio() { return board.get<sim::Uda1341>().audio(); }
  void put(std::uint32_t at, const std::vector<std::uint8_t>& bytes) {
    board.write_bytes(at, bytes);
  }
  void put32(std::uint32_t at, std::uint32_t v) {
    put(at, {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
             static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)});
  }
  // Any read of [from, to) by the core stops the run.
  void forbid_reads(std::uint32_t from, std::uint32_t to) {
    board.cpu().add_watchpoint(from, to - from, sim::Cpu::kWatchRead);
  }
  // The announcement after CAJANUMERO: the samples up to the next half second of silence.
  std::vector<std::int16_t> after_lead() {
    const auto lead = clip_samples("CAJANUMERO");
    const std::size_t at = find_clip(audio(), lead);
    EXPECT_NE(at, std::string::npos) << "the announcement's lead was not played";
    if (at == std::string::npos) return {};
    return {audio().begin() + static_cast<std::ptrdiff_t>(at + lead.size()), audio().end()};
  }
};

// How each damaged item must come out: a sound plays only what lies within its room, a picture
// whose pixels would lie outside its room is not drawn; the room after the damaged item is never
// read (the session uses neither CERRAR nor CUATRO, nor the gap after PASE).
struct Damage {
  const char* what;
  std::function<void(OneCustomer&)> apply;
  std::uint32_t unread_from, unread_to;
  std::function<void(OneCustomer&)> check;
};

bool silent(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(std::min(from, s.size())),
                     s.begin() + static_cast<std::ptrdiff_t>(std::min(to, s.size())),
                     [](std::int16_t v) { return v == 0; });
}

const Damage kDamages[] = {
    {"SoundWithoutDataTag",
     [](OneCustomer& t) {
       t.put(kTres + kWavTag, {'D', 'A', 'T', 'A'});
     },
     kCuatro, kCinco,
     [](OneCustomer& t) {
       const auto rest = t.after_lead();
       // Neither TRES (no tag) nor the next clip in RAM: silence, then the next pass's music
       // after the pause that ends an assignment.
       const auto music = clip_samples("HILOMUSICAL");
       const std::size_t music_at = find_clip(rest, {music.begin(), music.begin() + 2000});
       EXPECT_LT(music_at, kSamplesPerSec);
       EXPECT_TRUE(silent(rest, 0, music_at));
     }},
    {"SoundSizePastItsRoom", [](OneCustomer& t) { t.put32(kTres + kWavTag + 4, 0xFFFFFFFF); },
     kCuatro, kCinco,
     [](OneCustomer& t) {
       const auto rest = t.after_lead();
       const auto tres = clip_samples("TRES");
       ASSERT_EQ(find_clip(rest, tres), 0u);
       // The rest of the room is zeros: its silence follows, up to the room's end.
       const std::size_t room = (kCuatro - kTres - kWavTag - 8) / 2;
       EXPECT_TRUE(silent(rest, tres.size(), room));
       EXPECT_GE(rest.size(), room);
     }},
    {"TruncatedSound",
     [](OneCustomer& t) {
       t.put(kTres + 20000, std::vector<std::uint8_t>(kCuatro - kTres - 20000, 0));
     },
     kCuatro, kCinco,
     [](OneCustomer& t) {
       const auto rest = t.after_lead();
       const auto tres = clip_samples("TRES");
       const std::size_t kept = (20000 - kWavTag - 8) / 2;
       ASSERT_EQ(find_clip(rest, {tres.begin(), tres.begin() + kept}), 0u);
       EXPECT_TRUE(silent(rest, kept, tres.size()));
     }},
    {"PictureWithWrongPixelOffset", [](OneCustomer& t) { t.put32(kPase + kBmpOffset, 0xFFFF0000); },
     kPase + 0x10000, kPaseRoomEnd,
     [](OneCustomer& t) {
       // PASE is refused: the number is drawn over the screen as it was cleared for it.
       EXPECT_TRUE(t.frame() == with_number(std::vector<std::uint8_t>(kFrameBytes, 0), 3));
     }},
    {"PictureOffsetIntoTheNextRoom",
     [](OneCustomer& t) { t.put32(kAbrir + kBmpOffset, 0x10000 - 38400 + 2); }, kCerrar,
     kCerrar + 0x10000,
     [](OneCustomer& t) { EXPECT_TRUE(t.frame() == with_number(picture_frame("PASE"), 3)); }},
};

void PrintTo(const Damage& d, std::ostream* os) {
  *os << d.what;
}

class DamagedMedia : public OneCustomer, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedMedia, CustomerIsStillServedAndNoOtherRoomIsRead) {
  const Damage& d = GetParam();
  d.apply(*this);
  forbid_reads(d.unread_from, d.unread_to);
  ASSERT_TRUE(serve()) << "stopped at pc 0x" << std::hex << board.cpu().pc() << " reading 0x"
                       << board.cpu().watch_hit() << "\n"
                       << console().substr(console().size() > 400 ? console().size() - 400 : 0);
  EXPECT_NE(console().find(") Abre la caja n\xFAmero 3\nPase a caja 3\n"), std::string::npos);
  d.check(*this);
  EXPECT_TRUE(board.log().errors().empty()) << board.log().errors().front().message;
}

INSTANTIATE_TEST_SUITE_P(Media, DamagedMedia, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.what); });

// No media at all: RAM holds zeros where the files would be. No clip has a tag, and the day
// still goes on at the pace of the keys.
TEST_F(OneCustomer, DayGoesOnWithoutAnyMedia) {
  board.write_bytes(kMediaStart, std::vector<std::uint8_t>(kMediaEnd - kMediaStart, 0));
  ASSERT_TRUE(serve(30 * sim::kPsPerSec)) << console();
  EXPECT_NE(console().find(") Abre la caja n\xFAmero 3\nPase a caja 3\n"), std::string::npos);
  EXPECT_TRUE(silent(audio(), 0, audio().size()));
  // A picture of zeros is drawn as it is (every byte complemented). The music's search is short
  // work without a tag, so the next pass has already put ESPERE (zeros too) over PASE.
  EXPECT_TRUE(frame() == std::vector<std::uint8_t>(kFrameBytes, 0xFF));
  EXPECT_TRUE(board.log().errors().empty()) << board.log().errors().front().message;
}

// The watchdog, set going in the middle of the day (by a debugger, say), resets the board: the
// firmware starts again from the loader, asks for the date again and runs the day afresh, with
// no register open, no customer and no key left over from before.
TEST_F(OneCustomer, WatchdogResetMidDayStartsTheFirmwareAgainClean) {
  ASSERT_TRUE(serve());
  // Register 3 serves its customer and is free again: open and free when the reset comes.
  sim::Typist pending(board);
  pending.add(
      "\x1d"
      "3");
  ASSERT_TRUE(
      board.run_while_not([&] { return console().find("Ha estado ocupada") != std::string::npos; },
                          30 * sim::kPsPerSec))
      << console().substr(console().size() - 300);
  // A key pressed during the music waits in the event queue when the reset comes.
  pending.add(
      "\x1d"
      "E");
  board.run_for(1 * sim::kPsPerSec);
  ASSERT_TRUE(pending.done());
  const std::uint64_t resets = board.resets();
  const std::size_t before = console().size();
  constexpr std::uint32_t kWtcon = 0x01D30000, kWtcnt = 0x01D30008;
  board.write32(kWtcnt, 0x100);
  board.write32(kWtcon, 0x0021);  // running, reset on time-out, no prescaler, factor 16
  board.run_for(100 * sim::kPsPerMs);
  EXPECT_EQ(board.resets(), resets + 1);
  const std::string again = "Introduzca fecha\n  - Dia: ";
  ASSERT_TRUE(board.run_while_not(
      [&] { return console().find(again, before) != std::string::npos; }, 10 * sim::kPsPerSec))
      << console().substr(before);
  const std::size_t report = console().find("\n- Memoria Cache", before);
  EXPECT_LT(report, console().find(again, before)) << "the start-up report comes first";
  // A fresh day: register 3 is closed again, so the new customer waits for register 5.
  const std::size_t dialog = console().size();
  sim::Typist typist(board);
  typist.add("21\n12\n18\n11\n0\n0\n");
  ASSERT_TRUE(board.run_while_not([&] { return typist.done(); }, 30 * sim::kPsPerSec));
  board.run_for(5 * sim::kPsPerSec);
  EXPECT_EQ(console().find(") ", dialog), std::string::npos)
      << "an event from before the reset was handled: " << console().substr(dialog);
  EXPECT_TRUE(frame() == picture_frame("INICIO"));
  typist.add(
      "\x1d"
      "E\x1d"
      "A\x1d"
      "5");
  ASSERT_TRUE(board.run_while_not(
      [&] { return console().find("Pase a caja 5\n", dialog) != std::string::npos; },
      60 * sim::kPsPerSec))
      << console().substr(dialog);
  EXPECT_EQ(console().find("Pase a caja 3", dialog), std::string::npos);
  EXPECT_EQ(board.stop_reason(), sim::Board::Stop::None);
  EXPECT_TRUE(board.log().errors().empty()) << board.log().errors().front().message;
}

// Junk in bulk: a program on the board writes random words to every device register and reads
// them back, in random order, and does the same at addresses where nothing answers. Whatever the
// devices make of it (clock rates, timers, DMA, the watchdog's reset), the host reports guest
// errors and carries on, and the board starts the firmware again afterwards.
class GuestErrorStorm : public FirmwareTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  static constexpr std::uint32_t kCode = 0x0C600000, kTable = 0x0C601000, kChunk = 4096;
  static constexpr std::uint32_t kEnd = kCode + 20, kAbortHandler = kCode + 28;
  static constexpr std::uint32_t kAbortSlot = 0x0C7FFF10;

  // Runs one chunk of (address, value) pairs; false if it did not come to its end in time.
  bool storm(const std::vector<std::uint32_t>& pairs) {
    const std::uint32_t code[] = {
        0xE8B0000C,  // loop: ldmia r0!, {r2, r3}
        0xE5823000,  //       str r3, [r2]
        0xE5924000,  //       ldr r4, [r2]
        0xE2511001,  //       subs r1, r1, #1
        0x1AFFFFFA,  //       bne loop
        0xE5954000,  // end:  ldr r4, [r5]   (INTPND: the run sees the end at once)
        0xEAFFFFFD,  //       b end
        0xE25EF004,  // data abort: subs pc, lr, #4 (on with the next instruction)
    };
    for (std::uint32_t i = 0; i < std::size(code); ++i) board.write32(kCode + 4 * i, code[i]);
    board.write32(kAbortSlot, kAbortHandler);
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t w : pairs)
      for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * k)));
    board.write_bytes(kTable, bytes);
    auto& cpu = board.cpu();
    cpu.set_cpsr(0xD3);  // supervisor, IRQ and FIQ refused
    cpu.set_reg(0, kTable);
    cpu.set_reg(1, static_cast<std::uint32_t>(pairs.size() / 2));
    cpu.set_reg(5, 0x01E00004);
    cpu.set_pc(kCode);
    return board.run_while_not([&] { return cpu.pc() == kEnd || cpu.pc() == kEnd + 4; },
                               10 * sim::kPsPerSec);
  }
};

TEST_P(GuestErrorStorm, HostCarriesOnAndTheBoardStartsAgain) {
  std::mt19937 rng(GetParam());
  std::vector<std::uint32_t> targets;
  for (std::uint32_t a = 0x01C00000; a < 0x02000000; a += 4) targets.push_back(a);  // devices
  for (int i = 0; i < 2000; ++i) {  // the other banks, nothing past the RAM, the read-only ROM
    targets.push_back(0x02000000 + (rng() % 0x0A000000 & ~3u));
    targets.push_back(0x0C800000 + (rng() % 0xF3800000u & ~3u));
    targets.push_back(rng() % 0x00200000 & ~3u);
  }
  std::shuffle(targets.begin(), targets.end(), rng);
  std::size_t finished = 0;
  for (std::size_t at = 0; at < targets.size(); at += kChunk) {
    std::vector<std::uint32_t> pairs;
    for (std::size_t i = at; i < std::min(at + kChunk, targets.size()); ++i)
      pairs.insert(pairs.end(), {targets[i], static_cast<std::uint32_t>(rng())});
    finished += storm(pairs);
  }
  // Most chunks end; one may not, when its junk resets the board or sends the core to sleep.
  EXPECT_GT(finished, targets.size() / kChunk / 2);
  EXPECT_GT(board.log().total(), 10000u) << "the junk should reach unknown registers and nothing";
  // A fresh start: the image again (a DMA channel may have copied junk over it), reset, and the
  // firmware comes up to its dialog.
  board.load_elf(artefact("S3CEV40_FIRMWARE", S3CEV40_DEFAULT_FIRMWARE));
  board.boot_to_main();
  EXPECT_TRUE(board.run_while_not(
      [&] { return console().find("Introduzca fecha\n  - Dia: ") != std::string::npos; },
      10 * sim::kPsPerSec))
      << console().substr(console().size() > 300 ? console().size() - 300 : 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, GuestErrorStorm, ::testing::Values(1u, 2u, 3u));

}  // namespace
}  // namespace fwtest
