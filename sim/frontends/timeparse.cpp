/*
 * Reads a duration such as 1.5s into picoseconds: the number comes first, and everything after it
 * must be a known unit, so a sign or a space gives no value.
 */
#include "frontends/timeparse.hpp"

#include <cmath>
#include <string>

namespace sim {

std::optional<Picos> parse_duration(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
    ++i;
  if (i == 0) return std::nullopt;
  const std::string number(text.substr(0, i));
  if (number.find('.') != number.rfind('.') || number == ".") return std::nullopt;
  const double value = std::stod(number);
  const std::string_view unit = text.substr(i);
  double scale = 0;
  if (unit.empty() || unit == "s")
    scale = static_cast<double>(kPsPerSec);
  else if (unit == "ms")
    scale = static_cast<double>(kPsPerMs);
  else if (unit == "us")
    scale = static_cast<double>(kPsPerUs);
  else if (unit == "m")
    scale = 60.0 * static_cast<double>(kPsPerSec);
  else if (unit == "h")
    scale = 3600.0 * static_cast<double>(kPsPerSec);
  else
    return std::nullopt;
  const double ps = std::round(value * scale);
  // 1e19 ps is about 115 days; more is refused before the cast, since converting a double the
  // integer can't hold is undefined.
  if (!(ps >= 0) || ps > 1e19) return std::nullopt;
  return static_cast<Picos>(ps);
}

}  // namespace sim
