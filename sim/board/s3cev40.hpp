// The S3CEV40 board as data: its memory map and one row per device (name, bus window, interrupt
// lines, how the model is built and linked to the others). Row order is construction and reset
// order; the Board builds what the rows say and hands the devices out by type or name.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bus.hpp"
#include "core/device.hpp"
#include "core/irq.hpp"

namespace sim {

constexpr std::uint32_t kRomBase = 0x00000000;
constexpr std::uint32_t kRomSize = 2u << 20;
constexpr std::uint32_t kRamBase = 0x0c000000;
constexpr std::uint32_t kRamSize = 8u << 20;
constexpr std::uint32_t kSfrBase = 0x01c00000;
constexpr std::uint32_t kSfrSize = 0x00400000;

class Board;

// What a row's model is built with: the board's context, the row's name and interrupt lines,
// and the devices of the rows above it.
class Wiring {
 public:
  Wiring(DeviceContext& ctx, Board& board, std::string_view name, std::span<const int> irqs)
      : board(board), ctx_(ctx), name_(name), irqs_(irqs) {}

  // The model T built with the context, the row's name and `args`.
  template <class T, class... Args>
  std::unique_ptr<Device> make(Args&&... args) {
    return std::make_unique<T>(ctx_, name_, std::forward<Args>(args)...);
  }
  // The row's i-th interrupt line, and all N of them.
  IrqLine irq(std::size_t i) const;
  template <std::size_t N>
  std::array<IrqLine, N> irqs() const {
    std::array<IrqLine, N> lines;
    for (std::size_t i = 0; i < N; ++i) lines[i] = irq(i);
    return lines;
  }
  // A device of a row above.
  template <class T>
  T& get(std::string_view name) const;

  Board& board;

 private:
  DeviceContext& ctx_;
  std::string_view name_;
  std::span<const int> irqs_;
};

struct Slot {
  std::string_view name;
  std::uint32_t base;  // the bus window of its registers (size 0: none)
  std::uint32_t size;
  std::vector<int> irqs;                            // interrupt sources its lines are wired to
  std::unique_ptr<Device> (*make)(Wiring& wiring);  // nullptr for the memories
};

// The rows of the board, ROM and RAM first.
std::span<const Slot> s3cev40_slots();
// The memory map the rows give.
MemoryMap s3cev40_memory();

}  // namespace sim
