// s3cev40-sim: runs the firmware image on the virtual S3CEV40 board.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "board/board.hpp"
#include "board/cpu.hpp"
#include "frontends/console.hpp"
#include "frontends/gdb.hpp"
#include "frontends/panel.hpp"
#include "frontends/png.hpp"
#include "frontends/scenario.hpp"
#include "frontends/timeparse.hpp"
#include "frontends/trace_log.hpp"
#include "frontends/wav.hpp"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "s3cev40-sim: %s\n", message.c_str());
  return 2;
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
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    return fail(e.what());
  }

  std::optional<sim::Picos> duration;
  if (!duration_text.empty()) {
    duration = sim::parse_duration(duration_text);
    if (!duration)
      return fail("--duration: '" + duration_text + "' is not a time (e.g. 250ms, 2s, 3m, 1h)");
  }
  if (console_mode != "stdio" && console_mode != "none" && console_mode != "pty" &&
      console_mode.rfind("tcp:", 0) != 0)
    return fail("--console: '" + console_mode + "' is not one of stdio, pty, tcp:PORT, none");

  sim::Board board;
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
  try {
    board.load_elf(firmware);
    board.load_rom(rom);
    if (!media.empty() && std::filesystem::exists(media))
      board.load_media(media);
    else if (media != S3CEV40_DEFAULT_MEDIA)
      return fail("cannot read media image '" + media + "'");
  } catch (const sim::BoardError& e) {
    return fail(e.what());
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
  try {
    if (!lcd_out.empty())
      sim::write_panel_png(lcd_out, board.lcd().panel(), board.lcd().output_on());
    if (!audio_out.empty())
      sim::write_wav(audio_out, board.codec().audio(), board.codec().frame_rate());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return status;
}
