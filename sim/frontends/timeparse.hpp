// Times as users write them: a number and a unit, 250ms, 2s, 1.5s, 3m, 1h (also ns and us).
// The value is exact in picoseconds, the clock's step; a time finer than that, longer than
// kLongestTime, without a unit or with anything else around it is refused with the reason.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace sim {

// The longest time one command may ask for; the board's clock runs far longer than this, so a
// run that starts late in a long session still has room.
constexpr Picos kLongestTime = 1000ULL * 3600 * kPsPerSec;

// `text` as a time, or nullopt with the reason (naming the text) in `*why` when `why` is given.
std::optional<Picos> parse_duration(std::string_view text, std::string* why = nullptr);

}  // namespace sim
