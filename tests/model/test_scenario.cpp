// The scenario runner on a board without firmware: script errors, the timing of the keypad
// commands, the expectations on LEDs, digit, console and panel, and the exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "board/board.hpp"
#include "board/state_file.hpp"
#include "frontends/png.hpp"
#include "frontends/scenario.hpp"
#include "frontends/wav.hpp"

namespace sim {
namespace {

namespace fs = std::filesystem;

// Feeds small scripts to run_scenario on a real Board and checks the exit code, the error text and
// the simulated time that passed. The ROM only loops, so the tests play the firmware's part
// themselves by writing UART, port and display registers or by scheduling console output. A run
// returns 0 when the script passes, 1 when an expectation fails and 2 when the script or a file it
// needs cannot be used. The board is not reset between runs of one test, so time and console text
// carry over.
constexpr std::uint32_t kULCON0 = 0x01D00000, kUCON0 = 0x01D00004, kUFCON0 = 0x01D00008,
                        kUTXH0 = 0x01D00020, kUBRDIV0 = 0x01D00028;
constexpr std::uint32_t kPCONB = 0x01D20008, kPDATB = 0x01D2000C;

class ScenarioTest : public ::testing::Test {
 protected:
  ScenarioTest() {
    board.log().set_echo(nullptr);
    // Each test gets a directory named after itself, so tests running side by side do not
    // overwrite each other's script and ROM.
    dir = fs::temp_directory_path() /
          ("scn-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(dir);
    // A ROM whose core only waits: `b .` at the reset vector, the other vectors zero.
    const fs::path rom = dir / "rom.bin";
    std::string vectors(32, '\0');
    vectors.replace(0, 4, "\xFE\xFF\xFF\xEA", 4);
    // The temporary stream is closed at the end of the statement, so the whole ROM is on disk
    // before load_rom reads it.
    std::ofstream(rom, std::ios::binary) << vectors;
    board.load_rom(rom);
    board.reset();
    // UART0 on: 8N1, polled, FIFOs, 115200 baud at 8 MHz (a frame of 80 us).
    board.write32(kULCON0, 3);
    board.write32(kUCON0, 5);
    board.write32(kUFCON0, 1);
    // Divisor 3 gives 16 x (3 + 1) = 64 clocks a bit, so 640 clocks for the ten bits of a frame:
    // 80 us at 8 MHz.
    board.write32(kUBRDIV0, 3);
  }
  ~ScenarioTest() override { fs::remove_all(dir); }

  int run(const std::string& text) {
    const fs::path script = dir / "s.scn";
    std::ofstream(script, std::ios::binary) << text;
    // Cleared for each run, so err holds only the messages of the latest script.
    err.str("");
    return run_scenario(board, script, err);
  }
  // "<script>:<line>: " as the runner names a line.
  std::string at(int line) const {
    return (dir / "s.scn").string() + ":" + std::to_string(line) + ": ";
  }
  // The firmware's side of the console: these bytes leave UART0 starting at `when`.
  void send_at(Picos when, const std::string& bytes) {
    // The bytes are captured by value because the callback fires later, during a run, when the
    // caller's string is gone. They are written in one burst and rely on the FIFO enabled in the
    // constructor, so keep them short.
    board.clock().schedule_at(when, "test", [this, bytes] {
      // The cast keeps a Latin-1 byte such as 0xF3 from being sign-extended into the upper bits of
      // the written word where char is signed.
      for (char c : bytes) board.write32(kUTXH0, static_cast<std::uint8_t>(c));
    });
  }

  Board board;
  fs::path dir;
  std::ostringstream err;
};

TEST_F(ScenarioTest, BadScriptsAreRefusedWholeWithEveryLineNamed) {
  struct {
    std::string line;
    const char* message;
  } const cases[] = {
      {"jump 5", "unknown command 'jump'"},
      {"run", "'run' takes 1 argument"},
      {"run 5 parsecs", "'run' takes 1 argument"},
      {"run soon", "'soon' is not a time"},
      {"run 5", "'5' is not a time"},
      {"run 1" + std::string(400, '0') + "s", "is longer than 1000h"},
      {"wait \"x\" within 0." + std::string(400, '0') + "1s", "is finer than 1ps"},
      {"press G", "'G' is not a key"},
      {"press 5 during 1s", "usage: press KEY [for TIME]"},
      {"hold 10", "'10' is not a key"},
      {"wait hola", "should be a quoted string"},
      {"wait \"hola", "unterminated string"},
      {"wait \"a\\qb\"", "unknown escape \\q"},
      {"wait \"\\x4\"", "\\x needs two hexadecimal digits"},
      {"type \"\xE2\x82\xAC\"", "outside ISO-8859-1"},
      {"type \"\xFA\"", "not valid UTF-8"},
      {"expect-led middle on", "'middle' is not left or right"},
      {"expect-led left dim", "'dim' is not on or off"},
      {"expect-segs G", "'G' is not a digit"},
      {"expect-count \"x\" many", "'many' is not a count"},
      {"expect-count \"x\" -1", "'-1' is not a count"},
      {"\"run\" 1s", "starts with a command"},
      {"at", "'at' takes 1 argument"},
      {"at later", "'later' is not a time"},
      {"at 1s jump", "unknown command 'jump'"},
      {"reset now", "'reset' takes 0 arguments"},
      {"send hola", "should be a quoted string"},
      {"hold middle", "'middle' is not a key"},
      {"bounce", "usage: bounce TIME [every TIME]"},
      {"bounce 5ms each 1ms", "usage: bounce TIME [every TIME]"},
      {"bounce 5ms every 0s", "cannot toggle every 0s"},
  };
  std::string script = "run 1s\n";
  for (const auto& c : cases) script += c.line + "\n";
  EXPECT_EQ(run(script), 2);
  const std::string out = err.str();
  int line = 2;
  for (const auto& c : cases) {
    const std::string want = "s.scn:" + std::to_string(line++) + ": " + c.message;
    EXPECT_NE(out.find(want.substr(0, want.find(c.message))), std::string::npos) << c.line;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.line << "\n" << out;
  }
  EXPECT_EQ(board.now(), 0u) << "nothing of a bad script runs";
  EXPECT_EQ(run_scenario(board, dir / "missing.scn", err), 2);
}

// A script saved part way keeps the counts of the texts it expects: a board loaded from the
// state goes on counting from them, also when the output they were counted over is no longer
// in the console's window (cleared here, as a long run's window moves past it).
TEST_F(ScenarioTest, AScriptLoadedPartWayGoesOnCountingItsTexts) {
  const fs::path path = dir / "count.scn";
  std::ofstream(path, std::ios::binary) << "run 10ms\nrun 10ms\nexpect-count \"ab\" 3\n";
  send_at(kPsPerMs, "ab ab a");
  const auto script = Scenario::open(board, path, err);
  ASSERT_TRUE(script) << err.str();
  ASSERT_EQ(script->run(15 * kPsPerMs), Scenario::kStopped);
  board.clear_console();
  const auto state = save_state_bytes(board, [&](StateWriter& out) { script->save_state(out); });

  Board resumed;
  resumed.log().set_echo(nullptr);
  resumed.load_rom(dir / "rom.bin");
  resumed.reset();
  const auto again = Scenario::open(resumed, path, err);
  ASSERT_TRUE(again) << err.str();
  load_state_bytes(resumed, state, "count", [&](StateReader& in) { again->load_state(in); });
  // The third "ab": its "a" came before the save, its "b" comes after.
  resumed.clock().schedule_at(16 * kPsPerMs, "test", [&] { resumed.write32(kUTXH0, 'b'); });
  EXPECT_EQ(again->run(), 0) << err.str();
}

TEST_F(ScenarioTest, CommentsBlankLinesAndAPassingScript) {
  EXPECT_EQ(run("# a comment\n\n   run 250ms  # trailing\nrun 1.5s\r\n"), 0) << err.str();
  // 250 ms + 1500 ms; the indentation, the trailing comment and the carriage return change
  // nothing.
  EXPECT_EQ(board.now(), 1750 * kPsPerMs);
}

// A run served between its slices (a paced run, a panel that follows it) goes in slices of
// 10 ms with a call after each, and the board goes through the same states at the same times.
TEST_F(ScenarioTest, AServedRunGoesInSlicesThroughTheSameStates) {
  const std::string script = "run 95ms\nwait \"hola\" within 1s\n";
  auto session = [&](std::function<void()> between) {
    std::vector<std::pair<Picos, std::string>> seen;
    board.clear_console();  // the wait looks at this session's output only
    const Picos start = board.now();
    board.trace().enable([&](const nlohmann::json& j) {
      nlohmann::json event = j;
      event.erase("t");  // the time since the session's start is kept instead
      seen.emplace_back(board.now() - start, event.dump());
    });
    send_at(start + 500 * kPsPerMs, "hola");
    const fs::path path = dir / "served.scn";
    std::ofstream(path, std::ios::binary) << script;
    EXPECT_EQ(run_scenario(board, path, err, std::move(between)), 0) << err.str();
    board.trace().enable(nullptr);
    seen.emplace_back(board.now() - start, "end");
    return seen;
  };
  const auto plain = session({});
  int calls = 0;
  const auto served = session([&] { ++calls; });
  EXPECT_EQ(served, plain);
  EXPECT_GE(plain.back().first, 500 * kPsPerMs);
  // 95 ms in 10 slices, then the wait's whole slices until the text came.
  EXPECT_EQ(calls, 10 + static_cast<int>((plain.back().first - 95 * kPsPerMs) / (10 * kPsPerMs)));
}

TEST_F(ScenarioTest, PressHoldsForItsTimeThenLetsTwoHundredMillisecondsPass) {
  std::vector<std::pair<Picos, bool>> contacts;
  board.trace().enable([&](const nlohmann::json& j) {
    if (j["dev"] == "keypad") contacts.emplace_back(board.now(), j["ev"] == "contact-closed");
  });
  EXPECT_EQ(run("press 5\npress c for 1s\nhold F\nrun 10ms\nrelease f\n"), 0) << err.str();
  const std::vector<std::pair<Picos, bool>> want = {
      {0, true},
      {150 * kPsPerMs, false},
      {350 * kPsPerMs, true},
      {1350 * kPsPerMs, false},
      {1550 * kPsPerMs, true},
      {1560 * kPsPerMs, false},
  };
  EXPECT_EQ(contacts, want);
  EXPECT_EQ(board.get<Keypad>().contacts(), 0u);
}

// What a recorded session is made of: absolute times (to the picosecond), bytes put on the line
// at once, the push buttons, a reset.
TEST_F(ScenarioTest, AtRunsToAnAbsoluteTimeAndTheCommandOnItsLine) {
  std::vector<std::pair<Picos, std::string>> seen;
  board.trace().enable([&](const nlohmann::json& j) {
    if (j["dev"] == "buttons" || j["ev"] == "reset") seen.emplace_back(board.now(), j["ev"]);
  });
  EXPECT_EQ(run("run 1ms\nat 2.000015625s\nat 2500000ns hold left\nat 3s release left\n"
                "at 3s send \"ab\"\nreset\n"),
            1)
      << err.str();
  // 2.5 ms is past: the line says so, and nothing of it happens.
  EXPECT_NE(err.str().find(at(3) + "at 0.0025s: the board's clock is past it already"),
            std::string::npos)
      << err.str();
  EXPECT_EQ(board.now(), 2'000'015'625'000u);
  EXPECT_TRUE(seen.empty());

  EXPECT_EQ(run("at 2.5s hold right\nat 3s release right\nat 3s send \"ab\"\nreset\n"), 0)
      << err.str();
  const std::vector<std::pair<Picos, std::string>> want = {
      {2'500'000'000'000u, "press"}, {3 * kPsPerSec, "release"}, {3 * kPsPerSec, "reset"}};
  EXPECT_EQ(seen, want);
  EXPECT_FALSE(board.get<Uart>("uart0").host_idle()) << "send goes on without waiting for the line";
}

TEST_F(ScenarioTest, LedAndDigitExpectationsNameTheLineAndWhatWasSeen) {
  // A clear bit makes a port B pin an output: 0x1FF leaves bits 9 and 10 clear.
  board.write32(kPCONB, 0x1FF);    // PB9 and PB10 outputs
  board.write32(kPDATB, 0x400);    // left lit, right dark
  // A segment lights where its bit is 0: only bits 3 and 4 are set here, and 0xFF further down
  // blanks the digit.
  board.write8(0x02140000, 0x18);  // segments a b c e f g lit: "A"
  EXPECT_EQ(run("expect-led left on\nexpect-led right off\nexpect-segs A\nexpect-segs a\n"), 0)
      << err.str();
  EXPECT_EQ(run("run 1ms\nexpect-led right on\n"), 1);
  EXPECT_EQ(err.str(), at(2) + "expected the right LED on, it is off\n");
  EXPECT_EQ(run("expect-segs 8\n"), 1);
  EXPECT_EQ(err.str(), at(1) + "expected the seven-segment digit 8, it shows A\n");
  board.write8(0x02140000, 0xFF);
  EXPECT_EQ(run("expect-segs blank\nexpect-segs 0\n"), 1);
  EXPECT_EQ(err.str(), at(2) + "expected the seven-segment digit 0, it shows blank\n");
}

TEST_F(ScenarioTest, WaitMatchesFromTheEndOfThePreviousMatch) {
  send_at(10 * kPsPerMs, "hola\n");
  send_at(50 * kPsPerMs, "adi\xF3s hola\n");
  // The waits consume the console text in order, while expect-console and expect-count search all
  // of it, including what was already matched. The script is UTF-8 and the line carries Latin-1,
  // so ó has to match the single byte 0xF3.
  EXPECT_EQ(run("wait \"hola\" within 20ms\n"
                "wait \"adiós\"\n"
                "wait \"hola\"\n"
                "expect-console \"hola\\nadi\\xf3s\"\n"
                "expect-count \"hola\" 2\n"
                "expect-count \"chau\" 0\n"
                "wait \"hola\" within 100ms\n"),
            1);
  // Both were matched already: the last wait runs out, 100 ms after the second match.
  EXPECT_EQ(err.str().rfind(at(7) + "wait: expected \"hola\" within 0.1s", 0), 0u) << err.str();
  // The second match completes with the tenth frame of its burst, 0.8 ms after 50 ms. The
  // tolerance covers the rounding up to 51 ms.
  EXPECT_NEAR(static_cast<double>(board.now()), 51.0 * kPsPerMs + 100.0 * kPsPerMs, 1.0 * kPsPerMs);
}

TEST_F(ScenarioTest, FailedConsoleExpectationsShowWhatThereWas) {
  send_at(kPsPerMs, "n\xFAmero 7\n");
  EXPECT_EQ(run("run 5ms\nexpect-console \"número 8\"\n"), 1);
  EXPECT_EQ(err.str(),
            at(2) + "expected the console to contain \"número 8\"; it shows \"número 7\\n\"\n");
  EXPECT_EQ(run("expect-count \"m\" 2\n"), 1);
  EXPECT_EQ(err.str(), at(1) + "expected \"m\" 2 times on the console, it is there 1 times\n");
  // No wait has matched yet, so the text since the last match is everything the first script
  // received.
  EXPECT_EQ(run("wait \"8\" within 10ms\n"), 1);
  EXPECT_NE(err.str().find("since the last match shows \"número 7\\n\""), std::string::npos)
      << err.str();
}

TEST_F(ScenarioTest, TypeReturnsOnceTheBytesAreOnTheLine) {
  EXPECT_EQ(run("type \"12:30\\n\"\n"), 0) << err.str();
  // Six frames of 10 bits at 115200 baud from an 8 MHz clock (UBRDIV 3): 6 x 640 cycles.
  EXPECT_NEAR(static_cast<double>(board.now()), 6 * 640 * 125'000.0, 2 * 640 * 125'000.0);
  EXPECT_TRUE(board.get<Uart>("uart0").host_idle());
}

TEST_F(ScenarioTest, PanelSaveAndExpect) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir);  // files written go to the working directory
  EXPECT_EQ(run("save-lcd dark.png\nexpect-lcd dark.png\n"), 0) << err.str();
  std::vector<std::uint8_t> white(LcdController::kWidth * LcdController::kHeight, 0);
  // One pixel has another level than the rest, yet it also differs from the unlit panel's 15, so
  // all 320 x 240 = 76800 pixels count as different.
  white[5 * LcdController::kWidth + 7] = 3;
  write_panel_png(dir / "white.png", white, true);
  EXPECT_EQ(run("expect-lcd white.png\n"), 1);
  EXPECT_NE(err.str().find("76800 pixels differ, the first at (0, 0): level 15 where 0 was "
                           "expected (the panel is unlit)"),
            std::string::npos)
      << err.str();
  // The panel as it was sits beside the expected picture.
  EXPECT_NE(err.str().find("the panel is in " + (dir / "white.actual.png").string()),
            std::string::npos)
      << err.str();
  EXPECT_EQ(read_panel_png(dir / "white.actual.png"),
            std::vector<std::uint8_t>(LcdController::kWidth * LcdController::kHeight, 15));
  // A missing reference picture is an unusable script, code 2, and not a failed expectation, code
  // 1.
  EXPECT_EQ(run("expect-lcd nowhere.png\n"), 2);
  EXPECT_EQ(run("save-audio sound.wav\n"), 0) << err.str();
  EXPECT_EQ(fs::file_size(dir / "sound.wav"), 44u);  // nothing played yet: header only
  // The board keeps no audio unless asked; a script that saves it asks from its start.
  EXPECT_EQ(run("run 100ms\nsave-audio later.wav\n"), 0) << err.str();
  // 100 ms of stereo sound is 3125 sample pairs, which makes 31250 pairs a second.
  EXPECT_EQ(read_wav(dir / "later.wav").interleaved.size(), 2u * 3125);
  // Restored before the fixture deletes the directory; otherwise later tests in this process would
  // start in one that no longer exists.
  fs::current_path(cwd);
}

TEST(ScenarioString, EscapesAndLatin1) {
  // The two UTF-8 bytes C3 BA carry the code point 0xFA, which becomes one Latin-1 byte.
  EXPECT_EQ(scenario_string("n\xC3\xBAmero"), "n\xFAmero");
  EXPECT_EQ(scenario_string("\\n\\r\\t\\\\\\\"\\x41\\xe1"), "\n\r\t\\\"A\xE1");
  // The literals are split after the escape because A is a hexadecimal digit and would otherwise
  // be read as part of it.
  EXPECT_EQ(scenario_string("\xC2\xA1"
                            "Atenci\xC3\xB3n!"),
            "\xA1"
            "Atenci\xF3n!");
  std::string why;
  EXPECT_FALSE(scenario_string("\xE2\x82\xAC", &why));
  EXPECT_EQ(why, "a character of the string is outside ISO-8859-1");
  EXPECT_FALSE(scenario_string("\xC3", &why));
  // These two bytes would decode to 0x41, a plain A, which UTF-8 allows only as a single byte.
  EXPECT_FALSE(scenario_string("\xC1\x81", &why));  // overlong
  // The backslash is the last character, so there is nothing for it to escape.
  EXPECT_FALSE(scenario_string("end\\", &why));
}

TEST(ScenarioString, AnyBytesQuotedComeBackAsThemselves) {
  std::string every;
  for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
  const std::string cases[] = {"", "Caja 3\r\n",
                               "\"\\\x1d"
                               "5",
                               "n\xFAmero", every};
  for (const std::string& bytes : cases) {
    const std::string quoted = scenario_quote(bytes);
    ASSERT_GE(quoted.size(), 2u);
    ASSERT_EQ(quoted.front(), '"');
    ASSERT_EQ(quoted.back(), '"');
    EXPECT_EQ(scenario_string(std::string_view(quoted).substr(1, quoted.size() - 2)), bytes)
        << quoted;
  }
}

}  // namespace
}  // namespace sim
