#include "app/session.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "app/output_file.hpp"
#include "app/signals.hpp"
#include "board/cpu.hpp"
#include "board/state_file.hpp"
#include "frontends/console.hpp"
#include "frontends/gdb.hpp"
#include "frontends/panel.hpp"
#include "frontends/scenario.hpp"
#include "frontends/session_record.hpp"
#include "frontends/trace_log.hpp"
#include "frontends/wav.hpp"
#include "shopday/shopday.hpp"

namespace sim {

Session::Session(Options options) : o_(std::move(options)) {}

Session::~Session() = default;

int Session::wire() {
  if (int status = load_inputs()) return status;
  if (int status = open_frontends()) return status;
  if (int status = open_outputs()) return status;
  return start_board();
}

void Session::save_state_to(const std::string& path) const {
  save_state_file(board_, path, [this](StateWriter& out) { save_frontends(out); });
}

void Session::save_frontends(StateWriter& out) const {
  typist_->save_state(out);
  out.boolean(gdb_ != nullptr);
  if (gdb_) gdb_->typist().save_state(out);
  out.boolean(trace_log_ != nullptr);
  if (trace_log_) trace_log_->save_state(out);
  out.section("run", [&] { save_run(out); });
}

namespace {
enum class Runs : std::uint8_t { Free, Script, ShopDay };
}  // namespace

// A script part way through is saved with its hash, its name and line for the messages; a shop
// day with the options it goes on with.
void Session::save_run(StateWriter& out) const {
  if (shop_day_ && shop_day_->stopped()) {
    out.u8(static_cast<std::uint8_t>(Runs::ShopDay));
    out.str(shop_day_->options());
    out.section("shop day", [&] { shop_day_->save_state(out); });
    return;
  }
  if (!scenario_ || scenario_->done()) {
    out.u8(static_cast<std::uint8_t>(Runs::Free));
    return;
  }
  out.u8(static_cast<std::uint8_t>(Runs::Script));
  out.u64(scenario_->hash());
  out.str(o_.script);
  out.u32(static_cast<std::uint32_t>(scenario_->line()));
  out.section("script", [&] { scenario_->save_state(out); });
}

// A script saved part way goes on only with --script naming the same script; a state saved with
// none under way starts the script given, if any, from the loaded board.
void Session::load_run(StateReader& in) {
  const std::string file = "state file '" + o_.load_state + "'";
  const std::uint8_t runs = in.u8();
  if (runs == static_cast<std::uint8_t>(Runs::Free)) {
    if (shop_day_)
      throw StateError(file + ": no shop day was under way in it (--shop-day starts at power-on)");
    return;
  }
  if (runs == static_cast<std::uint8_t>(Runs::ShopDay)) {
    const std::string options = in.str();
    if (!shop_day_)
      throw StateError(file + ": saved part way through a shop day: go on with " + options);
    StateReader d = in.section("shop day");
    shop_day_->load_state(d, file);
    d.expect_end();
    return;
  }
  if (runs != static_cast<std::uint8_t>(Runs::Script)) in.fail("a run of no known kind");
  const std::uint64_t hash = in.u64();
  const std::string name = in.str();
  const std::uint32_t line = in.u32();
  const std::string where =
      "saved part way through the script '" + name + "' (line " + std::to_string(line) + ")";
  if (!scenario_) throw StateError(file + ": " + where + ": go on with --script " + name);
  if (hash != scenario_->hash())
    throw StateError(file + ": " + where + ", and '" + o_.script +
                     "' is another script (its text differs)");
  StateReader s = in.section("script");
  scenario_->load_state(s);
  s.expect_end();
}

// A trace saved and not wanted now is passed over; one wanted and not saved starts afresh.
void Session::load_frontends(StateReader& in) {
  typist_->load_state(in);
  if (in.boolean()) {
    if (gdb_) {
      gdb_->typist().load_state(in);
    } else if (StateReader t = in.section("typist"); !t.str(1u << 24).empty()) {
      t.fail("a debugger's typing is under way: load it with --gdb");
    }
  }
  if (!in.boolean()) {
    if (trace_log_) trace_log_->resume(nullptr);
  } else if (trace_log_) {
    trace_log_->resume(&in);
  } else {
    in.section("trace");
  }
  StateReader r = in.section("run");
  load_run(r);
  r.expect_end();
}

// From power-on, or from a saved state; a board that could not be saved at the end is refused
// before it runs.
int Session::start_board() {
  const bool loading = !o_.load_state.empty();
  if (loading) board_.trace().enable(nullptr);  // the trace resumes from the state instead
  board_.reset();
  typist_ = std::make_unique<Typist>(board_);
  try {
    if (loading)
      load_state_file(board_, o_.load_state, [this](StateReader& in) { load_frontends(in); });
    if (!o_.save_state.empty())
      save_state_bytes(board_, [this](StateWriter& out) { save_frontends(out); });
  } catch (const StateError& e) {
    return fail((o_.load_state.empty() ? "--save-state: " : "") + std::string(e.what()));
  }
  typist_->add(o_.typed_bytes);
  // What is written only at the end of a run must be written when a signal ends it.
  if (!o_.save_state.empty() || !o_.session_out.empty()) {
    ends_on_signal_ = true;
    end_run_on_signal();
  }
  if (gdb_) gdb_->set_state_saver([this](const std::string& path) { save_state_to(path); });
  // The panel's time line, unless something else keeps the run's history: a debugger (its own
  // checkpoints), a trace or a recorded session (their lines would not match a run gone back),
  // or a script (its steps would not go back with the board).
  if (panel_) {
    SaveMore more = [this](StateWriter& out) { save_frontends(out); };
    if (!gdb_ && !trace_log_ && o_.session_out.empty() && !scenario_)
      panel_->keep_history(std::move(more), [this](StateReader& in) { load_frontends(in); });
    else
      panel_->set_state_saver(std::move(more));
  }
  // Going back under the debugger, unless a trace is written (its lines would come twice).
  if (gdb_ && !trace_log_)
    gdb_->set_rewind(
        [this](StateWriter& out) {
          typist_->save_state(out);
          gdb_->typist().save_state(out);
        },
        [this](StateReader& in) {
          typist_->load_state(in);
          gdb_->typist().load_state(in);
        });
  if (!o_.session_out.empty()) {
    try {
      recorder_ = std::make_unique<SessionRecorder>(board_, o_.session_out, o_.load_state);
    } catch (const BoardError& e) {
      return fail(e.what());
    }
  }
  return 0;
}

int Session::load_inputs() {
  try {
    board_.load_elf(o_.firmware);
    board_.load_rom(o_.rom);
    // The built media image is optional; one named on the command line is not.
    if (o_.media_named || std::filesystem::exists(o_.media)) board_.load_media(o_.media);
    if (!o_.record_in.empty())
      board_.get<Iis>().set_record_source(read_wav(o_.record_in).interleaved);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (o_.rtc) board_.get<Rtc>().set_power_on_time(*o_.rtc);
  board_.cpu().set_reference(o_.reference);
  if (!o_.script.empty() && !(scenario_ = Scenario::open(board_, o_.script, std::cerr))) return 2;
  if (o_.shop_seed) shop_day_ = std::make_unique<ShopDayRun>(board_, shop_day_options(), std::cerr);
  return 0;
}

// Every port is bound here, before any output file is opened.
int Session::open_frontends() {
  to_stdout_ = o_.console_mode == "stdio";
  interactive_ = o_.script.empty() && to_stdout_ && ::isatty(STDIN_FILENO);
  try {
    if (to_stdout_)
      term_ = std::make_unique<TerminalConsole>(board_, interactive_, o_.raw_console);
    else if (o_.console_mode != "none")
      term_ = std::make_unique<TerminalConsole>(board_, o_.console_mode, o_.raw_console);
    if (o_.shop_seed) return 0;  // the shop day has its own operator
    if (o_.gdb_port) {
      gdb_ = std::make_unique<GdbServer>(board_, static_cast<std::uint16_t>(o_.gdb_port));
      std::fprintf(stderr,
                   "s3cev40-sim: waiting for gdb on 127.0.0.1:%u (gdb-multiarch %s -ex 'target "
                   "remote :%u'); the board starts when it continues\n",
                   gdb_->port(), o_.firmware.c_str(), gdb_->port());
    }
    paced_default_ =
        o_.realtime || (!o_.fast && o_.script.empty() &&
                        (interactive_ || o_.panel_port >= 0 || (term_ && !to_stdout_)));
    if (o_.panel_port >= 0) {
      const SignalsHeld held;  // the panel's thread leaves the signals to this one
      panel_ = std::make_unique<PanelServer>(board_, static_cast<std::uint16_t>(o_.panel_port),
                                             !paced_default_);
      std::fprintf(stderr, "s3cev40-sim: front panel on http://127.0.0.1:%d/\n", panel_->port());
    }
  } catch (const BoardError& e) {
    return fail(e.what());
  }
  return 0;
}

int Session::open_outputs() {
  try {
    if (!o_.trace_out.empty()) {
      trace_file_ = std::make_unique<OutputFile>("--trace", o_.trace_out, true);
      trace_stream_ = std::make_unique<std::ostream>(trace_file_.get());
    }
    if (!o_.console_log.empty())
      log_file_ = std::make_unique<OutputFile>("--console-log", o_.console_log, false);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  console_out_ = board_.add_console_sink([this](std::uint8_t b) {
    if (term_) term_->output(b);
    if (log_file_) log_file_->put(static_cast<char>(b));
  });
  if (trace_stream_) trace_log_ = std::make_unique<TraceLog>(board_, *trace_stream_);
  if (!o_.audio_out.empty()) {
    try {
      audio_ = std::make_unique<WavStream>(o_.audio_out, board_.get<Uda1341>().frame_rate());
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }
  finish_on_signal(log_file_.get(), trace_file_.get(), audio_.get());
  // What the codec plays goes to the file, the panel's pages and the trace.
  if (audio_ || panel_ || trace_log_)
    board_.get<Uda1341>().add_audio_sink([this](std::span<const std::int16_t> samples) {
      if (audio_) audio_->append(samples);
      if (panel_) panel_->take_audio(samples);
      if (trace_log_) trace_log_->take_audio(samples);
    });
  return 0;
}

}  // namespace sim
