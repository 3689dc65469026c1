// A session typed ahead (--type) on the real image: the whole date dialog answered before the
// firmware asks, then keys pressed through the console's escape; and the readable trace of it.
#include <sstream>

#include "fixture.hpp"
#include "frontends/console.hpp"
#include "frontends/gdb.hpp"
#include "frontends/gdb_packet.hpp"
#include "frontends/trace_log.hpp"

namespace fwtest {
namespace {

struct TypedSession : FirmwareTest {
  void SetUp() override {
    FirmwareTest::SetUp();
    // The dialog later sets 10:04:49, so an echo showing 10:4 proves that the answers were taken
    // and not the power-on time.
    board.get<sim::Rtc>().set_power_on_time(*sim::Rtc::parse("2018-12-21 10:00:00"));
  }
  // Queues the whole session before the board runs, then checks that all of it was consumed within
  // how_long. The typist lives only for this call, so the run has to happen in here.
  void run(sim::Picos how_long) {
    sim::Typist typist(board);
    typist.add("21\n12\n18\n10\n4\n49\n");
    // Each key is the byte 0x1D followed by the key's character. The literal is split because a
    // hex escape takes every hex digit after it: unsplit, E, A and 3 would become part of the
    // escape.
    typist.add(
        "\x1d"
        "E\x1d"
        "A\x1d"
        "3");
    board.run_for(how_long);
    EXPECT_TRUE(typist.done());
  }
};

TEST_F(TypedSession, AnswersTheDialogAndPressesKeys) {
  run(40 * sim::kPsPerSec);
  const std::string& c = console();
  EXPECT_NE(c.find("  - Segundo: "), std::string::npos);
  // The minute has no leading zero. The last digit of the seconds is left open, so any echo from
  // 10:4:50 to 10:4:59 matches.
  EXPECT_NE(c.find("\n(21/12/18 10:4:5"), std::string::npos) << c.substr(c.size() - 200);
  EXPECT_NE(c.find(") Al menos hay un cliente esperando"), std::string::npos);
  EXPECT_NE(c.find(") Abre la caja n\xFAmero 3\nPase a caja 3\n"), std::string::npos);
}

TEST_F(TypedSession, TraceReadsAsTheSession) {
  std::ostringstream out;
  {
    // The log is attached before the reset so that the trace covers the start-up too. The audio
    // sink keeps a reference to it, so the board must not run once this scope has ended.
    sim::TraceLog log(board, out);
    board.get<sim::Uda1341>().add_audio_sink(
        [&log](std::span<const std::int16_t> s) { log.take_audio(s); });
    board.reset();
    board.boot_to_main();
    run(40 * sim::kPsPerSec);
  }
  std::vector<nlohmann::json> lines;
  std::istringstream in(out.str());
  for (std::string l; std::getline(in, l);) lines.push_back(nlohmann::json::parse(l));
  // Returns the first trace line that has every key of want with an equal value, or nullptr. Other
  // keys in the line are ignored, so want names only what matters.
  auto find = [&](const nlohmann::json& want) -> const nlohmann::json* {
    for (const auto& j : lines) {
      bool all = true;
      for (const auto& [k, v] : want.items()) all = all && j.contains(k) && j[k] == v;
      if (all) return &j;
    }
    return nullptr;
  };
  const nlohmann::json expected[] = {
      {{"dev", "uart0"}, {"ev", "line"}, {"text", "Introduzca fecha"}},
      {{"dev", "uart0"}, {"ev", "typed"}, {"text", "21"}},
      {{"dev", "keypad"}, {"ev", "contact-closed"}, {"key", "A"}},
      {{"dev", "app"}, {"ev", "event_queued"}, {"event", "ABRECAJA"}, {"arg", 3}},
      {{"dev", "app"}, {"ev", "event_handled"}, {"event", "ABRECAJA"}, {"arg", 3}},
      {{"dev", "uart0"}, {"ev", "line"}, {"text", "Pase a caja 3"}},
      {{"dev", "lcd"}, {"ev", "picture"}, {"picture", "INICIO"}, {"differs", 0}},
      {{"dev", "lcd"}, {"ev", "picture"}, {"picture", "PASE"}},
      {{"dev", "codec"}, {"ev", "clip_started"}, {"clip", "CAJANUMERO"}},
      {{"dev", "codec"}, {"ev", "clip_started"}, {"clip", "TRES"}},
      {{"dev", "codec"}, {"ev", "clip_ended"}, {"clip", "TRES"}, {"interrupted", false}},
  };
  // Each search starts from the first line, so this proves presence and not order.
  for (const auto& want : expected) EXPECT_TRUE(find(want)) << "no trace line " << want.dump();
  // Every line has its time in seconds and its cycle, and time never goes back.
  std::string last = "0";
  for (const auto& j : lines) {
    ASSERT_TRUE(j["time"].is_string() && j["cycle"].is_number()) << j.dump();
    // The time is a string in the trace and is compared as a number; equal times on neighbouring
    // lines are accepted.
    const std::string t = j["time"];
    EXPECT_GE(std::stod(t), std::stod(last)) << j.dump();
    last = t;
  }
  EXPECT_FALSE(find({{"ev", "tx"}})) << "bytes are folded into lines";
  // Only the start and end of the line are compared, as the exact second is not fixed. The ú is
  // plain text here because JSON is UTF-8, while console() holds the raw byte 0xFA. Lines without
  // a text count as empty.
  const bool opened = std::any_of(lines.begin(), lines.end(), [](const nlohmann::json& j) {
    const std::string text = j.value("text", "");
    return text.starts_with("(21/12/18 10:4:5") && text.ends_with(") Abre la caja número 3");
  });
  EXPECT_TRUE(opened) << "the event's echo and its handler's text make one line";
}

// The debugger types for a person who is not there: the date and the keys typed while the board
// still holds at reset reach the firmware once it reads.
TEST_F(TypedSession, MonitorTypeWhileHeldAtResetWaitsForTheFirmware) {
  sim::GdbServer gdb(board, 0, true);
  gdb.set_quiet(true);
  // Nothing runs between this reset and run_while_not() below, so the command is handled before
  // the firmware executes anything.
  board.reset();
  // The doubled backslashes send the escapes as text for the monitor command to decode. \x1dE has
  // to be read as two hex digits and then the key E.
  const std::string typed = "type 21\\n12\\n18\\n10\\n4\\n49\\n\\x1dE\\x1dA\\x1d3";
  // GDB's remote protocol carries monitor commands hex-encoded in qRcmd. The packet goes straight
  // to handle(), so no debugger has to connect.
  EXPECT_NE(gdb.handle("qRcmd," + sim::gdb_encode_hex(typed)), std::nullopt);
  // Ends as soon as the text is on the console, with 40 simulated seconds as the limit.
  ASSERT_TRUE(board.run_while_not(
      [&] { return console().find("Pase a caja 3\n") != std::string::npos; }, 40 * sim::kPsPerSec))
      << console().substr(console().size() > 300 ? console().size() - 300 : 0);
  EXPECT_NE(console().find("\n(21/12/18 10:4:5"), std::string::npos);
  EXPECT_NE(console().find(") Al menos hay un cliente esperando"), std::string::npos);
}

}  // namespace
}  // namespace fwtest
