// Guest errors as they are echoed on a terminal, limited as kernels limit their logs: a
// misbehaving image can report millions a second, which would bury everything else. Of each
// kind of report (its device and its message with the numbers taken out) the first kBurst are
// written in full; after that, a virtual second that had more gets one line with their count,
// written with the next one of that kind, and the summary at exit counts what was held back.
// Only the echo is limited: the log itself keeps every report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "clock.hpp"

namespace sim {

class EchoLimit {
 public:
  static constexpr unsigned kBurst = 5;
  static constexpr std::size_t kKinds = 256;  // kinds told apart; the rest count as one

  void echo(std::FILE* f, Picos now, std::string_view device, const std::string& message);
  // One line for each kind that had reports held back (nothing when none was).
  void summary(std::FILE* f) const;

 private:
  struct Kind {
    std::uint64_t seen = 0;
    std::uint64_t held = 0;      // in the second that began at `second`
    std::uint64_t held_all = 0;  // since the start
    Picos second = 0;
    std::string device, example;  // the last report held back
  };
  std::map<std::string, Kind> kinds_;
};

}  // namespace sim
