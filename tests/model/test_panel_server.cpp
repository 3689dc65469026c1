// The front panel's server and protocol without a browser: what a page may send and what it is
// answered, the HTTP side's limits, presses played on the board's clock, and a page that stops
// reading not holding back another.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
// GCC 12 sees a maybe-uninitialized optional inside Beast's response parser once inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// clang-format off
#include <boost/asio.hpp>
#include <boost/beast.hpp>
// clang-format on

#include "board/board.hpp"
#include "frontends/panel.hpp"
#include "frontends/panel_protocol.hpp"

namespace sim {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Each command appears in an accepted form, followed by near misses: a key off the pad, a missing
// field, a wrong type, a negative time, an unknown command, a non-object and broken JSON.
// Lower-case f is a valid key, and 0 is the earliest valid time.
TEST(PanelProtocol, CommandsAndTheirErrors) {
  struct Case {
    const char* message;
    bool ok;
  } cases[] = {
      {R"({"t":"key","key":"A","down":true})", true},
      {R"({"t":"key","key":"f","down":false})", true},
      {R"({"t":"button","button":"right","down":true})", true},
      {R"({"t":"type","text":"21\r"})", true},
      {R"({"t":"run","paused":true})", true},
      {R"({"t":"speed","fast":false})", true},
      {R"({"t":"reset"})", true},
      {R"({"t":"back","time":12.5})", true},
      {R"({"t":"back","time":0})", true},
      {R"({"t":"save"})", true},
      {R"({"t":"key","key":"G","down":true})", false},
      {R"({"t":"key","key":"AA","down":true})", false},
      {R"({"t":"key","key":"1"})", false},
      {R"({"t":"key","key":1,"down":true})", false},
      {R"({"t":"button","button":"middle","down":true})", false},
      {R"({"t":"type","text":5})", false},
      {R"({"t":"run","paused":"yes"})", false},
      {R"({"t":"back"})", false},
      {R"({"t":"back","time":-1})", false},
      {R"({"t":"back","time":"12"})", false},
      {R"({"t":"fly"})", false},
      {R"({"key":"A"})", false},
      {R"([1,2,3])", false},
      {R"({"t":"key",)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto cmd = panel::parse_command(c.message, error);
    EXPECT_EQ(cmd.has_value(), c.ok) << c.message;
    // The error text must be set exactly when no command comes back. It is declared inside the
    // loop so that one case's message cannot leak into the next.
    EXPECT_EQ(error.empty(), c.ok) << c.message << ": " << error;
  }
  std::string error;
  // The text alone fills kMaxMessage, so the JSON around it takes the message past the cap. It is
  // otherwise well formed, which leaves its length as the reason for refusal.
  const std::string huge = R"({"t":"type","text":")" + std::string(panel::kMaxMessage, 'x') + "\"}";
  EXPECT_FALSE(panel::parse_command(huge, error));

  // In these raw literals \r is a JSON escape that the JSON parser decodes. The UTF-8 ñ takes two
  // bytes and must come out as the single Latin-1 byte F1, and a lone CR becomes the newline that
  // stands for Enter.
  auto typed = panel::parse_command(R"({"t":"type","text":"Año\r"})", error);
  ASSERT_TRUE(typed);
  EXPECT_EQ(std::get<panel::TypeText>(*typed).latin1, "A\xF1o\n");
  typed = panel::parse_command(R"({"t":"type","text":"21\r\n12\r\n"})", error);
  EXPECT_EQ(std::get<panel::TypeText>(*typed).latin1, "21\n12\n") << "CR LF is one Enter";
  // A push button yields the same Press type as a keypad key, told apart by its key value.
  auto button = panel::parse_command(R"({"t":"button","button":"left","down":true})", error);
  EXPECT_EQ(std::get<panel::Press>(*button).key, panel::kLeftButton);
}

TEST(PanelProtocol, FilesAndOrigins) {
  // The query is ignored when a target is looked up, so /panel.js?v=1 finds /panel.js. Otherwise
  // the name must match a known one in full, with its leading slash, which is why the near misses
  // below find nothing.
  for (const char* target :
       {"/", "/index.html", "/panel.js?v=1", "/panel.css", "/xterm.js", "/xterm.css"}) {
    const auto f = panel::find_file(target);
    ASSERT_TRUE(f) << target;
    EXPECT_FALSE(f->body.empty()) << target;
  }
  EXPECT_NE(panel::find_file("/")->body.find("<canvas id=\"lcd\""), std::string_view::npos);
  EXPECT_EQ(panel::find_file("/panel.js")->type, "text/javascript; charset=utf-8");
  EXPECT_EQ(panel::find_file("/favicon.ico")->type, "image/svg+xml") << "browsers ask for it";
  for (const char* target : {"/../etc/passwd", "/index.htm", "", "panel.js", "/web/panel.js"})
    EXPECT_FALSE(panel::find_file(target)) << target;
  EXPECT_FALSE(panel::origin_allowed("", 8080)) << "no page";
  // An origin must match in host and in port: the same host on 8081 is refused when the server is
  // on 8080.
  EXPECT_TRUE(panel::origin_allowed("http://127.0.0.1:8080", 8080));
  EXPECT_TRUE(panel::origin_allowed("http://localhost:8080", 8080));
  EXPECT_FALSE(panel::origin_allowed("http://127.0.0.1:8081", 8080));
  EXPECT_FALSE(panel::origin_allowed("http://example.com", 8080));
}

// Runs a real board behind a real TCP server on the loopback address, with Beast as the client.
// The server is declared after the board it refers to, so it is destroyed first. Board time moves
// when a test calls advance, not with the wall clock.
struct PanelServerTest : ::testing::Test {
  Board board;
  std::unique_ptr<PanelServer> server;
  net::io_context ioc;

