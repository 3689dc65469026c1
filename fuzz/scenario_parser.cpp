// The scenario parser on any text: it either accepts the script or reports its bad lines,
// never crashes, hangs or reads outside its input.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

#include "frontends/scenario.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::ostringstream err;
  const bool ok = sim::check_scenario(std::string_view(reinterpret_cast<const char*>(data), size),
                                      "fuzz.scn", err);
  if (ok != err.str().empty()) __builtin_trap();  // an error is reported exactly when refused
  return 0;
}
