// Registers and fields as data: a device declares each register once (offset, name, reset value,
// access, the widths it takes, the bits a write keeps) and each field once (shift and width);
// the register file built from that table decodes offsets, holds the values and resets them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace sim {

// A bit field of a register.
struct Field {
  unsigned shift;
  unsigned width = 1;

  constexpr std::uint32_t mask() const { return (width >= 32 ? ~0u : (1u << width) - 1) << shift; }
  // The field's value in `reg`.
  constexpr std::uint32_t operator()(std::uint32_t reg) const { return (reg & mask()) >> shift; }
  // `value` placed in the field (other bits 0).
  constexpr std::uint32_t bits(std::uint32_t value) const { return (value << shift) & mask(); }
  // `reg` with the field set to `value`.
  constexpr std::uint32_t insert(std::uint32_t reg, std::uint32_t value) const {
    return (reg & ~mask()) | bits(value);
  }
  // The field `i` places higher, for rows of equal fields (`Field{0, 2}.at(3)` is bits 7:6).
  constexpr Field at(unsigned i) const { return {shift + i * width, width}; }
};

enum class Access : std::uint8_t {
  ReadWrite,
  ReadOnly,   // a write is a guest error
  WriteOnly,  // a read is a guest error
  WriteOneToClear,
};

// Access widths a register takes, as a bit mask of sizes in bytes.
enum Widths : std::uint8_t { W8 = 1, W16 = 2, W32 = 4, W16_32 = 6, WAny = 7 };

struct Reg {
  std::uint32_t offset;
  std::string_view name;
  std::uint32_t reset = 0;
  Access access = Access::ReadWrite;
  std::uint8_t widths = W32;
  std::uint32_t mask = ~0u;  // bits a write keeps

  constexpr bool readable() const { return access != Access::WriteOnly; }
  constexpr bool writable() const { return access != Access::ReadOnly; }
};

// Position of the register at `offset` in `table` (the table's size when there is none).
constexpr std::size_t index_of(std::span<const Reg> table, std::uint32_t offset) {
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].offset == offset) return i;
  return table.size();
}

// The values of a table's registers. Offsets are decoded through a word map for windows of up
// to kDenseLimit bytes, by a search beyond it.
class RegFile {
 public:
  static constexpr std::uint32_t kDenseLimit = 0x1000;

  explicit RegFile(std::span<const Reg> table);

  std::span<const Reg> table() const { return table_; }
  // The register at `offset`, or nullptr.
  const Reg* find(std::uint32_t offset) const {
    if (offset < kDenseLimit) {
      if (offset % 4 || offset / 4 >= slot_.size()) return nullptr;
      const std::uint8_t s = slot_[offset / 4];
      return s ? &table_[s - 1] : nullptr;
    }
    const std::size_t i = index_of(table_, offset);
    return i < table_.size() ? &table_[i] : nullptr;
  }
  // Every register to its reset value.
  void reset();

  std::uint32_t& operator[](const Reg& r) { return values_[index(r)]; }
  std::uint32_t operator[](const Reg& r) const { return values_[index(r)]; }
  // The value of the register at `offset`, which must be in the table.
  std::uint32_t& at(std::uint32_t offset) { return values_[index(*find(offset))]; }
  std::uint32_t at(std::uint32_t offset) const { return values_[index(*find(offset))]; }
  std::span<std::uint32_t> values() { return values_; }
  std::span<const std::uint32_t> values() const { return values_; }

 private:
  std::size_t index(const Reg& r) const {
    if (&r >= table_.data() && &r < table_.data() + table_.size())
      return static_cast<std::size_t>(&r - table_.data());
    return index_of(table_, r.offset);
  }
  std::span<const Reg> table_;
  std::vector<std::uint32_t> values_;
  std::vector<std::uint8_t> slot_;  // table position + 1 of each word offset, 0 for none
};

}  // namespace sim

namespace sim {

// The row of `Table` at `Offset`, to name a register in code (`row<kRegs, INTCON>`); an offset
// missing from the table does not compile.
template <const auto& Table, std::uint32_t Offset>
inline constexpr const Reg& row = Table[index_of(Table, Offset)];

}  // namespace sim
