/*
 * Drives a Board from a text script with one command per line. parse_script() turns the text into
 * Commands and reports bad lines before anything runs; Runner then works the commands in order,
 * first giving a step's input and its end time, then letting the board run to that end or to the
 * stop time. What is needed to go on from a stop lives in Runner's fields, which save_state() and
 * load_state() carry across. The free functions run, press, type and search in the same way
 * without a script. A step's status is 0 when it passes, 1 when it fails and 2 when a file could
 * not be read or written.
 */
#include "frontends/scenario.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <ostream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "board/board.hpp"
#include "board/state_file.hpp"
#include "frontends/latin1.hpp"
#include "frontends/messages.hpp"
#include "frontends/png.hpp"
#include "frontends/timeparse.hpp"
#include "frontends/wav.hpp"

namespace sim {
namespace {

constexpr Picos kDefaultPress = kPressHold;
constexpr Picos kSlice = 10 * kPsPerMs;  // a run's slice when something is served between
// Serves both as the limit of a wait without "within" and as the longest time given to a press
// whose release time is not yet known.
constexpr Picos kDefaultWait = 60 * kPsPerSec;
constexpr unsigned kAudioRate = 31250;

enum class Op {
  Run,
  At,
  Type,
  Send,
  Reset,
  Bounce,
  Press,
  Hold,
  Release,
  Wait,
  ExpectLed,
  ExpectSegs,
  ExpectLcd,
  SaveLcd,
  SaveAudio,
  ExpectConsole,
  ExpectCount
};

struct Command {
  int line = 0;
  Op op = Op::Run;
  // A length of time for run, press and bounce, the limit for wait, but an absolute time on the
  // board's clock for at.
  Picos time = 0;
  Picos every = 0;   // bounce: the contact's toggling period
  std::string text;  // ISO-8859-1 bytes, or a file name
  int key = 0;       // key 0-15, or kLeftButton/kRightButton; for expect-segs the digit, -1 blank
  // For expect-led: which LED is meant, and the state it should have.
  bool right = false, on = false;
  long count = 0;
};

// These follow the keys 0-15, so that one field can hold either kind; start() sends these two to
// Buttons and the rest to Keypad.
constexpr int kLeftButton = 16, kRightButton = 17;

// The flag keeps a quoted word from passing as a command, keyword, time or key.
struct Token {
  bool quoted;
  std::string text;  // quoted: already converted to ISO-8859-1
};

// Thrown for a fault in one line and caught in parse_script(), which adds the line number and goes
// on to the next line.
struct ScriptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Splits a line into words and strings. A quote or a # also ends a word, so 2s#note gives 2s,
// while a # inside a string is part of it. A blank or comment line gives no tokens.
std::vector<Token> tokenize(const std::string& line) {
  std::vector<Token> out;
  std::size_t i = 0;
  // The carriage return counts as blank because std::getline leaves it at the end of a CRLF line.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (i < line.size()) {
    const char c = line[i];
    if (blank(c)) {
      ++i;
    } else if (c == '#') {
      break;
    } else if (c == '"') {
      // Looks for the closing quote, stepping over a backslash together with the character after
      // it, so that \" does not end the string. A backslash at the very end takes j past the line,
      // which the >= below reports as unterminated.
      std::size_t j = i + 1;
      while (j < line.size() && line[j] != '"') j += line[j] == '\\' ? 2 : 1;
      if (j >= line.size()) throw ScriptError("unterminated string");
      std::string why;
      auto bytes = scenario_string(std::string_view(line).substr(i + 1, j - i - 1), &why);
      if (!bytes) throw ScriptError(why);
      out.push_back({true, *bytes});
      i = j + 1;
    } else {
      std::size_t j = i;
      while (j < line.size() && !blank(line[j]) && line[j] != '"' && line[j] != '#') ++j;
      out.push_back({false, line.substr(i, j - i)});
      i = j;
    }
  }
  return out;
}

Picos time_arg(const Token& t) {
  if (t.quoted) throw ScriptError("a time is not quoted (e.g. 250ms, 2s)");
  std::string why;
  auto d = parse_duration(t.text, &why);
  if (!d) throw ScriptError(why);
  return *d;
}

int key_arg(const Token& t) {
  // A quoted token is made to fail here even if its text is a key's label.
  const int k = t.quoted ? -1 : key_from_label(t.text);
  if (k < 0) throw ScriptError("'" + t.text + "' is not a key (0-9, A-F)");
  return k;
}

// The reference returned points into the token, so it must be copied before the tokens go;
// parse_command() copies it into the Command.
const std::string& string_arg(const Token& t) {
  if (!t.quoted) throw ScriptError("'" + t.text + "' should be a quoted string");
  return t.text;
}

const std::string& word_arg(const Token& t, const char* what) {
  if (t.quoted || t.text.empty()) throw ScriptError(std::string("expected ") + what);
  return t.text;
}

// An optional trailing "KEYWORD TIME" (press ... for TIME, wait ... within TIME).
Picos optional_time(const std::vector<Token>& tok, const char* keyword, Picos fallback,
                    const char* usage) {
  // Two tokens are the command and its argument, with nothing after them. Otherwise there must be
  // exactly four, as in press 5 for 200ms; a keyword without its time, or anything further, is a
  // usage error.
  if (tok.size() == 2) return fallback;
  if (tok.size() != 4 || tok[2].quoted || tok[2].text != keyword) throw ScriptError(usage);
  return time_arg(tok[3]);
}

// Makes one Command from the tokens of a line, which must not be empty since tok[0] is read at
// once. A ScriptError is thrown for whatever does not fit; the line number is left for the caller
// to set.
Command parse_command(const std::vector<Token>& tok) {
  if (tok[0].quoted) throw ScriptError("a line starts with a command, not a string");
  const std::string& name = tok[0].text;
  const std::size_t args = tok.size() - 1;
  auto want = [&](std::size_t n) {
    if (args != n)
      throw ScriptError("'" + name + "' takes " + std::to_string(n) + " argument" +
                        (n == 1 ? "" : "s"));
  };
  Command c;
  if (name == "run") {
    want(1);
    c.op = Op::Run;
    c.time = time_arg(tok[1]);
  } else if (name == "type") {
    want(1);
    c.op = Op::Type;
    c.text = string_arg(tok[1]);
  } else if (name == "press") {
    c.op = Op::Press;
    // tok[1] is read before optional_time() looks at the number of tokens, so a missing argument
    // has to be refused first. The same goes for bounce and wait.
    if (args == 0) throw ScriptError("usage: press KEY [for TIME]");
    c.key = key_arg(tok[1]);
    c.time = optional_time(tok, "for", kDefaultPress, "usage: press KEY [for TIME]");
  } else if (name == "at") {
    want(1);
    c.op = Op::At;
    c.time = time_arg(tok[1]);
  } else if (name == "send") {
    want(1);
    c.op = Op::Send;
    c.text = string_arg(tok[1]);
  } else if (name == "reset") {
    want(0);
    c.op = Op::Reset;
  } else if (name == "bounce") {
    c.op = Op::Bounce;
    if (args == 0) throw ScriptError("usage: bounce TIME [every TIME]");
    c.time = time_arg(tok[1]);
    c.every = optional_time(tok, "every", kPsPerMs, "usage: bounce TIME [every TIME]");
    if (c.every == 0) throw ScriptError("the contact cannot toggle every 0s");
  } else if (name == "hold" || name == "release") {
    want(1);
    c.op = name == "hold" ? Op::Hold : Op::Release;
    // A quoted "left" falls through to key_arg(), which refuses it as it does other quoted text.
    if (!tok[1].quoted && (tok[1].text == "left" || tok[1].text == "right"))
      c.key = tok[1].text == "left" ? kLeftButton : kRightButton;
    else
      c.key = key_arg(tok[1]);
  } else if (name == "wait") {
    c.op = Op::Wait;
    if (args == 0) throw ScriptError("usage: wait \"TEXT\" [within TIME]");
    c.text = string_arg(tok[1]);
    if (c.text.empty()) throw ScriptError("wait for an empty text");
    c.time = optional_time(tok, "within", kDefaultWait, "usage: wait \"TEXT\" [within TIME]");
  } else if (name == "expect-led") {
    want(2);
    c.op = Op::ExpectLed;
    const std::string& led = word_arg(tok[1], "left or right");
    const std::string& state = word_arg(tok[2], "on or off");
    if (led != "left" && led != "right") throw ScriptError("'" + led + "' is not left or right");
    if (state != "on" && state != "off") throw ScriptError("'" + state + "' is not on or off");
    c.right = led == "right";
    c.on = state == "on";
  } else if (name == "expect-segs") {
    want(1);
    c.op = Op::ExpectSegs;
    const std::string& what = word_arg(tok[1], "a digit or blank");
    // Blank is stored as -1, and a bad label is below 0 too, so the next check has to look at the
    // word again to tell them apart.
    c.key = what == "blank" ? -1 : key_from_label(what);
    if (what != "blank" && c.key < 0)
      throw ScriptError("'" + what + "' is not a digit (0-9, A-F) or blank");
  } else if (name == "expect-lcd" || name == "save-lcd" || name == "save-audio") {
    want(1);
    c.op = name == "expect-lcd" ? Op::ExpectLcd : name == "save-lcd" ? Op::SaveLcd : Op::SaveAudio;
    // The name may be bare or quoted; quotes are needed for one with a space or a # in it.
    c.text = tok[1].text;
    if (c.text.empty()) throw ScriptError("'" + name + "' needs a file name");
  } else if (name == "expect-console") {
    want(1);
    c.op = Op::ExpectConsole;
    c.text = string_arg(tok[1]);
  } else if (name == "expect-count") {
    want(2);
    c.op = Op::ExpectCount;
    c.text = string_arg(tok[1]);
    if (c.text.empty()) throw ScriptError("count of an empty text");
    const std::string& n = word_arg(tok[2], "a count");
    // Nine digits at most give 999999999, which fits a long of 32 bits, so std::stol below can
    // neither overflow nor meet a non-digit.
    if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos)
      throw ScriptError("'" + n + "' is not a count");
    c.count = std::stol(n);
  } else {
    throw ScriptError("unknown command '" + name + "'");
  }
  return c;
}

