/*
 * Serves one debugger over the gdb remote protocol on a loopback TCP port. poll accepts
 * connections and passes bytes to the packet reader; handle answers each whole packet, and an
 * empty optional means that no answer goes out yet. A resume packet only changes state_: the board
 * runs in run_until, which later sends the stop report that answers it. Held keeps the board
 * still, Running and Stepping run it for the debugger, and Free runs it without one. poll and
 * run_until therefore have to be called in turn. The monitor commands reach the board directly and
 * answer with text.
 */
#include "frontends/gdb.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <span>
#include <sstream>

#include "board/board.hpp"
#include "board/cpu.hpp"
#include "frontends/messages.hpp"
#include "frontends/scenario.hpp"
#include "frontends/timeparse.hpp"

namespace sim {
namespace {

// Error replies carry the errno value that says what went wrong.
const std::string kErrFault = "E0e";    // EFAULT: nothing there to read or write
const std::string kErrInvalid = "E16";  // EINVAL: the packet is malformed
const std::string kErrTooBig = "E07";   // E2BIG: longer than the announced packet size

constexpr int kSigInt = 2, kSigTrap = 5, kSigSegv = 11;

// Register numbers of the classic layout.
constexpr std::uint32_t kRegFirstFpa = 16, kRegFps = 24, kRegCpsr = 25;
constexpr std::size_t kFpaBytes = 8 * 12;

// Registers travel in the target's byte order, lowest byte first: 0x00008021 becomes "21800000".
std::string hex_le32(std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v), static_cast<char>(v >> 8),
                         static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  return gdb_encode_hex(std::string_view(bytes, 4));
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  // The caller must have checked that four bytes remain at `at`. Each byte is widened before its
  // shift, so the top one cannot overflow a signed int.
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

// "ADDR,LEN" at `pos`, followed by `end` (or the end of the packet when `end` is 0).
bool parse_addr_len(const std::string& pk, std::size_t& pos, std::uint32_t& addr,
                    std::uint32_t& len, char end) {
  const auto a = gdb_parse_hex(pk, pos);
  if (!a || pos >= pk.size() || pk[pos++] != ',') return false;
  const auto l = gdb_parse_hex(pk, pos);
  if (!l) return false;
  if (end ? (pos >= pk.size() || pk[pos++] != end) : pos != pk.size()) return false;
  addr = *a;
  len = *l;
  return true;
}

// The width of a bus access at `addr` with `left` bytes to go: a device register is reached
// with its natural width where the request allows it.
unsigned access_width(std::uint32_t addr, std::uint32_t left, const Bus::Window& w) {
  // The window's end limits the width, so an access never runs past the device. Six bytes starting
  // at an address 2 above a multiple of 4 go as one halfword and then one word.
  const std::uint32_t room = w.base + w.size - addr;
  if (addr % 4 == 0 && left >= 4 && room >= 4) return 4;
  if (addr % 2 == 0 && left >= 2 && room >= 2) return 2;
  return 1;
}

// What a second debugger is told, on its own connection, before it is let go.
const std::string kErrBusy = "E.a debugger is already attached to this board";

// The debugger's own reads and writes: what a device says of them is not the guest's error.
class DebuggerAccess {
 public:
  // The earlier setting is remembered and put back, so a log that was already muted stays muted
  // afterwards.
  explicit DebuggerAccess(GuestLog& log) : log_(log), was_(log.muted()) { log_.set_muted(true); }
  ~DebuggerAccess() { log_.set_muted(was_); }
  DebuggerAccess(const DebuggerAccess&) = delete;
  DebuggerAccess& operator=(const DebuggerAccess&) = delete;

