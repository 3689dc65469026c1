// The debugger's side of the board: the packet framing, the packets one by one, and whole
// sessions over a socket (breakpoints, steps, Ctrl-C, detach and reconnect, a second client).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "board/board.hpp"
#include "board/cpu.hpp"
#include "frontends/gdb.hpp"
#include "frontends/gdb_packet.hpp"

namespace {

using sim::GdbPacketReader;
using Kind = GdbPacketReader::Kind;

std::string with_checksum(const std::string& data) {
  unsigned sum = 0;
  for (char c : data) sum += static_cast<unsigned char>(c);
  char cs[3];
  std::snprintf(cs, sizeof cs, "%02x", sum & 0xff);
  return "$" + data + "#" + cs;
}

// A frame as gdb reads it: checksum over the bytes sent, then runs expanded. Empty on a fault.
std::optional<std::string> unframe(const std::string& frame) {
  if (frame.size() < 4 || frame[0] != '$' || frame[frame.size() - 3] != '#') return std::nullopt;
  const std::string body = frame.substr(1, frame.size() - 4);
  unsigned sum = 0;
  for (char c : body) sum += static_cast<unsigned char>(c);
  if (std::stoul(frame.substr(frame.size() - 2), nullptr, 16) != (sum & 0xff)) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '$' || body[i] == '#') return std::nullopt;
    if (body[i] != '*') {
      out += body[i];
      continue;
    }
    if (out.empty() || i + 1 >= body.size()) return std::nullopt;
    const char count = body[++i];
    if (count < ' ' || count > '~' || count == '#' || count == '$' || count == '+' || count == '-')
      return std::nullopt;
    out.append(static_cast<std::size_t>(count - 29), out.back());
  }
  return out;
}

// ---- framing --------------------------------------------------------------------------------

struct ReaderCase {
  const char* name;
  std::string input;
  std::vector<Kind> kinds;
  std::string last_data;  // data of the last event when it is a packet
};

class GdbReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(GdbReader, FramesBytesIntoEvents) {
  const ReaderCase& c = GetParam();
  GdbPacketReader r;
  const auto events = r.feed(c.input);
  std::vector<Kind> kinds;
  for (const auto& e : events) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, c.kinds);
  if (!events.empty() && events.back().kind == Kind::Packet) {
    EXPECT_EQ(events.back().data, c.last_data);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GdbReader,
    ::testing::Values(
        ReaderCase{"GoodPacket", "$m0,4#fd", {Kind::Packet}, "m0,4"},
        ReaderCase{"UpperCaseChecksum", "$OK#9A", {Kind::Packet}, "OK"},
        ReaderCase{"WrongChecksum", "$m0,4#fe", {Kind::BadChecksum}, ""},
        ReaderCase{"NonHexChecksum", "$g#6z", {Kind::BadChecksum}, ""},
        ReaderCase{
            "ControlBytesBetweenPackets", "+-\x03", {Kind::Ack, Kind::Nak, Kind::Interrupt}, ""},
        ReaderCase{"InterruptByteInsideDataIsData",
                   with_checksum("X0,1:\x03"),
                   {Kind::Packet},
                   "X0,1:\x03"},
        ReaderCase{"DollarRestartsACutOffPacket", "$m0,4$g#67", {Kind::Packet}, "g"},
        ReaderCase{"NoiseBetweenPacketsIgnored", "xyz$g#67", {Kind::Packet}, "g"},
        ReaderCase{
            "PacketBeginsInsideABadChecksum", "$g#6$g#67", {Kind::BadChecksum, Kind::Packet}, "g"},
        ReaderCase{
            "TwoPacketsInOneRead", "$g#67+$?#3f", {Kind::Packet, Kind::Ack, Kind::Packet}, "?"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GdbReaderBounds, DataBeyondTheLimitIsDroppedAndTheWholePacketRefused) {
  GdbPacketReader r;
  const std::string longest(GdbPacketReader::kMaxData, 'a');
  auto ev = r.feed(with_checksum(longest));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, Kind::Packet);
  EXPECT_EQ(ev[0].data.size(), GdbPacketReader::kMaxData);

  // 4 MB without an end: nothing is kept past the limit, and the checksum still counts all.
  std::string huge = "M0,1:" + std::string(4u << 20, '0');
  EXPECT_TRUE(r.feed("$" + huge).empty());
  EXPECT_LE(r.buffered(), GdbPacketReader::kMaxData);
  const std::string framed = with_checksum(huge);
  ev = r.feed(framed.substr(framed.size() - 3));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, Kind::TooLong);
  // A too-long packet with a wrong checksum is asked for again like any other.
  ev = r.feed("$" + huge + "#00");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, Kind::BadChecksum);
}

