// Seeded lines of any length and any bytes into the console line readers and the start-up
// dialog of the real image. The line buffer sits between guard words, the stack below the
// caller is painted and the words above it guarded: nothing may be written past either. Each
// number read must be what the reader's arithmetic gives, the dialog must refuse what is out of
// range and ask again, finish once every answer is valid and set the clock to those answers.
//
// The number of lines comes from S3CEV40_LINE_FUZZ_LINES (default 240; tools/fuzz_lines.sh runs
// a million), the seed from S3CEV40_LINE_FUZZ_SEED.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "shopday/shopday.hpp"

namespace {

constexpr std::uint32_t kGuard = 0x6B1D5EA7;
constexpr std::uint32_t kPaint = 0xA5C3E1F0;
constexpr std::uint32_t kLineMax = 255;

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

// Lines as they come: mostly short, some near and past the 255 kept, a few very long; bytes of
// every value but the line feed, digits and signs more often than the rest.
class LineSource {
 public:
  explicit LineSource(std::uint64_t seed) : rng_(seed) {}
  std::string next() {
    const unsigned kind = pick(100);
    std::size_t len = kind < 55   ? pick(9)
                      : kind < 80 ? 9 + pick(32)
                      : kind < 95 ? 240 + pick(40)
                                  : 300 + pick(700);
    std::string s;
    const bool numeric = pick(2) == 0;
    for (std::size_t i = 0; i < len; ++i) {
      if (numeric && pick(8) != 0) {
        static const char kDigits[] = "0123456789-\r";
        s += kDigits[pick(12)];
      } else {
        char c;
        do {
          c = static_cast<char>(pick(256));
        } while (c == '\n');
        s += c;
      }
    }
    return s;
  }
  unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }

 private:
  std::mt19937_64 rng_;
};

// What a reader keeps of a line: at most 255 bytes, read as a C string.
std::string kept(const std::string& line) {
  std::string k = line.substr(0, kLineMax);
  if (const auto nul = k.find('\0'); nul != std::string::npos) k.resize(nul);
  return k;
}

std::uint32_t hex_value(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::uint32_t v = 0;
  for (const char ch : line) {
    const auto c = static_cast<unsigned char>(ch);
    const std::uint32_t d = c >= 'A' && c <= 'F'   ? c - 0x37u
                            : c >= 'a' && c <= 'f' ? c - 0x57u
                                                   : static_cast<std::uint32_t>(c - 0x30);
    v = v * 16 + d;
  }
  return v;
}

class LineFuzz : public fwtest::FirmwareTest {
 protected:
  static constexpr std::uint32_t kBuffer = kScratch + 0x1000;
  static constexpr std::uint32_t kGuardWords = 64;
  static constexpr std::uint32_t kStackPainted = 4096, kAboveGuarded = 256;

  void type(const std::string& line) {
    std::vector<std::uint8_t> bytes(line.begin(), line.end());
    bytes.push_back('\n');
    board.get<sim::Uart>("uart0").host_send(bytes);
  }
  void fill(std::uint32_t at, std::uint32_t bytes, std::uint32_t word) {
    std::vector<std::uint8_t> v(bytes);
    for (std::uint32_t k = 0; k + 4 <= bytes; k += 4) std::memcpy(&v[k], &word, 4);
    board.write_bytes(at, v);
  }
  // Offset of the first word of [at, at + bytes) that no longer holds `word`, or `bytes`.
  std::uint32_t intact_up_to(std::uint32_t at, std::uint32_t bytes, std::uint32_t word) {
    const auto v = board.read_bytes(at, bytes);
    for (std::uint32_t k = 0; k + 4 <= bytes; k += 4) {
      std::uint32_t w;
      std::memcpy(&w, v.data() + k, 4);
      if (w != word) return k;
    }
    return bytes;
  }
  // Paints the stack below the caller's stack pointer and guards the words above it; returns
  // the stack pointer.
  std::uint32_t guard_stack() {
    const std::uint32_t sp = board.cpu().reg(13) & ~7u;
    fill(sp - kStackPainted, kStackPainted, kPaint);
    fill(sp, kAboveGuarded, kGuard);
    return sp;
  }
  void check_stack(std::uint32_t sp, std::uint32_t& deepest, const std::string& line) {
    ASSERT_EQ(intact_up_to(sp, kAboveGuarded, kGuard), kAboveGuarded)
        << "written above the caller's stack pointer for a line of " << line.size() << " bytes";
    const std::uint32_t used =
        kStackPainted - intact_up_to(sp - kStackPainted, kStackPainted, kPaint);
    ASSERT_LT(used, kStackPainted) << "the reader used all of the painted stack";
    deepest = std::max(deepest, used);
  }
};

