/*
 * Turns a number with a unit into an exact count of picoseconds, or into nothing and a reason.
 * parse_duration splits the text into whole digits, an optional fraction and a unit name, checks
 * the form first, then computes in integers so that no rounding creeps in. Whatever fails goes out
 * through refuse, which writes the reason only if the caller gave a place for it.
 */
#include "frontends/timeparse.hpp"

#include <array>
#include <utility>

namespace sim {

namespace {

struct Unit {
  std::string_view name;
  Picos ps;
};
constexpr std::array<Unit, 6> kUnits{{{"ns", 1000},
                                      {"us", kPsPerUs},
                                      {"ms", kPsPerMs},
                                      {"s", kPsPerSec},
                                      {"m", 60 * kPsPerSec},
                                      {"h", 3600 * kPsPerSec}}};

constexpr std::string_view kExamples =
    " (a number and a unit: 250ms, 2s, 1.5s, 3m, 1h; also ns, us)";

// Gives 0 for an unknown name, which parse_duration takes as a refusal.
constexpr Picos unit_ps(std::string_view name) {
  for (const Unit& u : kUnits)
    if (u.name == name) return u.ps;
  return 0;
}

bool digit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view digits_from(std::string_view text, std::size_t& i) {
  const std::size_t start = i;
  while (i < text.size() && digit(text[i])) ++i;
  return text.substr(start, i - start);
}

std::optional<Picos> refuse(std::string* why, std::string message) {
  if (why) *why = std::move(message);
  return std::nullopt;
}

}  // namespace

std::optional<Picos> parse_duration(std::string_view text, std::string* why) {
  std::string quoted(1, '\'');
  quoted.append(text).push_back('\'');
  std::size_t i = 0;
  std::string_view whole = digits_from(text, i), fraction;
  bool has_point = false;
  if (i < text.size() && text[i] == '.') {
    has_point = true;
    ++i;
    fraction = digits_from(text, i);
  }
  // The rest of the text must be the unit exactly, so 2 s with a space and 2sec are both refused.
  const std::string_view unit_name = text.substr(i);
  const Picos unit = unit_ps(unit_name);
  if (whole.empty() || (has_point && fraction.empty()) || !unit)
    return refuse(why, quoted + " is not a time" + std::string(kExamples));

  // Exact arithmetic in 128 bits: leading zeros of the whole part and trailing zeros of the
  // fraction carry nothing, and what is left must fit.
  using Wide = unsigned __int128;
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  const std::string too_long = quoted + " is longer than " +
                               std::to_string(kLongestTime / unit_ps("h")) +
                               "h, the longest time one run is given";
  // With at most 19 digits the number stays below 10^19, and times the picoseconds of an hour it
  // still fits 128 bits.
  if (whole.size() > 19) return refuse(why, too_long);
  // A fraction of more than 19 digits (its last one not zero) is finer than 1ps in any unit.
  const std::string too_fine = quoted + " is finer than 1ps, the step of the board's clock";
  if (fraction.size() > 19) return refuse(why, too_fine);
  Wide w = 0, f = 0, ten_k = 1;
  for (char c : whole) w = w * 10 + static_cast<unsigned>(c - '0');
  for (char c : fraction) {
    f = f * 10 + static_cast<unsigned>(c - '0');
    ten_k *= 10;
  }
  const Wide fraction_ps = f * unit;
  // For 1.5s, f is 5 and ten_k 10, giving half a second exactly; 0.0001ns leaves 1000 % 10000 and
  // is refused.
  if (fraction_ps % ten_k != 0) return refuse(why, too_fine);
  const Wide total = w * unit + fraction_ps / ten_k;
  if (total > kLongestTime) return refuse(why, too_long);
  return static_cast<Picos>(total);
}

}  // namespace sim
