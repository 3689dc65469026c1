// Our ARM7TDMI core as a side of the lockstep comparison, on a flat-timing bus.
#pragma once

#include <memory>

#include "harness.hpp"

namespace lockstep {

std::unique_ptr<Side> make_core_side(std::uint32_t size);

}  // namespace lockstep
