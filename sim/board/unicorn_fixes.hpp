// Work-arounds for the Unicorn release this board is built against (Debian's 2.0.1).
//
// Unicorn 2.0.1 treats every RAM page as holding translated code, so every store the guest
// makes goes through its code-invalidation path, and that path builds and frees a "page
// collection" (a heap-allocated tree) around each store although Unicorn's page locks do
// nothing. unicorn_fixes.cpp defines the two collection routines of the ARM target in the
// executable, where the dynamic linker finds them before the library's own: the collection is
// skipped, as later Unicorn releases skip it, and the invalidation itself runs as before (self-
// modifying code still works). A store then costs a third less.
#pragma once

#include <cstdint>

namespace sim {

// How many guest stores went through the fixed path: a check that the executable's routines are
// the ones the library calls (0 means the link lost them).
std::uint64_t unicorn_fixed_stores();

}  // namespace sim