TEST(GdbFrame, RunLengthEncodesRunsThatGdbExpandsBack) {
  std::vector<std::string> cases = {"", "OK", "T05thread:1;", "00000000d3000000"};
  for (std::size_t n = 1; n <= 300; ++n) cases.push_back("x" + std::string(n, '0') + "y");
  for (const auto& data : cases) {
    const std::string f = sim::gdb_frame(data);
    EXPECT_EQ(unframe(f), data) << f;
  }
  EXPECT_LT(sim::gdb_frame(std::string(400, '0')).size(), 30u);
}

TEST(GdbHex, MalformedInputIsRefusedNotGuessed) {
  std::size_t pos = 0;
  EXPECT_EQ(sim::gdb_parse_hex("1f,", pos), 0x1fu);
  EXPECT_EQ(pos, 2u);
  pos = 0;
  EXPECT_FALSE(sim::gdb_parse_hex(",", pos));
  pos = 0;
  EXPECT_FALSE(sim::gdb_parse_hex("123456789", pos));  // wider than an address
  EXPECT_EQ(sim::gdb_decode_hex("00ff7A"), (std::vector<std::uint8_t>{0, 0xff, 0x7a}));
  EXPECT_FALSE(sim::gdb_decode_hex("0g"));
  EXPECT_FALSE(sim::gdb_decode_hex("abc"));
  EXPECT_EQ(sim::gdb_unescape("a}]}\x03}\x04}\x0a"),
            (std::vector<std::uint8_t>{'a', '}', '#', '$', '*'}));
  EXPECT_FALSE(sim::gdb_unescape("ab}"));
}

// ---- packets --------------------------------------------------------------------------------

constexpr std::uint32_t kCode = 0x0c000000;

class GdbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board.log().set_echo(nullptr);
    gdb.set_quiet(true);
    board.write32(0x01d30000, 0);  // WTCON: the watchdog, running from reset, would restart it
    // loop: add r0,r0,#1; add r1,r1,#1; b loop
    const std::uint32_t words[] = {0xE2800001, 0xE2811001, 0xEAFFFFFC};
    for (std::uint32_t i = 0; i < 3; ++i) board.write32(kCode + 4 * i, words[i]);
    board.cpu().invalidate(kCode, 12);
    board.cpu().set_cpsr(0xD3);
    board.cpu().set_pc(kCode);
  }
  std::string handle(const std::string& pk) { return gdb.handle(pk).value_or("<resumes>"); }

  sim::Board board;
  sim::GdbServer gdb{board, 0};
};

