// s3cev40-sim: runs the firmware image on the virtual S3CEV40 board.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "core/board.hpp"
#include "core/cpu.hpp"
#include "frontends/console.hpp"
#include "frontends/timeparse.hpp"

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
  std::string script, duration_text, console_log, audio_out, lcd_out, trace_out;
  bool fast = false, realtime = false;
  app.add_option("FIRMWARE", firmware, "firmware image (ELF)");
  app.add_option("--media", media, "media RAM image, loaded at 0x0c210000");
  app.add_option("--rom", rom, "resident loader ROM");
  app.add_option("--console", console_mode, "stdio | none");
  app.add_option("--script", script, "run a scenario script");
  auto* fast_opt = app.add_flag("--fast", fast, "run as fast as the host allows");
  app.add_flag("--realtime", realtime, "pace virtual time to the wall clock")->excludes(fast_opt);
  app.add_option("--duration", duration_text, "stop after this much virtual time (250ms, 2s, 3m, 1h)");
  app.add_option("--console-log", console_log, "write every byte UART0 sent to FILE");
  app.add_option("--audio", audio_out, "write what the codec played to FILE.wav");
  app.add_option("--lcd", lcd_out, "write the panel image at exit to FILE.png");
  app.add_option("--trace", trace_out, "write a JSON Lines event log to FILE");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    return fail(e.what());
  }

  std::optional<sim::Picos> duration;
  if (!duration_text.empty()) {
    duration = sim::parse_duration(duration_text);
    if (!duration) return fail("--duration: '" + duration_text + "' is not a time (e.g. 250ms, 2s, 3m, 1h)");
  }
  if (console_mode != "stdio" && console_mode != "none")
    return fail("--console: '" + console_mode + "' is not one of stdio, none");

  sim::Board board;
  std::ofstream trace_file;
  if (!trace_out.empty()) {
    trace_file.open(trace_out);
    if (!trace_file) return fail("cannot write trace file '" + trace_out + "'");
    board.trace().enable([&trace_file](const nlohmann::json& j) { trace_file << j.dump() << '\n'; });
  }
  std::ofstream log_file;
  if (!console_log.empty()) {
    log_file.open(console_log, std::ios::binary);
    if (!log_file) return fail("cannot write console log '" + console_log + "'");
  }
  try {
    board.load_elf(firmware);
    board.load_rom(rom);
    if (!media.empty() && std::filesystem::exists(media)) board.load_media(media);
    else if (media != S3CEV40_DEFAULT_MEDIA) return fail("cannot read media image '" + media + "'");
  } catch (const sim::BoardError& e) {
    return fail(e.what());
  }
  const bool to_stdout = console_mode == "stdio";
  board.set_console_sink([&](std::uint8_t b) {
    if (to_stdout) {
      std::fputc(b, stdout);
      if (b == '\n') std::fflush(stdout);
    }
    if (log_file) log_file.put(static_cast<char>(b));
  });
  board.reset();

  const bool interactive = script.empty() && to_stdout && ::isatty(STDIN_FILENO);
  const bool paced = realtime || (!fast && interactive);
  int status = 0;
  {
    std::unique_ptr<sim::TerminalConsole> term;
    if (to_stdout) term = std::make_unique<sim::TerminalConsole>(board, interactive);
    if (interactive)
      std::fprintf(stderr,
                   "s3cev40-sim: console on this terminal. Keypad: Ctrl-] then 0-9 or A-F presses "
                   "that key; Ctrl-] then q quits.\r\n");
    const sim::Picos slice = 10 * sim::kPsPerMs;
    const sim::Picos end = duration ? board.now() + *duration : sim::kForever;
    const auto wall0 = std::chrono::steady_clock::now();
    const sim::Picos virt0 = board.now();
    while (board.now() < end) {
      if (term) term->poll();
      if (term && term->quit_requested()) break;
      board.run_until(std::min(end, board.now() + slice));
      if (board.stop_reason() == sim::Board::Stop::Halted) {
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
  return status;
}
