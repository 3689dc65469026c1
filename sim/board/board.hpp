// The S3CEV40 board: the CPU, the memory and every device model, built and wired as the rows of
// its description (board/s3cev40.hpp) say.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "board/console_capture.hpp"
#include "board/keys.hpp"
#include "board/s3cev40.hpp"
#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/device.hpp"
#include "devices/bdma.hpp"
#include "devices/buttons.hpp"
#include "devices/clkpower.hpp"
#include "devices/iis.hpp"
#include "devices/intc.hpp"
#include "devices/keypad.hpp"
#include "devices/l3bus.hpp"
#include "devices/lcd.hpp"
#include "devices/leds.hpp"
#include "devices/memctl.hpp"
#include "devices/ports.hpp"
#include "devices/rtc.hpp"
#include "devices/segs.hpp"
#include "devices/sysctl.hpp"
#include "devices/timers.hpp"
#include "devices/uart.hpp"
#include "devices/uda1341.hpp"
#include "devices/watchdog.hpp"

namespace sim {

class Cpu;

// Raised for errors a user must see (a file that cannot be read, a bad image ...).
struct BoardError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Symbols of the loaded image.
struct Symbol {
  std::uint32_t addr;
  std::uint32_t size;
  bool is_func;
};

class Board {
 public:
  Board();
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Loading. The ROM is the resident loader; the image is an ELF linked for RAM; the media is a
  // raw RAM image loaded at kMediaBase.
  static constexpr std::uint32_t kMediaBase = 0x0c210000;
  static constexpr std::uint32_t kBootEntryWord = 0x100;  // ROM word holding the image's entry
  void load_rom(const std::filesystem::path& path);
  void load_elf(const std::filesystem::path& path);
  void load_media(const std::filesystem::path& path);

  // What the board was loaded with: a hash of each file (0: none loaded) and RAM as the loads
  // left it, against which a saved state keeps only the pages that differ.
  struct Loaded {
    std::uint64_t image = 0, rom = 0, media = 0;
    std::vector<std::uint8_t> ram;
  };
  const Loaded& loaded() const { return loaded_; }

  // The whole board between two runs: clock and pending events, every device, the core, RAM
  // (the pages differing from the loaded images, compressed), the console capture. Saving
  // throws StateError when a part cannot be saved; loading, when the state is damaged or does
  // not fit this board (a failed load leaves the board unusable: load into a fresh one). The
  // board must have been loaded with the same files (see state_file.hpp).
  void save_state(StateWriter& out) const;
  void load_state(StateReader& in);

  // Power-on reset: every device to its reset state, the core at address 0 in supervisor mode.
  // Memory keeps its contents (the loader's image of RAM stays).
  void reset();

  // Running. Each returns when its condition holds, when the core hits a breakpoint, or when
  // the board stopped (see stop_reason()).
  void run_for(Picos duration);
  void run_until(Picos time);
  // Runs until `pred` is true; checked at every instruction boundary and after every event.
  // Gives up (returns false) once `limit` of virtual time has passed.
  bool run_while_not(const std::function<bool()>& pred, Picos limit);

  // Calls a function of the image as a caller on the board would: arguments in r0-r3 (and on
  // the stack beyond four), return address a ROM word that ends the call, interrupts live.
  // Runs until it returns (or `limit` passes: throws BoardError). Returns r0; r1 in *hi if given.
  std::uint32_t call(const std::string& function, const std::vector<std::uint32_t>& args = {},
                     Picos limit = 10 * kPsPerSec, std::uint32_t* hi = nullptr);
  std::uint32_t call_addr(std::uint32_t addr, const std::vector<std::uint32_t>& args = {},
                          Picos limit = 10 * kPsPerSec, std::uint32_t* hi = nullptr);
  // Boots from reset through the loader up to the first instruction of `main`.
  void boot_to_main(Picos limit = 5 * kPsPerSec);

  const Symbol& symbol(const std::string& name) const;
  std::optional<Symbol> find_symbol(const std::string& name) const;
  std::uint32_t entry() const { return entry_; }

  // Memory of the board (also devices through the bus).
  std::uint32_t read32(std::uint32_t addr);
  std::uint16_t read16(std::uint32_t addr);
  std::uint8_t read8(std::uint32_t addr);
  void write32(std::uint32_t addr, std::uint32_t v);
  void write16(std::uint32_t addr, std::uint16_t v);
  void write8(std::uint32_t addr, std::uint8_t v);
  void write_bytes(std::uint32_t addr, const std::vector<std::uint8_t>& bytes);
  std::vector<std::uint8_t> read_bytes(std::uint32_t addr, std::uint32_t len);
  std::string read_cstring(std::uint32_t addr, std::size_t max = 4096);

