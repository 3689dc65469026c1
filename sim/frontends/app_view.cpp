/*
 * Finds four variables of the firmware by symbol and reads them out of the board's RAM. The
 * AppView constructor looks each one up once and keeps its address, or 0 and a reason when the
 * symbol is missing, has another size or lies outside RAM. The readers test that 0 first and
 * return nothing for such a part. What passes is read from RAM again at each call, so the values
 * follow the running board. app_state turns the view into JSON, leaving out the parts that were
 * not found.
 */
#include "frontends/app_view.hpp"

#include <cstring>
#include <nlohmann/json.hpp>

#include "board/board.hpp"

namespace sim {

std::optional<std::span<const std::uint8_t>> ram_bytes(Board& board, std::uint32_t addr,
                                                       std::uint32_t len) {
  const std::span<const std::uint8_t> ram = board.bus().ram();
  // The offset is checked before the length, so neither subtraction can wrap below zero. Writing
  // the test as addr + len > end could overflow 32 bits and let a huge len through.
  if (addr < kRamBase || addr - kRamBase > ram.size() || len > ram.size() - (addr - kRamBase))
    return std::nullopt;
  return ram.subspan(addr - kRamBase, len);
}

namespace {

std::int32_t le32(const std::uint8_t* p) {
  std::uint32_t v;
  // Copying the bytes puts no alignment demand on p, which a cast to a 32-bit pointer would.
  std::memcpy(&v, p, 4);
  return static_cast<std::int32_t>(v);
}

}  // namespace

AppView::AppView(Board& board) : board_(board) {
  cajas_ = find("cajas", kCajaSize * kRegisters, "the register table");
  hay_ = find("hay_clientes", 4, "the customers-waiting flag");
  cierre_ = find("cierre", 4, "the closing-time flag");
  efifo_ = find("efifo", kQueueSlots * kSlotSize + kCountsSize, "the event queue");
  slots_ = efifo_ ? kQueueSlots : 0;
}

std::uint32_t AppView::find(const char* name, std::uint32_t need, const char* what) {
  const std::optional<Symbol> s = board_.find_symbol(name);
  std::string why;
  // The tests go from the symbol to its size to its place, and the first that fails gives the
  // reason. The exact size matters because the readers use fixed offsets: a 48-byte record instead
  // of 52 would shift each register after the first.
  if (!s)
    why = "no such symbol";
  else if (s->size != need)
    why = std::to_string(s->size) + " bytes, not " + std::to_string(need);
  else if (!ram_bytes(board_, s->addr, s->size))
    why = "outside RAM";
  if (why.empty()) return s->addr;
  missing_.push_back({name, why, what});
  return 0;
}

std::optional<std::int32_t> AppView::word(std::uint32_t addr) const {
  if (!addr) return std::nullopt;
  // The optional is dereferenced unchecked: a nonzero address has passed find with the 4 bytes its
  // callers ask for, so the range lies in RAM.
  return le32(ram_bytes(board_, addr, 4)->data());
}

std::optional<std::array<CajaRecord, AppView::kRegisters>> AppView::table() const {
  if (!cajas_) return std::nullopt;
  const std::uint8_t* bytes = ram_bytes(board_, cajas_, kCajaSize * kRegisters)->data();
  std::array<CajaRecord, kRegisters> t{};
  for (int i = 0; i < kRegisters; ++i) {
    const std::uint8_t* r = bytes + static_cast<std::size_t>(i) * kCajaSize;
    t[i] = {le32(r + 28), le32(r + 32), le32(r + 36),      le32(r + 40),
            le32(r + 44), le32(r + 48), {r[0], r[1], r[2]}};
  }
  return t;
}

std::optional<std::int32_t> AppView::waiting() const {
  return word(hay_);
}

std::optional<std::int32_t> AppView::warning() const {
  return word(cierre_);
}

std::optional<QueueCounts> AppView::counts() const {
  if (!slots_) return std::nullopt;
  // The counts follow the last slot, at 256 x 9 = 2304 bytes from the start of the queue.
  const std::uint8_t* q = ram_bytes(board_, efifo_ + slots_ * kSlotSize, kCountsSize)->data();
  return QueueCounts{static_cast<unsigned>(q[0] | q[1] << 8),
                     static_cast<unsigned>(q[2] | q[3] << 8),
                     static_cast<unsigned>(q[4] | q[5] << 8)};
}

std::optional<QueuedEvent> AppView::slot(unsigned i) const {
  if (i >= slots_) return std::nullopt;
  const std::uint8_t* s = ram_bytes(board_, efifo_ + i * kSlotSize, kSlotSize)->data();
  QueuedEvent e;
  std::memcpy(e.time.data(), s, 7);
  e.id = s[7];
  e.arg = s[8];
  return e;
}

std::vector<QueuedEvent> AppView::between(unsigned from, unsigned to) const {
  std::vector<QueuedEvent> out;
  if (from >= slots_ || to >= slots_) return out;
  // The index wraps at the slot count: from 254 to 1 gives slots 254, 255 and 0. Equal ends give
  // an empty list. Both ends must be below slots_, or i would never meet `to`.
  for (unsigned i = from; i != to; i = (i + 1) % slots_) out.push_back(*slot(i));
  return out;
}

const char* AppView::event_name(int id) {
  static constexpr const char* kNames[] = {"?",         "ABRECAJA",      "CIERRACAJA",
                                           "CAJALIBRE", "CLIENTEESPERA", "SINCLIENTES"};
  return id >= 1 && id <= 5 ? kNames[id] : "?";
}

nlohmann::json app_state(const AppView& view) {
  nlohmann::json app = nlohmann::json::object();
  if (const auto table = view.table()) {
    nlohmann::json cajas = nlohmann::json::array();
    for (const CajaRecord& c : *table)
      cajas.push_back({{"abierta", c.abierto == 1},
                       {"libre", c.libre == 1},
                       {"aperturas", c.numOC},
                       {"servicios", c.numIO},
                       {"sumaOC", c.sumaOC},
                       {"sumaIO", c.sumaIO}});
    app["cajas"] = std::move(cajas);
  }
  if (const auto waiting = view.waiting()) app["clientes"] = *waiting != 0;
  if (const auto q = view.counts()) app["eventos"] = q->size;
  for (const AppView::Missing& m : view.missing()) app["not_shown"].push_back(m.text());
  return app;
}

nlohmann::json app_state(Board& board) {
  return app_state(AppView(board));
}

}  // namespace sim