  void SetUp() override {
    board.log().set_echo(nullptr);
    board.reset();
    // Port 0 lets the system choose a free port, so tests need no fixed one; server->port() then
    // tells which it is.
    server = std::make_unique<PanelServer>(board, 0, true);
  }

  tcp::endpoint at() const { return {net::ip::make_address("127.0.0.1"), server->port()}; }

  // Sends the bytes as given, so a test can also send malformed or oversized requests that an HTTP
  // client library would not build. Returns the status and body, with status 0 when no complete
  // response could be read.
  std::pair<unsigned, std::string> get(const std::string& raw) {
    beast::tcp_stream s(ioc);
    s.connect(at());
    s.expires_after(std::chrono::seconds(5));
    net::write(s, net::buffer(raw));
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(s, buf, res, ec);
    return {ec ? 0u : res.result_int(), res.body()};
  }

  // The origin has to carry the port chosen at run time, because the server compares it with its
  // own.
  std::string page() const { return "http://127.0.0.1:" + std::to_string(server->port()); }

  // A WebSocket as the page opens it (or with another Origin, or none when empty).
  std::unique_ptr<websocket::stream<beast::tcp_stream>> open(
      std::optional<std::string> origin = {}) {
    auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(ioc);
    beast::get_lowest_layer(*ws).connect(at());
    const std::string o = origin.value_or(page());
    if (!o.empty())
      ws->set_option(websocket::stream_base::decorator(
          [o](websocket::request_type& r) { r.set(http::field::origin, o); }));
    // A refused upgrade makes the handshake throw beast::system_error, which is what the tests of
    // forbidden origins expect.
    ws->handshake("127.0.0.1", "/ws");
    return ws;
  }

