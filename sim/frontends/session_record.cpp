#include "frontends/session_record.hpp"

#include <algorithm>
#include <cstdio>

#include "board/board.hpp"
#include "frontends/scenario.hpp"

namespace sim {
namespace {

// A checkpoint holds the end of the output since the previous one, cut to whole lines where
// it can be: enough to tell the console went the same way, short enough to read.
constexpr std::size_t kCheckpoint = 120;

}  // namespace

std::string script_time(Picos t) {
  std::string s = std::to_string(t / kPsPerSec);
  if (const Picos frac = t % kPsPerSec) {
    std::string digits = std::to_string(frac);
    digits.insert(0, 12 - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    s += "." + digits;
  }
  return s + "s";
}

SessionRecorder::SessionRecorder(Board& board, const std::filesystem::path& path,
                                 const std::string& loaded_from)
    : board_(board), path_(path), out_(path, std::ios::binary | std::ios::trunc) {
  if (!out_) throw BoardError("--record-session '" + path.string() + "': cannot be written");
  console_mark_ = board_.console_capture().total();
  line("# A session on the virtual board, as it was worked: its inputs at their virtual times,");
  line("# the console's output between them as checkpoints. Replay it with the same image and");
  line(loaded_from.empty() ? "# media and date, from power-on:"
                           : "# media, from the state it started from:");
  const auto quoted = [](const std::string& s) {
    return s.find_first_of(" \"'\\$") == std::string::npos ? s : "\"" + s + "\"";
  };
  if (loaded_from.empty()) {
    const Rtc::Calendar c = board_.get<Rtc>().now();
    char when[64];
    std::snprintf(when, sizeof when, "20%02d-%02d-%02d %02d:%02d:%02d", c.year, c.mon, c.mday,
                  c.hour, c.min, c.sec);
    line("#   s3cev40-sim --rtc \"" + std::string(when) + "\" --script " +
         path.filename().string());
  } else {
    line("#   s3cev40-sim --load-state " + quoted(loaded_from) + " --script " +
         path.filename().string());
  }
  board_.set_input_observer([this](const Board::Input& in) {
    if (finished_) return;
    if (in.kind == Board::Input::Kind::Bounce && in.chatter == bounce_ &&
        in.interval == bounce_every_)
      return;  // no change
    const std::string at = at_now();
    switch (in.kind) {
      case Board::Input::Kind::Bytes:
        line(at + "send " + scenario_quote(in.bytes));
        break;
      case Board::Input::Kind::Key:
        line(at + (in.down ? "hold " : "release ") + key_label(in.which & 15));
        break;
      case Board::Input::Kind::Button:
        line(at + (in.down ? "hold " : "release ") + (in.which ? "right" : "left"));
        break;
      case Board::Input::Kind::Reset:
        line(at + "reset");
        break;
      case Board::Input::Kind::Bounce:
        bounce_ = in.chatter;
        bounce_every_ = in.interval;
        line(at + "bounce " + script_time(in.chatter) + " every " + script_time(in.interval));
        break;
    }
  });
}

SessionRecorder::~SessionRecorder() {
  board_.set_input_observer({});
}

void SessionRecorder::line(const std::string& text) {
  out_ << text << '\n';
  out_.flush();  // what was recorded stays if the run is killed
}

// "at TIME " for the board's time now, or nothing when the previous input had that time. When
// the console sent lines since the previous checkpoint, the `at` goes on a line of its own
// followed by their checkpoint (which holds once that time is reached).
std::string SessionRecorder::at_now() {
  const Picos now = board_.now();
  if (now == last_at_) return "";
  last_at_ = now;
  const std::string at = "at " + script_time(now);
  const std::string check = checkpoint(false);
  if (check.empty()) return at + " ";
  line(at);
  line(check);
  return "";
}

// The whole lines the console sent since the last checkpoint (all of it at the end of the
// session), their end at most.
std::string SessionRecorder::checkpoint(bool last) {
  const ConsoleCapture& con = board_.console_capture();
  if (con.total() <= console_mark_) return "";
  const std::uint64_t from = std::max(console_mark_, con.start());
  std::string_view fresh = std::string_view(con.text()).substr(from - con.start());
  if (!last) {
    const std::size_t end = fresh.rfind('\n');
    if (end == std::string_view::npos) return "";
    fresh = fresh.substr(0, end + 1);
  }
  console_mark_ = from + fresh.size();
  if (fresh.size() > kCheckpoint) {
    fresh = fresh.substr(fresh.size() - kCheckpoint);
    const std::size_t nl = fresh.find('\n');
    if (nl != std::string_view::npos && nl + 1 < fresh.size()) fresh = fresh.substr(nl + 1);
  }
  return "expect-console " + scenario_quote(fresh);
}

void SessionRecorder::finish() {
  if (finished_) return;
  if (board_.now() != last_at_) line("at " + script_time(board_.now()));
  if (const std::string check = checkpoint(true); !check.empty()) line(check);
  finished_ = true;
  board_.set_input_observer({});
  out_.close();
  if (!out_) throw BoardError("--record-session '" + path_.string() + "': not written whole");
}

}  // namespace sim
