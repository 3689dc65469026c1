// The board's address space as the devices and the debugger see it: ROM, RAM and the device
// windows (special-function registers, the seven-segment latch, the keypad). Where each of them
// sits is the board's description.
//
// The CPU reaches RAM and ROM directly through host buffers; device windows are dispatched here.
// Bus masters other than the CPU (the DMA controllers, the LCD scan-out) use read/write too.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "device.hpp"

namespace sim {

// A range of the address space.
struct Region {
  std::uint32_t base;
  std::uint32_t size;
  bool contains(std::uint32_t addr) const { return addr - base < size; }
};

// Where the memories sit, and the range of the special-function registers (whose device
// windows are found through a page table rather than a search).
struct MemoryMap {
  Region rom;
  Region ram;
  Region sfr;
};

class Bus {
 public:
  explicit Bus(const MemoryMap& map);

  const MemoryMap& memory_map() const { return map_; }

  std::span<std::uint8_t> rom() { return rom_; }
  std::span<std::uint8_t> ram() { return ram_; }

  // Maps `dev` at [base, base + size). Windows must not overlap.
  void map(std::uint32_t base, std::uint32_t size, Device& dev);

  struct Window {
    std::uint32_t base;
    std::uint32_t size;
    Device* dev;
  };
  // The window holding `addr`, or nullptr.
  const Window* window_at(std::uint32_t addr) const {
    if (map_.sfr.contains(addr) && !sfr_pages_.empty()) {
      if (const Window* w = sfr_pages_[(addr - map_.sfr.base) / 4096])
        return addr - w->base < w->size ? w : nullptr;
    }
    return window_in_map(addr);
  }
  const std::map<std::uint32_t, Window>& windows() const { return windows_; }

  // Host pointer to `len` bytes of RAM or ROM at `addr`, or nullptr when the range is not memory.
  std::uint8_t* host(std::uint32_t addr, std::uint32_t len);

  // A bus access of 1, 2 or 4 bytes (little-endian) to memory or a device. An access to nothing
  // returns false (the CPU turns it into an abort; other masters report a guest error).
  bool read(std::uint32_t addr, unsigned size, std::uint32_t& value);
  bool write(std::uint32_t addr, std::uint32_t value, unsigned size);

  // Convenience for tests and loaders: bulk copies into or out of memory.
  bool load(std::uint32_t addr, std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> dump(std::uint32_t addr, std::uint32_t len);

  // True when ROM is read-only to bus writes (it is; tests may lift it).
  bool rom_writable = false;

  // Told of every write to RAM or ROM made through the bus (other masters, loaders, the
  // debugger), so that the CPU drops code it decoded there.
  void set_memory_observer(std::function<void(std::uint32_t, std::uint32_t)> f) {
    observer_ = std::move(f);
  }

 private:
  const Window* window_in_map(std::uint32_t addr) const;

  MemoryMap map_;
  std::vector<std::uint8_t> rom_;
  std::vector<std::uint8_t> ram_;
  std::map<std::uint32_t, Window> windows_;
  // The window of each 4 KB page of the special-function registers, when one window covers
  // the page's part that has any.
  std::vector<const Window*> sfr_pages_;
  std::function<void(std::uint32_t, std::uint32_t)> observer_;
};

}  // namespace sim
