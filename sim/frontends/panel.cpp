#include "frontends/panel.hpp"

#include <lodepng.h>

#include <atomic>
#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it
// clang-format off
#include <boost/asio.hpp>
#include <boost/beast.hpp>
// clang-format on
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "board/board.hpp"
#include "frontends/app_view.hpp"
#include "frontends/console.hpp"
#include "frontends/panel_protocol.hpp"
#include "frontends/rewind.hpp"

namespace sim {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr unsigned kWidth = LcdController::kWidth, kHeight = LcdController::kHeight;
constexpr std::size_t kConsoleBacklog = 256 * 1024;  // what a page gets when it connects
constexpr std::size_t kTextOutboxMax = 1024 * 1024;  // console not yet written to a page
constexpr std::size_t kAudioOutboxMax = 256 * 1024;  // about one second of sound
constexpr std::size_t kMaxQueuedPresses = 256;
// Connections, HTTP and WebSocket together; past the cap the oldest HTTP connection makes room,
// so that idle or slow clients cannot keep the page from being served.
constexpr int kMaxConnections = 64;
// Pages at once; a new one takes the place of the oldest.
constexpr std::size_t kMaxPages = 8;
// A request must arrive whole this soon after its connection opened or the last answer went;
// an answer must be taken this soon.
constexpr auto kRequestTimeout = std::chrono::seconds(5);
constexpr auto kAnswerTimeout = std::chrono::seconds(10);
// A page that answers no ping for this long is gone.
constexpr auto kPageIdleTimeout = std::chrono::seconds(10);
constexpr auto kStateEvery = std::chrono::milliseconds(50);
// The board's news is gathered at most this often (a fast run syncs far more often than a page
// can draw, and pays for each gathering); what a page did is applied at every sync.
constexpr auto kPublishEvery = std::chrono::milliseconds(8);
constexpr auto kPublishEveryFast = std::chrono::milliseconds(40);
// The time line's checkpoints: one this often in virtual time while the board runs, and one
// where it is paused.
constexpr Picos kHistoryEvery = 100 * kPsPerMs;

// A message is immutable and shared, so sending one to several pages copies only a pointer. An
// empty Msg means there is nothing to send.
struct Msg {
  std::shared_ptr<const std::string> data;
  bool binary = false;
  explicit operator bool() const { return static_cast<bool>(data); }
};

Msg text_msg(std::string s) {
  return {std::make_shared<const std::string>(std::move(s)), false};
}
Msg binary_msg(std::string s) {
  return {std::make_shared<const std::string>(std::move(s)), true};
}

// `at`: how many console bytes came before these, so that a page that connects again shows
// each byte once.
std::string console_json(std::string_view latin1, std::uint64_t at) {
  return nlohmann::json{{"t", "con"}, {"at", at}, {"data", latin1_to_utf8(latin1)}}.dump();
}

// A page's key or button going down or up, or the page gone (every key it holds goes up).
struct KeyEvent {
  int key;
  const void* owner;
  enum Kind { Down, Up, Leave } kind;
};

}  // namespace

class WsSession;
class HttpSession;

// Counts a connection for as long as its session lives, or until it is let go.
class Counted {
 public:
  explicit Counted(std::atomic<int>& n) : n_(n) { ++n_; }
  ~Counted() { release(); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  void release() {
    if (counted_) --n_;
    counted_ = false;
  }

 private:
  std::atomic<int>& n_;
  bool counted_ = true;
};

struct PanelServer::Impl {
  Board& board;
  // Io thread only; before the io context, whose end ends the sessions that use them.
  std::map<std::uint64_t, std::shared_ptr<WsSession>> sessions;  // by age
  std::map<std::uint64_t, std::weak_ptr<HttpSession>> http_sessions;
  std::uint64_t next_session = 0;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::thread thread;
  AppView view;  // the application's state in RAM

  // Pages to board (io thread writes, board thread reads), under `in_mu`.
  std::mutex in_mu;
  std::deque<KeyEvent> key_events;
  std::atomic<std::size_t> queued{0};  // presses in the board's queue at the last sync
  struct Asked {
    panel::Command command;
    const void* owner;
  };
  std::deque<Asked> commands;
  std::atomic<bool> paused{false};
  std::atomic<bool> fast{false};
  std::atomic<int> clients{0};
  std::atomic<int> connections{0};

