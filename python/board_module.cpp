// s3cev40._board: the virtual board as the command line runs it, for Python. A thin layer: each
// method is one of the board's or the frontends' own operations (the scenario runner's press,
// type and wait, the panel's application state, the trace's picture names), with Python types
// at the edge. A run releases the interpreter lock, so boards in several threads run at once;
// a board is driven from one thread at a time (another thread's call meanwhile is an error).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "frontends/app_view.hpp"
#include "frontends/latin1.hpp"
#include "frontends/panel.hpp"
#include "frontends/png.hpp"
#include "frontends/scenario.hpp"
#include "frontends/timeparse.hpp"
#include "frontends/trace_log.hpp"
#include "frontends/wav.hpp"
#include "shopday/shopday.hpp"

namespace py = pybind11;

namespace {

// Kept in simulated time, the unit press_for takes; the module table below passes it through
// seconds() because Python callers see defaults in seconds.
constexpr sim::Picos kDefaultPress = sim::kPressHold;

// A time given as seconds (a number) or as on the command line ("250ms", "2m").
sim::Picos to_picos(const py::handle& t, const char* what) {
  // The text branch has to come first: a str holds a duration with a unit, such as "250ms", which
  // the cast to double further down would refuse.
  if (py::isinstance<py::str>(t)) {
    const auto text = t.cast<std::string>();
    if (auto d = sim::parse_duration(text)) return *d;
    throw py::value_error(std::string(what) + ": '" + text +
                          "' is not a time (e.g. 250ms, 2s, 1.5s, 3m, 1h)");
  }
  // Anything that is not a str must convert to a double here. NaN, infinities and negative numbers
  // are refused before the rounding, which has no sensible result for them.
  const double s = t.cast<double>();
  if (!std::isfinite(s) || s < 0 || s > 1e9)
    throw py::value_error(std::string(what) + ": " + py::repr(t).cast<std::string>() +
                          " is not a time in seconds");
  // Rounds to the nearest picosecond instead of cutting off, since most decimal fractions are
  // inexact as doubles: 0.25 gives 250000000000.
  return static_cast<sim::Picos>(std::llround(s * 1e12));
}

double seconds(sim::Picos t) {
  return static_cast<double>(t) / static_cast<double>(sim::kPsPerSec);
}

// Text for the console: a str in ISO-8859-1's range (its bytes), or bytes as they are.
std::string latin1(const py::handle& text) {
  // Bytes go through untouched, which lets a caller send or search for values that are not text at
  // all.
  if (py::isinstance<py::bytes>(text)) return text.cast<std::string>();
  // Python's own encoder does the work, so "é" becomes the single byte 0xE9 and a character above
  // U+00FF raises UnicodeEncodeError instead of being replaced.
  return text.attr("encode")("latin-1").cast<std::string>();
}

// pybind11 builds a str from UTF-8, so console bytes from 0x80 up must be converted first; passed
// raw they would fail to decode or come out as other characters.
py::str decoded(std::string_view latin1_text) {
  return py::str(sim::latin1_to_utf8(latin1_text));
}

// Accepts a label as str or a key number as int. A negative result from key_from_label, a number
// outside 0 to kKeys - 1 and any other type all fall through to the one ValueError at the end,
// which shows the value as Python prints it.
int key_of(const py::handle& key) {
  if (py::isinstance<py::str>(key)) {
    const int k = sim::key_from_label(key.cast<std::string>());
    if (k >= 0) return k;
  } else if (py::isinstance<py::int_>(key)) {
    const int k = key.cast<int>();
    if (k >= 0 && k < sim::kKeys) return k;
  }
  throw py::value_error("not a key (0-9, A-F): " + py::repr(key).cast<std::string>());
}

// Owns one board together with what Python needs around it: the lock for its driving thread, the
// console mark and the recent audio. The audio sink captures `this`, so an object must stay at the
// address where it was built.
class PyBoard {
 public:
  // Loads the images, then sets the clock and adds the audio sink, and resets last so that the
  // board starts with all of them in place. A failure in any step leaves as an exception, and
  // Python gets no half-built board.
  PyBoard(std::optional<std::string> image, std::optional<std::string> media,
          std::optional<std::string> rom, std::optional<std::string> rtc, double audio_seconds)
      : audio_seconds_(audio_seconds) {
    board_.load_elf(image.value_or(S3CEV40_DEFAULT_FIRMWARE));
    board_.load_rom(rom.value_or(S3CEV40_DEFAULT_ROM));
    // The built media image is optional; one named is not.
    media_ = media.value_or(S3CEV40_DEFAULT_MEDIA);
    if (media || std::filesystem::exists(media_)) board_.load_media(media_);
    if (rtc) {
      auto when = sim::Rtc::parse(*rtc);
      if (!when)
        throw py::value_error("rtc: '" + *rtc + "' is not a date and time (YYYY-MM-DD HH:MM:SS)");
      board_.get<sim::Rtc>().set_power_on_time(*when);
    }
    // With zero or fewer seconds no sink is added, so audio_ stays empty and audio() returns an
    // array of no frames.
    if (audio_seconds_ > 0)
      board_.get<sim::Uda1341>().add_audio_sink(
          [this](std::span<const std::int16_t> s) { keep_audio(s); });
    board_.reset();
  }

