/*
 * Builds the board from its row table, loads it, resets it and runs it, and lets the host call
 * firmware functions and touch board memory. The constructor wires the devices first and then the
 * core, which looks some of them up. Loads record hashes and the RAM contents and drop the code
 * the core has decoded from the areas they changed. Runs go through Cpu::run, and its exit becomes
 * the stop reason or a BoardError. A boot needs an image loaded beforehand, since the entry
 * address comes from it.
 */
#include "board/board.hpp"

#include <array>
#include <cstdio>
#include <cstring>

#include "board/cpu.hpp"
#include "board/image_loader.hpp"
#include "board/state_file.hpp"

namespace sim {
namespace {

constexpr std::uint32_t kCallReturn = 0x001FFFF0;  // ROM word no code of the loader uses

}  // namespace

Board::Board() : bus_(s3cev40_memory()), ctx_{clock_, bus_, log_, trace_} {
  log_.set_trace(&trace_);
  // Rows are built in table order, so a device's wiring can look up the rows above it. A row with
  // no size gets a device but no window on the bus.
  for (const Slot& s : s3cev40_slots()) {
    if (!s.make) continue;  // the memories are the bus's
    Wiring wiring(ctx_, *this, s.name, s.irqs);
    devices_.push_back(s.make(wiring));
    if (s.size) bus_.map(s.base, s.size, *devices_.back());
  }
  get<Uart>("uart0").set_tx_sink([this](std::uint8_t b) {
    console_.put(static_cast<char>(b));
    if (!console_muted_)
      for (const auto& [id, sink] : console_sinks_) sink(b);
  });
  get<Uart>("uart0").set_host_observer([this](std::span<const std::uint8_t> b) {
    observe({Input::Kind::Bytes, clock_.now(), std::string(b.begin(), b.end())});
  });
  get<Keypad>().set_key_observer([this](int key, bool down) {
    observe({Input::Kind::Key, clock_.now(), {}, key, down});
  });
  get<Keypad>().set_bounce_observer([this](Picos chatter, Picos interval) {
    observe({Input::Kind::Bounce, clock_.now(), {}, 0, false, chatter, interval});
  });
  get<Buttons>().set_observer([this](Buttons::Button b, bool down) {
    observe({Input::Kind::Button, clock_.now(), {}, b == Buttons::Button::Left ? 0 : 1, down});
  });
  // Needs the devices in place: the Cpu constructor fetches the interrupt, clock and memory
  // controllers from this board and resets itself from their state. The memory observer below
  // comes last because it dereferences cpu_.
  cpu_ = std::make_unique<Cpu>(*this);
  presses_ = std::make_unique<PressQueue>(clock_, get<Keypad>(), get<Buttons>());
  bus_.set_memory_observer(
      [this](std::uint32_t addr, std::uint32_t len) { cpu_->invalidate(addr, len); });
}

Board::~Board() {
  // The core goes first because it holds references to devices that the loop below destroys.
  cpu_.reset();
  // A device may hold on to the rows above it (the IIS to the codec): the last row goes first.
  while (!devices_.empty()) devices_.pop_back();
}

Board::SinkId Board::add_console_sink(ConsoleSink sink) {
  // Ids start at 1 and are not reused, so removing an id that is already gone, or 0, does nothing.
  console_sinks_.emplace_back(++next_sink_, std::move(sink));
  return next_sink_;
}

void Board::remove_console_sink(SinkId id) {
  std::erase_if(console_sinks_, [id](const auto& s) { return s.first == id; });
}

void Board::loaded_ram() {
  loaded_.ram.assign(bus_.ram().begin(), bus_.ram().end());
}

void Board::load_rom(const std::filesystem::path& path) {
  load_rom_file(bus_, path);
  loaded_.rom = hash_file(path);
  // A ROM file loaded after the image overwrites the entry word, so it is patched in again here;
  // that way the ROM and the image can be loaded in either order. An entry_ of 0 means no image
  // yet.
  if (entry_) std::memcpy(bus_.rom().data() + kBootEntryWord, &entry_, 4);
  cpu_->invalidate(kRomBase, kRomSize);
}

void Board::load_media(const std::filesystem::path& path) {
  load_media_file(bus_, path);
  loaded_.media = hash_file(path);
  loaded_ram();
  // Covers everything from the media base to the end of RAM, whatever the length of the file.
  cpu_->invalidate(kMediaBase, kRamBase + kRamSize - kMediaBase);
}

void Board::load_elf(const std::filesystem::path& path) {
  ElfImage image = load_elf_file(bus_, path);
  loaded_.image = hash_file(path);
  loaded_ram();
  // Replaces the previous image's table, so references obtained from symbol() before this load are
  // no longer valid.
  symbols_ = std::move(image.symbols);
  entry_ = image.entry;
  std::memcpy(bus_.rom().data() + kBootEntryWord, &entry_, 4);
  cpu_->invalidate(kRomBase, kRomSize);
  cpu_->invalidate(kRamBase, kRamSize);
}

std::optional<Symbol> Board::find_symbol(const std::string& name) const {
  auto it = symbols_.find(name);
  if (it == symbols_.end()) return std::nullopt;
  return it->second;
}

const Symbol& Board::symbol(const std::string& name) const {
  auto it = symbols_.find(name);
  if (it == symbols_.end()) throw BoardError("no symbol '" + name + "' in the firmware image");
  return it->second;
}

void Board::reset() {
  // Observed before the clock is reset, so the input carries the time at which the reset was asked
  // for.
  if (!cpu_->running()) observe({Input::Kind::Reset, clock_.now(), {}});
  // What the audio path holds was played before the reset: it goes out first, whoever resets
  // the interface before the codec.
  get<Uda1341>().flush();
  // The clock and the devices come before the core: Cpu::reset takes its access timing from the
  // memory controller and ties its cycle count to the clock's current time and rate.
  clock_.reset();
  for (const auto& d : devices_) d->reset();
  cpu_->reset();
  ++resets_;
  trace_.emit(clock_.now(), "board", "reset");
  presses_->rearm();
}

void Board::run_until(Picos time) {
  // Stays None when the run simply reaches its time limit.
  stop_ = Stop::None;
  const auto exit = cpu_->run(time);
  if (exit == Cpu::Exit::Breakpoint) stop_ = Stop::Breakpoint;
  if (exit == Cpu::Exit::Watchpoint) stop_ = Stop::Watchpoint;
  if (exit == Cpu::Exit::Halted) {
    stop_ = Stop::Halted;
    stop_message_ = log_.errors().empty() ? "halted" : log_.errors().back().message;
  }
}

void Board::run_for(Picos duration) {
  run_until(clock_.now() + duration);
}

bool Board::run_while_not(const std::function<bool()>& pred, Picos limit) {
  stop_ = Stop::None;
  // A condition that already holds returns at once, with no time passing.
  if (pred()) return true;
  const auto exit = cpu_->run(clock_.now() + limit, &pred);
  if (exit == Cpu::Exit::Halted) stop_ = Stop::Halted;
  if (exit == Cpu::Exit::Breakpoint) stop_ = Stop::Breakpoint;
  if (exit == Cpu::Exit::Watchpoint) stop_ = Stop::Watchpoint;
  // The predicate is asked once more because it may hold even though the run ended for another
  // reason; the result can then be true with a stop reason set.
  return exit == Cpu::Exit::Predicate || pred();
}

void Board::boot_to_main(Picos limit) {
  if (!entry_) throw BoardError("no firmware image loaded");
  reset();
  cpu_->add_breakpoint(entry_);
  const auto exit = cpu_->run(clock_.now() + limit);
  // Removed before the check, so it does not linger when the boot fails. Stopping at any other
  // breakpoint on the way counts as a failure too.
  cpu_->remove_breakpoint(entry_);
  if (exit != Cpu::Exit::Breakpoint || cpu_->breakpoint_hit() != entry_)
    throw BoardError("the loader did not reach main");
}

std::uint32_t Board::call(const std::string& function, const std::vector<std::uint32_t>& args,
                          Picos limit, std::uint32_t* hi) {
  return call_addr(symbol(function).addr, args, limit, hi);
}

std::uint32_t Board::call_addr(std::uint32_t addr, const std::vector<std::uint32_t>& args,
                               Picos limit, std::uint32_t* hi) {
  // Borrows the core: r0-r14 and the pc are saved, the function runs as ordinary guest code until
  // it reaches kCallReturn, then they are put back. It cannot be used from inside a run, such as
  // from a run's predicate, because Cpu::run throws when entered twice.
  Cpu& c = *cpu_;
  const std::uint32_t saved_pc = c.pc();
  std::array<std::uint32_t, 15> saved{};
  for (int i = 0; i < 15; ++i) saved[i] = c.reg(i);
  std::uint32_t sp = saved[13];
  if (args.size() > 4) {
    sp -= static_cast<std::uint32_t>(4 * (args.size() - 4));
    // Aligned down after making room, so that the fifth argument lies exactly at sp, as the ARM
    // calling convention wants. With six arguments and sp 0x1004, 8 bytes off gives 0xffc, aligned
    // 0xff8: args[4] goes to 0xff8 and args[5] to 0xffc.
    sp &= ~7u;
    for (std::size_t i = 4; i < args.size(); ++i)
      write32(sp + static_cast<std::uint32_t>(4 * (i - 4)), args[i]);
  } else {
    sp &= ~7u;
  }
  for (std::size_t i = 0; i < 4 && i < args.size(); ++i) c.set_reg(static_cast<int>(i), args[i]);
  c.set_reg(13, sp);
  c.set_reg(14, kCallReturn);
  c.set_pc(addr & ~1u);
  c.add_breakpoint(kCallReturn);
  // One deadline for the whole call: going on after other breakpoints does not extend the limit.
  const Picos deadline = clock_.now() + limit;
  Cpu::Exit exit;
  // Breakpoints set elsewhere do not end the call. A watchpoint or the deadline leaves the loop
  // and is reported as a call that did not return.
  do {
    exit = c.run(deadline);
  } while (exit == Cpu::Exit::Breakpoint && c.breakpoint_hit() != kCallReturn);
  c.remove_breakpoint(kCallReturn);
  if (exit != Cpu::Exit::Breakpoint) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "call of 0x%08x did not return (pc 0x%08x)", addr, c.pc());
    throw BoardError(msg);
  }
  // Both result registers are read before the restore below overwrites them.
  const std::uint32_t r0 = c.reg(0);
  if (hi) *hi = c.reg(1);
  for (int i = 0; i < 15; ++i) c.set_reg(i, saved[i]);
  c.set_pc(saved_pc);
  return r0;
}

