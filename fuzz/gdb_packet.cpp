// The GDB server's packet reader and packet handling on any bytes from a debugger: the reader
// never holds more than its limit, every packet it passes on survives being framed again, every
// reply is a frame gdb can read back, and no packet crashes the server or the board.
#include "frontends/gdb_packet.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "board/board.hpp"
#include "frontends/gdb.hpp"

namespace {

std::string frame_plain(const std::string& data) {
  unsigned sum = 0;
  for (char c : data) sum += static_cast<unsigned char>(c);
  static constexpr char kHex[] = "0123456789abcdef";
  return "$" + data + "#" + kHex[(sum >> 4) & 15] + kHex[sum & 15];
}

// A reply frame as gdb reads it (checksum, then runs expanded); traps on a malformed one.
std::string unframe(const std::string& f) {
  if (f.size() < 4 || f[0] != '$' || f[f.size() - 3] != '#') __builtin_trap();
  unsigned sum = 0;
  std::string out;
  for (std::size_t i = 1; i < f.size() - 3; ++i) {
    const char c = f[i];
    sum += static_cast<unsigned char>(c);
    if (c == '$' || c == '#') __builtin_trap();
    if (c != '*') {
      out += c;
      continue;
    }
    if (out.empty() || i + 1 >= f.size() - 3) __builtin_trap();
    const char n = f[++i];
    sum += static_cast<unsigned char>(n);
    if (n < ' ' || n > '~' || n == '$' || n == '#' || n == '+' || n == '-') __builtin_trap();
    out.append(static_cast<std::size_t>(n - 29), out.back());
  }
  if (std::stoul(f.substr(f.size() - 2), nullptr, 16) != (sum & 0xff)) __builtin_trap();
  return out;
}

struct Rig {
  Rig() {
    board.log().set_echo(nullptr);
    board.reset();
    server.set_quiet(true);
  }
  sim::Board board;
  sim::GdbServer server{board, 0, true};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig rig;
  sim::GdbPacketReader reader;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (char c : bytes) {
    const auto ev = reader.feed(c);
    if (reader.buffered() > sim::GdbPacketReader::kMaxData) __builtin_trap();
    if (!ev || ev->kind != sim::GdbPacketReader::Kind::Packet) continue;
    // The packet framed again reads back as itself.
    sim::GdbPacketReader again;
    const auto back = again.feed(frame_plain(ev->data));
    if (back.size() != 1 || back[0].kind != sim::GdbPacketReader::Kind::Packet ||
        back[0].data != ev->data)
      __builtin_trap();
    // Packets that would end the session or let the board run are left out: the rig's board
    // stays where it is.
    const char k = ev->data.empty() ? 0 : ev->data[0];
    if (k == 'c' || k == 's' || k == 'C' || k == 'S' || k == 'k' || k == 'D' || k == 'v') continue;
    if (const auto reply = rig.server.handle(ev->data)) {
      std::string text;
      for (char r : *reply)
        if (r != '$' && r != '#' && r != '}' && r != '*') text += r;
      if (text.size() != reply->size()) __builtin_trap();  // replies are plain text
      if (unframe(sim::gdb_frame(*reply)) != *reply) __builtin_trap();
    }
  }
  return 0;
}