  // Every call that runs the board: lets the interpreter go, and turns a stopped core into an
  // error.
  template <class F>
  auto running(F&& f) {
    // The inner lambda limits how long the interpreter lock is away: it is back, even after an
    // exception, before anything below runs. Hence `f` must not touch Python objects, and callers
    // convert their arguments beforehand. The result is stored in a variable, so `f` must return a
    // value; callers with nothing to say return 0.
    auto result = [&] {
      py::gil_scoped_release free;
      return f();
    }();
    // Checked after every run, even one that got its result: a halted core raises, and the result
    // is dropped.
    if (board_.stop_reason() == sim::Board::Stop::Halted)
      throw sim::BoardError("the core stopped: " + board_.stop_message());
    return result;
  }

  void run(const py::object& time) {
    const sim::Picos t = to_picos(time, "run");
    running([&] {
      board_.run_for(t);
      return 0;
    });
  }

  // Searches from wait_from_ and returns the console text from that mark up to and including the
  // match, then moves the mark behind it. Successive calls therefore walk through the output
  // without matching the same bytes twice. On a timeout the mark stays, so a later call searches
  // the same text again.
  py::str run_until(const py::object& text, const py::object& within) {
    const std::string needle = latin1(text);
    // An empty needle would match at once without showing anything about the board.
    if (needle.empty()) throw py::value_error("run_until: an empty text");
    const sim::Picos limit = to_picos(within, "within");
    const auto found =
        running([&] { return sim::run_until_console(board_, needle, wait_from_, limit); });
    const sim::ConsoleCapture& con = board_.console_capture();
    // Console positions count from the start of all output, while con.text() begins at
    // con.start(). The maximum keeps the subtraction from wrapping when the mark lies before the
    // text still held: mark 100 and start 400 give offset 0, mark 500 gives 100.
    const std::uint64_t from = std::max(wait_from_, con.start()) - con.start();
    if (!found) {
      const std::string_view seen = std::string_view(con.text()).substr(from);
      // Raises Python's built-in TimeoutError by setting it and letting error_already_set carry it
      // out. The message quotes at most the last 2000 bytes since the mark, which keeps a chatty
      // console from flooding it.
      PyErr_SetString(
          PyExc_TimeoutError,
          ("expected '" + sim::latin1_to_utf8(needle) + "' within " +
           std::to_string(seconds(limit)) + " s; the console since the last match: '" +
           sim::latin1_to_utf8(seen.substr(seen.size() > 2000 ? seen.size() - 2000 : 0)) + "'")
              .c_str());
      throw py::error_already_set();
    }
    // The match position is absolute too, so it needs the same shift into con.text(): found 520
    // with start 400 ends at offset 120.
    const std::size_t end = static_cast<std::size_t>(*found - con.start());
    wait_from_ = *found;
    return decoded(std::string_view(con.text()).substr(from, end - from));
  }

  // Runs the board while the line takes the bytes. A false result becomes a BoardError naming the
  // time limit, which type_limit derives from the number of bytes.
  void type(const py::object& text) {
    const std::string bytes = latin1(text);
    if (!running([&] { return sim::type_on_line(board_, bytes); }))
      throw sim::BoardError("type: the line did not take the bytes within " +
                            std::to_string(seconds(sim::type_limit(bytes.size()))) + " s");
  }

  // Key and time are converted before running(), because reading Python objects needs the
  // interpreter lock that running() gives up.
  void press(const py::object& key, const py::object& hold) {
    const int k = key_of(key);
    const sim::Picos t = to_picos(hold, "hold");
    running([&] {
      sim::press_for(board_, k, t);
      return 0;
    });
  }

  // Unlike press(), this only changes the key's state and does not go through running(), so the
  // caller decides how long to run the board before release().
  void hold(const py::object& key) { board_.get<sim::Keypad>().set_key(key_of(key), true); }
  void release(const py::object& key) { board_.get<sim::Keypad>().set_key(key_of(key), false); }