  // Board to pages (board thread writes, io thread takes), under `out_mu`.
  std::mutex out_mu;
  std::string out_console;
  Msg out_lcd, out_state;
  std::string out_audio;
  bool out_restart = false;  // the board went back: a new run whose console is out_console
  std::string out_back;      // the message that says so
  std::vector<std::pair<const void*, Msg>> out_private;  // to one page
  // True while a distribute() is posted but has not yet collected the out_ fields; keeps repeated
  // syncs from piling up posts.
  bool wake_pending = false;

  // Board thread only.
  std::string console_in;  // sent by the firmware since the last gathering, bounded
  Board::SinkId console_sink = 0;
  std::vector<std::int16_t> audio_in;  // played since the last gathering
  std::vector<std::uint8_t> last_levels;
  bool last_lit = false;
  bool have_lcd = false;
  nlohmann::json last_state_key;
  std::chrono::steady_clock::time_point last_state_at{}, last_publish_at{};
  struct Held {
    int key;
    const void* owner;
    PressQueue::Id id;
  };
  std::vector<Held> held;  // the pages' presses in the board's queue, not let go yet
  std::uint32_t last_inputs = 0;
  std::unique_ptr<Rewind> history;  // the time line's checkpoints
  std::optional<Picos> history_at;  // the virtual time of the newest
  SaveMore save_more;               // the frontends' part of a saved state

  // Io thread only.
  std::string backlog;           // the console so far (ISO-8859-1), bounded
  std::uint64_t console_at = 0;  // console bytes sent so far
  std::string run_id;            // tells a page that the board it sees again is another one
  Msg lcd_now, state_now;

  explicit Impl(Board& b) : board(b), view(b) {}

  void accept();
  void distribute();
  void wake();
  std::optional<std::string> command(const std::string& text, const void* owner);
  void leave(const void* owner);
  void keep_history();
  void go_back(double seconds);
  void save_for(const void* owner);
  void push_error(const std::string& error, const void* owner = nullptr);
  void publish();
  bool apply_key_events();
  std::uint32_t inputs();
  std::string state_json(const nlohmann::json& key_fields);
};

// One page's WebSocket.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, PanelServer::Impl& im)
      : ws_(std::move(socket)), im_(im), counted_(im.connections) {}