  // Reads text messages until one satisfies `want`, the board's thread syncing meanwhile.
  nlohmann::json read_until(websocket::stream<beast::tcp_stream>& ws,
                            const std::function<bool(const nlohmann::json&)>& want) {
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(5));
    std::atomic<bool> reading{true};
    // ws.read blocks this thread, so a second one stands in for the board's loop and keeps calling
    // sync, which applies the page's commands and publishes the state. The clock is left alone, so
    // waiting here does not advance board time.
    std::thread board_thread([&] {
      while (reading) {
        server->sync();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    // Stops and joins the thread on every way out, including an exception from ws.read; destroying
    // a std::thread that is still joinable would end the program. Being declared after the thread,
    // it is destroyed before it. It also means that no sync runs in the background once read_until
    // has returned.
    struct Join {
      std::atomic<bool>& flag;
      std::thread& t;
      ~Join() {
        flag = false;
        t.join();
      }
    } join{reading, board_thread};
    // Bounds the wait by messages received. Binary messages are skipped but count too, and text
    // messages that do not match are dropped, so a caller must ask for messages in the order they
    // arrive.
    for (int i = 0; i < 500; ++i) {
      beast::flat_buffer buf;
      ws.read(buf);
      if (!ws.got_text()) continue;
      auto j = nlohmann::json::parse(beast::buffers_to_string(buf.data()));
      if (want(j)) return j;
    }
    ADD_FAILURE() << "no such message";
    return {};
  }
  void send(websocket::stream<beast::tcp_stream>& ws, const std::string& text) {
    ws.text(true);
    ws.write(net::buffer(text));
  }
  // Moves the board's clock and then syncs once on the test's own thread. This must not overlap
  // read_until, whose thread calls sync as well.
  void advance(Picos d) {
    board.clock().advance_to(board.now() + d);
    server->sync();
  }
};

TEST_F(PanelServerTest, HttpAnswersAndLimits) {
  EXPECT_EQ(get("GET / HTTP/1.1\r\nHost: x\r\n\r\n").first, 200u);
  auto state = get("GET /state.json HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(state.first, 200u);
  EXPECT_TRUE(nlohmann::json::parse(state.second).contains("leds"));
  // A PNG file starts with a non-text byte followed by the letters PNG, hence the substring from
  // 1.
  EXPECT_EQ(get("GET /lcd.png HTTP/1.1\r\nHost: x\r\n\r\n").second.substr(1, 3), "PNG");
  EXPECT_EQ(get("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n").first, 404u);
  EXPECT_EQ(get("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi").first, 405u);
  // The header value alone is as long as the cap, so with the request line and field name the
  // header exceeds it.
  EXPECT_EQ(
      get("GET / HTTP/1.1\r\nX: " + std::string(panel::kMaxRequestHeader, 'a') + "\r\n\r\n").first,
      431u);
  // The same method with a 2-byte body got 405 above; here the body's size is what decides the
  // answer.
  EXPECT_EQ(
      get("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'))
          .first,
      413u);
  EXPECT_EQ(get("BLAH\r\n\r\n").first, 400u);
}

TEST_F(PanelServerTest, NoCrowdOfClientsLocksThePageOut) {
  const std::string page_request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // Idle connections, and slow ones that never finish their request.
  std::vector<std::unique_ptr<tcp::socket>> crowd;
  // Even-numbered connections send nothing; odd ones send a request line and one field but not the
  // blank line that ends a header. The vector keeps all 100 open to the end of the test.
  for (int i = 0; i < 100; ++i) {
    crowd.push_back(std::make_unique<tcp::socket>(ioc));
    crowd.back()->connect(at());
    if (i % 2) net::write(*crowd.back(), net::buffer(std::string("GET / HTTP/1.1\r\nX-a: b\r\n")));
  }
  // Gives the server time to accept the crowd, so that the next request really competes with it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(get(page_request).first, 200u) << "past idle and slow connections";
  // WebSockets of clients that are no page are refused; those of idle pages give way to a new
  // one.
  for (int i = 0; i < 40; ++i) EXPECT_THROW(open(""), beast::system_error) << "no Origin";
  std::vector<std::unique_ptr<websocket::stream<beast::tcp_stream>>> idle_pages;
  // These handshakes complete, but the pages never read. They stay open on this side, so any that
  // disappear were dropped by the server.
  for (int i = 0; i < 40; ++i) idle_pages.push_back(open());
  EXPECT_EQ(get(page_request).first, 200u) << "past idle pages";
  auto live = open();
  // Being accepted is not enough: the newest page must also have its command carried out and see
  // the result.
  send(*live, R"({"t":"run","paused":true})");
  read_until(*live, [](const nlohmann::json& j) { return j["t"] == "state" && j["paused"]; });
  // 41 pages were opened, so a count below 40 shows that older ones were closed to make room.
  EXPECT_LT(server->clients(), 40);
}

TEST_F(PanelServerTest, AConnectionThatSendsNoRequestIsClosed) {
  tcp::socket idle(ioc);
  idle.connect(at());
  tcp::socket slow(ioc);
  slow.connect(at());
  // The request line arrives but the header is never finished, so sending a few bytes must not
  // keep a connection open.
  net::write(slow, net::buffer(std::string("GET / HTTP/1.1\r\n")));
  const auto t0 = std::chrono::steady_clock::now();
  // Each read blocks until the server closes that connection, seen as end of file. Both
  // connections wait at the same time, so the 8 seconds cover the two together.
  for (tcp::socket* s : {&idle, &slow}) {
    char c;
    beast::error_code ec;
    s->read_some(net::buffer(&c, 1), ec);
    EXPECT_EQ(ec, net::error::eof);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
}

TEST_F(PanelServerTest, ConsoleTextSaysWhereInTheConsoleItIs) {
  // UART0 sends, as the firmware has it do; the console is what it sent.
  board.write32(0x01d00000, 0x03);  // ULCON0: 8N1
  board.write32(0x01d00004, 0x05);  // UCON0: polled
  auto type_out = [&](const std::string& text) {
    for (char c : text) {
      // The cast keeps a byte such as F1 from being sign-extended to FFFFFFF1 where char is
      // signed.
      board.write32(0x01d00020, static_cast<std::uint8_t>(c));  // UTXH0
      advance(kPsPerMs);
    }
  };
  auto con = [&](websocket::stream<beast::tcp_stream>& ws) {
    return read_until(ws, [](const nlohmann::json& j) { return j["t"] == "con"; });
  };
  // Sent before any page is connected, so the first page must receive it as backlog, starting at
  // 0.
  type_out("abc");
  auto first = open();
  // The greeting is awaited first because read_until discards what it passes over; asking for the
  // console first would lose it.
  const auto hello = read_until(*first, [](const nlohmann::json& j) { return j["t"] == "hello"; });
  auto c = con(*first);
  EXPECT_EQ(c["at"], 0);
  EXPECT_EQ(c["data"], "abc");
  type_out("d\xF1");
  c = con(*first);
  // The position counts bytes sent by the UART: abc took 0 to 2, so the new text starts at 3. The
  // F1 byte counts as one, although it travels as the two-byte UTF-8 form of ñ.
  EXPECT_EQ(c["at"], 3);
  EXPECT_EQ(c["data"], "d\u00f1");
  // A page that connects again gets the console so far, and where it starts.
  auto again = open();
  // Both greetings must carry the same run value, since the board was not restarted between the
  // two connections.
  EXPECT_EQ(read_until(*again, [](const nlohmann::json& j) { return j["t"] == "hello"; })["run"],
            hello["run"]);
  c = con(*again);
  EXPECT_EQ(c["at"], 0);
  EXPECT_EQ(c["data"], "abcd\u00f1");
}

TEST_F(PanelServerTest, WebSocketRefusesOtherOriginsAndAnswersErrors) {
  EXPECT_THROW(open("http://example.com"), beast::system_error);
  auto ws = open("http://127.0.0.1:" + std::to_string(server->port()));
  send(*ws, "nonsense");
  auto e = read_until(*ws, [](const nlohmann::json& j) { return j["t"] == "error"; });
  EXPECT_EQ(e["error"], "not a JSON object");
  // Q is not on the keypad. The command must bring an error and close no contact, and its being
  // answered at all shows that the earlier nonsense did not end the connection.
  send(*ws, R"({"t":"key","key":"Q","down":true})");
  read_until(*ws, [](const nlohmann::json& j) { return j["t"] == "error"; });
  EXPECT_EQ(board.get<Keypad>().contacts(), 0);
  // Past the size cap the connection is closed.
  send(*ws, std::string(panel::kMaxMessage + 1, ' '));
  beast::flat_buffer buf;
  beast::error_code ec;
  // Messages sent before the close may still be waiting, so it reads on until a read fails, 100
  // times at most.
  for (int i = 0; i < 100 && !ec; ++i) {
    server->sync();
    beast::get_lowest_layer(*ws).expires_after(std::chrono::milliseconds(200));
    ws->read(buf, ec);
  }
  EXPECT_TRUE(ec);
}

TEST_F(PanelServerTest, PressesAreQueuedHeldAndPlayedInTurn) {
  auto ws = open();
  // A click on 5 and one on 6 at once, then 7 held.
  for (const char* m :
       {R"({"t":"key","key":"5","down":true})", R"({"t":"key","key":"5","down":false})",
        R"({"t":"key","key":"6","down":true})", R"({"t":"key","key":"6","down":false})",
        R"({"t":"key","key":"7","down":true})"})
    send(*ws, m);
  // Three presses are queued: 5, 6 and 7. The one being played counts too, as key 5 is already
  // down when the count is 3.
  read_until(*ws, [](const nlohmann::json& j) { return j["t"] == "state" && j["queued"] == 3; });
  EXPECT_EQ(board.get<Keypad>().contacts(), 1 << 5);
  // Stops 1 ms short of each limit and then steps onto it, which pins both the hold and the gap to
  // within a millisecond. Key 5 goes up at kPressHold, and key 6 goes down kPressGap later.
  advance(kPressHold - kPsPerMs);
  EXPECT_EQ(board.get<Keypad>().contacts(), 1 << 5) << "a click holds the key for kHold";
  advance(kPsPerMs);
  EXPECT_EQ(board.get<Keypad>().contacts(), 0);
  advance(kPressGap - kPsPerMs);
  EXPECT_EQ(board.get<Keypad>().contacts(), 0) << "kGap between presses";
  advance(kPsPerMs);
  EXPECT_EQ(board.get<Keypad>().contacts(), 1 << 6);
  advance(kPressHold);
  advance(kPressGap);
  EXPECT_EQ(board.get<Keypad>().contacts(), 1 << 7);
  // No release has been sent for 7, so the hold time is a minimum and not a fixed length.
  advance(10 * kPsPerSec);
  EXPECT_EQ(board.get<Keypad>().contacts(), 1 << 7) << "held as long as the page holds it";
  // The minimum hold is long past, so this release takes effect without any further board time.
  send(*ws, R"({"t":"key","key":"7","down":false})");
  read_until(*ws, [](const nlohmann::json& j) { return j["t"] == "state" && j["queued"] == 0; });
  EXPECT_EQ(board.get<Keypad>().contacts(), 0);
}

TEST_F(PanelServerTest, APageThatStopsReadingHoldsNoOneBack) {
  auto stalled = open();
  auto live = open();
  // The client's handshake can finish before the server counts the page, so allow up to about half
  // a second for both to appear.
  for (int i = 0; i < 100 && server->clients() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(server->clients(), 2);
  // The stalled page reads nothing, not even its greeting; the live one goes on being served.
  for (int round = 0; round < 40; ++round) {
    send(*live, round % 2 ? R"({"t":"run","paused":false})" : R"({"t":"run","paused":true})");
    // Even rounds pause and odd ones resume. The wanted value flips every round, so a state left
    // over from the previous round cannot satisfy the wait.
    const bool want = round % 2 == 0;
    read_until(*live, [want](const nlohmann::json& j) {
      return j["t"] == "state" && j["paused"] == want;
    });
  }
  // The stalled page is still connected after 40 rounds: the live one was served beside it, not in
  // its place.
  EXPECT_EQ(server->clients(), 2);
}

}  // namespace
}  // namespace sim
