#include "frontends/gdb.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "board/board.hpp"
#include "board/cpu.hpp"

namespace sim {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string hex_le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    const auto b = static_cast<std::uint8_t>(v >> (8 * i));
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parse_hex(const std::string& s, std::size_t& pos, std::uint32_t& out) {
  std::uint32_t v = 0;
  const std::size_t start = pos;
  while (pos < s.size() && nibble(s[pos]) >= 0)
    v = v << 4 | static_cast<std::uint32_t>(nibble(s[pos++]));
  out = v;
  return pos > start;
}

std::uint32_t le32_from_hex(const std::string& s, std::size_t pos) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int hi = nibble(s[pos + 2 * i]), lo = nibble(s[pos + 2 * i + 1]);
    v |= static_cast<std::uint32_t>((hi << 4) | lo) << (8 * i);
  }
  return v;
}

}  // namespace

GdbServer::GdbServer(Board& board, std::uint16_t port) : board_(board) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw BoardError("gdb: cannot create a socket");
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::listen(listen_fd_, 1) < 0) {
    ::close(listen_fd_);
    throw BoardError("gdb: cannot listen on 127.0.0.1:" + std::to_string(port));
  }
}

GdbServer::~GdbServer() {
  if (fd_ >= 0) ::close(fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool GdbServer::send_packet(const std::string& payload) {
  std::uint8_t sum = 0;
  for (char c : payload) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  std::string out = "$" + payload + "#" + kHex[sum >> 4] + kHex[sum & 15];
  for (;;) {
    if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) < 0) return false;
    char ack = 0;
    if (::recv(fd_, &ack, 1, 0) <= 0) return false;
    if (ack == '+') return true;
    if (ack != '-') return true;  // no-ack mode or stray byte
  }
}

bool GdbServer::read_packet(std::string& payload) {
  char c = 0;
  for (;;) {
    if (::recv(fd_, &c, 1, 0) <= 0) return false;
    if (c == '$') break;
    if (c == 0x03) {  // interrupt while stopped: report the stop again
      payload = "?";
      return true;
    }
  }
  payload.clear();
  while (::recv(fd_, &c, 1, 0) > 0 && c != '#') payload += c;
  char sum[2];
  if (::recv(fd_, sum, 2, MSG_WAITALL) != 2) return false;
  ::send(fd_, "+", 1, MSG_NOSIGNAL);
  return true;
}

bool GdbServer::client_interrupted() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c = 0;
  if (::recv(fd_, &c, 1, MSG_PEEK) <= 0) return true;
  if (c == 0x03) {
    ::recv(fd_, &c, 1, 0);
    return true;
  }
  return false;
}

std::string GdbServer::run_until_stop(bool step) {
  Cpu& cpu = board_.cpu();
  if (step) {
    cpu.stop_after(1);
    board_.run_for(kPsPerSec);
    return "S05";
  }
  for (;;) {
    board_.run_for(10 * kPsPerMs);
    if (board_.stop_reason() == Board::Stop::Breakpoint) return "S05";
    if (board_.stop_reason() == Board::Stop::Halted) return "S0b";
    if (fd_ >= 0 && client_interrupted()) return "S02";
  }
}