  void start(http::request<http::string_body> req) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kRequestTimeout;
    t.idle_timeout = kPageIdleTimeout;
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.read_message_max(panel::kMaxMessage);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      auto& im = self->im_;
      if (im.sessions.size() >= kMaxPages) im.sessions.begin()->second->close();
      self->id_ = im.next_session++;
      im.sessions.emplace(self->id_, self);
      ++im.clients;
      self->push_text(text_msg(nlohmann::json{{"t", "hello"}, {"run", im.run_id}}.dump()));
      if (!im.backlog.empty())
        self->push_text(text_msg(console_json(im.backlog, im.console_at - im.backlog.size())));
      if (self->im_.lcd_now) self->push_lcd(self->im_.lcd_now);
      if (self->im_.state_now) self->push_state(self->im_.state_now);
      self->read();
    });
  }

  void push_text(Msg m) {
    text_bytes_ += m.data->size();
    text_.push_back(std::move(m));
    // A slow page loses its oldest text first. The newest message stays even when it is over the
    // limit alone, so a large backlog still gets through.
    while (text_bytes_ > kTextOutboxMax && text_.size() > 1) {
      text_bytes_ -= text_.front().data->size();
      text_.pop_front();
    }
    pump();
  }
  void push_lcd(Msg m) {
    lcd_ = std::move(m);
    pump();
  }
  void push_state(Msg m) {
    state_ = std::move(m);
    pump();
  }
  void push_audio(Msg m) {
    audio_bytes_ += m.data->size();
    audio_.push_back(std::move(m));
    // Unlike text, sound may be dropped down to the last message: late sound is worth little.
    while (audio_bytes_ > kAudioOutboxMax && !audio_.empty()) {
      audio_bytes_ -= audio_.front().data->size();
      audio_.pop_front();
    }
    pump();
  }

  void close() {
    if (closed_) return;
    const auto self = shared_from_this();
    closed_ = true;
    im_.leave(this);
    if (const auto it = im_.sessions.find(id_); it != im_.sessions.end() && it->second == self) {
      im_.sessions.erase(it);
      --im_.clients;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  void read() {
    ws_.async_read(
        in_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  // One read is outstanding at a time; the next starts after this message has been handled and its
  // bytes consumed.
  void on_read(beast::error_code ec) {
    if (ec) return close();
    std::optional<std::string> error;
    if (!ws_.got_text()) {
      error = "binary messages are not understood";
    } else {
      error = im_.command(beast::buffers_to_string(in_.data()), this);
    }
    in_.consume(in_.size());
    if (error) push_text(text_msg(panel::error_message(*error)));
    read();
  }

  // Writes the next message: console and errors first, then the picture, the state, the sound.
  void pump() {
    // A WebSocket stream allows one write at a time. Calls made during a write just leave their
    // message queued, and the completion handler calls pump() again.
    if (writing_ || closed_) return;
    Msg next;
    if (!text_.empty()) {
      next = std::move(text_.front());
      text_.pop_front();
      text_bytes_ -= next.data->size();
    } else if (lcd_) {
      // Picture and state have one slot each, so a newer one replaces an unsent older one and a
      // slow page skips to the latest.
      next = std::move(lcd_);
      lcd_ = {};
    } else if (state_) {
      next = std::move(state_);
      state_ = {};
    } else if (!audio_.empty()) {
      next = std::move(audio_.front());
      audio_.pop_front();
      audio_bytes_ -= next.data->size();
    } else {
      return;
    }
    writing_ = true;
    // async_write does not own its buffer; current_ keeps the data alive until the handler has
    // run.
    current_ = std::move(next);
    ws_.binary(current_.binary);
    ws_.async_write(net::buffer(*current_.data),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->writing_ = false;
                      self->current_ = {};
                      if (ec) return self->close();
                      self->pump();
                    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  PanelServer::Impl& im_;
  Counted counted_;
  beast::flat_buffer in_;
  std::deque<Msg> text_, audio_;
  std::size_t text_bytes_ = 0, audio_bytes_ = 0;
  Msg lcd_, state_, current_;
  bool writing_ = false, closed_ = false;
  std::uint64_t id_ = 0;
};

// One HTTP connection: the page's files, /state.json, /lcd.png, and the upgrade to /ws.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, PanelServer::Impl& im)
      : stream_(std::move(socket)), im_(im), counted_(im.connections), id_(im.next_session++) {}
  ~HttpSession() { im_.http_sessions.erase(id_); }

  void start() {
    im_.http_sessions.emplace(id_, weak_from_this());
    read();
  }

  // Makes room for a newer connection.
  void close() {
    counted_.release();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  void read() {
    parser_.emplace();
    parser_->header_limit(panel::kMaxRequestHeader);
    parser_->body_limit(panel::kMaxRequestBody);
    stream_.expires_after(kRequestTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec == http::error::body_limit) return reply(http::status::payload_too_large, "", false);
    if (ec == http::error::header_limit)
      return reply(http::status::request_header_fields_too_large, "", false);
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
        ec == net::error::connection_reset)
      return close();
    if (ec) return reply(http::status::bad_request, "", false);
    auto& req = parser_->get();
    const std::string target(req.target());
    if (websocket::is_upgrade(req)) {
      const std::string origin(req[http::field::origin]);
      if (target != "/ws") return reply(http::status::not_found, "", false);
      if (!panel::origin_allowed(origin, im_.port))
        return reply(http::status::forbidden, "", false);
      stream_.expires_never();
      im_.http_sessions.erase(id_);
      std::make_shared<WsSession>(stream_.release_socket(), im_)->start(parser_->release());
      return;
    }
    const bool keep = req.keep_alive();
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return reply(http::status::method_not_allowed, "", keep);
    const std::string path = target.substr(0, target.find_first_of("?#"));
    if (path == "/state.json") {
      std::string body = im_.state_now ? *im_.state_now.data : "{}";
      return reply(http::status::ok, std::move(body), keep, "application/json");
    }
    if (path == "/lcd.png") {
      std::vector<unsigned char> grey(kWidth * kHeight, 0);
      if (im_.lcd_now) {
        const std::string& f = *im_.lcd_now.data;
        const bool lit = f[1] != 0;
        for (std::size_t i = 0; i < grey.size(); ++i)
          grey[i] = lit ? static_cast<unsigned char>(255 - 17 * (f[4 + i] & 15)) : 0;
      }
      std::vector<unsigned char> png;
      lodepng::encode(png, grey, kWidth, kHeight, LCT_GREY, 8);
      return reply(http::status::ok, std::string(png.begin(), png.end()), keep, "image/png");
    }
    if (auto f = panel::find_file(target))
      return reply(http::status::ok, std::string(f->body), keep, std::string(f->type));
    reply(http::status::not_found, "", keep);
  }

  void reply(http::status status, std::string body, bool keep,
             std::string type = "text/plain; charset=utf-8") {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::server, "s3cev40-sim");
    res->set(http::field::content_type, type);
    res->set(http::field::cache_control, "no-store");
    if (body.empty() && status != http::status::ok) body = std::string(obsolete_reason(status));
    res->body() = std::move(body);
    res->keep_alive(keep);
    res->prepare_payload();
    stream_.expires_after(kAnswerTimeout);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, keep](beast::error_code ec, std::size_t) {
                        if (ec || !keep) return self->close();
                        self->read();
                      });
  }

  beast::tcp_stream stream_;
  PanelServer::Impl& im_;
  Counted counted_;
  std::uint64_t id_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

void PanelServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
    if (!ec && connections >= kMaxConnections) {
      // The oldest HTTP connection makes room (it has had the longest to send its request).
      for (auto it = http_sessions.begin(); it != http_sessions.end(); ++it)
        if (auto h = it->second.lock()) {
          http_sessions.erase(it);
          h->close();
          break;
        }
    }
    if (!ec && connections < kMaxConnections)
      std::make_shared<HttpSession>(std::move(s), *this)->start();
    if (acceptor.is_open()) accept();
  });
}

