// What the ARM7TDMI core needs of the memory system it sits on, and nothing of the board.
//
// Memory that the core may reach directly (RAM, ROM) is given as regions with a host pointer and
// a timing record that the owner keeps up to date; every other access goes through read() and
// write(), which report its cost and whether anything answered (no answer: an abort). The owner
// learns the time of an access from Arm7tdmi::cycles(), which counts every cycle before it; an
// access may cost any number of cycles (an owner that knows nothing can change before some later
// time may let a read wait until then).
#pragma once

#include <cstdint>
#include <span>

namespace sim::cpu {

// Cycles of one access of 1, 2 or 4 bytes (index 0, 1, 2): non-sequential and sequential.
struct Timing {
  std::uint8_t n[3] = {1, 1, 1};
  std::uint8_t s[3] = {1, 1, 1};
};

// Index of an access size in Timing's arrays.
constexpr unsigned size_index(unsigned size) {
  return size == 4 ? 2 : size - 1;
}

struct Region {
  std::uint32_t base = 0;
  std::uint32_t size = 0;  // a multiple of 4 KB
  std::uint8_t* host = nullptr;
  bool writable = false;           // a store that is not is a data abort
  const Timing* timing = nullptr;  // read at every access: the owner may change it in place
};

class BusPort {
 public:
  virtual ~BusPort() = default;

  // The directly reachable memories. Asked once when the core is built and again after
  // Arm7tdmi::remap().
  virtual std::span<const Region> regions() = 0;

  // An access outside the regions, of 1, 2 or 4 bytes at an aligned address. `seq` tells
  // whether the core signals it as sequential. Returns false when nothing answers; `cycles` is
  // what the access cost.
  virtual bool read(std::uint32_t addr, unsigned size, bool seq, std::uint32_t& value,
                    std::uint64_t& cycles) = 0;
  virtual bool write(std::uint32_t addr, std::uint32_t value, unsigned size, bool seq,
                     std::uint64_t& cycles) = 0;

  // The address the core fetches when it takes an IRQ (0x18, or what a vectoring interrupt
  // controller puts on the bus instead). Called once per IRQ entry.
  virtual std::uint32_t irq_vector() { return 0x18; }
};

}  // namespace sim::cpu