std::string GdbServer::handle(const std::string& pk) {
  Cpu& cpu = board_.cpu();
  if (pk.empty()) return "";
  std::size_t pos = 1;
  std::uint32_t a = 0, b = 0;
  switch (pk[0]) {
    case '?':
      return "S05";
    case 'g': {
      std::string s;
      for (int i = 0; i < 16; ++i) s += hex_le32(cpu.reg(i));
      s += std::string(8 * 24, '0');  // f0-f7
      s += hex_le32(0);               // fps
      s += hex_le32(cpu.cpsr());
      return s;
    }
    case 'G': {
      for (int i = 0; i < 16 && 1 + 8 * static_cast<std::size_t>(i + 1) <= pk.size(); ++i)
        cpu.set_reg(i, le32_from_hex(pk, 1 + 8 * static_cast<std::size_t>(i)));
      const std::size_t cpsr_at = 1 + 16 * 8 + 8 * 24 + 8;
      if (pk.size() >= cpsr_at + 8) cpu.set_cpsr(le32_from_hex(pk, cpsr_at));
      return "OK";
    }
    case 'p': {
      if (!parse_hex(pk, pos, a)) return "E01";
      if (a < 16) return hex_le32(cpu.reg(static_cast<int>(a)));
      if (a == 25) return hex_le32(cpu.cpsr());
      if (a < 24) return std::string(24, '0');
      return hex_le32(0);
    }
    case 'P': {
      if (!parse_hex(pk, pos, a) || pos >= pk.size() || pk[pos] != '=' || pk.size() < pos + 9)
        return "E01";
      const std::uint32_t v = le32_from_hex(pk, pos + 1);
      if (a < 16)
        cpu.set_reg(static_cast<int>(a), v);
      else if (a == 25)
        cpu.set_cpsr(v);
      return "OK";
    }
    case 'm': {
      if (!parse_hex(pk, pos, a) || pk[pos++] != ',' || !parse_hex(pk, pos, b)) return "E01";
      if (b > 0x10000) b = 0x10000;
      std::string s;
      for (std::uint32_t i = 0; i < b; ++i) {
        std::uint32_t v = 0;
        if (!board_.bus().read(a + i, 1, v)) return s.empty() ? "E14" : s;
        s += kHex[(v >> 4) & 15];
        s += kHex[v & 15];
      }
      return s;
    }
    case 'M': {
      if (!parse_hex(pk, pos, a) || pk[pos++] != ',' || !parse_hex(pk, pos, b) || pk[pos++] != ':')
        return "E01";
      if (pk.size() < pos + 2 * static_cast<std::size_t>(b)) return "E01";
      const bool rom = board_.bus().rom_writable;
      board_.bus().rom_writable = true;  // the debugger may patch the loader too
      for (std::uint32_t i = 0; i < b; ++i) {
        const int v = nibble(pk[pos + 2 * i]) << 4 | nibble(pk[pos + 2 * i + 1]);
        if (!board_.bus().write(a + i, static_cast<std::uint32_t>(v), 1)) {
          board_.bus().rom_writable = rom;
          return "E14";
        }
      }
      board_.bus().rom_writable = rom;
      cpu.invalidate(a, b);
      return "OK";
    }
    case 'Z':
    case 'z': {
      if (pk.size() < 3 || pk[1] != '0' || pk[2] != ',') return "";  // only software breakpoints
      pos = 3;
      if (!parse_hex(pk, pos, a)) return "E01";
      if (pk[0] == 'Z')
        cpu.add_breakpoint(a);
      else
        cpu.remove_breakpoint(a);
      return "OK";
    }
    case 'c':
      if (parse_hex(pk, pos, a)) cpu.set_pc(a);
      return run_until_stop(false);
    case 's':
      if (parse_hex(pk, pos, a)) cpu.set_pc(a);
      return run_until_stop(true);
    case 'H':
      return "OK";
    case 'T':
      return "OK";
    case 'k':
      killed_ = true;
      return "";
    case 'D':
      detached_ = true;
      return "OK";
    case 'q':
      if (pk.rfind("qSupported", 0) == 0) return "PacketSize=4000";
      if (pk == "qAttached") return "1";
      if (pk == "qC") return "QC1";
      if (pk == "qfThreadInfo") return "m1";
      if (pk == "qsThreadInfo") return "l";
      return "";
    case 'v':
      if (pk.rfind("vCont?", 0) == 0) return "vCont;c;s";
      if (pk.rfind("vCont;c", 0) == 0) return run_until_stop(false);
      if (pk.rfind("vCont;s", 0) == 0) return run_until_stop(true);
      return "";
    default:
      return "";
  }
}

bool GdbServer::serve() {
  std::fprintf(stderr, "s3cev40-sim: waiting for gdb on 127.0.0.1 (target remote :PORT)\n");
  fd_ = ::accept(listen_fd_, nullptr, nullptr);
  if (fd_ < 0) return true;
  std::string pk;
  while (!killed_ && !detached_ && read_packet(pk)) {
    const std::string reply = handle(pk);
    if (killed_) break;
    if (!send_packet(reply)) break;
  }
  ::close(fd_);
  fd_ = -1;
  return !killed_;
}

}  // namespace sim