// Console bytes (ISO-8859-1) as a readable quoted UTF-8 text, its last `max` bytes at most.
std::string show(std::string_view bytes, std::size_t max = 400) {
  std::string out = "\"";
  std::size_t start = 0;
  // For 1000 bytes and a max of 400 the text starts at byte 600, after three dots. The end is kept
  // because the latest output matters most when a step fails.
  if (bytes.size() > max) {
    start = bytes.size() - max;
    out += "...";
  }
  for (std::size_t i = start; i < bytes.size(); ++i) {
    // Made unsigned so that the bytes from 0x80 up do not turn negative where char is signed.
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else {
      append_shown(out, b);
    }
  }
  return out + "\"";
}

std::string digit_name(int d) {
  return d < 0 ? "blank" : std::string(1, key_label(d));
}

// For messages only: the default stream format keeps six significant digits, so 250 ms is shown as
// 0.25s.
std::string show_time(Picos t) {
  std::ostringstream s;
  s << static_cast<double>(t) / static_cast<double>(kPsPerSec) << "s";
  return s.str();
}

// Whether a text is in the console output from a byte on (a position in the whole output),
// each call searching only what came since the last one.
class ConsoleSearch {
 public:
  // Holds a reference and a view, so both the capture and the needle's text must outlive the
  // search. Output before from is not looked at.
  ConsoleSearch(const ConsoleCapture& con, std::string_view needle, std::uint64_t from)
      : con_(con), needle_(needle), from_(from), checked_(from) {}
  bool operator()() {
    if (con_.total() <= checked_) return found_ != kNone;
    // A match may have begun in output searched before, so the search goes back by one byte less
    // than the needle. For "ready" with 100 bytes checked it starts at 96, and finds a "read" at
    // 96-99 that is completed by a y at 100. It does not go back beyond from_ or the start of the
    // kept window.
    const std::uint64_t back = needle_.empty() ? 0 : needle_.size() - 1;
    const std::uint64_t start =
        std::max({from_, checked_ > back ? checked_ - back : 0, con_.start()});
    checked_ = con_.total();
    // Positions count the whole output, while find() works on the window, so the window's start is
    // taken off here and added again to the result.
    const std::size_t at = con_.text().find(needle_, start - con_.start());
    if (at != std::string::npos) found_ = con_.start() + at;
    return found_ != kNone;
  }
  // The position just past the match, once found.
  std::optional<std::uint64_t> end() const {
    if (found_ == kNone) return std::nullopt;
    return found_ + needle_.size();
  }

