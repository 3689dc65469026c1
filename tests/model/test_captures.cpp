// The bounded captures of long runs: the console window with its watched texts, the guest-error
// log, and the WAV file streamed as the audio plays.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "board/console_capture.hpp"
#include "core/device.hpp"
#include "frontends/wav.hpp"

namespace {

namespace fs = std::filesystem;
using sim::ConsoleCapture;

// How std::string::find counts a text over the whole output, match after match.
std::uint64_t find_count(const std::string& hay, const std::string& needle) {
  // Matches do not overlap: "xyx" in "xyxyxyx" is found at 0 and 4, not at 2. The needle must not
  // be empty, or the search would never move on.
  std::uint64_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos;
       at = hay.find(needle, at + needle.size()))
    ++n;
  return n;
}

TEST(ConsoleCapture, KeepsARecentWindowAndCountsWatchedTextsOverEverything) {
  ConsoleCapture con;
  // These texts repeat parts of themselves, so a failed match can hide the start of a real one: in
  // "aaab" the third a breaks "aab" at 0, yet a match begins at 1.
  const std::vector<std::string> needles = {"aa", "aab", "abab", "Pase a caja 3\n", "b"};
  std::vector<std::size_t> handles;
  for (const auto& n : needles) handles.push_back(con.watch(n));
  std::string whole;
  // The fixed seed gives the same output on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::string pieces[] = {"a", "b", "ab", "Pase a caja 3\n", "Pase a caja ", "x"};
  // Five windows of output force old text to be dropped while the counts must go on.
  while (whole.size() < 5 * ConsoleCapture::kWindow) {
    const std::string& p = pieces[rng() % std::size(pieces)];
    for (char c : p) con.put(c);
    whole += p;
    // The text may grow past one window before it is trimmed, but must stay below two.
    ASSERT_LT(con.text().size(), 2 * ConsoleCapture::kWindow);
  }
  EXPECT_EQ(con.total(), whole.size());
  EXPECT_GE(con.text().size(), ConsoleCapture::kWindow);
  // start() is the position in the whole output of the first character still held.
  EXPECT_EQ(con.start() + con.text().size(), whole.size());
  EXPECT_EQ(con.text(), whole.substr(con.start()));
  for (std::size_t i = 0; i < needles.size(); ++i)
    EXPECT_EQ(con.count(handles[i]), find_count(whole, needles[i])) << needles[i];
}

TEST(ConsoleCapture, AWatchStartedLateCountsTheRecentOutputToo) {
  ConsoleCapture con;
  for (char c : std::string("xyxyx")) con.put(c);
  // The whole output becomes "xyxyxyx". The match at 0 is complete before the watch starts; the
  // one at 4 begins before it and ends after it, so the watch has to pick up a half-finished match
  // as well.
  const std::size_t h = con.watch("xyx");
  for (char c : std::string("yx")) con.put(c);
  EXPECT_EQ(con.count(h), find_count("xyxyxyx", "xyx"));
  con.clear();
  EXPECT_TRUE(con.text().empty());
  EXPECT_EQ(con.start(), 7u);
  EXPECT_EQ(con.count(h), 2u) << "clearing the window keeps the counts";
}

TEST(GuestLog, KeepsTheRecentReportsAndCountsThemAll) {
  sim::GuestLog log;
  log.set_echo(nullptr);
  // Several times the capacity, and not a multiple of it, so old reports must have been dropped.
  const std::size_t n = 5 * sim::GuestLog::kKept + 7;
  for (std::size_t i = 0; i < n; ++i) log.report(0, "dev", std::to_string(i));
  EXPECT_EQ(log.total(), n);
  EXPECT_GE(log.errors().size(), sim::GuestLog::kKept);
  EXPECT_LT(log.errors().size(), 2 * sim::GuestLog::kKept);
  EXPECT_EQ(log.errors().back().message, std::to_string(n - 1));
  // The messages are the numbers 0 to n - 1, so the oldest one kept shows that what remains is an
  // unbroken run up to the last.
  EXPECT_EQ(log.errors().front().message, std::to_string(n - log.errors().size()));
}

