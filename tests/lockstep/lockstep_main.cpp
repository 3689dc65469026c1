// tools/lockstep.sh's program: N random instructions (ARM and Thumb, every mode) run on our
// core and on the oracle in lockstep, and the firmware image from reset; prints a summary and
// the first differences in full. Exit status 0 when nothing differed, 1 otherwise, 2 on bad use.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core_side.hpp"
#include "firmware_rig.hpp"
#include "harness.hpp"

namespace {

// Turns the command line into options for one of two comparison runs, then prints what that run
// returns. The argument loop in main only fills in settings, so options may come in any order and
// the choice between the firmware run and the random run waits until all are read. Any argument
// that fails to parse ends in usage(), whose result of 2 becomes the exit status before anything
// has run.
int usage() {
  std::fprintf(stderr,
               "usage: lockstep [--seed S] [--arm | --thumb] [--waits] [--reports N] [--self] "
               "INSTRUCTIONS\n"
               "       lockstep --firmware [--customers] [--reports N] [MAX_INSTRUCTIONS]\n"
               "  --waits      wait states that tell N from S and the memory's two halves apart\n"
               "               (else every access costs 1 cycle)\n"
               "  --self       compare the oracle with itself (checks the harness)\n"
               "  --firmware   the built firmware from reset through the start-up dialog\n"
               "  --customers  ... and on: customers sent to a register\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  lockstep::Options o;
  o.max_reports = 10;
  bool self = false, firmware = false, customers = false;
  bool have_n = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the following argument by advancing the loop's own i, so the value is not read
    // again as an option. When it returns false, the option's branch is not taken and the argument
    // falls through the chain to usage().
    auto number = [&](std::uint64_t& out) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      out = std::strtoull(argv[++i], &end, 0);
      return end && !*end;
    };
    std::uint64_t v = 0;
    if (a == "--seed" && number(v)) {
      o.seed = v;
    } else if (a == "--reports" && number(v)) {
      o.max_reports = static_cast<std::uint32_t>(v);
    } else if (a == "--waits") {
      o.low = lockstep::kSlowWaits;
      o.high = lockstep::kFastWaits;
    } else if (a == "--arm") {
      o.arm_only = true;
    } else if (a == "--thumb") {
      o.thumb_only = true;
    } else if (a == "--self") {
      self = true;
    } else if (a == "--firmware") {
      firmware = true;
    } else if (a == "--customers") {
      customers = true;
    } else if (!a.empty() && a[0] != '-' && !have_n) {
      // Parsed as floating point so that exponents work: 1e8 gives 100000000, 2.9 is cut to 2, and
      // 0 or 0.5 is refused. A second count fails the have_n test and reaches usage().
      char* end = nullptr;
      const double n = std::strtod(a.c_str(), &end);  // 1e8 works too
      if (!end || *end || n < 1) return usage();
      o.instructions = static_cast<std::uint64_t>(n);
      have_n = true;
    } else {
      return usage();
    }
  }
  if (firmware) {
    lockstep::FirmwareOptions f;
    f.customers = customers;
    f.max_reports = o.max_reports;
    // Without a count on the command line, the limit keeps the default of FirmwareOptions.
    if (have_n) f.max_instructions = o.instructions;
    const lockstep::FirmwareSummary s = lockstep::run_firmware(f);
    for (const std::string& r : s.reports) std::printf("%s\n", r.c_str());
    std::printf("firmware: %" PRIu64 " instructions, %" PRIu64 " interrupt entries, %" PRIu64
                " device accesses, %" PRIu64 " polls skipped, %.2f virtual s; %s; %" PRIu64
                " differences\n",
                s.compared, s.interrupts, s.device_accesses, s.skipped_polls, s.virtual_seconds,
                s.finished ? "script done" : "script NOT done", s.differences);
    for (const std::string& r : s.reached) std::printf("  done: %s\n", r.c_str());
    // A script that did not finish fails the run even with zero differences, for instance when the
    // instruction limit is too low to reach its end.
    return s.differences || !s.finished ? 1 : 0;
  }
  // Checked only here because the count is optional for the firmware run.
  if (!have_n) return usage();
  const lockstep::Summary s =
      lockstep::run_random(o, self ? lockstep::make_oracle_side : lockstep::make_core_side);
  for (const std::string& r : s.reports) std::printf("%s\n", r.c_str());
  std::printf("seed %" PRIu64 ": %" PRIu64 " instructions and %" PRIu64
              " interrupt entries compared in %" PRIu64 " streams, %" PRIu64 " differences\n",
              o.seed, s.compared, s.interrupts, s.streams, s.differences);
  for (const auto& [kind, n] : s.by_kind)
    std::printf("  differs: %-50s %" PRIu64 "\n", kind.c_str(), n);
  // These counts are for information only: the exit status depends on differences alone.
  for (const auto& [why, n] : s.excluded)
    std::printf("  left out: %-50s %" PRIu64 "\n", why.c_str(), n);
  return s.differences ? 1 : 0;
}
