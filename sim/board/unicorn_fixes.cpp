#include "board/unicorn_fixes.hpp"

namespace {
std::uint64_t fixed_stores = 0;
}

extern "C" {

struct page_collection;

// Same signatures as the library's (uc_struct*, tb_page_addr_t, tb_page_addr_t). Its callers
// only hand the result back to page_collection_unlock_arm.
page_collection* page_collection_lock_arm(void*, std::uint64_t, std::uint64_t) {
  ++fixed_stores;
  return nullptr;
}

void page_collection_unlock_arm(page_collection*) {}

}  // extern "C"

namespace sim {

std::uint64_t unicorn_fixed_stores() {
  return fixed_stores;
}

}  // namespace sim
