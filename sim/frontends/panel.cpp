#include "frontends/panel.hpp"

#include <httplib.h>
#include <lodepng.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "board/board.hpp"

namespace sim {
namespace {

constexpr int kWidth = 320, kHeight = 240;

constexpr const char* kPage = R"HTML(<!doctype html>
<html lang="es"><head><meta charset="utf-8"><title>S3CEV40</title>
<style>
body{font-family:sans-serif;background:#2b2d31;color:#eee;display:flex;gap:24px;padding:16px}
#lcd{width:640px;height:480px;image-rendering:pixelated;border:12px solid #111;background:#000}
.led{display:inline-block;width:22px;height:22px;border-radius:50%;background:#400;margin:4px}
.led.on{background:#f33;box-shadow:0 0 10px #f33}
#segs{font:bold 64px monospace;color:#f40;background:#111;padding:4px 18px;display:inline-block;min-width:40px;text-align:center}
.keys{display:grid;grid-template-columns:repeat(4,56px);gap:6px;margin-top:12px}
button{font-size:20px;height:48px}
pre{background:#111;color:#9f9;width:560px;height:420px;overflow:auto;padding:8px}
</style></head><body>
<div><img id="lcd" src="/lcd.png"><div>tiempo virtual: <span id="t"></span></div></div>
<div><div><span id="l" class="led"></span><span id="r" class="led"></span> <span id="segs"></span></div>
<div class="keys" id="keys"></div>
<div style="margin-top:8px"><button onclick="btn('left')">PB izq.</button> <button onclick="btn('right')">PB der.</button></div>
<pre id="con"></pre></div>
<script>
const keys=document.getElementById('keys');
for(const k of '0123456789ABCDEF'){const b=document.createElement('button');b.textContent=k;
b.onclick=()=>fetch('/press?key='+k,{method:'POST'});keys.appendChild(b);}
function btn(w){fetch('/button?which='+w,{method:'POST'});}
async function tick(){try{const s=await (await fetch('/state')).json();
document.getElementById('l').className='led'+(s.left?' on':'');
document.getElementById('r').className='led'+(s.right?' on':'');
document.getElementById('segs').textContent=s.segs;
document.getElementById('t').textContent=s.time;
const c=document.getElementById('con');const end=c.scrollTop+c.clientHeight>=c.scrollHeight-4;
c.textContent=s.console;if(end)c.scrollTop=c.scrollHeight;
document.getElementById('lcd').src='/lcd.png?f='+s.frame;}catch(e){}
setTimeout(tick,250);}
tick();
</script></body></html>
)HTML";

}  // namespace

struct PanelServer::Impl {
  Board& board;
  httplib::Server http;
  std::thread thread;
  std::mutex mu;
  // Published by sync(), read by the server thread.
  std::vector<unsigned char> png;
  std::uint64_t frame = 0;
  nlohmann::json state;
  // Queued by the server thread, applied by sync().
  std::deque<std::pair<char, int>> actions;  // ('k', key) or ('b', 0 left / 1 right)
  std::vector<std::uint8_t> last_levels;
  bool last_lit = false;

  explicit Impl(Board& b) : board(b) {}
};

PanelServer::PanelServer(Board& board, std::uint16_t port) : impl_(std::make_unique<Impl>(board)) {
  Impl& im = *impl_;
  im.http.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kPage, "text/html; charset=utf-8");
  });
  im.http.Get("/lcd.png", [&im](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(im.mu);
    res.set_content(std::string(im.png.begin(), im.png.end()), "image/png");
  });
  im.http.Get("/state", [&im](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(im.mu);
    res.set_content(im.state.dump(), "application/json");
  });
  im.http.Post("/press", [&im](const httplib::Request& req, httplib::Response& res) {
    const std::string k = req.get_param_value("key");
    if (k.size() != 1 || !std::isxdigit(static_cast<unsigned char>(k[0]))) {
      res.status = 400;
      return;
    }
    std::lock_guard lock(im.mu);
    im.actions.emplace_back('k', std::stoi(k, nullptr, 16));
  });
  im.http.Post("/button", [&im](const httplib::Request& req, httplib::Response& res) {
    const std::string w = req.get_param_value("which");
    if (w != "left" && w != "right") {
      res.status = 400;
      return;
    }
    std::lock_guard lock(im.mu);
    im.actions.emplace_back('b', w == "left" ? 0 : 1);
  });
  if (!im.http.bind_to_port("127.0.0.1", port))
    throw BoardError("panel: cannot listen on 127.0.0.1:" + std::to_string(port));
  im.thread = std::thread([&im] { im.http.listen_after_bind(); });
  sync();
}

PanelServer::~PanelServer() {
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void PanelServer::sync() {
  Impl& im = *impl_;
  Board& b = im.board;
  std::deque<std::pair<char, int>> todo;
  {
    std::lock_guard lock(im.mu);
    todo.swap(im.actions);
  }
  for (auto [kind, n] : todo) {
    if (kind == 'k') {
      b.keypad().set_key(n, true);
      b.clock().schedule_in(150 * kPsPerMs, "panel key release",
                            [&b, key = n] { b.keypad().set_key(key, false); });
    } else {
      const Buttons::Button which = n == 0 ? Buttons::Button::Left : Buttons::Button::Right;
      b.buttons().press(which);
      b.clock().schedule_in(150 * kPsPerMs, "panel button release",
                            [&b, which] { b.buttons().release(which); });
    }
  }
  std::vector<std::uint8_t> levels = b.lcd().panel();
  const bool lit = b.lcd().output_on();
  std::vector<unsigned char> png;
  const bool changed = levels != im.last_levels || lit != im.last_lit;
  if (changed) {
    std::vector<unsigned char> grey(levels.size());
    for (std::size_t i = 0; i < levels.size(); ++i)
      grey[i] = lit ? static_cast<unsigned char>(255 - 17 * (levels[i] & 15)) : 0;
    lodepng::encode(png, grey, kWidth, kHeight, LCT_GREY, 8);
    im.last_levels = std::move(levels);
    im.last_lit = lit;
  }
  const std::string& con = b.console();
  std::string tail = con.size() > 8000 ? con.substr(con.size() - 8000) : con;
  std::string utf8;
  for (unsigned char c : tail) {  // the console speaks ISO-8859-1
    if (c < 0x80)
      utf8 += static_cast<char>(c);
    else {
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  const int digit = b.segs().digit();
  char t[32];
  std::snprintf(t, sizeof t, "%.3f s",
                static_cast<double>(b.now()) / static_cast<double>(kPsPerSec));
  std::lock_guard lock(im.mu);
  if (changed) {
    im.png = std::move(png);
    ++im.frame;
  }
  im.state = {{"left", b.leds().left_on()},
              {"right", b.leds().right_on()},
              {"segs", digit < 0 ? std::string(" ") : std::string(1, "0123456789ABCDEF"[digit])},
              {"console", utf8},
              {"time", t},
              {"frame", im.frame}};
}

}  // namespace sim