TEST_F(LineFuzz, ReadersKeepToTheirBuffersAndReadNumbersByTheirArithmetic) {
  const long lines = env_number("S3CEV40_LINE_FUZZ_LINES", 240);
  LineSource source(static_cast<std::uint64_t>(env_number("S3CEV40_LINE_FUZZ_SEED", 1)));
  call("sys_init");
  std::uint32_t deepest = 0;
  for (long i = 0; i < lines; ++i) {
    const std::string line = source.next();
    const std::uint32_t sp = guard_stack();
    switch (i % 3) {
      case 0: {  // uart0_gets into a 256-byte buffer between guard words
        const std::uint32_t below = kBuffer - 4 * kGuardWords, above = kBuffer + kLineMax + 1;
        fill(below, 4 * kGuardWords, kGuard);
        fill(kBuffer, kLineMax + 1, 0x11111111);
        fill(above, 4 * kGuardWords, kGuard);
        type(line);
        call("uart0_gets", {kBuffer});
        ASSERT_EQ(intact_up_to(below, 4 * kGuardWords, kGuard), 4 * kGuardWords)
            << "written below the buffer, line " << i;
        ASSERT_EQ(intact_up_to(above, 4 * kGuardWords, kGuard), 4 * kGuardWords)
            << "written past the buffer for a line of " << line.size() << " bytes, line " << i;
        const std::string want = line.substr(0, kLineMax);
        const auto got = board.read_bytes(kBuffer, static_cast<std::uint32_t>(want.size() + 1));
        ASSERT_EQ(std::string(got.begin(), got.end() - 1), want) << "line " << i;
        ASSERT_EQ(got.back(), 0) << "no NUL after the line, line " << i;
        break;
      }
      case 1:
        type(line);
        ASSERT_EQ(static_cast<std::int32_t>(call("uart0_getint")), sim::console_number(line))
            << "line " << i;
        break;
      default:
        type(line);
        ASSERT_EQ(call("uart0_gethex"), hex_value(kept(line))) << "line " << i;
    }
    check_stack(sp, deepest, line);
    if (HasFatalFailure()) return;
  }
  RecordProperty("deepest_stack_bytes", static_cast<int>(deepest));
  std::printf("%ld lines read, the deepest stack %u bytes\n", lines, deepest);
  EXPECT_LT(deepest, 1024u) << "a line reader's stack, line buffer included";
}

// The dialog run by main itself, each answer preceded by random lines: a line whose number is
// out of the field's range is refused and asked again, one in range moves on.
TEST_F(LineFuzz, DialogAsksAgainUntilValidAndSetsTheClock) {
  const long lines = std::max(20L, env_number("S3CEV40_LINE_FUZZ_LINES", 240) / 8);
  LineSource source(static_cast<std::uint64_t>(env_number("S3CEV40_LINE_FUZZ_SEED", 1)) + 1);
  struct Field {
    const char* prompt;
    int lo, hi;
  };
  const Field fields[] = {
      {"  - Dia: ", 1, 31},  {"  - Mes: ", 1, 12},    {"  - A\xF1o (2 digitos): ", 0, 99},
      {"  - Hora: ", 0, 23}, {"  - Minuto: ", 0, 59}, {"  - Segundo: ", 0, 59}};
  const std::string refused = "  Valor no v\xE1lido\n";
  long sent = 0;
  int dialogs = 0;
  for (int dialog = 0; sent < lines; ++dialog, ++dialogs) {
    if (dialog) {
      board.load_elf(fwtest::artefact("S3CEV40_FIRMWARE", S3CEV40_DEFAULT_FIRMWARE));
      board.boot_to_main();
    }
    board.clear_console();
    std::size_t seen = 0;
    auto wait_for = [&](const std::string& text) {
      const bool ok =
          board.run_while_not([&] { return board.console().find(text, seen) != std::string::npos; },
                              30 * sim::kPsPerSec);
      if (ok) seen = board.console().find(text, seen) + text.size();
      return ok;
    };
    std::array<int, 6> value{};
    for (std::size_t f = 0; f < 6; ++f) {
      ASSERT_TRUE(wait_for(fields[f].prompt)) << "dialog " << dialog << " never asked " << f;
      for (;;) {
        std::string line = source.next();
        ++sent;
        // Now and then a person types a plain valid number.
        if (source.pick(4) == 0)
          line = std::to_string(fields[f].lo +
                                static_cast<int>(source.pick(fields[f].hi - fields[f].lo + 1)));
        type(line);
        const std::int32_t v = sim::console_number(line);
        if (v >= fields[f].lo && v <= fields[f].hi) {
          value[f] = v;
          break;
        }
        ASSERT_TRUE(wait_for(refused))
            << "dialog " << dialog << " took " << v << " for " << fields[f].prompt;
        ASSERT_TRUE(wait_for(fields[f].prompt)) << "dialog " << dialog << " did not ask again";
      }
    }
    // The clock is set from the answers once the last one is read.
    ASSERT_TRUE(board.run_while_not([&] { return board.get<sim::Uart>("uart0").host_idle(); },
                                    sim::kPsPerSec));
    board.run_for(50 * sim::kPsPerMs);
    const sim::Rtc::Calendar now = board.get<sim::Rtc>().now();
    const int want_tod = value[3] * 3600 + value[4] * 60 + value[5];
    const int tod = now.hour * 3600 + now.min * 60 + now.sec;
    const int elapsed = (tod - want_tod + 86400) % 86400;
    EXPECT_LE(elapsed, 1) << "dialog " << dialog << ": the clock shows " << tod << " s, typed "
                          << want_tod;
    if (tod >= want_tod) {  // not carried into the next day
      EXPECT_EQ(now.mday, value[0]) << "dialog " << dialog;
      EXPECT_EQ(now.mon, value[1]) << "dialog " << dialog;
      EXPECT_EQ(now.year, value[2]) << "dialog " << dialog;
    }
    EXPECT_EQ(board.console().find(refused, seen), std::string::npos)
        << "a valid answer was refused";
    EXPECT_EQ(board.stop_reason(), sim::Board::Stop::None);
  }
  std::printf("%ld lines typed into %d dialogs\n", sent, dialogs);
}

}  // namespace
