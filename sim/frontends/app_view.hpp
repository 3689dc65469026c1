// The application's state as the firmware keeps it in RAM, read for the panel, the trace and the
// shop day: the register table (`cajas`), the customers-waiting flag (`hay_clientes`), the
// closing-time warning flag (`cierre`) and the event queue (`efifo`).
//
// Nothing in RAM is trusted: a part is shown only when its symbol lies whole in RAM with the size
// of its layout (the reason is kept when it does not), every index read back is checked
// against the queue's slot count before it is used, and every read stays inside RAM.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

class Board;

// One register's record: four 7-byte stamps (timeIn first), then sumaOC (at 28), numOC, sumaIO,
// numIO, abierto, libre (at 48); 52 bytes.
struct CajaRecord {
  std::int32_t sumaOC = 0, numOC = 0, sumaIO = 0, numIO = 0, abierto = 0, libre = 0;
  std::array<std::uint8_t, 3> timeIn{};  // sec, min, hour
  bool operator==(const CajaRecord&) const = default;
};

// One slot of the event queue: its stamp, then the event's id and argument; 9 bytes.
struct QueuedEvent {
  std::array<std::uint8_t, 7> time{};  // sec, min, hour, mday, wday, mon, year
  std::uint8_t id = 0, arg = 0;
};

// The queue's counts after its slots, 16 bits each, as RAM holds them.
struct QueueCounts {
  unsigned size = 0, head = 0, tail = 0;
};

// The bytes [addr, addr + len) when they lie whole in RAM.
std::optional<std::span<const std::uint8_t>> ram_bytes(Board& board, std::uint32_t addr,
                                                       std::uint32_t len);

class AppView {
 public:
  static constexpr int kRegisters = 10;
  static constexpr std::uint32_t kCajaSize = 52, kSlotSize = 9, kCountsSize = 6, kQueueSlots = 256;

  explicit AppView(Board& board);

  // A part of the state this image does not let the view show.
  struct Missing {
    std::string symbol, why, what;  // "cajas", "outside RAM", "the register table"
    std::string text() const { return symbol + ": " + why + ": " + what + " is not shown"; }
  };

  // What this image lets the view show, and what it does not.
  bool has_table() const { return cajas_ != 0; }
  bool has_waiting() const { return hay_ != 0; }
  bool has_warning() const { return cierre_ != 0; }
  bool has_queue() const { return slots_ != 0; }
  const std::vector<Missing>& missing() const { return missing_; }

  std::optional<std::array<CajaRecord, kRegisters>> table() const;
  std::optional<std::int32_t> waiting() const;
  std::optional<std::int32_t> warning() const;
  unsigned slots() const { return slots_; }
  std::optional<QueueCounts> counts() const;
  // Counts that the queue can hold: head and tail name slots, size at most the slot count.
  bool in_shape(const QueueCounts& q) const {
    return q.head < slots_ && q.tail < slots_ && q.size <= slots_;
  }
  // Slot i of the queue, none past the slot count.
  std::optional<QueuedEvent> slot(unsigned i) const;
  // Events from slot `from` up to (not including) slot `to`, going round; none unless both name
  // slots.
  std::vector<QueuedEvent> between(unsigned from, unsigned to) const;

  // The name of an event id, "?" for one the firmware does not make.
  static const char* event_name(int id);

 private:
  std::uint32_t find(const char* name, std::uint32_t need, const char* what);
  std::optional<std::int32_t> word(std::uint32_t addr) const;

  Board& board_;
  std::uint32_t cajas_ = 0, hay_ = 0, cierre_ = 0, efifo_ = 0;
  unsigned slots_ = 0;
  std::vector<Missing> missing_;
};

// The state as the panel and the Python module show it: "cajas" (each register's abierta, libre,
// aperturas, servicios, sumaOC, sumaIO), "clientes" (customers waiting), "eventos" (events in the
// queue) and "not_shown" (what the image does not let the view show); a part not shown is absent.
nlohmann::json app_state(const AppView& view);
nlohmann::json app_state(Board& board);

}  // namespace sim
