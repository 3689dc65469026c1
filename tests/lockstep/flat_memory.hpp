// A flat little-endian memory that every address reaches (modulo its size), for running the
// oracle core, and its bus for the shim. Every store is logged when a log is attached.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "mgba_shim.h"

namespace lockstep {

// Wait states: cycles of a non-sequential access of 1, 2, 4 bytes, then of a sequential one.
struct Waits {
  std::uint8_t ns[6] = {1, 1, 1, 1, 1, 1};
  bool operator==(const Waits&) const = default;
};

struct Write {
  std::uint32_t addr;
  std::uint32_t value;
  unsigned size;
  bool operator==(const Write&) const = default;
};

class FlatMemory {
 public:
  explicit FlatMemory(std::uint32_t size) : bytes_(size), mask_(size - 1) {}

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint32_t size() const { return static_cast<std::uint32_t>(bytes_.size()); }
  std::uint32_t mask() const { return mask_; }

  std::uint32_t read(std::uint32_t addr, unsigned size) const {
    std::uint32_t v = 0;
    std::memcpy(&v, &bytes_[addr & mask_ & ~(size - 1)], size);
    return v;
  }
  void write(std::uint32_t addr, std::uint32_t value, unsigned size) {
    std::memcpy(&bytes_[addr & mask_ & ~(size - 1)], &value, size);
  }
  std::uint32_t word(std::uint32_t addr) const { return read(addr, 4); }
  void set_word(std::uint32_t addr, std::uint32_t v) { write(addr, v, 4); }
  void set_half(std::uint32_t addr, std::uint32_t v) { write(addr, v, 2); }

  // The wait states of the lower and the upper half of the memory (and of their mirrors).
  Waits waits[2];
  const std::uint8_t* waits_at(std::uint32_t addr) const {
    return waits[(addr & mask_) >= size() / 2].ns;
  }

  // Stores made through the shim's bus are appended here when set (the address as the core
  // gave it), and the words they overwrote to `undo` (to take a trial step back).
  std::vector<Write>* log = nullptr;
  std::vector<Write>* undo = nullptr;
  void take_back() {
    for (auto it = undo->rbegin(); it != undo->rend(); ++it) write(it->addr, it->value, 4);
    undo->clear();
  }

  // The shim's bus; with `waits`, accesses cost the wait states above (else 1 cycle each, with
  // no call to ask).
  mgba_shim_bus bus(bool waits = false) {
    mgba_shim_bus b{};
    b.ctx = this;
    b.load32 = [](void* c, std::uint32_t a) { return self(c).read(a, 4); };
    b.load16 = [](void* c, std::uint32_t a) { return self(c).read(a, 2); };
    b.load8 = [](void* c, std::uint32_t a) { return self(c).read(a, 1); };
    b.store32 = [](void* c, std::uint32_t a, std::uint32_t v) { self(c).store(a, v, 4); };
    b.store16 = [](void* c, std::uint32_t a, std::uint32_t v) { self(c).store(a, v, 2); };
    b.store8 = [](void* c, std::uint32_t a, std::uint32_t v) { self(c).store(a, v, 1); };
    b.code_block = [](void* c, std::uint32_t, std::uint32_t* size) -> const void* {
      *size = self(c).size();
      return self(c).data();
    };
    if (waits) b.timing = [](void* c, std::uint32_t a) { return self(c).waits_at(a); };
    return b;
  }

 private:
  static FlatMemory& self(void* c) { return *static_cast<FlatMemory*>(c); }
  void store(std::uint32_t a, std::uint32_t v, unsigned size) {
    v &= size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    if (undo) undo->push_back({a & mask_ & ~3u, word(a & ~3u), 4});
    write(a, v, size);
    if (log) log->push_back({a, v, size});
  }

  std::vector<std::uint8_t> bytes_;
  std::uint32_t mask_;
};

}  // namespace lockstep