 private:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  const ConsoleCapture& con_;
  std::string_view needle_;
  std::uint64_t from_, checked_, found_ = kNone;
};

// Works the steps one after another. A step that lets time pass is started (its input given,
// the time it ends at set) and then run on to its end; it can stop part way when the board's
// clock reaches the stop time, and run on later from what the runner keeps of it (saved with
// the board between the two).
class Runner {
 public:
  Runner(Board& board, std::filesystem::path dir, std::string name, std::ostream& err,
         std::vector<Command> commands)
      : board_(board),
        dir_(std::move(dir)),
        name_(std::move(name)),
        err_(err),
        commands_(std::move(commands)) {}

  // Can be called again after kStopped with a later stop time: next_ and started_ then still name
  // the step that was cut short, and it goes on from there.
  int run(Picos stop, std::function<void()> between) {
    stop_ = stop;
    between_ = std::move(between);
    // Done once, before the first step, so that the counts take in what the script's early steps
    // print. A loaded state brings its own watching_ flag.
    if (!watching_) watch();
    for (; next_ < commands_.size(); ++next_, started_ = false) {
      const Command& c = commands_[next_];
      line_ = c.line;
      // A step that has not begun is left for the next call once the stop time is reached, even if
      // it would take no time itself.
      if (!started_ && board_.now() >= stop_) return Scenario::kStopped;
      const int status = step(c);
      // This must come before the next line, which would take the stop for a failure and end the
      // script.
      if (status == Scenario::kStopped) return status;
      if (status) return end(status);
      // A halted core ends the script with status 1 even if the step itself passed, since the
      // steps after it could not run.
      if (board_.stop_reason() == Board::Stop::Halted)
        return end(report(1, "the core stopped: " + board_.stop_message()));
    }
    return 0;
  }

  bool done() const { return next_ >= commands_.size(); }
  bool started() const { return next_ > 0 || started_; }
  int line() const { return done() ? 0 : commands_[next_].line; }

