/*
 * Sends each access first to the RAM and ROM buffers through host(), then to the device window
 * holding the address, which gets the offset from its own base. Windows live in an ordered map,
 * from which map() derives a table by 4 KB page to spare window_at() most searches. Writes that
 * reach memory are passed on to the observer; device writes are not.
 */
#include "bus.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {

Bus::Bus(const MemoryMap& map) : map_(map), rom_(map.rom.size), ram_(map.ram.size) {}

void Bus::map(std::uint32_t base, std::uint32_t size, Device& dev) {
  // The windows already mapped do not overlap, so only two can clash: the first starting at or
  // after `base` and the one before it.
  auto next = windows_.lower_bound(base);
  if (next != windows_.end() && next->first < base + size)
    throw std::logic_error("device windows overlap");
  if (next != windows_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.size > base) throw std::logic_error("device windows overlap");
  }
  windows_.emplace(base, Window{base, size, &dev});
  // Rebuild the page table of the register area: a page that two windows share stays empty and
  // is looked up in the map.
  const Region sfr = map_.sfr;
  sfr_pages_.assign(sfr.size / 4096, nullptr);
  std::vector<int> users(sfr_pages_.size(), 0);
  for (const auto& [b, w] : windows_) {
    if (!sfr.contains(w.base)) continue;
    const std::uint32_t first = (w.base - sfr.base) / 4096;
    // A window of 0x20 bytes at offset 0x1ff0 of the area ends at 0x200f, so it covers pages 1 and
    // 2.
    const std::uint32_t last =
        std::min<std::uint32_t>((w.base - sfr.base + w.size - 1) / 4096, sfr.size / 4096 - 1);
    for (std::uint32_t p = first; p <= last; ++p) {
      // The pointer stays valid as more windows are added, since std::map does not move its nodes.
      sfr_pages_[p] = ++users[p] == 1 ? &w : nullptr;
    }
  }
  for (std::size_t p = 0; p < users.size(); ++p)
    if (users[p] > 1) sfr_pages_[p] = nullptr;
}

const Bus::Window* Bus::window_in_map(std::uint32_t addr) const {
  auto it = windows_.upper_bound(addr);
  if (it == windows_.begin()) return nullptr;
  --it;
  if (addr - it->first < it->second.size) return &it->second;
  return nullptr;
}

std::uint8_t* Bus::host(std::uint32_t addr, std::uint32_t len) {
  const Region ram = map_.ram, rom = map_.rom;
  // Testing `len` first keeps `size - len` from wrapping: with 0x1000 bytes and `len` 4, offset
  // 0xffc passes and 0xffd does not.
  if (addr >= ram.base && len <= ram.size && addr - ram.base <= ram.size - len)
    return ram_.data() + (addr - ram.base);
  if (addr >= rom.base && len <= rom.size && addr - rom.base <= rom.size - len)
    return rom_.data() + (addr - rom.base);
  return nullptr;
}

bool Bus::read(std::uint32_t addr, unsigned size, std::uint32_t& value) {
  if (std::uint8_t* p = host(addr, size)) {
    value = 0;
    for (unsigned i = 0; i < size; ++i) value |= std::uint32_t{p[i]} << (8 * i);
    return true;
  }
  if (const Window* w = window_at(addr)) {
    value = w->dev->read(addr - w->base, size);
    return true;
  }
  return false;
}

bool Bus::write(std::uint32_t addr, std::uint32_t value, unsigned size) {
  if (std::uint8_t* p = host(addr, size)) {
    // load() has no such check and can fill ROM while this refuses.
    if (map_.rom.contains(addr) && !rom_writable) return false;
    for (unsigned i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
    if (observer_) observer_(addr, size);
    return true;
  }
  if (const Window* w = window_at(addr)) {
    w->dev->write(addr - w->base, value, size);
    return true;
  }
  return false;
}

bool Bus::load(std::uint32_t addr, std::span<const std::uint8_t> bytes) {
  std::uint8_t* p = host(addr, static_cast<std::uint32_t>(bytes.size()));
  if (!p) return false;
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  if (observer_ && !bytes.empty()) observer_(addr, static_cast<std::uint32_t>(bytes.size()));
  return true;
}

// Goes through read(), so a range that reaches a device window makes 1-byte reads of that device.
std::vector<std::uint8_t> Bus::dump(std::uint32_t addr, std::uint32_t len) {
  std::vector<std::uint8_t> out(len);
  for (std::uint32_t i = 0; i < len; ++i) {
    std::uint32_t v = 0;
    if (!read(addr + i, 1, v)) throw std::out_of_range("dump outside memory");
    out[i] = static_cast<std::uint8_t>(v);
  }
  return out;
}

}  // namespace sim