std::optional<std::string> PanelServer::Impl::command(const std::string& text, const void* owner) {
  std::string error;
  auto c = panel::parse_command(text, error);
  if (!c) return error;
  std::lock_guard lock(in_mu);
  if (const auto* p = std::get_if<panel::Press>(&*c)) {
    if (p->down && queued + key_events.size() >= kMaxQueuedPresses)
      return "too many presses queued";
    key_events.push_back({p->key, owner, p->down ? KeyEvent::Down : KeyEvent::Up});
    return std::nullopt;
  }
  if (const auto* s = std::get_if<panel::SetPaused>(&*c)) paused = s->paused;
  if (const auto* s = std::get_if<panel::SetFast>(&*c)) fast = s->fast;
  if (commands.size() >= kMaxQueuedPresses) return "too many commands queued";
  commands.push_back({std::move(*c), owner});
  return std::nullopt;
}

void PanelServer::Impl::leave(const void* owner) {
  std::lock_guard lock(in_mu);
  key_events.push_back({-1, owner, KeyEvent::Leave});
}

// The caller holds out_mu, which guards wake_pending.
void PanelServer::Impl::wake() {
  if (wake_pending) return;
  wake_pending = true;
  net::post(ioc, [this] { distribute(); });
}

void PanelServer::Impl::distribute() {
  std::string con, audio, back;
  Msg lcd, state;
  bool restart = false;
  std::vector<std::pair<const void*, Msg>> to_one;
  {
    std::lock_guard lock(out_mu);
    con.swap(out_console);
    audio.swap(out_audio);
    back.swap(out_back);
    to_one.swap(out_private);
    restart = std::exchange(out_restart, false);
    lcd = std::move(out_lcd);
    state = std::move(out_state);
    out_lcd = out_state = {};
    wake_pending = false;
  }
  if (restart) {
    // Another run as far as the pages go: they start their console afresh from `con`.
    run_id = std::to_string(std::random_device{}());
    backlog.clear();
    console_at = 0;
    const Msg hello = text_msg(nlohmann::json{{"t", "hello"}, {"run", run_id}}.dump());
    for (auto& [id, s] : sessions) s->push_text(hello);
  }
  if (!con.empty()) {
    backlog += con;
    if (backlog.size() > 2 * kConsoleBacklog) backlog.erase(0, backlog.size() - kConsoleBacklog);
    Msg m = text_msg(console_json(con, console_at));
    console_at += con.size();
    for (auto& [id, s] : sessions) s->push_text(m);
  }
  if (lcd) {
    lcd_now = lcd;
    for (auto& [id, s] : sessions) s->push_lcd(lcd);
  }
  if (state) {
    state_now = state;
    for (auto& [id, s] : sessions) s->push_state(state);
  }
  if (!audio.empty()) {
    Msg m = binary_msg(std::move(audio));
    for (auto& [id, s] : sessions) s->push_audio(m);
  }
  if (!back.empty())
    for (auto& [id, s] : sessions) s->push_text(text_msg(back));
  for (auto& [owner, m] : to_one)
    for (auto& [id, s] : sessions)
      if (!owner || s.get() == owner) s->push_text(m);
}

