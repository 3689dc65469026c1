/*
 * Turns one text message from a page into a typed command, and settles two matters for the HTTP
 * side: which embedded file a target names and whether an origin may open a WebSocket. Nothing is
 * kept between calls. A message is checked for size, JSON, kind, then fields; the first failure
 * fills the caller's error text and yields nullopt.
 */
#include "frontends/panel_protocol.hpp"

#include <nlohmann/json.hpp>

#include "frontends/latin1.hpp"

namespace sim::web {
struct Asset {
  const char* url;
  const unsigned char* bytes;
  std::size_t size;
};
extern const Asset kAssets[];
extern const std::size_t kAssetCount;
}  // namespace sim::web

namespace sim::panel {
namespace {

std::string_view content_type(std::string_view url) {
  // The length test comes first: for a url shorter than the suffix the subtraction would wrap and
  // substr would throw.
  auto ends = [&](std::string_view s) {
    return url.size() >= s.size() && url.substr(url.size() - s.size()) == s;
  };
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg") || ends(".ico")) return "image/svg+xml";  // the icon is drawn as SVG
  return "text/html; charset=utf-8";
}

}  // namespace

std::string error_message(std::string_view error) {
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
  return nlohmann::json{{"t", "error"}, {"error", error}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Command> parse_command(std::string_view message, std::string& error) {
  if (message.size() > kMaxMessage) {
    error = "message too long";
    return std::nullopt;
  }
  // With exceptions off, malformed JSON comes back as a discarded value.
  const auto j = nlohmann::json::parse(message, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    error = "not a JSON object";
    return std::nullopt;
  }
  const auto t = j.find("t");
  if (t == j.end() || !t->is_string()) {
    error = "no message kind \"t\"";
    return std::nullopt;
  }
  // Sets the error itself, so callers just return nullopt. An empty result means missing or not a
  // boolean, which differs from false.
  auto flag = [&](const char* name) -> std::optional<bool> {
    const auto f = j.find(name);
    if (f == j.end() || !f->is_boolean()) {
      error = std::string("\"") + name + "\" should be true or false";
      return std::nullopt;
    }
    return f->get<bool>();
  };
  const std::string& kind = t->get_ref<const std::string&>();
  if (kind == "key" || kind == "button") {
    const auto which = j.find(kind == "key" ? "key" : "button");
    // Stays -1 for a missing field, a non-string or an unknown button, so one test below covers
    // them.
    int key = -1;
    if (which != j.end() && which->is_string()) {
      const auto& s = which->get_ref<const std::string&>();
      key = kind == "key"  ? key_from_label(s)
            : s == "left"  ? kLeftButton
            : s == "right" ? kRightButton
                           : -1;
    }
    if (key < 0) {
      error = kind == "key" ? "\"key\" should be one of 0-9, A-F"
                            : "\"button\" should be left or right";
      return std::nullopt;
    }
    const auto down = flag("down");
    if (!down) return std::nullopt;
    return Press{key, *down};
  }
  if (kind == "type") {
    const auto text = j.find("text");
    if (text == j.end() || !text->is_string()) {
      error = "\"text\" should be a string";
      return std::nullopt;
    }
    Utf8ToLatin1 decoder;
    EnterAsLineFeed enter;
    std::string latin1;
    // Line ends are settled on raw bytes before decoding, which works because CR and LF never
    // occur inside a multi-byte UTF-8 sequence. A negative result means there is nothing to pass
    // on.
    for (char c : text->get_ref<const std::string&>())
      if (const int b = enter.feed(static_cast<std::uint8_t>(c)); b >= 0)
        decoder.feed(static_cast<std::uint8_t>(b), latin1);
    return TypeText{std::move(latin1)};
  }
  if (kind == "run") {
    const auto paused = flag("paused");
    if (!paused) return std::nullopt;
    return SetPaused{*paused};
  }
  if (kind == "speed") {
    const auto fast = flag("fast");
    if (!fast) return std::nullopt;
    return SetFast{*fast};
  }
  if (kind == "reset") return Reset{};
  if (kind == "back") {
    const auto time = j.find("time");
    // The negated >= would refuse a NaN too.
    if (time == j.end() || !time->is_number() || !(time->get<double>() >= 0)) {
      error = "\"time\" should be a number of seconds, 0 or more";
      return std::nullopt;
    }
    return GoBack{time->get<double>()};
  }
  if (kind == "save") return SaveState{};
  error = "unknown message kind";
  return std::nullopt;
}

bool origin_allowed(std::string_view origin, std::uint16_t port) {
  // The whole string must match, scheme and port included, so an empty origin is refused.
  const std::string p = ":" + std::to_string(port);
  return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
}

std::optional<File> find_file(std::string_view target) {
  // "/panel.js?v=2" becomes "/panel.js"; without a query the position is npos and the whole target
  // stays.
  target = target.substr(0, target.find_first_of("?#"));
  if (target == "/") target = "/index.html";
  for (std::size_t i = 0; i < web::kAssetCount; ++i) {
    const web::Asset& a = web::kAssets[i];
    // Only an exact table entry matches; the body is a view of the embedded bytes, not a copy.
    if (target == a.url)
      return File{{reinterpret_cast<const char*>(a.bytes), a.size}, content_type(a.url)};
  }
  return std::nullopt;
}

}  // namespace sim::panel
