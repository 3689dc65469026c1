// Going back under the debugger on the real image: reverse-continue passes over the stretches
// between checkpoints whose footprint rules out every stop of the breakpoints and watchpoints
// set, and must land where running every stretch again lands.

#include <memory>
#include <optional>
#include <vector>

#include "fixture.hpp"
#include "frontends/gdb.hpp"
#include "frontends/gdb_packet.hpp"
#include "gdb_client.hpp"

namespace fwtest {
namespace {

using sim::kPsPerSec;

// A debugger on a socket to a server on the test's board (the server counts as attached only
// with a client), pumped as the board's run loop pumps it.
class Debugger {
 public:
  Debugger(sim::Board& board, bool footprints) : gdb_(board, 0, true) {
    gdb_.set_quiet(true);
    gdb_.set_rewind([this](sim::StateWriter& out) { gdb_.typist().save_state(out); },
                    [this](sim::StateReader& in) { gdb_.typist().load_state(in); }, footprints);
    client_.emplace(board, gdb_);
    EXPECT_TRUE(client_->connected());
  }

  // Sends a packet and pumps the board until its reply comes.
  std::string exchange(const std::string& data) {
    if (auto reply = client_->exchange(data)) return *reply;
    ADD_FAILURE() << "no reply to " << data;
    return "";
  }
  std::string monitor(const std::string& command) {
    return exchange("qRcmd," + sim::gdb_encode_hex(command));
  }
  sim::GdbServer& server() { return gdb_; }

 private:
  sim::GdbServer gdb_;
  std::optional<sim::testing::GdbClient> client_;
};

std::string le32(std::uint32_t v) {
  char s[12];
  std::snprintf(s, sizeof s, "%02x%02x%02x%02x", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff,
                v >> 24);
  return s;
}

std::string hex(std::uint32_t v) {
  char s[12];
  std::snprintf(s, sizeof s, "%x", v);
  return s;
}

// Where a reverse-continue landed, as the debugger and the board see it.
struct Landing {
  std::string stop, registers;
  std::uint32_t value;  // cajas[3].abierto
  sim::Picos time;
  std::uint64_t cycles;
  std::uint64_t run, passed;  // stretches run again and passed over (this case's)
};

using ReverseContinue = FirmwareTest;

// A session worked under the debugger: the dialog typed, register 3 opened (its `abierto`
// written then, never after), the board stopped at the RTC's tick some seconds later; from there
// each case sets its marks, reverse-continues, and goes forward again to the same stop.
TEST_F(ReverseContinue, LandsWhereRunningEveryStretchAgainLands) {
  const std::uint32_t abierto3 = addr("cajas") + 3 * 52 + 44;  // cajas[3].abierto
  const std::uint32_t tick = addr("_Z8isr_tickv");
  const std::uint32_t abrir = addr("_Z9abrirCajaP4Cajai");
  const auto watch = [](char kind, std::uint32_t a) {
    return std::make_pair(std::string("Z") + kind + "," + hex(a) + ",4",
                          std::string("z") + kind + "," + hex(a) + ",4");
  };
  struct Case {
    const char* name;
    std::pair<std::string, std::string> marks;  // set, cleared
    // The footprints rule out some stretches; none (a read); for a breakpoint, code shares its
    // pages with code that runs all the time: either.
    std::optional<bool> passes;
  } cases[] = {
      {"write watchpoint on a field written once", watch('2', abierto3), true},
      {"breakpoint in code run once", watch('0', abrir), std::nullopt},
      {"read watchpoint (reads are not in the footprint)", watch('3', abierto3), false},
      {"write watchpoint on a field written only at start-up", watch('2', abierto3 + 5 * 52), true},
      {"write watchpoint on RAM never written: back to the history's start", watch('2', kScratch),
       true},
  };
  const auto session = [&](bool footprints) {
    std::vector<Landing> landings;
    sim::Board board;
    boot(board);
    board.get<sim::Rtc>().set_power_on_time(*sim::Rtc::parse("2018-12-21 10:00:00"));
    auto d = std::make_unique<Debugger>(board, footprints);
    EXPECT_NE(d->monitor("type 21\\n12\\n18\\n10\\n4\\n0\\n\\x1dA\\x1d3"), "");
    d->exchange("Z0," + hex(tick) + ",4");
    while (board.console().find("Abre la caja n\xFAmero 3") == std::string::npos &&
           board.now() < 60 * kPsPerSec)
      d->exchange("c");
    const sim::Picos opened = board.now();
    while (board.now() < opened + 3 * kPsPerSec) d->exchange("c");
    const sim::Picos end = board.now();
    d->exchange("z0," + hex(tick) + ",4");
    EXPECT_LT(opened, 60 * kPsPerSec) << board.console();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::uint64_t run = d->server().stretches_run(),
                          passed = d->server().stretches_passed();
      EXPECT_EQ(d->exchange(c.marks.first), "OK");
      Landing l;
      l.stop = d->exchange("bc");
      l.registers = d->exchange("g");
      l.value = board.read32(abierto3);
      l.time = board.now();
      l.cycles = board.cpu().cycles();
      l.run = d->server().stretches_run() - run;
      l.passed = d->server().stretches_passed() - passed;
      landings.push_back(l);
      EXPECT_EQ(d->exchange(c.marks.second), "OK");
      // Forward again to the stop the case started from.
      d->exchange("Z0," + hex(tick) + ",4");
      while (board.now() < end) d->exchange("c");
      d->exchange("z0," + hex(tick) + ",4");
      EXPECT_EQ(board.now(), end);
    }
    return landings;
  };
  const std::vector<Landing> exact = session(false), shortcut = session(true);
  ASSERT_EQ(exact.size(), std::size(cases));
  ASSERT_EQ(shortcut.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Landing &e = exact[i], &s = shortcut[i];
    EXPECT_EQ(s.stop, e.stop);
    EXPECT_EQ(s.registers, e.registers);
    EXPECT_EQ(s.value, e.value);
    EXPECT_EQ(s.time, e.time);
    EXPECT_EQ(s.cycles, e.cycles);
    EXPECT_EQ(e.passed, 0u);
    EXPECT_GT(e.run, 0u);
    if (cases[i].passes == true) {
      EXPECT_GT(s.passed, 0u) << "the footprints ruled nothing out";
    }
    if (cases[i].passes == false) {
      EXPECT_EQ(s.passed, 0u);
    }
  }
  // The watchpoint on the opened register lands before the write that opened it, the
  // breakpoint at the opening's start, the one on RAM never written at the history's start.
  EXPECT_EQ(exact[0].value, 0u);
  EXPECT_NE(exact[0].stop.find("watch:" + hex(abierto3)), std::string::npos) << exact[0].stop;
  EXPECT_EQ(exact[1].registers.substr(15 * 8, 8), le32(abrir));
  EXPECT_NE(exact[4].stop.find("replaylog:begin"), std::string::npos) << exact[4].stop;
}

}  // namespace
}  // namespace fwtest
