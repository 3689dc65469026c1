// A debugger's end of a loopback connection to a GdbServer served on the caller's own thread:
// each packet is sent, then the server and its board are pumped as the board's run loop pumps
// them until the reply has come. Shared by the firmware tests and the debugger's benchmark.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "board/board.hpp"
#include "frontends/gdb.hpp"

namespace sim::testing {

class GdbClient {
 public:
  // Connects, acknowledges and turns acknowledgements off; connected() says whether it could.
  GdbClient(Board& board, GdbServer& server) : board_(board), server_(server) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    send_raw("+");
    if (connected_) connected_ = exchange("QStartNoAckMode").has_value();
  }
  ~GdbClient() { close(); }
  GdbClient(const GdbClient&) = delete;
  GdbClient& operator=(const GdbClient&) = delete;

  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The reply's payload with its runs expanded, or nothing when none came within `patience`.
  std::optional<std::string> exchange(const std::string& data,
                                      std::chrono::seconds patience = std::chrono::minutes(2)) {
    unsigned sum = 0;
    for (char c : data) sum += static_cast<unsigned char>(c);
    char cs[4];
    std::snprintf(cs, sizeof cs, "#%02x", sum & 0xff);
    send_raw("$" + data + cs);
    const auto give_up = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < give_up) {
      server_.poll();
      if (server_.holding())
        server_.wait(std::chrono::milliseconds(1));
      else
        server_.run_until(board_.now() + 10 * kPsPerMs);
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) in_.append(buf, static_cast<std::size_t>(n));
      if (auto reply = take_reply()) return reply;
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> take_reply() {
    const auto start = in_.find('$');
    if (start == std::string::npos) return std::nullopt;
    const auto end = in_.find('#', start);
    if (end == std::string::npos || end + 3 > in_.size()) return std::nullopt;
    std::string got;
    for (std::size_t i = start + 1; i < end; ++i) {
      if (in_[i] == '*' && !got.empty() && i + 1 < end)
        got.append(static_cast<std::size_t>(in_[++i] - 29), got.back());
      else
        got += in_[i];
    }
    in_.erase(0, end + 3);
    return got;
  }
  void send_raw(const std::string& s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }

  Board& board_;
  GdbServer& server_;
  int fd_ = -1;
  bool connected_ = false;
  std::string in_;
};

}  // namespace sim::testing