TEST_F(GdbTest, RegistersUseTheClassicArmLayoutLittleEndian) {
  board.cpu().set_reg(1, 0x12345678);
  const std::string g = handle("g");
  ASSERT_EQ(g.size(), (16 * 4 + 8 * 12 + 4 + 4) * 2u);
  EXPECT_EQ(g.substr(8, 8), "78563412");          // r1
  EXPECT_EQ(g.substr(15 * 8, 8), "0000000c");     // pc 0x0c000000
  EXPECT_EQ(g.substr(g.size() - 8), "d3000000");  // cpsr
  EXPECT_EQ(handle("p19"), "d3000000");
  EXPECT_EQ(handle("P2=efbeadde"), "OK");
  EXPECT_EQ(board.cpu().reg(2), 0xdeadbeefu);
  // Non-hex data changes nothing.
  EXPECT_EQ(handle("P2=efbeadzz"), "E16");
  EXPECT_EQ(handle("P2=efbead"), "E16");
  EXPECT_EQ(handle("G" + std::string(g.size() - 1, '0') + "x"), "E16");
  EXPECT_EQ(board.cpu().reg(2), 0xdeadbeefu);
  EXPECT_EQ(handle("G" + std::string(g.size(), '0')), "OK");
  EXPECT_EQ(board.cpu().reg(2), 0u);
}

TEST_F(GdbTest, MemoryReadsAndWritesCheckEveryCharacter) {
  EXPECT_EQ(handle("m0c000000,4"), "010080e2");
  EXPECT_EQ(handle("M0c100000,2:abcd"), "OK");
  EXPECT_EQ(board.read16(0x0c100000), 0xcdabu);
  struct {
    const char* packet;
    const char* reply;
  } refused[] = {
      {"M0c100000,2:zz12", "E16"},  // not hex: not a byte written as 0xff
      {"M0c100000,2:ab", "E16"},    // shorter than its length
      {"M0c100000,1:abcd", "E16"},  // longer than its length
      {"M0c100000:ab", "E16"},
      {"m08000000,4", "E0e"},  // nothing mapped there
      {"mzz", "E16"},
      {"m0c000000", "E16"},
      {"M0c7ffffe,4:00000000", "E0e"},  // runs off the end of RAM: nothing written
  };
  for (const auto& c : refused) EXPECT_EQ(handle(c.packet), c.reply) << c.packet;
  EXPECT_EQ(board.read16(0x0c100000), 0xcdabu);
  EXPECT_EQ(board.read16(0x0c7ffffe), 0u);
  // Binary writes with the protocol's escapes.
  EXPECT_EQ(handle("X0c100010,5:a}]}\x03}\x04}\x0a"), "OK");
  EXPECT_EQ(board.read_bytes(0x0c100010, 5), (std::vector<std::uint8_t>{'a', '}', '#', '$', '*'}));
  EXPECT_EQ(handle("X0c100010,2:a"), "E16");
  EXPECT_EQ(handle("X0c100010,0:"), "OK");  // gdb's probe for X
  // A partial read ends at the end of memory.
  EXPECT_EQ(handle("m0c7ffffe,4"), "0000");
}

TEST_F(GdbTest, DeviceRegistersAreReachedWithTheirOwnWidth) {
  // UART0's line control register takes word accesses only.
  EXPECT_EQ(handle("M01d00000,4:03000000"), "OK");
  EXPECT_EQ(handle("m01d00000,4"), "03000000");
  EXPECT_TRUE(board.log().errors().empty()) << board.log().errors().front().message;
}