  void save_state(StateWriter& out) const {
    // Only steps still to come matter: a save-audio already worked does not prevent saving, nor
    // does one in a script that has not started or is done.
    if (started() && !done())
      for (std::size_t i = next_; i < commands_.size(); ++i)
        if (commands_[i].op == Op::SaveAudio)
          throw StateError(name_ + ":" + std::to_string(commands_[i].line) +
                           ": the audio this step saves is kept in memory, not in a saved "
                           "state: write it with --audio instead");
    // load_state() reads these fields in the same order and widths, so the two must change
    // together.
    out.u64(next_);
    out.boolean(started_);
    out.u8(static_cast<std::uint8_t>(stage_));
    out.u64(until_);
    out.u64(press_);
    out.u64(wait_from_);
    out.boolean(watching_);
    out.u32(static_cast<std::uint32_t>(watches_.size()));
    const ConsoleCapture& con = board_.console_capture();
    for (const auto& [text, handle] : watches_) {
      // The watcher is stored under its text and not its handle, because a load may have to ask
      // the console capture for a new handle.
      out.str(text);
      const auto [count, matched] = con.watch_state(handle);
      out.u64(count);
      out.u64(matched);
    }
  }

  void load_state(StateReader& in) {
    next_ = in.u64();
    // A value equal to the number of commands is allowed: it is how a finished script is stored.
    if (next_ > commands_.size()) in.fail("a step past the end of the script");
    started_ = in.boolean();
    const std::uint8_t stage = in.u8();
    // The byte is checked before the cast, so that stage_ can only hold one of the three named
    // stages.
    if (stage > static_cast<std::uint8_t>(Stage::After)) in.fail("a press in no known stage");
    stage_ = static_cast<Stage>(stage);
    until_ = in.u64();
    press_ = in.u64();
    wait_from_ = in.u64();
    watching_ = in.boolean();
    const std::uint32_t n = in.u32();
    ConsoleCapture& con = board_.console_capture();
    for (std::uint32_t i = 0; i < n; ++i) {
      std::string text = in.str(1u << 20);
      const std::uint64_t count = in.u64(), matched = in.u64();
      // The part matched so far must be shorter than the text: for "ready" the values 0 to 4 pass
      // and 5 is refused.
      if (matched >= text.size()) in.fail("a watched text matched past its end");
      auto it = watches_.find(text);  // a state loaded again
      if (it == watches_.end()) it = watches_.emplace(text, con.watch(text)).first;
      con.set_watch_state(it->second, count, matched);
    }
    if (watching_) {
      // seen_count() looks a text up with at(), which throws when it is missing, so a state
      // lacking one is refused here.
      for (const Command& c : commands_)
        if ((c.op == Op::ExpectConsole || c.op == Op::ExpectCount) && !watches_.contains(c.text))
          in.fail("the script expects a text the state does not count");
    } else if (n) {
      in.fail("texts counted before the script started");
    }
    line_ = line();
  }

 private:
  enum class Stage : std::uint8_t { Up, Over, After };  // a press's: its release, its end, the gap
  enum class Ran { Done, Missed, Stopped };

  // The console is kept as a recent window: texts expected over the whole output are counted as
  // it comes, and the audio is kept only when the script saves it.
  void watch() {
    watching_ = true;
    ConsoleCapture& con = board_.console_capture();
    for (const Command& c : commands_) {
      // Steps that expect the same text share one watcher.
      if ((c.op == Op::ExpectConsole || c.op == Op::ExpectCount) && !watches_.contains(c.text))
        watches_.emplace(c.text, con.watch(c.text));
      if (c.op == Op::SaveAudio) board_.get<Uda1341>().keep_audio(true);
    }
  }

  int end(int status) {
    next_ = commands_.size();  // a failed step ends the script
    return status;
  }
  // Writes the message with the script's name and line, and hands the status back so that a step
  // can return it directly.
  int report(int status, const std::string& what) {
    err_ << name_ << ":" << line_ << ": " << what << "\n";
    return status;
  }
  int fail(const std::string& what) { return report(1, what); }

  // Runs until `pred` holds (without one: until `until_`), up to `until_` and no further than
  // the stop time: Missed when `until_` came (or the core stopped) first, Stopped at the stop.
  Ran run_on(const std::function<bool()>& pred) {
    // The end is whichever comes first. The subtraction is made only if that lies ahead, so a
    // clock already past it leaves 0 to run.
    const Picos to = std::min(until_, stop_);
    const Picos left = to > board_.now() ? to - board_.now() : 0;
    if (pred) {
      if (run_while_not(board_, pred, left, between_)) return Ran::Done;
    } else {
      run_for(board_, left, between_);
    }
    // With until_ at 5 s and the stop at 3 s, the run ends at 3 s as Stopped, and a later call
    // runs the other 2 s. When both are the same time, until_ wins. Reaching until_ is a success
    // without a predicate, and a miss with one.
    if (board_.now() >= until_ || board_.stop_reason() == Board::Stop::Halted)
      return pred ? Ran::Missed : Ran::Done;
    return Ran::Stopped;
  }