// An error for the page `owner`, or for every page.
void PanelServer::Impl::push_error(const std::string& error, const void* owner) {
  std::lock_guard lock(out_mu);
  out_private.emplace_back(owner, text_msg(panel::error_message(error)));
  wake();
}

// A checkpoint for the time line: where the board is paused, and every kHistoryEvery while it
// runs (before what the pages asked at this sync is applied, so that going back to it drops
// that too).
void PanelServer::Impl::keep_history() {
  if (!history) return;
  if (paused) {
    history->checkpoint(Rewind::Why::Stop);
  } else if (!history_at || board.now() >= *history_at + kHistoryEvery) {
    history->checkpoint(Rewind::Why::Due);
  } else {
    return;
  }
  history_at = board.now();
}

// The board as it was at the newest checkpoint at or before `seconds` (the oldest when there is
// none so early), paused there; the checkpoints after it go, and with them what the pages did
// after it.
void PanelServer::Impl::go_back(double seconds) {
  if (!history || history->count() == 0) {
    push_error("this run keeps no time line");
    return;
  }
  const auto target = static_cast<Picos>(seconds * static_cast<double>(kPsPerSec));
  const auto places = history->places();
  Rewind::Place at = places.front();
  for (const Rewind::Place& p : places)
    if (p.time <= target) at = p;
  try {
    history->restore_before({at.cycles + 1, at.time});
  } catch (const StateError& e) {
    push_error(std::string("cannot go back: ") + e.what());
    return;
  }
  history->drop_after(at);
  history_at = at.time;
  held.clear();  // the presses the pages hold now were not there then
  paused = true;
  audio_in.clear();
  console_in = board.console();
  have_lcd = false;
  last_state_key = nullptr;
  std::lock_guard lock(out_mu);
  out_console.clear();
  out_audio.clear();
  out_restart = true;
  out_back = nlohmann::json{{"t", "back"},
                            {"time", static_cast<double>(at.time) / static_cast<double>(kPsPerSec)}}
                 .dump();
}

// The board's state as a file, to the page that asked.
void PanelServer::Impl::save_for(const void* owner) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = save_state_bytes(board, save_more);
  } catch (const StateError& e) {
    push_error(std::string("cannot save: ") + e.what(), owner);
    return;
  }
  std::string f(4, '\0');
  f[0] = static_cast<char>(panel::kFrameState);
  f.append(bytes.begin(), bytes.end());
  std::lock_guard lock(out_mu);
  out_private.emplace_back(owner, binary_msg(std::move(f)));
  wake();
}

// Hands the pages' presses to the board's queue, which plays them in turn with every other
// press, each down for kPressHold at least and kPressGap apart; a key held on a page stays down
// until it is let go. Returns whether anything changed.
bool PanelServer::Impl::apply_key_events() {
  std::deque<KeyEvent> todo;
  {
    std::lock_guard lock(in_mu);
    todo.swap(key_events);
  }
  PressQueue& presses = board.presses();
  for (const KeyEvent& e : todo) {
    if (e.kind == KeyEvent::Down) {
      held.push_back({e.key, e.owner, presses.hold(e.key)});
      continue;
    }
    for (auto it = held.begin(); it != held.end();) {
      if (it->owner == e.owner && (e.kind == KeyEvent::Leave || it->key == e.key)) {
        presses.release(it->id);
        it = held.erase(it);
        if (e.kind == KeyEvent::Up) break;
      } else {
        ++it;
      }
    }
  }
  queued = presses.queued();
  const std::uint32_t now = inputs();
  const bool moved = !todo.empty() || now != last_inputs;
  last_inputs = now;
  return moved;
}