TEST_F(GdbTest, MonitorCommandsReachTheBoard) {
  auto monitor = [&](const std::string& cmd) {
    const std::string r = handle("qRcmd," + sim::gdb_encode_hex(cmd));
    const auto b = sim::gdb_decode_hex(r);
    return b ? std::string(b->begin(), b->end()) : r;
  };
  EXPECT_NE(monitor("time").find("virtual time 0.000000000000 s"), std::string::npos);
  EXPECT_NE(monitor("press 3 20ms").find("key 3 down"), std::string::npos);
  EXPECT_TRUE(board.get<sim::Keypad>().any_down());
  board.run_for(25 * sim::kPsPerMs);
  EXPECT_FALSE(board.get<sim::Keypad>().any_down());
  EXPECT_NE(monitor("press G").find("usage"), std::string::npos);
  // A time that does not fit is refused and the session goes on.
  for (const std::string& t :
       {"1" + std::string(309, '0') + "s", "0." + std::string(400, '0') + "1s"})
    EXPECT_NE(monitor("press 3 " + t).find("monitor press: '"), std::string::npos) << t;
  EXPECT_FALSE(board.get<sim::Keypad>().any_down());
  EXPECT_NE(monitor("type \"1\\n\"").find("2 bytes"), std::string::npos);
  board.run_for(10 * sim::kPsPerMs);
  EXPECT_TRUE(board.get<sim::Uart>("uart0").host_idle()) << "held until the firmware reads";
  EXPECT_NE(monitor("frobnicate").find("unknown monitor command"), std::string::npos);
  // Words past what a command takes are refused, and the command is not done.
  board.cpu().set_pc(kCode + 8);
  for (const char* cmd : {"reset now", "reset  0", "time x", "press 3 20ms 5", "help me"})
    EXPECT_NE(monitor(cmd).find("unexpected '"), std::string::npos) << cmd;
  EXPECT_EQ(board.cpu().pc(), kCode + 8) << "reset with a word after it";
  EXPECT_FALSE(board.get<sim::Keypad>().any_down());
  monitor("reset");
  EXPECT_EQ(board.cpu().pc(), 0u);
  // Saving goes through what the run gave the server, and says what became of it.
  EXPECT_NE(monitor("save s.state").find("cannot save"), std::string::npos);
  std::vector<std::string> saved;
  gdb.set_state_saver([&](const std::string& path) {
    if (path == "bad.state") throw sim::StateError("state file 'bad.state': cannot be written");
    saved.push_back(path);
  });
  EXPECT_NE(monitor("save").find("usage"), std::string::npos);
  EXPECT_NE(monitor("save my state.bin").find("board saved to my state.bin"), std::string::npos);
  EXPECT_NE(monitor("save bad.state").find("monitor save: state file 'bad.state'"),
            std::string::npos);
  EXPECT_EQ(saved, std::vector<std::string>{"my state.bin"});
}

TEST_F(GdbTest, AResetIsTheStopOfTheNextResume) {
  const std::string mreset = "qRcmd," + sim::gdb_encode_hex("reset");
  struct Case {
    const char* read_first;  // what gdb reads between the reset and the resume
    const char* resume;
    bool stops;
  } cases[] = {
      {"", "c", true},   {"", "vCont;c", true}, {"", "vCont;s:1", true},
      {"g", "c", false}, {"pf", "s", false},    {"p0", "vCont;c", true},
  };
  for (const auto& c : cases) {
    board.cpu().set_pc(kCode);
    handle(mreset);
    if (*c.read_first) handle(c.read_first);
    const std::string r = handle(c.resume);
    if (c.stops) {
      EXPECT_EQ(r.substr(0, 3), "T05") << c.read_first << " then " << c.resume;
      EXPECT_NE(r.find("0f:00000000;"), std::string::npos) << r;
      EXPECT_EQ(handle(c.resume), "<resumes>") << "one stop for one reset";
    } else {
      EXPECT_EQ(r, "<resumes>") << c.read_first << " shows the reset already";
    }
    EXPECT_EQ(board.cpu().pc(), 0u) << "nothing has run yet";
  }
}

TEST_F(GdbTest, TheDebuggersOwnAccessesAreNoGuestErrors) {
  constexpr std::uint32_t kUtxh0 = 0x01d00020;  // write-only
  EXPECT_EQ(handle("m1d00020,4").size(), 8u);
  EXPECT_EQ(handle("m1d000fc,4"), "E0e") << "no register there";
  EXPECT_TRUE(board.log().errors().empty()) << board.log().errors().front().message;
  board.read32(kUtxh0);
  EXPECT_EQ(board.log().errors().size(), 1u) << "the guest's read still is one";
}