  // A step: started unless it was, then run on to its end (kStopped at the stop time).
  int step(const Command& c) {
    // started_ is set before the input is given and is saved with the state, so a step taken up
    // again after a stop does not type or press a second time.
    if (!started_) {
      started_ = true;
      if (int status = start(c)) return status;
    }
    switch (c.op) {
      case Op::Run:
      case Op::At:
        return run_on({}) == Ran::Stopped ? Scenario::kStopped : 0;
      case Op::Type:
        // The step passes once the UART reports the host side idle, and fails if that has not
        // happened by the time set in start().
        switch (run_on([this] { return board_.get<Uart>("uart0").host_idle(); })) {
          case Ran::Done:
            return 0;
          case Ran::Stopped:
            return Scenario::kStopped;
          case Ran::Missed:
            return fail("type " + show(c.text) +
                        ": the bytes were not all taken by the line within " +
                        show_time(type_limit(c.text.size())));
        }
        return 0;
      case Op::Press:
        return press();
      case Op::Wait:
        return wait(c);
      default:
        return 0;
    }
  }

  // What a step does as it starts: the input it gives and the time it ends at, or all of it
  // when it lets no time pass.
  int start(const Command& c) {
    switch (c.op) {
      case Op::Run:
        // Kept as an absolute time, so that stopping part way and going on later does not lengthen
        // the step.
        until_ = board_.now() + c.time;
        return 0;
      case Op::At:
        // A time equal to the clock is accepted and lets no time pass; only an earlier one fails.
        if (board_.now() > c.time)
          return fail("at " + show_time(c.time) + ": the board's clock is past it already, at " +
                      show_time(board_.now()));
        until_ = c.time;
        return 0;
      case Op::Type:
        board_.get<Uart>("uart0").host_send(
            std::vector<std::uint8_t>(c.text.begin(), c.text.end()));
        until_ = board_.now() + type_limit(c.text.size());
        return 0;
      case Op::Press: {
        PressQueue& presses = board_.presses();
        // The release time may not be known yet. If it is, the step simply runs up to it (Up); if
        // not, it keeps asking the queue whether this press is over (Over), for kDefaultWait at
        // most.
        press_ = presses.press(c.key, c.time);
        const auto up = presses.last_up();
        stage_ = up ? Stage::Up : Stage::Over;
        until_ = up ? *up : board_.now() + kDefaultWait;
        return 0;
      }
      case Op::Wait:
        until_ = board_.now() + c.time;
        return 0;
      // Hands over the bytes as type does, but sets no end time: the script goes on at once while
      // the line takes them.
      case Op::Send: {
        const std::vector<std::uint8_t> bytes(c.text.begin(), c.text.end());
        board_.get<Uart>("uart0").host_send(bytes);
        return 0;
      }
      case Op::Reset:
        board_.reset();
        return 0;
      case Op::Bounce:
        board_.get<Keypad>().set_bounce(c.time, c.every);
        return 0;
      case Op::Hold:
      // These set the contact directly, without the PressQueue that press goes through, and let no
      // time pass.
      case Op::Release:
        if (c.key == kLeftButton || c.key == kRightButton) {
          const auto b = c.key == kLeftButton ? Buttons::Button::Left : Buttons::Button::Right;
          c.op == Op::Hold ? board_.get<Buttons>().press(b) : board_.get<Buttons>().release(b);
        } else {
          board_.get<Keypad>().set_key(c.key, c.op == Op::Hold);
        }
        return 0;
      case Op::ExpectLed: {
        const bool lit = c.right ? board_.get<Leds>().right_on() : board_.get<Leds>().left_on();
        if (lit == c.on) return 0;
        return fail(std::string("expected the ") + (c.right ? "right" : "left") + " LED " +
                    (c.on ? "on" : "off") + ", it is " + (lit ? "on" : "off"));
      }
      case Op::ExpectSegs:
        return expect_segs(c);
      case Op::ExpectLcd:
        return expect_lcd(c);
      // The path is used as written, so a relative one starts at the current directory, whereas
      // expect-lcd looks beside the script.
      case Op::SaveLcd:
        try {
          write_panel_png(c.text, board_.get<LcdController>().panel(),
                          board_.get<LcdController>().output_on());
        } catch (const std::exception& e) {
          return report(2, e.what());
        }
        return 0;
      case Op::SaveAudio:
        // There are samples to write because watch() turned audio keeping on when it met this step
        // in the script.
        try {
          write_wav(c.text, board_.get<Uda1341>().audio(), kAudioRate);
        } catch (const std::exception& e) {
          return report(2, e.what());
        }
        return 0;
      case Op::ExpectConsole:
        // The test uses the running count, so a text that has left the console's recent window
        // still passes. An empty text passes without a lookup.
        if (c.text.empty() || seen_count(c.text) > 0) return 0;
        return fail("expected the console to contain " + show(c.text) + "; it shows " +
                    show(board_.console()));
      case Op::ExpectCount: {
        const std::uint64_t n = seen_count(c.text);
        if (n == static_cast<std::size_t>(c.count)) return 0;
        return fail("expected " + show(c.text) + " " + std::to_string(c.count) +
                    " times on the console, it is there " + std::to_string(n) + " times");
      }
    }
    return 0;
  }