// The keys' contacts and the buttons, as one word.
std::uint32_t PanelServer::Impl::inputs() {
  return board.get<Keypad>().contacts() |
         (board.get<Buttons>().pressed(Buttons::Button::Left) ? 1u << kLeftButton : 0) |
         (board.get<Buttons>().pressed(Buttons::Button::Right) ? 1u << kRightButton : 0);
}

std::string PanelServer::Impl::state_json(const nlohmann::json& key_fields) {
  nlohmann::json j = key_fields;
  j["t"] = "state";
  j["time"] = static_cast<double>(board.now()) / static_cast<double>(kPsPerSec);
  const Rtc::Calendar c = board.get<Rtc>().now();
  char rtc[40];
  std::snprintf(rtc, sizeof rtc, "%02d/%02d/%02d %02d:%02d:%02d", c.mday, c.mon, c.year % 100,
                c.hour, c.min, c.sec);
  j["rtc"] = rtc;
  j["mclk"] = board.clock().mclk_hz();
  j["audio_rate"] = board.get<Uda1341>().frame_rate();
  if (history && history->count() > 0)
    j["history"] = {{"from", static_cast<double>(history->places().front().time) /
                                 static_cast<double>(kPsPerSec)},
                    {"count", history->count()}};
  return j.dump();
}

void PanelServer::Impl::publish() {
  Board& b = board;
  // The console and the sound since the last sync.
  std::string new_con;
  new_con.swap(console_in);
  b.get<Uda1341>().flush();
  std::string new_audio;
  if (!audio_in.empty()) {
    const std::size_t n = audio_in.size();
    new_audio.resize(4 + 2 * n);
    new_audio[0] = static_cast<char>(panel::kFrameAudio);
    for (std::size_t i = 0; i < n; ++i) {
      const auto v = static_cast<std::uint16_t>(audio_in[i]);
      new_audio[4 + 2 * i] = static_cast<char>(v & 0xFF);
      new_audio[5 + 2 * i] = static_cast<char>(v >> 8);
    }
    audio_in.clear();
  }
  // The picture, when it changed.
  Msg lcd;
  std::vector<std::uint8_t> levels = b.get<LcdController>().panel();
  const bool lit = b.get<LcdController>().output_on();
  if (!have_lcd || lit != last_lit || levels != last_levels) {
    std::string f(4 + levels.size(), '\0');
    f[0] = static_cast<char>(panel::kFrameLcd);
    f[1] = lit ? 1 : 0;
    std::memcpy(f.data() + 4, levels.data(), levels.size());
    lcd = binary_msg(std::move(f));
    last_levels = std::move(levels);
    last_lit = lit;
    have_lcd = true;
  }
  // The state: at once when something a person sees changed, else now and then for the clock.
  nlohmann::json key;
  key["leds"] = {{"left", b.get<Leds>().left_on()}, {"right", b.get<Leds>().right_on()}};
  const int digit = b.get<Segs>().digit();
  key["segs"] = {{"latch", b.get<Segs>().latch()},
                 {"digit", digit < 0 ? nlohmann::json() : nlohmann::json(digit)}};
  key["keys"] = b.get<Keypad>().contacts();
  key["buttons"] = {{"left", b.get<Buttons>().pressed(Buttons::Button::Left)},
                    {"right", b.get<Buttons>().pressed(Buttons::Button::Right)}};
  key["paused"] = paused.load();
  key["fast"] = fast.load();
  key["lcd"] = {{"on", lit}, {"frames", b.get<LcdController>().frames()}};
  {
    std::lock_guard lock(in_mu);
    std::size_t waiting = 0;
    for (const KeyEvent& e : key_events) waiting += e.kind == KeyEvent::Down;
    key["queued"] = board.presses().queued() + waiting;
  }
  key["app"] = app_state(view);
  Msg state;
  const auto now = std::chrono::steady_clock::now();
  if (key != last_state_key || now - last_state_at >= kStateEvery) {
    state = text_msg(state_json(key));
    last_state_key = std::move(key);
    last_state_at = now;
  }
  if (new_con.empty() && new_audio.empty() && !lcd && !state) return;
  std::lock_guard lock(out_mu);
  out_console += new_con;
  if (out_console.size() > kTextOutboxMax)
    out_console.erase(0, out_console.size() - kTextOutboxMax);
  if (!new_audio.empty()) {
    if (out_audio.empty()) {
      out_audio = std::move(new_audio);
    } else {
      out_audio.append(new_audio, 4);
    }
    if (out_audio.size() > kAudioOutboxMax) out_audio.erase(4, out_audio.size() - kAudioOutboxMax);
  }
  if (lcd) out_lcd = std::move(lcd);
  if (state) out_state = std::move(state);
  wake();
}

