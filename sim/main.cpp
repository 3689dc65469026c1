// s3cev40-sim: runs the firmware image on the virtual S3CEV40 board.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "board/board.hpp"
#include "board/cpu.hpp"
#include "frontends/console.hpp"
#include "frontends/gdb.hpp"
#include "frontends/messages.hpp"
#include "frontends/panel.hpp"
#include "frontends/png.hpp"
#include "frontends/scenario.hpp"
#include "frontends/shopday.hpp"
#include "frontends/timeparse.hpp"
#include "frontends/trace_log.hpp"
#include "frontends/wav.hpp"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "s3cev40-sim: %s\n", sim::clip_long_words(message).c_str());
  return 2;
}

// The audio file being written, made whole when SIGINT or SIGTERM ends the run.
std::atomic<sim::WavStream*> g_audio{nullptr};

extern "C" void finish_and_stop(int sig) {
  if (sim::WavStream* audio = g_audio.load()) audio->finish_from_signal();
  std::raise(sig);  // the handler was installed once: this is the default action
}

void finish_audio_on_signals() {
  struct sigaction sa {};
  sa.sa_handler = finish_and_stop;
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Virtual S3CEV40 board: runs the checkout-queue firmware image"};
  std::string firmware = S3CEV40_DEFAULT_FIRMWARE;
  std::string media = S3CEV40_DEFAULT_MEDIA;
  std::string rom = S3CEV40_DEFAULT_ROM;
  std::string console_mode = "stdio";
  std::string rtc_text;
  std::string script, duration_text, console_log, audio_out, lcd_out, trace_out, record_in;
  std::vector<std::string> typed;
  bool fast = false, realtime = false, raw_console = false;
  int gdb_port = 0;
  int panel_port = -1;
  app.add_option("FIRMWARE", firmware, "firmware image (ELF)");
  app.add_option("--media", media, "media RAM image, loaded at 0x0c210000");
  app.add_option("--rom", rom, "resident loader ROM");
  app.add_option("--console", console_mode, "stdio | pty | tcp:PORT | none");
  app.add_option("--script", script, "run a scenario script");
  auto* fast_opt = app.add_flag("--fast", fast, "run as fast as the host allows");
  app.add_flag("--realtime", realtime, "pace virtual time to the wall clock")->excludes(fast_opt);
  app.add_option("--duration", duration_text,
                 "stop after this much virtual time (250ms, 2s, 3m, 1h)");
  app.add_option("--console-log", console_log, "write every byte UART0 sent to FILE");
  app.add_flag("--raw", raw_console,
               "console bytes as the firmware sends them (ISO-8859-1, bare line feeds)");
  app.add_option("--type", typed,
                 "TEXT typed on UART0 once the firmware reads it (repeatable; the scenario "
                 "escapes \\n \\r \\t \\xHH ...)")
      ->allow_extra_args(false);
  app.add_option("--audio", audio_out, "write what the codec played to FILE.wav");
  app.add_option("--lcd", lcd_out, "write the panel image at exit to FILE.png");
  app.add_option("--trace", trace_out, "write a JSON Lines event log to FILE");
  app.add_option("--gdb", gdb_port,
                 "serve the GDB remote protocol on 127.0.0.1:PORT (the board "
                 "waits for the debugger at reset)")
      ->check(CLI::Range(1, 65535));
  app.add_option("--panel", panel_port,
                 "serve the front panel on http://127.0.0.1:PORT/ (0: a free port, printed)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--rtc", rtc_text,
                 "date and time the board's clock shows at power-on, "
                 "\"YYYY-MM-DD HH:MM:SS\" (default: the host's local time)");
  app.add_option("--record", record_in, "WAV file the codec's input hears (silence otherwise)");
  std::optional<std::uint64_t> shop_seed;
  std::string shop_report, shop_start = "2018-12-21 08:45:00";
  app.add_option("--shop-day", shop_seed,
                 "simulate a day at the shop from this seed for --duration (24h) and check the "
                 "firmware through it");
  app.add_option("--shop-report", shop_report, "report folder of --shop-day (shopday-SEED)");
  app.add_option("--shop-start", shop_start,
                 "date and time typed in the dialog of --shop-day, \"YYYY-MM-DD HH:MM:SS\"");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    return fail(e.what());
  }

  std::optional<sim::Picos> duration;
  if (!duration_text.empty()) {
    std::string why;
    duration = sim::parse_duration(duration_text, &why);
    if (!duration) return fail("--duration: " + why);
    if (*duration == 0) return fail("--duration: '" + duration_text + "' runs nothing");
  }
  if (console_mode != "stdio" && console_mode != "none" && console_mode != "pty" &&
      console_mode.rfind("tcp:", 0) != 0)
    return fail("--console: '" + console_mode + "' is not one of stdio, pty, tcp:PORT, none");
  // Files named on the command line are checked before anything runs or is written.
  for (const auto& [option, path] : {std::pair{"--script", &script}, {"--record", &record_in}})
    if (!path->empty())
      if (auto why = sim::unreadable_reason(*path))
        return fail(std::string(option) + " '" + *path + "': " + *why);
  for (const auto& [option, path] : {std::pair{"--lcd", &lcd_out},
                                     {"--audio", &audio_out},
                                     {"--trace", &trace_out},
                                     {"--console-log", &console_log}})
    if (!path->empty())
      if (auto why = sim::unwritable_reason(*path))
        return fail(std::string(option) + " '" + *path + "': " + *why);

  sim::Board board;
  try {
    board.load_elf(firmware);
    board.load_rom(rom);
    // The built media image is optional; one named on the command line is not.
    if (app.count("--media") || std::filesystem::exists(media)) board.load_media(media);
  } catch (const sim::BoardError& e) {
    return fail(e.what());
  }
  std::ofstream trace_file;
  std::unique_ptr<sim::TraceLog> trace_log;
  if (!trace_out.empty()) {
    trace_file.open(trace_out);
    if (!trace_file) return fail("cannot write trace file '" + trace_out + "'");
  }
  std::ofstream log_file;
  if (!console_log.empty()) {
    log_file.open(console_log, std::ios::binary);
    if (!log_file) return fail("cannot write console log '" + console_log + "'");
  }
  std::string typed_bytes;
  for (const auto& t : typed) {
    std::string why;
    auto bytes = sim::scenario_string(t, &why);
    if (!bytes) return fail("--type \"" + t + "\": " + why);
    typed_bytes += *bytes;
  }
  const bool to_stdout = console_mode == "stdio";
  const bool interactive = script.empty() && to_stdout && ::isatty(STDIN_FILENO);
  std::unique_ptr<sim::TerminalConsole> term;
  try {
    if (to_stdout)
      term = std::make_unique<sim::TerminalConsole>(board, interactive, raw_console);
    else if (console_mode != "none")
      term = std::make_unique<sim::TerminalConsole>(board, console_mode, raw_console);
  } catch (const sim::BoardError& e) {
    return fail(e.what());
  }
  board.set_console_sink([&](std::uint8_t b) {
    if (term) term->output(b);
    if (log_file) log_file.put(static_cast<char>(b));
  });
  if (!rtc_text.empty()) {
    auto when = sim::Rtc::parse(rtc_text);
    if (!when)
      return fail("--rtc: '" + rtc_text + "' is not a date and time (YYYY-MM-DD HH:MM:SS)");
    board.rtc().set_power_on_time(*when);
  }
  if (!record_in.empty()) {
    try {
      board.iis().set_record_source(sim::read_wav(record_in).interleaved);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }
  if (trace_file.is_open()) trace_log = std::make_unique<sim::TraceLog>(board, trace_file);
  board.reset();
  sim::Typist typist(board);
  typist.add(typed_bytes);

  if (shop_seed) {
    sim::ShopDayOptions day;
    day.seed = *shop_seed;
    day.duration = duration.value_or(day.duration);
    day.out = shop_report.empty() ? "shopday-" + std::to_string(*shop_seed) : shop_report;
    const auto start = sim::Rtc::parse(shop_start);
    if (!start) return fail("--shop-start: '" + shop_start + "' is not YYYY-MM-DD HH:MM:SS");
    day.start = *start;
    std::error_code ec;
    const auto media_size = std::filesystem::file_size(media, ec);
    day.media_end = sim::Board::kMediaBase + (ec ? 0 : static_cast<std::uint32_t>(media_size));
    day.progress = day.duration >= 3600 * sim::kPsPerSec ? 3600 * sim::kPsPerSec : 0;
    return sim::run_shop_day(board, day, std::cerr);
  }

  std::unique_ptr<sim::GdbServer> gdb;
  if (gdb_port) {
    if (!script.empty()) return fail("--gdb: a scenario script runs without a debugger");
    try {
      gdb = std::make_unique<sim::GdbServer>(board, static_cast<std::uint16_t>(gdb_port));
      std::fprintf(stderr,
                   "s3cev40-sim: waiting for gdb on 127.0.0.1:%u (gdb-multiarch %s -ex 'target "
                   "remote :%u'); the board starts when it continues\n",
                   gdb->port(), firmware.c_str(), gdb->port());
    } catch (const sim::BoardError& e) {
      return fail(e.what());
    }
  }
  const bool paced_default = realtime || (!fast && script.empty() &&
                                          (interactive || panel_port >= 0 || (term && !to_stdout)));
  std::unique_ptr<sim::PanelServer> panel;
  if (panel_port >= 0) {
    try {
      panel = std::make_unique<sim::PanelServer>(board, static_cast<std::uint16_t>(panel_port),
                                                 !paced_default);
      std::fprintf(stderr, "s3cev40-sim: front panel on http://127.0.0.1:%d/\n", panel->port());
    } catch (const sim::BoardError& e) {
      return fail(e.what());
    }
  }
  // The audio file is made once nothing else can stop the run from starting.
  std::unique_ptr<sim::WavStream> audio;
  if (!audio_out.empty()) {
    try {
      audio = std::make_unique<sim::WavStream>(audio_out, board.codec().frame_rate());
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    g_audio = audio.get();
    finish_audio_on_signals();
  }
  // What the codec plays goes to the file, the panel's pages and the trace.
  if (audio || panel || trace_log)
    board.codec().add_audio_sink([&](std::span<const std::int16_t> samples) {
      if (audio) audio->append(samples);
      if (panel) panel->take_audio(samples);
      if (trace_log) trace_log->take_audio(samples);
    });
  int status = 0;
  if (!script.empty()) {
    status = sim::run_scenario(board, script, std::cerr);
  } else {
    if (interactive)
      std::fprintf(stderr,
                   "s3cev40-sim: console on this terminal. Keypad: Ctrl-] then 0-9 or A-F presses "
                   "that key; Ctrl-] then q quits.\r\n");
    const sim::Picos slice = 10 * sim::kPsPerMs;
    const sim::Picos end = duration ? board.now() + *duration : sim::kForever;
    // Pacing: virtual time against the wall clock from an anchor, taken again whenever the
    // pace changes, the board was paused or the debugger held it.
    auto wall0 = std::chrono::steady_clock::now();
    sim::Picos virt0 = board.now();
    bool was_paced = false;
    while (board.now() < end) {
      if (term) term->poll();
      if (panel) panel->sync();
      if (gdb) gdb->poll();
      if ((term && term->quit_requested()) || (gdb && gdb->kill_requested())) break;
      if (gdb && gdb->holding()) {
        // The debugger has the board stopped: no virtual time passes, the pace starts afresh.
        gdb->wait(std::chrono::milliseconds(10));
        was_paced = false;
        continue;
      }
      if (panel && panel->paused()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        was_paced = false;
        continue;
      }
      const bool paced = panel ? !panel->fast() : paced_default;
      if (paced != was_paced) {
        wall0 = std::chrono::steady_clock::now();
        virt0 = board.now();
        was_paced = paced;
      }
      if (gdb)
        gdb->run_until(std::min(end, board.now() + slice));
      else
        board.run_until(std::min(end, board.now() + slice));
      if (audio) board.codec().flush();
      if (board.stop_reason() == sim::Board::Stop::Halted && !(gdb && gdb->attached())) {
        std::fflush(stdout);
        std::fprintf(stderr, "s3cev40-sim: the core stopped: %s\n", board.stop_message().c_str());
        status = 1;
        break;
      }
      if (paced) {
        const auto due = wall0 + std::chrono::nanoseconds((board.now() - virt0) / 1000);
        std::this_thread::sleep_until(due);
      }
    }
  }
  std::fflush(stdout);
  // Each output is written whatever becomes of the others.
  int output_status = 0;
  if (audio) {
    try {
      board.codec().flush();
      audio->set_rate(board.codec().frame_rate());
      g_audio = nullptr;
      audio->close();
    } catch (const std::exception& e) {
      output_status = fail(e.what());
    }
  }
  if (!lcd_out.empty()) {
    try {
      sim::write_panel_png(lcd_out, board.lcd().panel(), board.lcd().output_on());
    } catch (const std::exception& e) {
      output_status = fail(e.what());
    }
  }
  return output_status ? output_status : status;
}