  // The text must have a watcher, since at() throws otherwise; watch() and load_state() see to
  // that.
  std::uint64_t seen_count(const std::string& text) const {
    return board_.console_capture().count(watches_.at(text));
  }

  int press() {
    PressQueue& presses = board_.presses();
    // A press goes through two runs, up to its release and then through a gap of kAfterPress.
    // stage_ tells which one a resumed call is in, so the gap's end is set once and not pushed
    // back. Only a stop is singled out: Done and Missed both lead on to the gap.
    if (stage_ != Stage::After) {
      const Ran ran =
          stage_ == Stage::Up ? run_on({}) : run_on([&] { return presses.over(press_); });
      if (ran == Ran::Stopped) return Scenario::kStopped;
      stage_ = Stage::After;
      until_ = board_.now() + kAfterPress;
    }
    return run_on({}) == Ran::Stopped ? Scenario::kStopped : 0;
  }

  // Positions here count bytes of the whole console output; the capture keeps a recent window
  // of it, starting at con.start().
  int wait(const Command& c) {
    const ConsoleCapture& con = board_.console_capture();
    // Made anew on each call: a wait resumed after a stop searches again from wait_from_, so
    // nothing of the search itself has to be saved.
    ConsoleSearch seen(con, c.text, wait_from_);
    switch (run_on([&] { return seen(); })) {
      case Ran::Done:
        // The next wait looks only past this match. With "ok ok" on the console, two waits for
        // "ok" end at 2 and 5, and a third needs new output. Text printed before a wait began
        // still counts if it lies past the last match.
        wait_from_ = *seen.end();
        return 0;
      case Ran::Stopped:
        return Scenario::kStopped;
      case Ran::Missed:
        break;
    }
    const std::string_view out = con.text();
    // Turns the position into an index in the kept window, or 0 if the window starts later. The
    // std::min below keeps substr() from throwing when the index lies beyond the text.
    const std::uint64_t from = std::max(wait_from_, con.start()) - con.start();
    return fail("wait: expected " + show(c.text) + " within " + show_time(c.time) +
                "; the console since the last match shows " +
                show(out.substr(std::min<std::uint64_t>(from, out.size()))));
  }

  int expect_segs(const Command& c) {
    const Segs& segs = board_.get<Segs>();
    const int shown = segs.blank() ? -1 : segs.digit();
    // A latch that forms no digit leaves shown below 0 just as a blank one does, so an expected
    // blank asks blank() itself instead of comparing with -1.
    if (c.key < 0 ? segs.blank() : shown == c.key) return 0;
    char latch[8];
    std::snprintf(latch, sizeof latch, "0x%02x", segs.latch());
    const std::string seen = segs.blank() ? "blank"
                             : shown >= 0 ? digit_name(shown)
                                          : std::string("no digit (latch ") + latch + ")";
    return fail("expected the seven-segment digit " + digit_name(c.key) + ", it shows " + seen);
  }

  int expect_lcd(const Command& c) {
    std::vector<std::uint8_t> want;
    try {
      want = read_panel_png(dir_ / c.text);
    } catch (const std::exception& e) {
      return report(2, e.what());
    }
    const auto have = board_.get<LcdController>().panel();
    std::size_t diff = 0, first = 0;
    // Counts the differing pixels and keeps the index of the first. The message turns it into a
    // column and a row: on a panel 320 wide, index 645 is (5, 2).
    for (std::size_t i = 0; i < want.size() && i < have.size(); ++i)
      if (want[i] != have[i] && diff++ == 0) first = i;
    if (diff == 0) return 0;
    // What the panel showed goes beside the expected picture, for a look at both.
    std::filesystem::path actual = dir_ / c.text;
    // The extension is replaced, not added to: menu.png gives menu.actual.png in the same
    // directory.
    actual.replace_extension(".actual.png");
    std::string written = "; the panel is in " + actual.string();
    // Failing to write this picture does not hide the mismatch: the status stays 1 and the reason
    // is added to the message.
    try {
      write_panel_png(actual, have, board_.get<LcdController>().output_on());
    } catch (const std::exception& e) {
      written = std::string("; ") + e.what();
    }
    const unsigned w = LcdController::kWidth;
    return fail("expected the panel of " + c.text + "; " + std::to_string(diff) +
                " pixels differ, the first at (" + std::to_string(first % w) + ", " +
                std::to_string(first / w) + "): level " + std::to_string(have[first]) + " where " +
                std::to_string(want[first]) + " was expected" +
                (board_.get<LcdController>().output_on() ? "" : " (the panel is unlit)") + written);
  }