TEST_F(GdbTest, AnnouncesWhatItServes) {
  const std::string s = handle("qSupported:multiprocess+;vContSupported+");
  EXPECT_NE(s.find("PacketSize=4000"), std::string::npos);
  EXPECT_NE(s.find("vContSupported+"), std::string::npos);
  EXPECT_EQ(handle("vCont?"), "vCont;c;C;s;S");  // gdb uses vCont only with C and S in it
  EXPECT_EQ(handle("qAttached"), "1");           // so that quitting gdb detaches
  EXPECT_EQ(handle("vMustReplyEmpty"), "");
}

// ---- sessions over a socket -------------------------------------------------------------------

class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) ADD_FAILURE() << "connect";
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send_raw(const std::string& s) {
    ASSERT_EQ(::send(fd_, s.data(), s.size(), 0), ssize_t(s.size()));
  }
  void send(const std::string& data) { send_raw(with_checksum(data)); }
  // What arrived so far; false once the server closed the connection.
  bool receive() {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0) return true;
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::string in_;
  int fd_ = -1;
};

class GdbSession : public GdbTest {
 protected:
  // Lets the server and the board run, as the board's run loop does, until `done`.
  // Gives up after `patience` of wall time.
  template <typename Pred>
  bool pump(Pred done, std::chrono::milliseconds patience = std::chrono::seconds(5)) {
    const auto give_up = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < give_up) {
      gdb.poll();
      if (gdb.holding())
        gdb.wait(std::chrono::milliseconds(1));
      else
        gdb.run_until(board.now() + slice);
      if (done()) return true;
    }
    return false;
  }
  // Sends a packet and returns the reply, acknowledging it.
  std::string exchange(Client& c, const std::string& data, bool ack = true) {
    c.send(data);
    return reply(c, ack);
  }
  std::string reply(Client& c, bool ack = true) {
    std::string got;
    pump([&] {
      c.receive();
      const auto start = c.in_.find('$');
      const auto end = c.in_.find('#', start == std::string::npos ? 0 : start);
      if (start == std::string::npos || end == std::string::npos || end + 3 > c.in_.size())
        return false;
      got = unframe(c.in_.substr(start, end + 3 - start)).value_or("<bad frame>");
      acks += c.in_.substr(0, start);
      c.in_.erase(0, end + 3);
      return true;
    });
    if (ack) c.send_raw("+");
    return got;
  }
  sim::Picos slice = 10 * sim::kPsPerMs;
  std::string acks;  // what the server sent before its replies
};

std::string reg_of(const std::string& stop, int n) {
  char key[4];
  std::snprintf(key, sizeof key, "%02x:", n);
  const auto at = stop.find(key);
  return at == std::string::npos ? "" : stop.substr(at + 3, 8);
}

TEST_F(GdbSession, BreakpointStopsAtTheExactInstructionWhateverTheSlices) {
  // Slices of one cycle, of three and of the run loop's 10 ms: a slice that ends just before the
  // breakpoint must not let the next one run past it.
  for (sim::Picos s : {board.clock().cycles(1), board.clock().cycles(3), 10 * sim::kPsPerMs}) {
    slice = s;
    Client c(gdb.port());
    EXPECT_EQ(exchange(c, "?")[0], 'T');
    EXPECT_EQ(exchange(c, "Z0,c000004,4"), "OK");
    const std::uint32_t r0 = board.cpu().reg(0);
    for (std::uint32_t i = 1; i <= 20; ++i) {
      const std::string stop = exchange(c, "c");
      ASSERT_EQ(stop.substr(0, 3), "T05") << "slice " << s;
      EXPECT_EQ(reg_of(stop, 15), "0400000c");
      ASSERT_EQ(board.cpu().reg(0), r0 + i) << "slice " << s << ", stop " << i;
      EXPECT_EQ(board.cpu().reg(1), r0 + i - 1);
    }
    EXPECT_EQ(exchange(c, "D"), "OK");
    c.close();
    pump([&] { return !gdb.attached(); });
    gdb.poll();
    board.cpu().set_pc(kCode);
  }
}