// A storm of reports of one kind is echoed as its first few, then a count a virtual second, and
// a summary at the end; another kind still gets its own lines, and the log keeps everything.
TEST(GuestLog, TheEchoShowsTheFirstOfEachKindThenCounts) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* echo = open_memstream(&text, &size);
  sim::GuestLog log;
  log.set_echo(echo);
  char msg[64];
  // The texts differ in their numbers alone and count as one kind. Half a millisecond apart, they
  // end at 499.5 ms, inside the first virtual second.
  for (unsigned i = 0; i < 1000; ++i) {
    std::snprintf(msg, sizeof msg, "write of unknown register offset 0x%x (size 4)", 4 * i);
    log.report(i * sim::kPsPerMs / 2, "uart0", msg);
  }
  for (int i = 0; i < 3; ++i)
    log.report(0, "timers", "read of write-only register TCNTB" + std::to_string(i));
  // Falls outside that second, so the 995 held back are reported without it; it is then counted in
  // the summary.
  log.report(1500 * sim::kPsPerMs, "uart0", "write of unknown register offset 0xab (size 2)");
  log.echo_summary();
  // The stream's buffer and size can be relied on once it is closed; the buffer then belongs to
  // the caller and has to be freed.
  std::fclose(echo);
  const std::string out(text, size);
  std::free(text);
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(out.substr(at, nl - at));
  // Five lines for uart0, three for timers, one count for the second and one summary.
  ASSERT_EQ(lines.size(), 10u) << out;
  // rfind with position 0 tests whether the line starts with this text.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(lines[i].rfind("guest error [uart0] at ", 0), 0u) << out;
  EXPECT_NE(lines[4].find("0x10 (size 4) (more like this are counted, not shown)"),
            std::string::npos);
  for (int i = 5; i < 8; ++i) EXPECT_NE(lines[i].find("[timers]"), std::string::npos) << out;
  EXPECT_EQ(lines[8],
            "guest error [uart0]: 995 more like the last in the second from 0 s (last: "
            "write of unknown register offset 0xf9c (size 4))");
  // The kind was reported 1000 + 1 times and shown 5 times, which leaves 996.
  EXPECT_EQ(lines[9],
            "guest error [uart0]: 996 of 1001 like this not shown (last: write of "
            "unknown register offset 0xab (size 2))");
  EXPECT_EQ(log.total(), 1004u);
  EXPECT_EQ(log.errors().back().message, "write of unknown register offset 0xab (size 2)");
}

class WavStreamTest : public ::testing::Test {
 protected:
  fs::path path =  // one file per test: ctest runs them side by side
      fs::temp_directory_path() /
      ("wav-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
       ".wav");
  // Removing a file that was never created is no error, as in the test of the unwritable path.
  ~WavStreamTest() override { fs::remove(path); }
};

TEST_F(WavStreamTest, StreamedFileReadsBackWithEverySample) {
  std::vector<std::int16_t> all;
  {
    sim::WavStream wav(path, 16000);
    for (int chunk = 0; chunk < 50; ++chunk) {  // several buffers' worth, in odd-sized pieces
      std::vector<std::int16_t> piece(2 * (997 + chunk));
      // The values depend on the samples written before and on the place in the piece, so lost or
      // swapped data shows up in the comparison.
      for (auto& s : piece) s = static_cast<std::int16_t>(all.size() * 7 + (&s - piece.data()));
      all.insert(all.end(), piece.begin(), piece.end());
      wav.append(piece);
    }
    // The rate changes after samples were appended, and the finished header must carry the new
    // one.
    wav.set_rate(31250);
    wav.close();
  }
  const sim::WavData back = sim::read_wav(path);
  EXPECT_EQ(back.rate, 31250u);
  EXPECT_EQ(back.interleaved, all);
  // A 44-byte header and two bytes a sample, with nothing left over at the end.
  EXPECT_EQ(fs::file_size(path), 44 + 2 * all.size());
}

TEST_F(WavStreamTest, FinishedFromASignalTheFileHoldsWhatWasAppended) {
  sim::WavStream wav(path, 31250);
  const std::vector<std::int16_t> some(2 * 40000, 5);  // more than one buffer, part buffered
  wav.append(some);
  wav.finish_from_signal();
  // The stream is still open here, so the file must already be readable without its destructor
  // having run.
  const sim::WavData back = sim::read_wav(path);
  EXPECT_EQ(back.interleaved, some);
}

TEST_F(WavStreamTest, UnwritablePathIsNamed) {
  try {
    sim::WavStream wav("/nonexistent-dir/out.wav", 31250);
    // Reached if the constructor does not throw; FAIL records the failure and returns from the
    // test.
    FAIL() << "created";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent-dir/out.wav"), std::string::npos);
  }
}

}  // namespace