  // The board and the error stream are held by reference and must outlive the Runner.
  Board& board_;
  std::filesystem::path dir_;
  std::string name_;
  std::ostream& err_;
  std::vector<Command> commands_;
  Picos stop_ = kForever;
  std::function<void()> between_;
  int line_ = 0;
  // Where the script is: its step, whether that was started, the stage of a press, when the
  // step's time is up, the press it made.
  std::size_t next_ = 0;
  bool started_ = false;
  Stage stage_ = Stage::Up;
  // An absolute time on the board's clock, not a time left.
  Picos until_ = 0;
  PressQueue::Id press_ = 0;
  // Position in the whole console output just past the last wait's match; 0 until one has matched.
  std::uint64_t wait_from_ = 0;
  bool watching_ = false;
  std::map<std::string, std::size_t> watches_;  // expected texts and their console watchers
};

}  // namespace

// Without a callback the board runs in one go. With one, 25 ms is cut into slices ending at about
// 10, 20 and 25 ms, with a call after each, and a halted core ends the loop early.
void run_for(Board& board, Picos time, const std::function<void()>& between) {
  if (!between) return board.run_for(time);
  const Picos end = board.now() + time;
  while (board.now() < end && board.stop_reason() != Board::Stop::Halted) {
    board.run_until(std::min(end, board.now() + kSlice));
    between();
  }
}

// True as soon as the predicate holds, false when the limit passes or the core halts. On a core
// already halted, the sliced form returns false without asking the predicate.
bool run_while_not(Board& board, const std::function<bool()>& pred, Picos limit,
                   const std::function<void()>& between) {
  if (!between) return board.run_while_not(pred, limit);
  const Picos end = board.now() + limit;
  while (board.stop_reason() != Board::Stop::Halted) {
    if (board.run_while_not(pred, std::min(end - board.now(), kSlice))) return true;
    // Checked before the next round, so that end - board.now() above cannot drop below zero.
    if (board.now() >= end) return false;
    between();
  }
  return false;
}

// The same course as a script's press in a single call: up to the release if its time is known,
// otherwise until the queue says the press is over or kDefaultWait has passed, and then the gap of
// kAfterPress.
void press_for(Board& board, int input, Picos hold, const std::function<void()>& between) {
  PressQueue& presses = board.presses();
  const PressQueue::Id id = presses.press(input, hold);
  if (const auto up = presses.last_up())
    run_for(board, *up - board.now(), between);
  else
    run_while_not(
        board, [&] { return presses.over(id); }, kDefaultWait, between);
  run_for(board, kAfterPress, between);
}

// Every byte adds a tenth of a second to the 60 s, so 100 bytes get 70 s.
Picos type_limit(std::size_t bytes) {
  // The line's rate is whatever the firmware programs: a bound generous for any of them.
  return kDefaultWait + static_cast<Picos>(bytes) * kPsPerSec / 10;
}

// False means that the limit passed or the core halted before the line had taken the bytes.
bool type_on_line(Board& board, std::string_view bytes, const std::function<void()>& between) {
  board.get<Uart>("uart0").host_send(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  return run_while_not(
      board, [&board] { return board.get<Uart>("uart0").host_idle(); }, type_limit(bytes.size()),
      between);
}

// The position returned is just past the match and can be given as from in the next call, so that
// the same output is not matched twice. It is empty if the limit passed or the core halted first.
std::optional<std::uint64_t> run_until_console(Board& board, std::string_view needle,
                                               std::uint64_t from, Picos limit,
                                               const std::function<void()>& between) {
  ConsoleSearch seen(board.console_capture(), needle, from);
  run_while_not(
      board, [&] { return seen(); }, limit, between);
  return seen.end();
}

std::string scenario_quote(std::string_view bytes) {
  // The limit is the text's own length, so nothing is cut off.
  return show(bytes, bytes.size());
}

// Takes the text between the quotes, not the quotes themselves, and turns its UTF-8 and escapes
// into ISO-8859-1 bytes. On bad input the result is empty and the reason goes to why, which may be
// null.
std::optional<std::string> scenario_string(std::string_view body, std::string* why) {
  auto fail = [&](std::string msg) -> std::optional<std::string> {
    if (why) *why = std::move(msg);
    return std::nullopt;
  };
  std::string out;
  for (std::size_t i = 0; i < body.size();) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c == '\\') {
      if (i + 1 >= body.size()) return fail("a string ends with a lone backslash");
      const char e = body[i + 1];
      // Moves past the backslash and its letter together, so in the \x case below body[i] is
      // already the first hexadecimal digit.
      i += 2;
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case '\\':
          out += '\\';
          break;
        case '"':
          out += '"';
          break;
        case 'x': {
          // The length is tested first, so the two digits are read only if they are there. \x41
          // gives 4 * 16 + 1 = 65, the letter A.
          if (i + 2 > body.size() || hex_digit(body[i]) < 0 || hex_digit(body[i + 1]) < 0)
            return fail("\\x needs two hexadecimal digits");
          out += static_cast<char>(hex_digit(body[i]) * 16 + hex_digit(body[i + 1]));
          i += 2;
          break;
        }
        default:
          return fail(std::string("unknown escape \\") + e);
      }
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // UTF-8: only the code points up to U+00FF have an ISO-8859-1 byte.
      std::size_t len = 0;
      // The lead byte gives the length and the top bits, and each byte after it adds six more. For
      // é, C3 A9, cp starts at 3 and becomes 3 * 64 + 0x29 = 0xE9, its ISO-8859-1 byte.
      unsigned cp = 0;
      if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1Fu;
      } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0Fu;
      } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07u;
      } else {
        return fail("the string is not valid UTF-8");
      }
      if (i + len > body.size()) return fail("the string is not valid UTF-8");
      for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(body[i + k]);
        if ((cc & 0xC0) != 0x80) return fail("the string is not valid UTF-8");
        cp = (cp << 6) | (cc & 0x3Fu);
      }
      // Refuses an ASCII character spelt with several bytes, such as C1 81 for 0x41, which UTF-8
      // does not allow.
      if (cp < 0x80) return fail("the string is not valid UTF-8");
      if (cp > 0xFF) return fail("a character of the string is outside ISO-8859-1");
      out += static_cast<char>(cp);
      i += len;
    }
  }
  return out;
}

