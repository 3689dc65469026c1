// The shop day's checks on the real image: a short day passes, and a register table or a flag
// broken behind the firmware's back is caught; the console number reader's arithmetic.

#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

#include "fixture.hpp"
#include "shopday/shopday.hpp"

namespace {

// What one simulated day leaves behind: the run's status, the text of its report.md and what it
// wrote to the error stream. The tests expect status 0 for a clean day and 1 once a check has
// failed.
struct DayRun {
  int status;
  std::string report, errors;
};

// `meddle` runs once, at one minute of virtual time, on the board behind the firmware's back: the
// first byte of the console (after the day's boot has reset the board) books it on the clock.
DayRun shop_day(const std::string& name, const std::string& when,
                std::function<void(sim::Board&)> meddle = {},
                sim::Picos duration = 100 * sim::kPsPerSec) {
  sim::Board board;
  board.log().set_echo(nullptr);
  board.load_elf(fwtest::artefact("S3CEV40_FIRMWARE", S3CEV40_DEFAULT_FIRMWARE));
  board.load_rom(fwtest::artefact("S3CEV40_ROM", S3CEV40_DEFAULT_ROM));
  const std::string media = fwtest::artefact("S3CEV40_MEDIA", S3CEV40_DEFAULT_MEDIA);
  board.load_media(media);
  sim::ShopDayOptions o;
  o.seed = 11;
  o.start = *sim::Rtc::parse(when);
  o.duration = duration;
  o.out = std::filesystem::path("shopday-test") / name;
  o.media_end =
      sim::Board::kMediaBase + static_cast<std::uint32_t>(std::filesystem::file_size(media));
  o.plots = false;
  bool booked = false;
  if (meddle)
    board.add_console_sink([&](std::uint8_t) {
      if (booked) return;
      booked = true;
      board.clock().schedule_at(60 * sim::kPsPerSec, "test: meddle", [&] { meddle(board); });
    });
  std::ostringstream err;
  const int status = sim::run_shop_day(board, o, err);
  std::ifstream in(o.out / "report.md");
  std::stringstream report;
  report << in.rdbuf();
  return {status, report.str(), err.str()};
}

TEST(ShopDay, CatchesATableBrokenBehindTheFirmware) {
  const DayRun good = shop_day("good", "2018-12-21 12:00:00");
  ASSERT_EQ(good.status, 0) << good.report;
  EXPECT_NE(good.report.find("**Result: passed**"), std::string::npos);
  EXPECT_NE(good.report.find("| supervisor | 0x0c7f9300 |"), std::string::npos) << good.report;

  // A closed register made free, one minute in.
  bool done = false;
  const DayRun free_closed = shop_day("free-closed", "2018-12-21 12:00:00", [&](sim::Board& b) {
    const std::uint32_t cajas = b.symbol("cajas").addr;
    for (std::uint32_t r = 0; r < 10 && !done; ++r)
      if (b.read32(cajas + r * 52 + 44) == 0) {
        b.write32(cajas + r * 52 + 48, 1);
        done = true;
      }
  });
  EXPECT_TRUE(done);
  EXPECT_EQ(free_closed.status, 1);
  EXPECT_NE(free_closed.report.find("is open 0 and free 1"), std::string::npos)
      << free_closed.report;

  // Customers waiting or not, turned round behind the handled events' back.
  bool flagged = false;
  const DayRun waiting = shop_day("waiting", "2018-12-21 12:00:00", [&](sim::Board& b) {
    const std::uint32_t at = b.symbol("hay_clientes").addr;
    b.write32(at, 1 - b.read32(at));
    flagged = true;
  });
  EXPECT_TRUE(flagged);
  EXPECT_EQ(waiting.status, 1);
  EXPECT_NE(waiting.report.find("hay_clientes is "), std::string::npos) << waiting.report;
}

// A file that can't be opened gives an empty string, so the caller must check for empty before
// comparing two results.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ShopDay, SameSeedSameDay) {
  for (const char* name : {"once", "again"})
    ASSERT_EQ(shop_day(name, "2018-12-21 18:00:00", {}, 80 * sim::kPsPerSec).status, 0);
  const std::filesystem::path dir = "shopday-test";
  for (const char* file : {"console.txt", "timeline.txt", "series.dat"}) {
    const std::string a = slurp(dir / "once" / file), b = slurp(dir / "again" / file);
    EXPECT_FALSE(a.empty()) << file;
    EXPECT_EQ(a, b) << file << " differs between two runs of the same seed";
  }
}

TEST(ShopDay, ConsoleNumberFollowsTheReadersArithmetic) {
  using namespace std::literals;
  // Expected values follow value * 10 + (byte - 0x30) in 32 bits, without a digit check. A final
  // \r is dropped, but an inner one counts: "1\r2" gives 1, then 10 - 35 = -25, then -250 + 2 =
  // -248.
  const struct {
    std::string line;
    std::int32_t value;
  } cases[] = {
      {"", 0},
      {"-", 0},
      {"007", 7},
      {"-42", -42},
      {"12\r", 12},
      {"1\r2", -248},
      {"1a", 59},
      {"\xff", 0xff - 0x30},
      {"4294967296", 0},
      {"-2147483648", INT_MIN},
      {std::string("12\r\0"
                   "99"sv),
       12},                              // the reader stops at a NUL
      {std::string(255, '0') + "7", 0},  // and keeps 255 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(sim::console_number(c.line), c.value) << c.line;
}

}  // namespace