  void button(const std::string& side, const py::object& hold) {
    if (side != "left" && side != "right")
      throw py::value_error("button: '" + side + "' is not left or right");
    // Only the two accepted names get this far, so anything other than "left" means the right
    // button.
    const int input = side == "left" ? sim::kLeftButton : sim::kRightButton;
    const sim::Picos t = to_picos(hold, "hold");
    running([&] {
      sim::press_for(board_, input, t);
      return 0;
    });
  }

  // Leaves wait_from_ and audio_ alone: the console mark and the samples gathered before the reset
  // remain.
  void reset() { board_.reset(); }

  // Copies the panel into a new array of rows by columns, so the caller's picture does not change
  // when the board runs on.
  py::array_t<std::uint8_t> lcd() {
    const auto levels = board_.get<sim::LcdController>().panel();
    py::array_t<std::uint8_t> a({sim::LcdController::kHeight, sim::LcdController::kWidth});
    std::copy(levels.begin(), levels.end(), a.mutable_data());
    return a;
  }

  // Gives None both when the panel's output is off and when the closest media picture is not near
  // enough. The name is copied into a string of its own, since the MediaPictures object is a
  // temporary.
  std::optional<std::string> lcd_picture() {
    if (!board_.get<sim::LcdController>().output_on()) return std::nullopt;
    const auto m = sim::MediaPictures(board_).match(board_.get<sim::LcdController>().panel());
    if (!m.near) return std::nullopt;
    return std::string(m.nearest);
  }

  py::array_t<std::int16_t> audio(const py::object& last) {
    // Flushed before counting, because samples that reach keep_audio now change the size of
    // audio_.
    board_.get<sim::Uda1341>().flush();
    // audio_ interleaves two channels, so a frame is two samples. With `last` as None everything
    // held is returned, which can be up to twice audio_seconds_.
    std::size_t n = audio_.size() / 2;
    if (!last.is_none()) {
      const double frames =
          seconds(to_picos(last, "audio")) * board_.get<sim::Uda1341>().frame_rate();
      // The minimum keeps the copy below from starting before the buffer does. Asking for 0.5 s at
      // 44100 Hz wants 22050 frames, or 44100 samples; if fewer are held, those are returned.
      n = std::min(n, static_cast<std::size_t>(frames));
    }
    py::array_t<std::int16_t> a({n, std::size_t{2}});
    std::copy(audio_.end() - static_cast<std::ptrdiff_t>(2 * n), audio_.end(), a.mutable_data());
    return a;
  }

  void save_lcd(const std::string& path) {
    sim::write_panel_png(path, board_.get<sim::LcdController>().panel(),
                         board_.get<sim::LcdController>().output_on());
  }
  // Goes through audio(), so the file holds exactly the samples that call would return, after the
  // same flush and trimming.
  void save_audio(const std::string& path, const py::object& last) {
    const auto a = audio(last);
    const auto* p = a.data();
    sim::write_wav(path, std::vector<std::int16_t>(p, p + a.size()),
                   board_.get<sim::Uda1341>().frame_rate());
  }

  std::optional<int> digit() {
    const sim::Segs& s = board_.get<sim::Segs>();
    const int d = s.digit();
    // Segments can be lit without forming a digit, which shows as a negative value; Python gets
    // None for that as for a blank display.
    if (s.blank() || d < 0) return std::nullopt;
    return d;
  }