namespace {

// Parses the whole script, reporting every bad line on `err`; false when there was one.
bool parse_script(std::istream& in, const std::string& name, std::ostream& err,
                  std::vector<Command>& commands) {
  std::string line;
  bool errors = false;
  // The number goes up in the loop header, so blank and comment lines are counted as well and
  // messages match the file.
  for (int number = 1; std::getline(in, line); ++number) {
    try {
      auto tokens = tokenize(line);
      if (tokens.empty()) continue;
      // "at TIME COMMAND ..." is "at TIME" and the command.
      if (tokens.size() > 2 && !tokens[0].quoted && tokens[0].text == "at") {
        Command at = parse_command({tokens[0], tokens[1]});
        at.line = number;
        tokens.erase(tokens.begin(), tokens.begin() + 2);
        Command c = parse_command(tokens);
        c.line = number;
        // Added only after both halves have parsed, so a bad command does not leave its at behind.
        // Both carry the same line number.
        commands.push_back(std::move(at));
        commands.push_back(std::move(c));
        continue;
      }
      Command c = parse_command(tokens);
      c.line = number;
      commands.push_back(std::move(c));
    } catch (const ScriptError& e) {
      err << name << ":" << number << ": " << clip_long_words(e.what()) << "\n";
      errors = true;
    }
  }
  return !errors;
}

}  // namespace

// Only parses: no board is needed and no command is worked. False means that at least one line was
// reported on err.
bool check_scenario(std::string_view text, const std::string& name, std::ostream& err) {
  std::istringstream in{std::string(text)};
  std::vector<Command> commands;
  return parse_script(in, name, err, commands);
}

struct Scenario::Impl {
  std::uint64_t hash;
  Runner runner;
};

// Returns null, with the reason on err, if the script cannot be read or has a bad line; the board
// is not touched until run().
std::unique_ptr<Scenario> Scenario::open(Board& board, const std::filesystem::path& script,
                                         std::ostream& err) {
  const std::string name = script.string();
  std::error_code ec;
  // Checked before opening, since some systems let a directory be opened as a stream and fail only
  // on reading.
  if (!std::filesystem::is_regular_file(script, ec)) {
    err << name << ": cannot read the script: "
        << (std::filesystem::is_directory(script, ec) ? "it is a directory"
            : std::filesystem::exists(script, ec)     ? "not a regular file"
                                                      : "no such file")
        << "\n";
    return nullptr;
  }
  std::ifstream file(script, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(file), {}};
  if (!file && !file.eof()) {
    err << name << ": cannot read the script\n";
    return nullptr;
  }
  std::istringstream in(text);
  std::vector<Command> commands;
  if (!parse_script(in, name, err, commands)) return nullptr;
  const auto bytes = std::as_bytes(std::span(text));
  // Taken over the file's bytes as they were read in binary mode, so comments and line ends count
  // too.
  const std::uint64_t hash =
      hash_bytes({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return std::unique_ptr<Scenario>(new Scenario(std::make_unique<Impl>(
      Impl{hash, Runner(board, script.parent_path(), name, err, std::move(commands))})));
}

Scenario::Scenario(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Scenario::~Scenario() = default;

int Scenario::run(Picos stop, std::function<void()> between) {
  return impl_->runner.run(stop, std::move(between));
}
bool Scenario::done() const {
  return impl_->runner.done();
}
std::uint64_t Scenario::hash() const {
  return impl_->hash;
}
int Scenario::line() const {
  return impl_->runner.line();
}
void Scenario::save_state(StateWriter& out) const {
  impl_->runner.save_state(out);
}
void Scenario::load_state(StateReader& in) {
  impl_->runner.load_state(in);
}

// Works a whole script without a stop time. A script that cannot be opened gives 2, the status
// also used for file trouble within a step.
int run_scenario(Board& board, const std::filesystem::path& script, std::ostream& err,
                 std::function<void()> between) {
  const auto scenario = Scenario::open(board, script, err);
  return scenario ? scenario->run(kForever, std::move(between)) : 2;
}

}  // namespace sim
