// What the front panel's page and the board say to each other, apart from the sockets: the
// commands a page sends (JSON text messages on the WebSocket), the binary frames the board
// pushes, and the answers to plain HTTP requests. Kept free of I/O so that tests and the fuzzer
// drive it directly.
//
// Page to board, one JSON object a message (at most kMaxMessage bytes):
//   {"t":"key","key":"A","down":true}       keypad key 0-9 or A-F down / up
//   {"t":"button","button":"left","down":true}   push button left / right down / up
//   {"t":"type","text":"21\r"}              console input (UTF-8; Enter as CR, LF or CR LF)
//   {"t":"run","paused":true}               pause / run
//   {"t":"speed","fast":true}               as fast as the host allows / real time
//   {"t":"reset"}                           board reset
//   {"t":"back","time":12.5}                the board as it was at the newest checkpoint at or
//                                           before that virtual time (seconds), paused there
//   {"t":"save"}                            the board's state as a file (a kFrameState frame)
// Anything else is answered with {"t":"error","error":"..."} and otherwise ignored.
//
// Board to page: {"t":"hello","run":"..."} first (another run: another board, whose console
// starts afresh), text messages {"t":"con","at":N,"data":"..."} (console output as UTF-8 from
// byte N of the run's console on: a page that connects again gets the recent console again and
// shows only what it lacks),
// {"t":"state",...} (see PanelServer), {"t":"error",...}; binary messages with a 4-byte header,
// byte 0 the kind: kFrameLcd [1][lit][0][0] then 320x240 grey levels (0 white .. 15 black), one a
// byte, row by row; kFrameAudio [2][0][0][0] then 16-bit little-endian stereo samples at the
// codec's frame rate; kFrameState [3][0][0][0] then a state file, to the page that asked.
// After going back: {"t":"hello"} with a new run (the console is sent again from its start) and
// {"t":"back","time":T} with the virtual time the board is at now.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "board/keys.hpp"

namespace sim::panel {

constexpr std::size_t kMaxMessage = 4096;        // a WebSocket message from a page
constexpr std::size_t kMaxRequestHeader = 8192;  // an HTTP request's header
constexpr std::size_t kMaxRequestBody = 1024;    // an HTTP request's body (none is used)
constexpr std::uint8_t kFrameLcd = 1, kFrameAudio = 2, kFrameState = 3;

// Key numbers: 0-15 the keypad's keys, kLeftButton and kRightButton the push buttons, as the
// board's press queue numbers them.
using sim::kLeftButton;
using sim::kRightButton;

struct Press {
  int key;
  bool down;
};
struct TypeText {
  std::string latin1;
};
struct SetPaused {
  bool paused;
};
struct SetFast {
  bool fast;
};
struct Reset {};
struct GoBack {
  double seconds;
};
struct SaveState {};
using Command = std::variant<Press, TypeText, SetPaused, SetFast, Reset, GoBack, SaveState>;

// Parses one message from a page. On an error, returns nullopt and sets `error`.
std::optional<Command> parse_command(std::string_view message, std::string& error);

// The JSON text of an error message for a page.
std::string error_message(std::string_view error);

// A WebSocket may be opened by our own page only: the Origin a browser sends with it is the
// panel's own address. A client that sends none is no page and gets no WebSocket.
bool origin_allowed(std::string_view origin, std::uint16_t port);

// A file of the page, embedded at build time.
struct File {
  std::string_view body;
  std::string_view type;
};
// The page's file for a request target ("/", "/panel.js", ... with any query), or nullopt.
std::optional<File> find_file(std::string_view target);

}  // namespace sim::panel
