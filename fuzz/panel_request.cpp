// Fuzzes what the front panel reads from a page: HTTP requests (parsed with the server's limits,
// then routed) and WebSocket messages (parsed into commands). Neither may crash, hang or accept
// what it should refuse.
//
// The first byte picks the reader: even an HTTP request, odd a WebSocket message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
// clang-format off
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
// clang-format on

#include "frontends/panel_protocol.hpp"

namespace http = boost::beast::http;

namespace {

void request(std::string_view bytes) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(sim::panel::kMaxRequestHeader);
  parser.body_limit(sim::panel::kMaxRequestBody);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec || !parser.is_header_done()) return;
  const auto& req = parser.get();
  if (auto f = sim::panel::find_file(std::string(req.target())))
    if (f->body.empty() || f->type.empty()) std::abort();
  (void)sim::panel::origin_allowed(std::string(req[http::field::origin]), 8080);
}

void message(std::string_view bytes) {
  std::string error;
  auto c = sim::panel::parse_command(bytes, error);
  if (!c && error.empty()) std::abort();  // a refusal always says why
  if (!c && sim::panel::error_message(error).empty()) std::abort();
  if (c && bytes.size() > sim::panel::kMaxMessage) std::abort();
  if (auto* p = c ? std::get_if<sim::panel::Press>(&*c) : nullptr)
    if (p->key < 0 || p->key > sim::panel::kRightButton) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1)
    message(rest);
  else
    request(rest);
  return 0;
}
