// tools/lockstep.sh's program: N random instructions (ARM and Thumb, every mode) run on our
// core and on the oracle in lockstep, and the firmware image from reset; prints a summary and
// the first differences in full. Exit status 0 when nothing differed, 1 otherwise, 2 on bad use.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core_side.hpp"
#include "harness.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: lockstep [--seed S] [--arm | --thumb] [--reports N] [--self] INSTRUCTIONS\n"
               "  --self   compare the oracle with itself (checks the harness)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  lockstep::Options o;
  o.max_reports = 10;
  bool self = false;
  bool have_n = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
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
    } else if (a == "--arm") {
      o.arm_only = true;
    } else if (a == "--thumb") {
      o.thumb_only = true;
    } else if (a == "--self") {
      self = true;
    } else if (!a.empty() && a[0] != '-' && !have_n) {
      char* end = nullptr;
      const double n = std::strtod(a.c_str(), &end);  // 1e8 works too
      if (!end || *end || n < 1) return usage();
      o.instructions = static_cast<std::uint64_t>(n);
      have_n = true;
    } else {
      return usage();
    }
  }
  if (!have_n) return usage();
  const lockstep::Summary s =
      lockstep::run_random(o, self ? lockstep::make_oracle_side : lockstep::make_core_side);
  for (const std::string& r : s.reports) std::printf("%s\n", r.c_str());
  std::printf("seed %" PRIu64 ": %" PRIu64 " instructions and %" PRIu64
              " interrupt entries compared in %" PRIu64 " streams, %" PRIu64 " differences\n",
              o.seed, s.compared, s.interrupts, s.streams, s.differences);
  for (const auto& [kind, n] : s.by_kind)
    std::printf("  differs: %-50s %" PRIu64 "\n", kind.c_str(), n);
  for (const auto& [why, n] : s.excluded)
    std::printf("  left out: %-50s %" PRIu64 "\n", why.c_str(), n);
  return s.differences ? 1 : 0;
}
