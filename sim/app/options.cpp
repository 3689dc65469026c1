/*
 * Turns the command line into a checked Options value, or into an exit status when the program
 * should not go on. parse_options() has add_options() bind each option to a variable, lets CLI11
 * fill them, and then calls check(). Values that need parsing of their own first land as text in
 * Text, and check() converts them into Options. The checks return a reason as text or nullopt; the
 * first reason found goes to fail(), which prints it and gives status 2.
 */
#include "app/options.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "frontends/messages.hpp"
#include "frontends/scenario.hpp"
#include "frontends/timeparse.hpp"

namespace sim {

namespace {

// Everything an option holds as text until it is checked.
struct Text {
  // An empty string means the option was not given. Only shop_start has a default, so check()
  // parses it on every run.
  std::string duration, stop_at, rtc, shop_start = "2018-12-21 08:45:00";
};

// One line an option: what it is called, where it goes, what it means.
void add_options(CLI::App& app, Options& o, Text& t) {
  // CLI11 keeps references to these variables and writes to them during parse(), so `o` and `t`
  // must outlive the parsing. parse_options() holds all three as locals.
  app.add_option("FIRMWARE", o.firmware, "firmware image (ELF)");
  app.add_option("--media", o.media, "media RAM image, loaded at 0x0c210000");
  app.add_option("--rom", o.rom, "resident loader ROM");
  app.add_option("--console", o.console_mode, "stdio | pty | tcp:PORT | none");
  app.add_option("--script", o.script, "run a scenario script");
  auto* fast = app.add_flag("--fast", o.fast, "run as fast as the host allows");
  // Giving both --fast and --realtime is refused by CLI11 during parsing; giving neither leaves
  // both flags as Options set them.
  app.add_flag("--realtime", o.realtime, "pace virtual time to the wall clock")->excludes(fast);
  app.add_flag("--reference", o.reference,
               "execute every instruction: no polling loop skipped (the exact time, slower)");
  app.add_option("--duration", t.duration, "stop after this much virtual time (250ms, 2s, 3m, 1h)");
  app.add_option("--stop-at", t.stop_at,
                 "end the run when the board's clock shows this time since power-on, even part "
                 "way through a script or a shop day (with --save-state: to go on from there)");
  app.add_option("--console-log", o.console_log, "write every byte UART0 sent to FILE");
  app.add_flag("--raw", o.raw_console,
               "console bytes as the firmware sends them (ISO-8859-1, bare line feeds)");
  // Without allow_extra_args(false), an option that collects a list would also swallow the words
  // after its value, so in `--type hello fw.elf` the firmware path would be taken as a second
  // text.
  app.add_option("--type", o.typed,
                 "TEXT typed on UART0 once the firmware reads it (repeatable; the scenario "
                 "escapes \\n \\r \\t \\xHH ...)")
      ->allow_extra_args(false);
  app.add_option("--audio", o.audio_out, "write what the codec played to FILE.wav");
  app.add_option("--lcd", o.lcd_out, "write the panel image at exit to FILE.png");
  app.add_option("--trace", o.trace_out, "write a JSON Lines event log to FILE");
  app.add_option("--record-session", o.session_out,
                 "write every input of the run at its virtual time to FILE.scn, a scenario "
                 "that --script replays");
  app.add_option("--save-state", o.save_state,
                 "write the whole board to FILE when the run ends, with the place of a script "
                 "or a shop day stopped part way (--load-state starts from it)");
  app.add_option("--load-state", o.load_state,
                 "start from the board saved in FILE instead of from power-on (the same "
                 "firmware, loader and media)");
  app.add_option("--gdb", o.gdb_port,
                 "serve the GDB remote protocol on 127.0.0.1:PORT (the board "
                 "waits for the debugger at reset)")
      ->check(CLI::Range(1, 65535));
  app.add_option("--panel", o.panel_port,
                 "serve the front panel on http://127.0.0.1:PORT/ (0: a free port, printed)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--rtc", t.rtc,
                 "date and time the board's clock shows at power-on, "
                 "\"YYYY-MM-DD HH:MM:SS\" (default: the host's local time; not with --load-state)");
  app.add_option("--record", o.record_in, "WAV file the codec's input hears (silence otherwise)");
  app.add_option("--shop-day", o.shop_seed,
                 "simulate a day at the shop from this seed for --duration (24h) and check the "
                 "firmware through it");
  app.add_option("--shop-report", o.shop_report, "report folder of --shop-day (shopday-SEED)");
  app.add_option("--shop-start", t.shop_start,
                 "date and time typed in the dialog of --shop-day, \"YYYY-MM-DD HH:MM:SS\"");
}

// Why `mode` is no console, or nullopt.
std::optional<std::string> bad_console(const std::string& mode) {
  if (mode == "stdio" || mode == "none" || mode == "pty") return std::nullopt;
  // rfind with position 0 looks only at the start of the string, so this is a prefix test.
  if (mode.rfind("tcp:", 0) != 0) return "'" + mode + "' is not one of stdio, pty, tcp:PORT, none";
  const std::string_view port = std::string_view(mode).substr(4);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Each part catches a different mistake: "tcp:" has no digits, "tcp:80x" stops before the end of
  // the text, a number too big for `value` sets `ec`, and "tcp:0" or "tcp:70000" parse but lie
  // outside the port range.
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value < 1 ||
      value > 65535)
    return "'" + mode + "' has no port (tcp:1 to tcp:65535)";
  return std::nullopt;
}

// Why no report folder can be made at `path`, or nullopt: an existing folder is written into,
// a new one is made in a folder that is there.
std::optional<std::string> bad_report_folder(const std::filesystem::path& path) {
  std::error_code ec;
  // These overloads report trouble through `ec` instead of throwing, and then return false. A path
  // that cannot be examined thus goes on to unwritable_reason(), which supplies the message.
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  if (std::filesystem::exists(path, ec)) return "it is not a folder";
  return unwritable_reason(path);
}

// Every check of a value, in the order of the options; the first error ends the run.
std::optional<std::string> check(const CLI::App& app, Options& o, const Text& t) {
  // Records whether the user named the media file, which the path alone cannot tell once it may
  // hold a default.
  o.media_named = app.count("--media") > 0;
  if (!t.duration.empty()) {
    std::string why;
    o.duration = parse_duration(t.duration, &why);
    if (!o.duration) return "--duration: " + why;
    // A text such as "0s" is a valid time, so it passes the parser and has to be refused
    // separately.
    if (*o.duration == 0) return "--duration: '" + t.duration + "' runs nothing";
  }
  if (!t.stop_at.empty()) {
    std::string why;
    o.stop_at = parse_duration(t.stop_at, &why);
    if (!o.stop_at) return "--stop-at: " + why;
  }
  if (auto why = bad_console(o.console_mode)) return "--console: " + *why;
  for (const auto& text : o.typed) {
    // Each text has its escapes resolved on its own, and the results are joined in command-line
    // order with nothing between them; a line end must be written as an escape.
    std::string why;
    auto bytes = scenario_string(text, &why);
    if (!bytes) return "--type \"" + text + "\": " + why;
    o.typed_bytes += *bytes;
  }
  if (!t.rtc.empty()) {
    o.rtc = Rtc::parse(t.rtc);
    if (!o.rtc) return "--rtc: '" + t.rtc + "' is not a date and time (YYYY-MM-DD HH:MM:SS)";
    // Reached only when --rtc was given, so --load-state alone is fine and only the pair is
    // refused.
    if (!o.load_state.empty())
      return "--rtc: a run from --load-state has the saved board's clock, not a power-on";
  }
  // Checked even without --shop-day, so a malformed date is reported whether or not it would be
  // used.
  const auto start = Rtc::parse(t.shop_start);
  if (!start) return "--shop-start: '" + t.shop_start + "' is not YYYY-MM-DD HH:MM:SS";
  o.shop_start = *start;
  if (o.gdb_port && !o.script.empty()) return "--gdb: a scenario script runs without a debugger";
  // Files named on the command line: inputs readable, outputs creatable, nothing created yet.
  for (const auto& [option, path] : {std::pair{"--script", &o.script},
                                     {"--record", &o.record_in},
                                     {"--load-state", &o.load_state}})
    if (!path->empty())
      if (auto why = unreadable_reason(*path))
        return std::string(option) + " '" + *path + "': " + *why;
  // The first entry spells out std::pair because the bare braces after it cannot give the loop its
  // element type. Paths left empty are skipped, as those outputs were not asked for.
  for (const auto& [option, path] : {std::pair{"--lcd", &o.lcd_out},
                                     {"--audio", &o.audio_out},
                                     {"--trace", &o.trace_out},
                                     {"--console-log", &o.console_log},
                                     {"--record-session", &o.session_out},
                                     {"--save-state", &o.save_state}})
    if (!path->empty())
      if (auto why = unwritable_reason(*path))
        return std::string(option) + " '" + *path + "': " + *why;
  // Tests whether a seed was given, not its value, so seed 0 starts a shop day as well. The report
  // folder gets its default only here: seed 7 gives "shopday-7".
  if (o.shop_seed) {
    if (o.shop_report.empty()) o.shop_report = "shopday-" + std::to_string(*o.shop_seed);
    if (auto why = bad_report_folder(o.shop_report))
      return "--shop-report '" + o.shop_report + "': " + *why;
  }
  return std::nullopt;
}

}  // namespace

// Returns the status as well as printing, so a caller can report and set its exit code in one
// expression.
int fail(const std::string& message) {
  std::fprintf(stderr, "s3cev40-sim: %s\n", clip_long_words(message).c_str());
  return 2;
}

// Gives Options when the run should go on. Otherwise it returns nullopt with `exit_status` set; on
// success `exit_status` is left as it was.
std::optional<Options> parse_options(int argc, char** argv, int& exit_status) {
  CLI::App app{"Virtual S3CEV40 board: runs the checkout-queue firmware image"};
  Options o;
  Text t;
  add_options(app, o, t);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for --help, with exit code 0; app.exit() then prints the help text. Real
    // errors go through fail(), so they all end with status 2 instead of CLI11's own codes.
    exit_status = e.get_exit_code() == 0 ? app.exit(e) : fail(e.what());
    return std::nullopt;
  }
  // check() does more than test: it also fills in the converted times, dates and typed bytes, so
  // `o` is complete only after it succeeds.
  if (auto why = check(app, o, t)) {
    exit_status = fail(*why);
    return std::nullopt;
  }
  return o;
}

}  // namespace sim
