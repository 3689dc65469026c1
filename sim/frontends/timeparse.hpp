// Durations as users write them: 250ms, 2s, 1.5s, 3m, 1h (also us and plain seconds "2").
#pragma once

#include <optional>
#include <string_view>

#include "core/clock.hpp"

namespace sim {

std::optional<Picos> parse_duration(std::string_view text);

}  // namespace sim