 private:
  GuestLog& log_;
  bool was_;
};

// The words left in `in`, as an error for `command`; empty when there are none.
std::string extra_words(std::istream& in, const std::string& command) {
  std::string word, extra;
  while (in >> word) {
    if (!extra.empty()) extra += ' ';
    extra += word;
  }
  if (extra.empty()) return {};
  return "monitor " + command + ": unexpected '" + extra + "'\n";
}

std::string format_time(Picos t) {
  char buf[64];
  // The fraction has twelve digits because the unit is the picosecond: 1.5 s prints as
  // "1.500000000000 s".
  std::snprintf(buf, sizeof buf, "%llu.%012llu s", static_cast<unsigned long long>(t / kPsPerSec),
                static_cast<unsigned long long>(t % kPsPerSec));
  return buf;
}

constexpr char kMonitorHelp[] =
    "monitor commands:\n"
    "  reset              power-on reset of the board (the core stops at address 0; the next\n"
    "                     step or continue shows that stop)\n"
    "  time               the virtual time and the instructions run so far\n"
    "  press KEY [TIME]   keypad key 0-9 or A-F down for TIME of virtual time (150ms), "
    "after the presses queued before it\n"
    "  type TEXT          TEXT (with \\n, \\r, \\t, \\\\ and \\xHH) typed on UART0 as the firmware "
    "reads it\n"
    "  save FILE          the whole board written to FILE (s3cev40-sim --load-state FILE)\n"
    "  history            the checkpoints kept for going back, and what reverse-continue ran\n"
    "virtual time passes only while the board runs (continue, step).\n";

}  // namespace

GdbServer::GdbServer(Board& board, std::uint16_t port, bool hold_at_start)
    : board_(board), state_(hold_at_start ? State::Held : State::Free) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw BoardError("gdb: cannot create a socket");
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::listen(listen_fd_, 4) < 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    ::close(listen_fd_);
    // A constructor that throws gets no destructor call, which is why the socket is closed by hand
    // just before.
    throw BoardError("gdb: cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  // The port is read back from the socket, so that port 0, which lets the system choose, ends up
  // as the real number.
  port_ = ntohs(addr.sin_port);
}

GdbServer::~GdbServer() {
  for (const auto& r : refused_) ::close(r.fd);
  if (fd_ >= 0) ::close(fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void GdbServer::poll() {
  accept_clients();
  if (fd_ >= 0) read_client();
  drain_refused();
}

void GdbServer::wait(std::chrono::milliseconds timeout) {
  // The second entry counts only while a debugger is attached, so the wait ends early on a new
  // connection or on data from the debugger.
  pollfd p[2] = {{listen_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
  ::poll(p, fd_ >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
}

void GdbServer::accept_clients() {
  for (;;) {
    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The listening socket does not block, so the loop takes the connections that are waiting and
    // ends when there are none.
    if (c < 0) return;
    if (fd_ >= 0) {
      note("a debugger is already attached; a second connection was refused");
      refuse(c);
      continue;
    }
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = c;
    reader_.reset();
    no_ack_ = false;
    last_frame_.clear();
    // A board that was already held reports a trap. One that was running reports SIGINT, as if the
    // debugger had interrupted it.
    last_signal_ = state_ == State::Held ? kSigTrap : kSigInt;
    state_ = State::Held;  // a debugger finds the board stopped
    note("debugger attached", "; the board is stopped");
  }
}

void GdbServer::read_client() {
  char buf[4096];
  while (fd_ >= 0) {
    // The accepted socket itself is blocking, so each receive asks not to wait. Otherwise an idle
    // debugger would stall the board.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return drop_client("the debugger closed the connection");
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR) continue;
      return drop_client("the connection to the debugger failed");
    }
    // Handling one packet can drop the client, so fd_ is tested before each byte. What is left in
    // the buffer then belongs to a closed session and is ignored.
    for (ssize_t i = 0; i < n && fd_ >= 0; ++i) {
      auto ev = reader_.feed(buf[i]);
      if (!ev) continue;
      using Kind = GdbPacketReader::Kind;
      switch (ev->kind) {
        case Kind::Packet: {
          if (!no_ack_) send_raw("+");
          const bool detach = ev->data == "D" || ev->data.rfind("D;", 0) == 0;
          const bool kill = ev->data == "k" || ev->data.rfind("vKill", 0) == 0;
          const bool start_no_ack = ev->data == "QStartNoAckMode";
          const auto r = handle(ev->data);
          // The reply goes out before the connection is dropped, so a detach still gets its OK. A
          // resume gives no reply here; run_until sends it when the board stops.
          if (r && fd_ >= 0) reply(*r);
          // Acknowledgements end only after this packet has been acknowledged and answered, as the
          // protocol wants the switch to follow the OK.
          if (start_no_ack) no_ack_ = true;
          if (detach) drop_client("debugger detached");
          if (kill) drop_client("the debugger ended the session");
          break;
        }
        case Kind::TooLong:
          if (!no_ack_) send_raw("+");
          reply(kErrTooBig);
          break;
        case Kind::BadChecksum:
          if (!no_ack_) send_raw("-");
          break;
        case Kind::Interrupt:
          // While the board is held there is nothing to interrupt, and a second stop report would
          // be taken as the answer to some later packet.
          if (state_ == State::Running || state_ == State::Stepping) stop(stop_report(kSigInt));
          break;
        case Kind::Nak:
          // The debugger received the last reply damaged, so the same frame is sent again without
          // handling the command a second time.
          if (!last_frame_.empty()) send_raw(last_frame_);
          break;
        case Kind::Ack:
          break;
      }
    }
  }
}

void GdbServer::refuse(int c) {
  // The list is bounded: when it is full the oldest refused connection is closed to make room,
  // even if it has not been answered.
  if (refused_.size() >= kMaxRefused) {
    ::close(refused_.front().fd);
    refused_.erase(refused_.begin());
  }
  refused_.push_back({c, {}, false});
}

// A refused connection is told why in the answer to its first packet (gdb shows an error reply
// to its first question), then read until its client closes it, so that the answer is not lost
// in a connection reset.
void GdbServer::drain_refused() {
  std::erase_if(refused_, [](Refused& r) {
    // Returning true removes the entry, so it must go with the close; false keeps the connection
    // for the next poll.
    char buf[512];
    for (;;) {
      const ssize_t n = ::recv(r.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (n > 0 && !r.answered) {
        for (const auto& ev : r.reader.feed(std::string_view(buf, static_cast<std::size_t>(n)))) {
          // Only the first whole packet is answered. Acknowledgements and later packets are read
          // and thrown away.
          if (ev.kind != GdbPacketReader::Kind::Packet || r.answered) continue;
          std::string answer = "+";
          answer += gdb_frame(kErrBusy);
          ::send(r.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
          ::shutdown(r.fd, SHUT_WR);
          r.answered = true;
        }
      }
      if (n > 0) continue;
      ::close(r.fd);
      return true;
    }
  });
}

void GdbServer::drop_client(const char* why) {
  // Several paths may report the same lost connection, and the second call does nothing.
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  // The marks leave the core before the board runs on, or a breakpoint would still stop it with no
  // debugger there to resume it.
  clear_debug_state();
  // After a kill the state is left as it is, so a held board does not start running again.
  if (killed_) return note(why);
  state_ = State::Free;
  note(why, "; the board runs on");
}

void GdbServer::send_raw(const std::string& bytes) {
  std::size_t off = 0;
  // One send may take only part of the bytes, so the loop goes on from the offset. A full socket
  // is waited for in steps of 100 ms, and a failure drops the client, which callers see as a
  // negative fd_.
  while (fd_ >= 0 && off < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return drop_client("the connection to the debugger failed");
    }
    off += static_cast<std::size_t>(n);
  }
}

void GdbServer::note(const char* what, const char* then) const {
  if (!quiet_) std::fprintf(stderr, "s3cev40-sim: gdb: %s%s\n", what, then);
}

void GdbServer::reply(const std::string& data) {
  // The frame is kept for a request to repeat it.
  last_frame_ = gdb_frame(data);
  send_raw(last_frame_);
}

void GdbServer::stop(const std::string& report) {
  // The state changes before the reply. If sending fails, drop_client sets Free, and that has to
  // be the last word, or the board would stay held with nobody attached.
  state_ = State::Held;
  if (rewind_) rewind_->checkpoint(Rewind::Why::Stop);
  reply(report);
}

std::string GdbServer::stop_report(int signal) const {
  Cpu& cpu = board_.cpu();
  char head[4];
  std::snprintf(head, sizeof head, "T%02x", signal & 0xff);
  std::string s = head;
  // The frame pointer, stack pointer, link register and pc come along with the stop, sparing the
  // debugger a register read for them. Numbers are in hex: 11 goes as "0b", and the CPSR, 25, as
  // "19".
  for (int r : {11, 13, 14, 15}) {
    char num[4];
    std::snprintf(num, sizeof num, "%02x:", r);
    s += num + hex_le32(cpu.reg(r)) + ";";
  }
  s += "19:" + hex_le32(cpu.cpsr()) + ";thread:1;";
  return s;
}

void GdbServer::clear_debug_state() {
  Cpu& cpu = board_.cpu();
  // Each address is removed once whatever its count, because the core was told of it only when the
  // count went from 0 to 1.
  for (const auto& [addr, count] : breakpoints_) cpu.remove_breakpoint(addr);
  breakpoints_.clear();
  for (const auto& [w, count] : watchpoints_) cpu.remove_watchpoint(w.addr, w.len, w.kinds);
  watchpoints_.clear();
}

void GdbServer::run_until(Picos time) {
  if (state_ == State::Held) return;
  before_run(time);
  board_.run_until(time);
  inputs_seen_ = board_.inputs_seen();
  // The furthest point only moves forward. After going back, running over old ground leaves it
  // alone until the board passes it.
  if (rewind_ && rewind_->here().cycles > furthest_.cycles) furthest_ = rewind_->here();
  // Without a debugger nobody waits for a stop report, so the reason for stopping is not looked at
  // here.
  if (state_ == State::Free) return;
  Cpu& cpu = board_.cpu();
  // This is worked out before the switch, because stop changes state_.
  const bool stepped = state_ == State::Stepping && cpu.instructions() >= step_target_;
  switch (board_.stop_reason()) {
    case Board::Stop::Watchpoint:
      last_signal_ = kSigTrap;
      // The flag tells resume that the accessing instruction has already run.
      after_watch_ = true;
      return stop(watch_report());
    case Board::Stop::Breakpoint:
      // The end of a single step that a stop before it made moot (a breakpoint, Ctrl-C) comes
      // as a breakpoint where there is none: the run goes on.
      if (stepped || state_ == State::Stepping || breakpoints_.contains(cpu.pc())) {
        last_signal_ = kSigTrap;
        return stop(stop_report(kSigTrap));
      }
      return;
    case Board::Stop::Halted:
    case Board::Stop::Fault:
      note(("the core stopped: " + board_.stop_message()).c_str());
      last_signal_ = kSigSegv;
      return stop(stop_report(kSigSegv));
    case Board::Stop::None:
      // The run can also end with no stop reason just as the step's instruction completes, and the
      // step is reported then too. A run that merely reached its time limit goes on at the next
      // call.
      if (stepped) {
        last_signal_ = kSigTrap;
        return stop(stop_report(kSigTrap));
      }
      return;
  }
}

std::string GdbServer::watch_report() const {
  return watch_report(board_.cpu().watch_hit(), board_.cpu().watch_hit_kind());
}

std::string GdbServer::watch_report(std::uint32_t hit, unsigned kind) const {
  // The watchpoint the access met: gdb is told its kind and an address inside it.
  const char* name = "awatch";
  std::uint32_t at = hit;
  for (const auto& [w, count] : watchpoints_) {
    // The hit stands for the four bytes from its address, so a smaller watchpoint inside that word
    // still matches. For a one-byte watch at 0x1002 and a hit at 0x1000, the address reported is
    // 0x1002.
    if (!(w.kinds & kind) || hit >= w.addr + w.len || hit + 4 <= w.addr) continue;
    name = w.kinds == Cpu::kWatchWrite ? "watch" : w.kinds == Cpu::kWatchRead ? "rwatch" : "awatch";
    at = std::max(hit, w.addr);
    break;
  }
  std::string s = stop_report(kSigTrap);
  char field[32];
  std::snprintf(field, sizeof field, "%s:%x;", name, at);
  // The field goes in right after the three characters of the signal, giving for example
  // "T05watch:1002;" followed by the registers.
  return s.insert(3, field);
}

std::optional<std::string> GdbServer::resume(bool step) {
  Cpu& cpu = board_.cpu();
  // gdb takes an ARM watchpoint to stop before the access completes and steps over it once
  // the watchpoint is out of the way; the core stops after the accessing instruction has run,
  // so that step has nothing left to do.
  const bool step_over_access = step && after_watch_;
  // The flag is cleared on a continue as well, so that a later step is not mistaken for the one
  // over the access.
  after_watch_ = false;
  if (step_over_access) return stop_report(kSigTrap);
  // gdb still shows the registers from before a `monitor reset`: the reset is its stop.
  if (reset_unseen_) {
    reset_unseen_ = false;
    return stop_report(kSigTrap);
  }
  if (step) {
    // The target is an absolute instruction count, so run_until can tell a finished step from a
    // run that ended earlier. Nothing is returned, as the answer is the later stop report.
    step_target_ = cpu.instructions() + 1;
    cpu.stop_after(1);
    state_ = State::Stepping;
  } else {
    state_ = State::Running;
  }
  return std::nullopt;
}

std::optional<std::string> GdbServer::vcont(const std::string& pk) {
  // One core, one thread: the first action decides (gdb puts the one for its thread first).
  std::size_t pos = 6;  // past "vCont;"
  // This is the packet "vCont;" with no action after it.
  if (pos >= pk.size()) return kErrInvalid;
  switch (pk[pos]) {
    case 'c':
    case 'C':
      return resume(false);
    case 's':
    case 'S':
      return resume(true);
    default:
      return kErrInvalid;
  }
}

std::optional<std::string> GdbServer::handle(const std::string& pk) {
  Cpu& cpu = board_.cpu();
  // An empty reply is the protocol's way of saying that a packet is not supported. The default
  // case gives it too, and the debugger then manages without that packet.
  if (pk.empty()) return "";
  std::size_t pos = 1;
  std::uint32_t addr = 0, len = 0;
  switch (pk[0]) {
    case '?':
      return stop_report(last_signal_);
    case 'g':
    case 'G':
    case 'p':
    case 'P':
      return register_packet(pk);
    case 'm':
      if (!parse_addr_len(pk, pos, addr, len, 0)) return kErrInvalid;
      return read_memory(addr, len);
    case 'M': {
      if (!parse_addr_len(pk, pos, addr, len, ':')) return kErrInvalid;
      const auto b = gdb_decode_hex(std::string_view(pk).substr(pos));
      // The announced length must match the data, so a packet that was cut short writes nothing.
      if (!b || b->size() != len) return kErrInvalid;
      return write_memory(addr, *b);
    }
    case 'X': {
      if (!parse_addr_len(pk, pos, addr, len, ':')) return kErrInvalid;
      const auto b = gdb_unescape(std::string_view(pk).substr(pos));
      if (!b || b->size() != len) return kErrInvalid;
      return write_memory(addr, *b);
    }
    case 'Z':
    case 'z':
      return set_mark(pk);
    case 'b':
      if (pk != "bs" && pk != "bc") return "";
      if (!rewind_) return kErrInvalid;
      return reverse(pk == "bs");
    case 'c':
    case 's':
    case 'C':
    case 'S': {
      // c [ADDR], s [ADDR], C SIG[;ADDR], S SIG[;ADDR]: the board has no signals to deliver.
      if (pk[0] == 'C' || pk[0] == 'S') {
        if (!gdb_parse_hex(pk, pos)) return kErrInvalid;
        // In "C05;1000" the parse stops after 05, this skips the semicolon, and 1000 is left below
        // as the address to resume at. With "C05" alone the core goes on from its present pc.
        if (pos < pk.size() && pk[pos++] != ';') return kErrInvalid;
      }
      if (pos < pk.size()) {
        const auto a = gdb_parse_hex(pk, pos);
        if (!a || pos != pk.size()) return kErrInvalid;
        cpu.set_pc(*a);
      }
      return resume(pk[0] == 's' || pk[0] == 'S');
    }
    case 'v':
      if (pk == "vCont?") return "vCont;c;C;s;S";
      if (pk.rfind("vCont;", 0) == 0) return vcont(pk);
      if (pk.rfind("vKill", 0) == 0) {
        killed_ = true;
        return "OK";
      }
      return "";
    case 'H':
    case 'T':
      return "OK";
    case 'k':
      killed_ = true;
      // The protocol has no answer to k, unlike vKill, which gets an OK.
      return std::nullopt;
    case 'D':
      return "OK";
    case 'q':
      return query(pk);
    case 'Q':
      if (pk == "QStartNoAckMode") return "OK";
      return "";
    default:
      return "";
  }
}

std::optional<std::string> GdbServer::register_packet(const std::string& pk) {
  Cpu& cpu = board_.cpu();
  std::size_t pos = 1;
  switch (pk[0]) {
    case 'g': {
      // The debugger now sees the registers as they are after a reset, so its next step or
      // continue needs no extra stop.
      reset_unseen_ = false;
      std::string s;
      for (int i = 0; i < 16; ++i) s += hex_le32(cpu.reg(i));
      // The layout has a fixed length: 64 bytes of core registers, 96 of FPA registers, then 4
      // each for fps and CPSR, 168 bytes in all. The absent FPA is sent as zeros, or the CPSR
      // would land in the wrong place.
      s += std::string(2 * kFpaBytes, '0');
      s += hex_le32(0);  // fps
      s += hex_le32(cpu.cpsr());
      return s;
    }
    case 'G': {
      const auto b = gdb_decode_hex(std::string_view(pk).substr(1));
      if (!b || b->size() < 16 * 4) return kErrInvalid;
      // The CPSR is set first because its mode bits choose which banked r13 and r14 are visible on
      // ARM. It sits at byte 164 of the 168; a shorter packet changes only the sixteen registers.
      if (b->size() >= 16 * 4 + kFpaBytes + 8) cpu.set_cpsr(le32(*b, 16 * 4 + kFpaBytes + 4));
      for (int i = 0; i < 16; ++i) cpu.set_reg(i, le32(*b, 4 * static_cast<std::size_t>(i)));
      after_input();
      return "OK";
    }
    case 'p': {
      const auto n = gdb_parse_hex(pk, pos);
      if (!n || pos != pk.size()) return kErrInvalid;
      // Reading the pc alone is enough to show the debugger where the reset left the core.
      if (*n == 15) reset_unseen_ = false;
      if (*n < 16) return hex_le32(cpu.reg(static_cast<int>(*n)));
      // An FPA register is 12 bytes, so 24 digits of zero.
      if (*n < kRegFps) return std::string(24, '0');
      if (*n == kRegFps) return hex_le32(0);
      if (*n == kRegCpsr) return hex_le32(cpu.cpsr());
      return kErrInvalid;
    }
    case 'P': {
      const auto n = gdb_parse_hex(pk, pos);
      if (!n || pos >= pk.size() || pk[pos++] != '=') return kErrInvalid;
      const auto b = gdb_decode_hex(std::string_view(pk).substr(pos));
      if (!b) return kErrInvalid;
      if (*n < 16 || *n == kRegCpsr) {
        // The size is checked before le32 reads four bytes without looking.
        if (b->size() != 4) return kErrInvalid;
        if (*n == kRegCpsr)
          cpu.set_cpsr(le32(*b, 0));
        else
          cpu.set_reg(static_cast<int>(*n), le32(*b, 0));
        after_input();
        return "OK";
      }
      if (*n >= kRegFirstFpa && *n <= kRegFps) return "OK";  // no FPA: writes are dropped
      return kErrInvalid;
    }
    default:
      return kErrInvalid;
  }
}

std::optional<std::string> GdbServer::set_mark(const std::string& pk) {
  Cpu& cpu = board_.cpu();
  std::size_t pos = 1;
  // Z TYPE,ADDR,KIND[;conditions]. Software (0) and hardware (1) breakpoints are one thing to
  // the core; watchpoints on writes (2), reads (3) or both (4) cover KIND bytes.
  const auto type = gdb_parse_hex(pk, pos);
  if (!type || pos >= pk.size() || pk[pos++] != ',') return kErrInvalid;
  const auto a = gdb_parse_hex(pk, pos);
  if (!a || pos >= pk.size() || pk[pos++] != ',') return kErrInvalid;
  const auto kind = gdb_parse_hex(pk, pos);
  if (!kind || (pos < pk.size() && pk[pos] != ';')) return kErrInvalid;
  const bool set = pk[0] == 'Z';
  if (*type <= 1) {
    if (set) {
      // Marks are counted, so the core gets a breakpoint once however often it is set, and loses
      // it only when it has been removed as many times. Removing one that was never set changes
      // nothing and still answers OK.
      if (breakpoints_[*a]++ == 0) cpu.add_breakpoint(*a);
    } else if (const auto it = breakpoints_.find(*a);
               it != breakpoints_.end() && --it->second == 0) {
      cpu.remove_breakpoint(*a);
      breakpoints_.erase(it);
    }
    return "OK";
  }
  if (*type > 4) return "";
  // A watchpoint of no bytes could never be met.
  if (*kind == 0) return kErrInvalid;
  const Watch w{*a, *kind,
                *type == 2   ? unsigned{Cpu::kWatchWrite}
                : *type == 3 ? unsigned{Cpu::kWatchRead}
                             : unsigned{Cpu::kWatchRead | Cpu::kWatchWrite}};
  if (set) {
    if (watchpoints_[w]++ == 0) cpu.add_watchpoint(w.addr, w.len, w.kinds);
  } else if (const auto it = watchpoints_.find(w); it != watchpoints_.end() && --it->second == 0) {
    cpu.remove_watchpoint(w.addr, w.len, w.kinds);
    watchpoints_.erase(it);
  }
  return "OK";
}

std::string GdbServer::query(const std::string& pk) {
  if (pk.rfind("qSupported", 0) == 0) {
    char s[128];
    // Going back is announced only when there is a history, so the debugger does not offer reverse
    // commands that would be refused. The packet size is given in hex, as the protocol asks.
    std::snprintf(s, sizeof s, "PacketSize=%zx;QStartNoAckMode+;vContSupported+%s",
                  GdbPacketReader::kMaxData, rewind_ ? ";ReverseStep+;ReverseContinue+" : "");
    return s;
  }
  // Saying that it attached to something already running makes gdb detach at its end instead of
  // killing the target.
  if (pk == "qAttached" || pk.rfind("qAttached:", 0) == 0) return "1";
  if (pk == "qC") return "QC1";
  if (pk == "qfThreadInfo") return "m1";
  if (pk == "qsThreadInfo") return "l";
  if (pk.rfind("qRcmd,", 0) == 0) {
    const auto b = gdb_decode_hex(std::string_view(pk).substr(6));
    if (!b) return kErrInvalid;
    const std::string out = monitor(std::string(b->begin(), b->end()));
    // Text goes back in hex. Empty text becomes OK, since an empty reply would mean that monitor
    // commands are not supported.
    return out.empty() ? "OK" : gdb_encode_hex(out);
  }
  return "";
}

std::string GdbServer::read_memory(std::uint32_t addr, std::uint32_t len) {
  // The reply holds two hex digits a byte; a longer request is answered in part, as the
  // protocol allows.
  len = std::min<std::uint32_t>(len, GdbPacketReader::kMaxData / 2);
  Bus& bus = board_.bus();
  const DebuggerAccess quiet(board_.log());
  std::string bytes;
  for (std::uint32_t i = 0; i < len;) {
    const std::uint32_t a = addr + i;
    if (a < addr) break;  // past the top of the address space
    // Memory with a host address is copied byte by byte. Anything else is read through its device
    // window at the width access_width picks.
    if (const std::uint8_t* p = bus.host(a, 1)) {
      bytes += static_cast<char>(*p);
      ++i;
      continue;
    }
    const Bus::Window* w = bus.window_at(a);
    std::uint32_t v = 0;
    const unsigned width = w ? access_width(a, len - i, *w) : 1;
    // An unreadable address ends the loop but keeps what was read, so a request running off the
    // end of a region still returns its first part. Only a request that got nothing at all is an
    // error.
    if (!w || !bus.read(a, width, v)) break;
    for (unsigned k = 0; k < width; ++k) bytes += static_cast<char>(v >> (8 * k));
    i += width;
  }
  if (bytes.empty() && len) return kErrFault;
  return gdb_encode_hex(bytes);
}

std::string GdbServer::write_memory(std::uint32_t addr, const std::vector<std::uint8_t>& bytes) {
  Bus& bus = board_.bus();
  const auto len = static_cast<std::uint32_t>(bytes.size());
  // The last address is tested, not the one after it, so a write ending exactly at 0xFFFFFFFF is
  // allowed. Two bytes at 0xFFFFFFFF would wrap to 0 and are refused.
  if (len && addr + (len - 1) < addr) return kErrFault;
  // Nothing is written unless all of it can be.
  for (std::uint32_t i = 0; i < len; ++i)
    if (!bus.host(addr + i, 1) && !bus.window_at(addr + i)) return kErrFault;
  const DebuggerAccess quiet(board_.log());
  const bool rom = bus.rom_writable;
  bus.rom_writable = true;  // the debugger may patch the loader too
  for (std::uint32_t i = 0; i < len;) {
    const std::uint32_t a = addr + i;
    if (std::uint8_t* p = bus.host(a, 1)) {
      *p = bytes[i++];
      continue;
    }
    // The window pointer is used unchecked because the loop above has made sure that each byte has
    // either a host address or a window.
    const unsigned width = access_width(a, len - i, *bus.window_at(a));
    std::uint32_t v = 0;
    for (unsigned k = 0; k < width; ++k) v |= std::uint32_t{bytes[i + k]} << (8 * k);
    bus.write(a, v, width);
    i += width;
  }
  bus.rom_writable = rom;
  // These writes did not come from the core, so it is told which range changed; the code there may
  // be what it runs next. An empty write changes nothing.
  if (len) board_.cpu().invalidate(addr, len);
  after_input();
  return "OK";
}

std::string GdbServer::monitor(const std::string& command) {
  std::istringstream in(command);
  std::string verb;
  in >> verb;
  if (verb.empty() || verb == "help") {
    if (auto e = extra_words(in, verb); !e.empty()) return e + kMonitorHelp;
    return kMonitorHelp;
  }
  if (verb == "reset") {
    if (auto e = extra_words(in, verb); !e.empty()) return e;
    board_.reset();
    after_input();
    last_signal_ = kSigTrap;
    // The debugger still holds the registers from before the reset. The flag makes the next resume
    // report a stop at once, unless the debugger reads all the registers or the pc first.
    reset_unseen_ = true;
    return "board reset; the core is at 0x00000000 in supervisor mode (the next step or "
           "continue stops there at once)\n";
  }
  if (verb == "time") {
    if (auto e = extra_words(in, verb); !e.empty()) return e;
    char line[160];
    std::snprintf(line, sizeof line, "virtual time %s, %llu instructions run\n",
                  format_time(board_.now()).c_str(),
                  static_cast<unsigned long long>(board_.cpu().instructions()));
    return line;
  }
  if (verb == "press") {
    std::string key_text, time_text;
    in >> key_text >> time_text;
    const int key = key_from_label(key_text);
    if (key < 0) return "usage: monitor press KEY [TIME]  (KEY 0-9 or A-F)\n";
    // Words are checked after the key and the time are taken, so only a third word is refused, and
    // before anything is pressed.
    if (auto e = extra_words(in, verb); !e.empty()) return e;
    Picos hold = kPressHold;
    if (!time_text.empty()) {
      std::string why;
      const auto t = parse_duration(time_text, &why);
      if (!t) return "monitor press: " + clip_long_words(why) + "\n";
      hold = *t;
    }
    PressQueue& presses = board_.presses();
    // The queue's length is taken before the press is added, so the answer counts only the presses
    // ahead of this one.
    const std::size_t ahead = presses.queued();
    presses.press(key, hold);
    after_input();
    const std::string held = " for " + format_time(hold) + " of virtual time\n";
    if (!ahead) return std::string("key ") + key_label(key) + " down" + held;
    return std::string("key ") + key_label(key) + " queued after " + std::to_string(ahead) +
           (ahead == 1 ? " press" : " presses") + ", then down" + held;
  }
  if (verb == "type") {
    std::string rest;
    // The rest of the line is taken whole, because reading word by word would lose the spaces
    // inside the text.
    std::getline(in, rest);
    const auto first = rest.find_first_not_of(' ');
    rest = first == std::string::npos ? "" : rest.substr(first);
    // One pair of quotes around the text is taken off, which lets it begin or end with spaces. The
    // two-character minimum keeps a lone quote as text.
    if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"')
      rest = rest.substr(1, rest.size() - 2);
    std::string why;
    const auto bytes = scenario_string(rest, &why);
    if (!bytes) return "monitor type: " + why + "\n";
    typist_.add(*bytes);
    after_input();
    return std::to_string(bytes->size()) + " bytes to type on UART0 as the firmware reads them\n";
  }
  if (verb == "save") {
    std::string path;
    // Leading blanks are skipped and the rest of the line is the name, so a path may contain
    // spaces.
    std::getline(in >> std::ws, path);
    if (path.empty()) return "usage: monitor save FILE\n";
    if (!save_state_) return "monitor save: this run cannot save the board's state\n";
    // A save that throws becomes an error text, so a bad path does not end the debugging session
    // or the run.
    try {
      save_state_(path);
    } catch (const std::exception& e) {
      return "monitor save: " + clip_long_words(e.what()) + "\n";
    }
    return "board saved to " + path + " at virtual time " + format_time(board_.now()) + "\n";
  }
  if (verb == "history") {
    if (auto e = extra_words(in, verb); !e.empty()) return e;
    if (!rewind_) return "monitor history: this run cannot go back\n";
    const std::vector<Rewind::Place> places = rewind_->places();
    char line[320];
    std::snprintf(line, sizeof line,
                  "%zu checkpoints, %.1f MB, from %s to %s; reverse-continue ran %llu stretches "
                  "between them again and passed over %llu\n",
                  places.size(), static_cast<double>(rewind_->bytes()) / (1 << 20),
                  format_time(places.empty() ? board_.now() : places.front().time).c_str(),
                  format_time(places.empty() ? board_.now() : places.back().time).c_str(),
                  static_cast<unsigned long long>(stretches_run_),
                  static_cast<unsigned long long>(stretches_passed_));
    return line;
  }
  return "unknown monitor command '" + verb + "'\n" + kMonitorHelp;
}

}  // namespace sim