  py::bytes read(std::uint32_t addr, std::uint32_t n) {
    const auto bytes = board_.read_bytes(addr, n);
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

  // The conversion to std::string goes by length, so zero bytes inside the data are written like
  // any others.
  void write(std::uint32_t addr, const py::bytes& data) {
    const std::string s = data;
    board_.write_bytes(addr, std::vector<std::uint8_t>(s.begin(), s.end()));
  }

  // An unknown name becomes a KeyError, so callers can handle it like a failed dictionary lookup.
  sim::Symbol symbol(const std::string& name) {
    if (auto s = board_.find_symbol(name)) return *s;
    throw py::key_error("no symbol '" + name + "' in the firmware image");
  }

  // Crosses to Python as JSON text that Python's json module parses again, which yields ordinary
  // dicts and lists without a binding for each type.
  py::object app_state() {
    return py::module_::import("json").attr("loads")(sim::app_state(board_).dump());
  }

  // A scenario script from the board's current time: (status, what it reported).
  std::pair<int, std::string> run_script(const std::string& path) {
    // The reports are collected in a C++ stream because the script runs without the interpreter
    // lock, when nothing may be written to a Python object.
    std::ostringstream err;
    const int status = running([&] { return sim::run_scenario(board_, path, err); });
    return {status, err.str()};
  }

  // The console since the last match, and moving that mark on by `n` bytes of it.
  py::str pending() {
    const sim::ConsoleCapture& con = board_.console_capture();
    const std::uint64_t from = std::max(wait_from_, con.start()) - con.start();
    return decoded(std::string_view(con.text()).substr(from));
  }
  // Since each console byte decodes to one character, `n` can be counted in the text that
  // pending() returned. The mark is first raised to the oldest text held and then limited to the
  // end: mark 500, n 50 and total 520 give 520.
  void advance(std::uint64_t n) {
    const sim::ConsoleCapture& con = board_.console_capture();
    wait_from_ = std::min(std::max(wait_from_, con.start()) + n, con.total());
  }

  py::str console() { return decoded(board_.console()); }
  py::bytes console_bytes() { return py::bytes(board_.console()); }
  bool lcd_lit() { return board_.get<sim::LcdController>().output_on(); }
  py::tuple leds() {
    return py::make_tuple(board_.get<sim::Leds>().left_on(), board_.get<sim::Leds>().right_on());
  }
  unsigned audio_rate() { return board_.get<sim::Uda1341>().frame_rate(); }
  double now() { return seconds(board_.now()); }

  sim::Board& board() { return board_; }
  std::mutex& busy() { return busy_; }
  const std::string& media() const { return media_; }

 private:
  // Called by the codec while the board runs, usually without the interpreter lock, so it must
  // stay free of Python.
  void keep_audio(std::span<const std::int16_t> s) {
    audio_.insert(audio_.end(), s.begin(), s.end());
    // Counts samples, not frames: 60 s at 44100 Hz is 5292000. Trimming waits until the buffer
    // passes twice that and then cuts it back to this many, so the costly move of the remaining
    // samples happens rarely instead of on every block.
    const auto keep =
        static_cast<std::size_t>(audio_seconds_ * board_.get<sim::Uda1341>().frame_rate()) * 2;
    if (audio_.size() > 2 * keep + 2)
      audio_.erase(audio_.begin(), audio_.end() - static_cast<std::ptrdiff_t>(keep));
  }

  sim::Board board_;
  // Taken by held() around each bound method; the methods themselves do not lock, so one may call
  // another, as save_audio() does.
  std::mutex busy_;
  // The path is kept even if no file was there to load; shop_day() measures that file.
  std::string media_;
  std::uint64_t wait_from_ = 0;  // console position after the last match of run_until
  double audio_seconds_;
  std::vector<std::int16_t> audio_;  // the last audio_seconds_ or up to twice that
};

// A method of the board for Python: the call holds the board for its thread (one thread drives
// a board at a time; another's call meanwhile is an error).
template <class R, class... A>
auto held(R (PyBoard::*f)(A...)) {
  return [f](PyBoard& b, A... a) -> R {
    // Tries once instead of waiting. A waiting thread would keep the interpreter lock, which the
    // thread running the board needs back before it can finish, and both would hang.
    std::unique_lock hold(b.busy(), std::try_to_lock);
    if (!hold) throw sim::BoardError("the board is in use by another thread");
    return (b.*f)(std::forward<A>(a)...);
  };
}

// A day at the shop (as --shop-day SEED runs it) on a fresh board. Returns the exit status.
int shop_day(std::uint64_t seed, const py::object& duration, const std::string& out,
             const std::string& start, std::optional<std::string> image,
             std::optional<std::string> media, std::optional<std::string> rom, bool plots,
             bool progress) {
  // This board is local to the call, so no other thread can reach it and held() is not needed.
  // Audio is switched off with 0 seconds, which saves gathering samples nobody reads.
  PyBoard b(image, media, rom, std::nullopt, 0);
  sim::ShopDayOptions day;
  day.seed = seed;
  day.image = image.value_or(S3CEV40_DEFAULT_FIRMWARE);
  day.duration = to_picos(duration, "duration");
  day.out = out;
  const auto when = sim::Rtc::parse(start);
  if (!when) throw py::value_error("start: '" + start + "' is not YYYY-MM-DD HH:MM:SS");
  day.start = *when;
  std::error_code ec;
  // The error_code overload does not throw: with no media file the size counts as 0 and media_end
  // equals the media base address.
  const auto media_size = std::filesystem::file_size(b.media(), ec);
  day.media_end = sim::Board::kMediaBase + (ec ? 0 : static_cast<std::uint32_t>(media_size));
  day.plots = plots;
  // One progress step per simulated hour; 0 stands for no progress.
  day.progress = progress ? 3600 * sim::kPsPerSec : 0;
  // Without progress the day's own lines (a refused image's reason among them) go to Python's
  // sys.stderr once the day is over, where pytest and notebooks show them.
  std::ostringstream err;
  int status = 0;
  {
    py::gil_scoped_release free;
    status = sim::run_shop_day(b.board(), day, progress ? std::cerr : err);
  }
  // Runs with the interpreter lock held again. With progress on, the lines went to std::cerr and
  // `err` is empty, so nothing is written twice.
  if (const std::string said = err.str(); !said.empty())
    py::module_::import("sys").attr("stderr").attr("write")(said);
  return status;
}

}  // namespace

PYBIND11_MODULE(_board, m) {
  m.doc() = "The virtual S3CEV40 board running the checkout-queue firmware image";
  // Makes BoardError a subclass of RuntimeError, so Python code that catches RuntimeError sees it
  // too.
  py::register_exception<sim::BoardError>(m, "BoardError", PyExc_RuntimeError);
  // The images the build made, which a Board loads unless told otherwise.
  m.attr("DEFAULT_FIRMWARE") = S3CEV40_DEFAULT_FIRMWARE;
  m.attr("DEFAULT_MEDIA") = S3CEV40_DEFAULT_MEDIA;
  m.attr("DEFAULT_ROM") = S3CEV40_DEFAULT_ROM;

  py::class_<sim::Symbol>(m, "Symbol")
      .def_readonly("addr", &sim::Symbol::addr)
      .def_readonly("size", &sim::Symbol::size)
      .def_readonly("is_func", &sim::Symbol::is_func)
      .def("__repr__", [](const sim::Symbol& s) {
        return "Symbol(addr=" + std::to_string(s.addr) + ", size=" + std::to_string(s.size) +
               (s.is_func ? ", function)" : ")");
      });

  using namespace py::literals;
  // Properties are wrapped in held() just like methods, so even reading `now` or `console` raises
  // BoardError while another thread is running the board.
  py::class_<PyBoard>(m, "Board")
      .def(py::init<std::optional<std::string>, std::optional<std::string>,
                    std::optional<std::string>, std::optional<std::string>, double>(),
           "image"_a = py::none(), "media"_a = py::none(), "rom"_a = py::none(),
           "rtc"_a = py::none(), "audio_seconds"_a = 60.0)
      .def("run", held(&PyBoard::run), "time"_a)
      .def("run_until", held(&PyBoard::run_until), "text"_a, "within"_a = 60.0)
      .def("type", held(&PyBoard::type), "text"_a)
      .def("press", held(&PyBoard::press), "key"_a, "hold"_a = seconds(kDefaultPress))
      .def("hold", held(&PyBoard::hold), "key"_a)
      .def("release", held(&PyBoard::release), "key"_a)
      .def("button", held(&PyBoard::button), "side"_a, "hold"_a = seconds(kDefaultPress))
      .def("reset", held(&PyBoard::reset))
      .def_property_readonly("console", held(&PyBoard::console))
      .def_property_readonly("console_bytes", held(&PyBoard::console_bytes))
      .def_property_readonly("console_since_match", held(&PyBoard::pending))
      .def("_advance", held(&PyBoard::advance), "n"_a)
      .def("lcd", held(&PyBoard::lcd))
      .def_property_readonly("lcd_lit", held(&PyBoard::lcd_lit))
      .def("lcd_picture", held(&PyBoard::lcd_picture))
      .def("save_lcd", held(&PyBoard::save_lcd), "path"_a)
      .def("save_audio", held(&PyBoard::save_audio), "path"_a, "seconds"_a = py::none())
      .def_property_readonly("leds", held(&PyBoard::leds))
      .def_property_readonly("digit", held(&PyBoard::digit))
      .def("audio", held(&PyBoard::audio), "seconds"_a = py::none())
      .def_property_readonly("audio_rate", held(&PyBoard::audio_rate))
      .def("read", held(&PyBoard::read), "addr"_a, "n"_a)
      .def("write", held(&PyBoard::write), "addr"_a, "data"_a)
      .def("symbol", held(&PyBoard::symbol), "name"_a)
      .def("app_state", held(&PyBoard::app_state))
      .def("run_script", held(&PyBoard::run_script), "path"_a)
      .def_property_readonly("now", held(&PyBoard::now));

  // The default duration is text and takes the string branch of to_picos(); a plain number here
  // means seconds.
  m.def("shop_day", &shop_day, "seed"_a, "duration"_a = "24h", "out"_a = "shopday",
        "start"_a = "2018-12-21 08:45:00", "image"_a = py::none(), "media"_a = py::none(),
        "rom"_a = py::none(), "plots"_a = true, "progress"_a = false);
}
