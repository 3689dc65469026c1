// The run loop of a session and what is written at its end.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app/output_file.hpp"
#include "app/session.hpp"
#include "app/signals.hpp"
#include "board/cpu.hpp"
#include "board/state_file.hpp"
#include "frontends/console.hpp"
#include "frontends/gdb.hpp"
#include "frontends/panel.hpp"
#include "frontends/png.hpp"
#include "frontends/scenario.hpp"
#include "frontends/session_record.hpp"
#include "frontends/trace_log.hpp"
#include "frontends/wav.hpp"
#include "shopday/shopday.hpp"

namespace sim {

namespace {

constexpr Picos kSlice = 10 * kPsPerMs;  // virtual time between two turns of the front ends

// A signal asked a script's run to end (see signals.hpp).
struct SignalEnd {};

}  // namespace

int Session::run() {
  int status = 0;
  try {
    if (o_.shop_seed)
      status = run_shop_day();
    else if (!o_.script.empty())
      status = run_script();
    else
      status = run_loop();
  } catch (const SignalEnd&) {
  }
  status = write_at_exit(status);
  die_of_received_signal();
  return status;
}

ShopDayOptions Session::shop_day_options() const {
  ShopDayOptions day;
  day.seed = *o_.shop_seed;
  day.image = o_.firmware;
  day.duration = o_.duration.value_or(day.duration);
  day.out = o_.shop_report;
  day.start = o_.shop_start;
  std::error_code ec;
  const auto media_size = std::filesystem::file_size(o_.media, ec);
  day.media_end = Board::kMediaBase + (ec ? 0 : static_cast<std::uint32_t>(media_size));
  day.progress = day.duration >= 3600 * kPsPerSec ? 3600 * kPsPerSec : 0;
  day.stop_at = o_.stop_at.value_or(kForever);
  day.stop_now = [] { return signal_received() != 0; };  // one that came before the day's own
  return day;
}

int Session::run_shop_day() {
  board_.remove_console_sink(console_out_);  // the day keeps the console in its report
  const int status = shop_day_->run();
  // The report is whole: the program ends by the signal, as any run a signal ends.
  if (const int sig = shop_day_->signal()) end_by_signal_at_exit(sig);
  return status;
}

int Session::run_script() {
  // A fast run without a panel goes in one piece; otherwise the front ends are served between
  // slices and the pace is kept.
  std::function<void()> between;
  const bool served = paced_default_ || panel_;
  if (served) pace_before_slice();
  if (served || ends_on_signal_)
    between = [this, served] {
      if (served) between_slices();
      if (signal_received()) throw SignalEnd{};
    };
  const int status = scenario_->run(run_end(), std::move(between));
  if (status != Scenario::kStopped) return status;
  // Cut short with every expectation so far held: a run that went as asked.
  std::fflush(stdout);
  std::fprintf(stderr,
               "s3cev40-sim: %s ended the script '%s' at line %d, at %s since power-on; its "
               "expectations so far held\n",
               o_.stop_at && board_.now() >= *o_.stop_at ? "--stop-at" : "--duration",
               o_.script.c_str(), scenario_->line(), script_time(board_.now()).c_str());
  return 0;
}

Picos Session::run_end() const {
  return std::min(o_.duration ? board_.now() + *o_.duration : kForever,
                  o_.stop_at.value_or(kForever));
}

bool Session::paced() const {
  return panel_ ? !panel_->fast() : paced_default_;
}

bool Session::pace_before_slice() {
  const bool now_paced = paced();
  if (now_paced != was_paced_) {
    wall0_ = std::chrono::steady_clock::now();
    virt0_ = board_.now();
    was_paced_ = now_paced;
  }
  return now_paced;
}

void Session::pace_after_slice(bool paced) const {
  if (paced)
    std::this_thread::sleep_until(wall0_ +
                                  std::chrono::nanoseconds((board_.now() - virt0_) / 1000));
}

void Session::between_slices() {
  if (audio_) board_.get<Uda1341>().flush();
  if (panel_) panel_->sync();
  pace_after_slice(was_paced_);
  while (panel_ && panel_->paused()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    panel_->sync();
    was_paced_ = false;
  }
  pace_before_slice();
}

int Session::run_loop() {
  if (interactive_)
    std::fprintf(stderr,
                 "s3cev40-sim: console on this terminal. Keypad: Ctrl-] then 0-9 or A-F presses "
                 "that key; Ctrl-] then q quits.\r\n");
  const Picos end = run_end();
  while (board_.now() < end && !signal_received()) {
    if (term_) term_->poll();
    if (panel_) panel_->sync();
    if (gdb_) gdb_->poll();
    if ((term_ && term_->quit_requested()) || (gdb_ && gdb_->kill_requested())) break;
    if (gdb_ && gdb_->holding()) {
      // The debugger has the board stopped: no virtual time passes, the pace starts afresh.
      gdb_->wait(std::chrono::milliseconds(10));
      was_paced_ = false;
      continue;
    }
    if (panel_ && panel_->paused()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      was_paced_ = false;
      continue;
    }
    const bool now_paced = pace_before_slice();
    if (gdb_)
      gdb_->run_until(std::min(end, board_.now() + kSlice));
    else
      board_.run_until(std::min(end, board_.now() + kSlice));
    if (audio_) board_.get<Uda1341>().flush();
    if (board_.stop_reason() == Board::Stop::Halted && !(gdb_ && gdb_->attached())) {
      std::fflush(stdout);
      std::fprintf(stderr, "s3cev40-sim: the core stopped: %s\n", board_.stop_message().c_str());
      return 1;
    }
    if (output_error()) return 2;  // reported with the outputs at exit
    pace_after_slice(now_paced);
  }
  return 0;
}

std::optional<std::string> Session::output_error() const {
  for (const auto* file : {log_file_.get(), trace_file_.get()})
    if (file)
      if (auto why = file->error()) return why;
  return std::nullopt;
}

// Each output is written whatever becomes of the others.
int Session::write_at_exit(int status) {
  std::fflush(stdout);
  board_.log().echo_summary();
  int output_status = 0;
  if (recorder_) {
    try {
      recorder_->finish();
    } catch (const std::exception& e) {
      output_status = fail(e.what());
    }
  }
  if (!o_.save_state.empty()) {
    try {
      save_state_to(o_.save_state);
    } catch (const StateError& e) {
      output_status = fail(e.what());
    }
  }
  trace_log_.reset();  // its last lines
  finish_on_signal(nullptr, nullptr, audio_.get());
  for (auto* file : {log_file_.get(), trace_file_.get()})
    if (file)
      if (auto why = file->close()) output_status = fail(*why);
  if (audio_) {
    try {
      board_.get<Uda1341>().flush();
      audio_->set_rate(board_.get<Uda1341>().frame_rate());
      finish_on_signal(nullptr, nullptr, nullptr);
      audio_->close();
    } catch (const std::exception& e) {
      output_status = fail(e.what());
    }
  }
  if (!o_.lcd_out.empty()) {
    try {
      write_panel_png(o_.lcd_out, board_.get<LcdController>().panel(),
                      board_.get<LcdController>().output_on());
    } catch (const std::exception& e) {
      output_status = fail(e.what());
    }
  }
  return output_status ? output_status : status;
}

}  // namespace sim