std::uint32_t Board::read32(std::uint32_t addr) {
  std::uint32_t v = 0;
  // These accessors go straight to the bus instead of through Cpu::read and Cpu::write, so they
  // take no core cycles and do not appear in the core's access trace.
  if (!bus_.read(addr, 4, v)) throw BoardError("read outside memory");
  return v;
}
std::uint16_t Board::read16(std::uint32_t addr) {
  std::uint32_t v = 0;
  if (!bus_.read(addr, 2, v)) throw BoardError("read outside memory");
  return static_cast<std::uint16_t>(v);
}
std::uint8_t Board::read8(std::uint32_t addr) {
  std::uint32_t v = 0;
  if (!bus_.read(addr, 1, v)) throw BoardError("read outside memory");
  return static_cast<std::uint8_t>(v);
}
void Board::write32(std::uint32_t addr, std::uint32_t v) {
  if (!bus_.write(addr, v, 4)) throw BoardError("write outside memory");
}
void Board::write16(std::uint32_t addr, std::uint16_t v) {
  if (!bus_.write(addr, v, 2)) throw BoardError("write outside memory");
}
void Board::write8(std::uint32_t addr, std::uint8_t v) {
  if (!bus_.write(addr, v, 1)) throw BoardError("write outside memory");
}
void Board::write_bytes(std::uint32_t addr, const std::vector<std::uint8_t>& bytes) {
  if (!bus_.load(addr, bytes)) throw BoardError("write outside memory");
}
std::vector<std::uint8_t> Board::read_bytes(std::uint32_t addr, std::uint32_t len) {
  return bus_.dump(addr, len);
}
std::string Board::read_cstring(std::uint32_t addr, std::size_t max) {
  std::string s;
  // Read byte by byte so that nothing past the terminator is touched. Without a terminator the
  // text is cut at max bytes, or read8 throws if memory ends first.
  for (std::size_t i = 0; i < max; ++i) {
    const char ch = static_cast<char>(read8(addr + static_cast<std::uint32_t>(i)));
    if (!ch) break;
    s.push_back(ch);
  }
  return s;
}

}  // namespace sim
