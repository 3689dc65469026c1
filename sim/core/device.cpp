/*
 * Holds what the device models share: trace output, the log of guest errors, and the register file
 * with its reset, save and load. A model lists its further state once in describe(), and
 * reset_state(), save_state() and load_state() each walk that list in a different mode, after the
 * registers.
 */
#include "device.hpp"

#include <algorithm>
#include <cstdio>

namespace sim {

void Trace::emit(Picos now, std::string_view dev, std::string_view kind, nlohmann::json fields) {
  if (!sink_) return;
  // Picoseconds become whole nanoseconds, rounded down: 1999 gives 1.
  nlohmann::json j = {{"t", now / 1000}, {"dev", dev}, {"ev", kind}};
  if (fields.is_object()) j.update(fields);
  sink_(j);
}

void GuestLog::report(Picos now, std::string_view device, std::string message, ErrorKind kind) {
  if (muted_) return;
  if (echo_) echo_limit_.echo(echo_, now, device, message);
  if (trace_) {
    nlohmann::json fields = {{"msg", message}};
    if (kind == ErrorKind::Unmodelled) fields["kind"] = "unmodelled";
    trace_->emit(now, device, "guest_error", std::move(fields));
  }
  ++total_;
  // Trims in bulk rather than at each report: at 2000 entries the last 999 stay, and the new one
  // makes 1000.
  if (errors_.size() >= 2 * kKept)
    errors_.erase(errors_.begin(), errors_.end() - static_cast<std::ptrdiff_t>(kKept - 1));
  errors_.push_back({now, std::string(device), std::move(message), kind});
}

void Device::unknown_register(Dir dir, std::uint32_t offset, unsigned size) {
  guest_error(std::string(dir == Dir::Read ? "read" : "write") + " of unknown register offset " +
              hex(offset) + " (size " + std::to_string(size) + ")");
}

void Device::refused(Dir dir, const Reg& r) {
  guest_error(std::string(dir == Dir::Read ? "read of write-only register "
                                           : "write to read-only register ") +
              std::string(r.name));
}

void Device::reset_state() {
  regs_.reset();
  StateList s = StateList::resetting(ctx_.clock);
  describe(s);
}

void Device::save_state(StateWriter& out) const {
  auto& self = const_cast<Device&>(*this);  // a save walk only reads
  StateList s = StateList::saving(ctx_.clock, out);
  const auto values = regs_.values();
  // The count goes first so that load_state() can refuse a state whose register table has another
  // size.
  out.u32(static_cast<std::uint32_t>(values.size()));
  for (std::uint32_t v : values) out.u32(v);
  if (!self.describe(s)) throw StateError("device " + std::string(name()) + " cannot be saved yet");
}

void Device::load_state(StateReader& in) {
  const auto values = regs_.values();
  if (in.u32() != values.size())
    in.fail("device " + std::string(name()) + ": not the registers this model has");
  for (std::uint32_t& v : values) v = in.u32();
  StateList s = StateList::loading(ctx_.clock, in);
  if (!describe(s)) in.fail("device " + std::string(name()) + " cannot be loaded yet");
  // Runs last, when registers and described state are both in place.
  loaded();
}

RegFile::RegFile(std::span<const Reg> table) : table_(table), values_(table.size()) {
  std::uint32_t dense = 0;
  for (const Reg& r : table)
    if (r.offset < kDenseLimit) dense = std::max(dense, r.offset / 4 + 1);
  slot_.assign(dense, 0);
  // A slot holds the table index plus one, 0 meaning no register: offsets 0, 4 and 0x10 give slots
  // 1, 2, 0, 0, 3. Offsets past the limit or not a multiple of 4 get no slot.
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].offset < kDenseLimit && table[i].offset % 4 == 0)
      slot_[table[i].offset / 4] = static_cast<std::uint8_t>(i + 1);
  reset();
}

void RegFile::reset() {
  for (std::size_t i = 0; i < table_.size(); ++i) values_[i] = table_[i].reset;
}

}  // namespace sim