TEST_F(GdbSession, StepsRunOneInstructionEach) {
  Client c(gdb.port());
  EXPECT_EQ(exchange(c, "QStartNoAckMode"), "OK");
  acks.clear();
  const std::uint32_t expect_pc[] = {kCode + 4, kCode + 8, kCode, kCode + 4};
  for (std::uint32_t pc : expect_pc) {
    const std::string stop = exchange(c, "vCont;s:1;c", false);
    ASSERT_EQ(stop.substr(0, 3), "T05");
    EXPECT_EQ(board.cpu().pc(), pc);
  }
  EXPECT_EQ(exchange(c, "s", false).substr(0, 3), "T05");
  EXPECT_EQ(board.cpu().pc(), kCode + 8);
  const std::uint64_t before = board.cpu().instructions();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(exchange(c, "vCont;s:1", false).substr(0, 3), "T05");
  EXPECT_EQ(board.cpu().instructions() - before, 1000u);
  EXPECT_EQ(acks.find('+'), std::string::npos);  // no acknowledgements once asked for none
}

TEST_F(GdbSession, CtrlCStopsARunAndBreakpointsCountTheirSetters) {
  Client c(gdb.port());
  exchange(c, "?");
  // gdb's `break` and `hbreak` at one address: the breakpoint holds until both are gone.
  EXPECT_EQ(exchange(c, "Z0,c000008,4"), "OK");
  EXPECT_EQ(exchange(c, "Z1,c000008,4"), "OK");
  EXPECT_EQ(exchange(c, "z0,c000008,4"), "OK");
  EXPECT_EQ(exchange(c, "c").substr(0, 3), "T05");
  EXPECT_EQ(board.cpu().pc(), kCode + 8);
  EXPECT_EQ(exchange(c, "z1,c000008,4"), "OK");
  c.send("c");
  EXPECT_FALSE(pump([&] { return c.receive() && c.in_.find('$') != std::string::npos; },
                    std::chrono::milliseconds(50)));
  EXPECT_FALSE(gdb.holding());
  c.send_raw("\x03");
  EXPECT_EQ(reply(c).substr(0, 3), "T02");
  EXPECT_TRUE(gdb.holding());
  EXPECT_GT(board.cpu().reg(0), 10u);
}