PanelServer::PanelServer(Board& board, std::uint16_t port, bool fast)
    : impl_(std::make_unique<Impl>(board)) {
  Impl& im = *impl_;
  im.fast = fast;
  im.run_id = std::to_string(std::random_device{}());
  beast::error_code ec;
  const tcp::endpoint at(net::ip::make_address("127.0.0.1"), port);
  im.acceptor.open(at.protocol(), ec);
  if (!ec) im.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) im.acceptor.bind(at, ec);
  if (!ec) im.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw BoardError("panel: cannot listen on 127.0.0.1:" + std::to_string(port));
  im.port = im.acceptor.local_endpoint().port();
  // The console by every byte sent, as it is sent (what came before: the recent output).
  im.console_in = board.console();
  im.console_sink = board.add_console_sink([&im](std::uint8_t c) {
    im.console_in.push_back(static_cast<char>(c));
    if (im.console_in.size() > 2 * kTextOutboxMax)
      im.console_in.erase(0, im.console_in.size() - kTextOutboxMax);
  });
  sync();
  im.accept();
  im.thread = std::thread([&im] { im.ioc.run(); });
}

PanelServer::~PanelServer() {
  Impl& im = *impl_;
  im.board.remove_console_sink(im.console_sink);
  net::post(im.ioc, [&im] {
    beast::error_code ignored;
    im.acceptor.close(ignored);
    im.sessions.clear();
    im.ioc.stop();
  });
  if (im.thread.joinable()) im.thread.join();
}

void PanelServer::sync() {
  Impl& im = *impl_;
  im.keep_history();
  std::deque<Impl::Asked> todo;
  {
    std::lock_guard lock(im.in_mu);
    todo.swap(im.commands);
  }
  for (auto& [c, owner] : todo) {
    if (const auto* back = std::get_if<panel::GoBack>(&c)) {
      im.go_back(back->seconds);
    } else if (std::holds_alternative<panel::SaveState>(c)) {
      im.save_for(owner);
    } else if (auto* t = std::get_if<panel::TypeText>(&c)) {
      im.board.get<Uart>("uart0").host_send(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(t->latin1.data()), t->latin1.size()));
    } else if (std::holds_alternative<panel::Reset>(c)) {
      im.board.reset();
      for (const Impl::Held& h : im.held) im.board.presses().release(h.id);
      im.held.clear();
    }
  }
  const bool moved = im.apply_key_events();
  const auto now = std::chrono::steady_clock::now();
  if (moved || !todo.empty() ||
      now - im.last_publish_at >= (im.fast ? kPublishEveryFast : kPublishEvery)) {
    im.last_publish_at = now;
    im.publish();
  }
}

// Appends to audio_in without a lock, so it must be called on the thread that calls sync().
void PanelServer::take_audio(std::span<const std::int16_t> samples) {
  // The limit counts samples here, not bytes: past 262,144 only the newest 131,072 are kept.
  auto& in = impl_->audio_in;
  in.insert(in.end(), samples.begin(), samples.end());
  // Nobody gathers it for a while (a paused board is not): keep the last second or so.
  if (in.size() > kAudioOutboxMax) in.erase(in.begin(), in.end() - kAudioOutboxMax / 2);
}

void PanelServer::keep_history(SaveMore more, LoadMore load_more) {
  impl_->save_more = more;
  impl_->history = std::make_unique<Rewind>(impl_->board, std::move(more), std::move(load_more));
}

void PanelServer::set_state_saver(SaveMore more) {
  impl_->save_more = std::move(more);
}

bool PanelServer::paused() const {
  return impl_->paused;
}
bool PanelServer::fast() const {
  return impl_->fast;
}
std::uint16_t PanelServer::port() const {
  return impl_->port;
}
int PanelServer::clients() const {
  return impl_->clients;
}

}  // namespace sim