  // Console: what UART0 sent, as raw bytes (ISO-8859-1): the recent output (at least the last
  // ConsoleCapture::kWindow bytes; all of it in any shorter run), and its capture with the
  // position of that window in the whole output and counts of watched texts.
  const std::string& console() const { return console_.text(); }
  void clear_console() { console_.clear(); }
  ConsoleCapture& console_capture() { return console_; }
  const ConsoleCapture& console_capture() const { return console_; }
  // Listeners to each byte UART0 sends, in the order they were added (a terminal, a log, the
  // panel, a harness). A sink may not add or remove sinks while it is called.
  using ConsoleSink = std::function<void(std::uint8_t)>;
  using SinkId = std::uint64_t;
  SinkId add_console_sink(ConsoleSink sink);
  void remove_console_sink(SinkId id);
  // While muted, the bytes reach the capture only (a run gone over again after a debugger took
  // the board back: they were shown the first time).
  void mute_console_sinks(bool muted) { console_muted_ = muted; }

  // The one queue of key and button presses (board/keys.hpp).
  PressQueue& presses() { return *presses_; }

  Cpu& cpu() { return *cpu_; }
  Clock& clock() { return clock_; }
  Bus& bus() { return bus_; }
  GuestLog& log() { return log_; }
  Trace& trace() { return trace_; }
  Picos now() const { return clock_.now(); }

  // The device of the row `name`, which must be a T (`get<Uart>("uart0")`), or the only device
  // of type T (`get<Keypad>()`); a BoardError otherwise.
  template <class T>
  T& get(std::string_view name) const {
    for (const auto& d : devices_)
      if (d->name() == name) {
        if (T* t = dynamic_cast<T*>(d.get())) return *t;
        throw BoardError("device '" + std::string(name) + "' is no " + typeid(T).name());
      }
    throw BoardError("no device '" + std::string(name) + "' on the board");
  }
  template <class T>
  T& get() const {
    T* found = nullptr;
    for (const auto& d : devices_)
      if (T* t = dynamic_cast<T*>(d.get())) {
        if (found) throw BoardError(std::string("several devices of type ") + typeid(T).name());
        found = t;
      }
    if (!found) throw BoardError(std::string("no device of type ") + typeid(T).name());
    return *found;
  }
  // Every device, in the order of the rows.
  const std::vector<std::unique_ptr<Device>>& devices() const { return devices_; }

  // An input from outside the board as it reaches it: bytes on UART0's receive line, a key of
  // the keypad, a push button, a reset asked between runs (not one the board makes itself), the
  // keypad's contact bounce set for the presses that follow.
  struct Input {
    enum class Kind { Bytes, Key, Button, Reset, Bounce };
    Kind kind;
    Picos when;
    std::string bytes;                // Bytes
    int which = 0;                    // Key: 0-15; Button: 0 left, 1 right
    bool down = false;                // Key, Button
    Picos chatter = 0, interval = 0;  // Bounce
  };
  // Told of every input (a recorder of the session).
  void set_input_observer(std::function<void(const Input&)> f) { input_observer_ = std::move(f); }
  // Inputs observed since the board was made.
  std::uint64_t inputs_seen() const { return inputs_seen_; }

  // Why the last run stopped early, if it did.
  enum class Stop { None, Breakpoint, Watchpoint, Halted, Fault };
  Stop stop_reason() const { return stop_; }
  const std::string& stop_message() const { return stop_message_; }

  // A watchdog (or any other source) asks for a board reset; it happens at the next instruction
  // boundary.
  void request_reset() { reset_requested_ = true; }
  bool reset_requested() const { return reset_requested_; }
  // Whether a reset was asked for, the request being taken.
  bool take_reset_request() { return std::exchange(reset_requested_, false); }
  std::uint64_t resets() const { return resets_; }

 private:
  Clock clock_;
  GuestLog log_;
  Trace trace_;
  Bus bus_;
  DeviceContext ctx_;
  std::vector<std::unique_ptr<Device>> devices_;

  std::unique_ptr<Cpu> cpu_;
  std::unique_ptr<PressQueue> presses_;
  std::map<std::string, Symbol> symbols_;
  std::uint32_t entry_ = 0;
  ConsoleCapture console_;
  std::vector<std::pair<SinkId, ConsoleSink>> console_sinks_;
  SinkId next_sink_ = 0;
  bool console_muted_ = false;
  Loaded loaded_;
  void loaded_ram();  // takes RAM as the loads left it
  std::function<void(const Input&)> input_observer_;
  std::uint64_t inputs_seen_ = 0;
  void observe(Input in) {
    ++inputs_seen_;
    if (input_observer_) input_observer_(in);
  }
  Stop stop_ = Stop::None;
  std::string stop_message_;
  bool reset_requested_ = false;
  std::uint64_t resets_ = 0;
};

template <class T>
T& Wiring::get(std::string_view name) const {
  return board.get<T>(name);
}

}  // namespace sim