TEST_F(GdbSession, WatchpointsOnRamAndDeviceRegisters) {
  // loop: add r0,r0,#1; str r0,[r4]; ldr r5,[r6]; b loop   (r4 in RAM, r6 UART0's UTRSTAT)
  constexpr std::uint32_t kLoop = kCode + 0x40, kData = kCode + 0x100, kStatus = 0x01d00010;
  const std::uint32_t words[] = {0xE2800001, 0xE5840000, 0xE5965000, 0xEAFFFFFB};
  for (std::uint32_t i = 0; i < 4; ++i) board.write32(kLoop + 4 * i, words[i]);
  board.cpu().invalidate(kLoop, 16);
  board.cpu().set_reg(4, kData);
  board.cpu().set_reg(6, kStatus);
  board.cpu().set_pc(kLoop);
  Client c(gdb.port());
  exchange(c, "?");
  struct {
    const char* set;
    const char* field;  // in the stop report
    std::uint32_t pc;   // the instruction after the access
  } cases[] = {
      {"Z2,c000100,4", "watch:c000100;", kLoop + 8},
      {"Z2,c000102,2", "watch:c000102;", kLoop + 8},  // the word store covers it
      {"Z3,1d00010,4", "rwatch:1d00010;", kLoop + 12},
      {"Z4,c000100,4", "awatch:c000100;", kLoop + 8},
      {"Z4,1d00010,4", "awatch:1d00010;", kLoop + 12},
  };
  for (const auto& w : cases) {
    ASSERT_EQ(exchange(c, w.set), "OK");
    board.cpu().set_pc(kLoop);  // each stop is then one pass of the loop
    const std::uint32_t r0 = board.cpu().reg(0);
    for (int i = 0; i < 3; ++i) {
      const std::string stop = exchange(c, "c");
      EXPECT_NE(stop.find(w.field), std::string::npos) << w.set << ": " << stop;
      EXPECT_EQ(board.cpu().pc(), w.pc) << w.set;
    }
    EXPECT_EQ(board.cpu().reg(0) - r0, 3u) << w.set << ": a stop was missed";
    // gdb steps over the access after a watchpoint stop: the core has made it already.
    const std::uint64_t done = board.cpu().instructions();
    EXPECT_EQ(exchange(c, "vCont;s:1").substr(0, 3), "T05");
    EXPECT_EQ(board.cpu().pc(), w.pc);
    EXPECT_EQ(board.cpu().instructions(), done);
    EXPECT_EQ(exchange(c, "vCont;s:1").substr(0, 3), "T05");  // a step of its own
    EXPECT_EQ(board.cpu().instructions(), done + 1);
    std::string clear = w.set;
    clear[0] = 'z';
    ASSERT_EQ(exchange(c, clear), "OK");
  }
  EXPECT_EQ(exchange(c, "Z2,c000100,0"), "E16");
  EXPECT_EQ(exchange(c, "Z5,c000100,4"), "");
  // None left: the loop runs on until Ctrl-C.
  c.send("c");
  pump([&] { return board.cpu().reg(0) > 1000; });
  c.send_raw("\x03");
  EXPECT_EQ(reply(c).substr(0, 3), "T02");
}

TEST_F(GdbSession, ChecksumsAndSizesAreEnforced) {
  Client c(gdb.port());
  c.send_raw("$g#00");
  pump([&] { return c.receive() && !c.in_.empty(); });
  EXPECT_EQ(c.in_, "-");
  c.in_.clear();
  EXPECT_EQ(exchange(c, "m0c000000,4"), "010080e2");
  c.send(std::string(3 * GdbPacketReader::kMaxData, 'm'));
  EXPECT_EQ(reply(c), "E07");
  EXPECT_EQ(exchange(c, "?").substr(0, 3), "T05");
  // A '-' for a reply has it sent again.
  c.send_raw("-");
  EXPECT_EQ(reply(c).substr(0, 3), "T05");
}

TEST_F(GdbSession, OneDebuggerAtATimeAnyNumberOfTimes) {
  for (int round = 0; round < 4; ++round) {
    Client first(gdb.port());
    // The board waits for the first debugger at reset; later ones stop it where it runs.
    EXPECT_EQ(exchange(first, "?").substr(0, 3), round == 0 ? "T05" : "T02");
    EXPECT_TRUE(gdb.holding());
    Client second(gdb.port());
    second.send("qSupported");
    bool open = true;
    pump([&] { return !(open = second.receive()); }, std::chrono::milliseconds(500));
    EXPECT_FALSE(open) << "a second debugger is refused while one is attached";
    EXPECT_EQ(second.in_, std::string("+").append(
                              with_checksum("E.a debugger is already attached to this board")))
        << "the reason, as the answer to its first packet";
    EXPECT_EQ(exchange(first, "Z0,c000004,4"), "OK");
    // Half the rounds detach, half just go away: either way the breakpoints go with them and
    // the board runs on.
    if (round % 2 == 0)
      EXPECT_EQ(exchange(first, "D"), "OK");
    else
      first.close();
    pump([&] { return !gdb.attached(); });
    EXPECT_FALSE(gdb.holding());
    const std::uint32_t r0 = board.cpu().reg(0);
    gdb.run_until(board.now() + sim::kPsPerMs);
    EXPECT_GT(board.cpu().reg(0), r0 + 100);
  }
  EXPECT_FALSE(gdb.kill_requested());
}

}  // namespace
