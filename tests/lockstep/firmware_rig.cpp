/*
 * Runs the firmware on a board with our ARM7TDMI core and, one instruction behind, on the mGBA
 * core, called the oracle here. Our core goes first and works on the real devices while its device
 * accesses are logged; the oracle then executes the same instruction on its own copy of RAM and
 * has its device accesses answered from that log, so a register with read side effects is touched
 * once. After each instruction or interrupt entry the registers, cycles and stored RAM are
 * compared, and on a difference the oracle is reset to our state. Between these steps a script
 * types on the console and presses keys.
 */
#include "firmware_rig.hpp"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <span>

#include "board/board.hpp"
#include "cpu/arm7tdmi.hpp"
#include "harness.hpp"
#include "mgba_shim.h"

namespace lockstep {

namespace {

using sim::Picos;
using sim::cpu::Mode;

// The order is the bank index of State's r13_14 and spsrs, so it has to match the oracle's layout.
// User comes first because it is the bank without an SPSR.
constexpr Mode kBankModes[6] = {Mode::User, Mode::Fiq,   Mode::Irq,
                                Mode::Svc,  Mode::Abort, Mode::Undef};
constexpr std::uint32_t kI = 1u << 7, kF = 1u << 6, kT = 1u << 5;
// The most instructions that may lie between two equal reads for them still to count as one
// polling loop.
constexpr std::uint64_t kPollWindow = 64;

// Collects our core's registers in the layout the oracle uses, so that one state_diff can compare
// the two and the result can be loaded into the oracle directly.
State state_of(const sim::cpu::Arm7tdmi& c) {
  State s{};
  for (int i = 0; i < 15; ++i) s.r[i] = c.reg(i);
  s.r[15] = c.pc();
  s.cpsr = c.cpsr();
  for (int b = 0; b < 6; ++b) {
    s.r13_14[b][0] = c.banked(kBankModes[b], 13);
    s.r13_14[b][1] = c.banked(kBankModes[b], 14);
    if (b) s.spsrs[b] = c.spsr_of(kBankModes[b]);
  }
  for (int i = 0; i < 5; ++i) {
    s.usr_r8_12[i] = c.banked(Mode::User, 8 + i);
    s.fiq_r8_12[i] = c.banked(Mode::Fiq, 8 + i);
  }
  // Modes without an SPSR report 0 and do not ask the core for one.
  s.spsr = has_spsr(s.cpsr) ? c.spsr() : 0;
  return s;
}

// One device access of our core. For a read, value is what the device returned, and it is also
// what the oracle will be given.
struct Access {
  bool write;
  std::uint32_t addr, value;
  unsigned size;
};

// What the rig does between instructions: wait for console text, type, press keys, let time
// pass.
struct Op {
  enum Kind { Wait, Type, KeyDown, KeyUp, Pass } kind;
  std::string text;  // Wait, Type: the bytes; also the step's name
  int key = 0;
  Picos time = 0;  // Pass: how long
};

// Console text as a report shows it.
std::string shown(const std::string& text) {
  // Newlines and bytes from 0x80 up are escaped to keep a report line whole: byte 0xF1 becomes the
  // four characters \xF1. The casts matter where char is signed, since there the byte would
  // compare as negative.
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", static_cast<unsigned char>(c));
      out += b;
    } else {
      out += c;
    }
  }
  return out;
}

// Builds the steps in the order the firmware asks for them: date and time first, then the pause,
// then the customer keys if wanted. Each Wait searches after the previous match, so the two equal
// waits at the end need the message printed twice.
std::vector<Op> script(bool customers, double settle) {
  std::vector<Op> s;
  auto answer = [&](const char* prompt, const char* text) {
    s.push_back({Op::Wait, prompt});
    s.push_back({Op::Type, text});
  };
  answer("  - Dia: ", "21\n");
  answer("  - Mes: ", "12\n");
  // The escape ends at F1 because o is not a hex digit, so the pattern holds a single byte there.
  answer("  - A\xF1o (2 digitos): ", "18\n");
  answer("  - Hora: ", "10\n");
  answer("  - Minuto: ", "4\n");
  answer("  - Segundo: ", "49\n");
  s.push_back({Op::Pass, "the start picture", 0, static_cast<Picos>(settle * sim::kPsPerSec)});
  if (!customers) return s;
  auto press = [&](int key) {
    s.push_back({Op::KeyDown, "", key});
    // The key is down for 150 ms and up for 200 ms before the next step. The empty text keeps
    // these pauses out of the list of steps reached.
    s.push_back({Op::Pass, "", 0, sim::kPsPerSec * 150 / 1000});
    s.push_back({Op::KeyUp, "", key});
    s.push_back({Op::Pass, "", 0, sim::kPsPerSec * 200 / 1000});
  };
  press(0xE);
  s.push_back({Op::Wait, ") Al menos hay un cliente esperando\n"});
  press(0xA);
  press(3);
  s.push_back({Op::Wait, "Pase a caja 3\n"});
  press(3);
  s.push_back({Op::Wait, "Pase a caja 3\n"});
  return s;
}

// Our core's bus port and the owner of both cores. The observer, the oracle's bus table and the
// core all hold this object's address, so it must stay where it was built.
class Rig : sim::cpu::BusPort {
 public:
  explicit Rig(const FirmwareOptions& o)
      : o_(o),
        ram_(board_.bus().ram().begin(), board_.bus().ram().end()),
        regions_{{{sim::kRamBase, sim::kRamSize, board_.bus().ram().data(), true, &timing_[0]},
                  {sim::kRomBase, sim::kRomSize, board_.bus().rom().data(), false, &timing_[1]}}},
        core_(*this) {
    board_.load_rom(o.rom.empty() ? S3CEV40_DEFAULT_ROM : o.rom);
    board_.load_elf(o.elf.empty() ? S3CEV40_DEFAULT_FIRMWARE : o.elf);
    board_.load_media(o.media.empty() ? S3CEV40_DEFAULT_MEDIA : o.media);
    board_.reset();
    // Others' writes to RAM (DMA, loaders) reach both cores.
    board_.bus().set_memory_observer([this](std::uint32_t addr, std::uint32_t len) {
      core_.invalidate(addr, len);
      // The subtraction is unsigned: an address below the RAM base wraps to a huge value, so one
      // comparison checks both ends.
      if (addr - sim::kRamBase < sim::kRamSize) {
        const std::uint32_t off = addr - sim::kRamBase;
        const std::uint32_t n = std::min(len, sim::kRamSize - off);
        std::memcpy(ram_.data() + off, board_.bus().ram().data() + off, n);
        // The oracle must fetch again, as the code it has already fetched may have been
        // overwritten. It does not exist yet while the constructor runs its first steps.
        if (oracle_) mgba_shim_refetch(oracle_);
      }
    });
    // The images were loaded before the observer was set, so the oracle's RAM takes them over here
    // in one copy.
    std::copy(board_.bus().ram().begin(), board_.bus().ram().end(), ram_.begin());
    // Only marks the change; boundary() applies it once both cores have finished the instruction.
    board_.get<sim::MemCtl>().set_on_change([this] { timing_dirty_ = true; });
    update_timing();
    core_.reset();
    core_.remap();
    mgba_shim_bus b{};
    b.ctx = this;
    b.load32 = [](void* c, std::uint32_t a) { return self(c).oracle_load(a, 4); };
    b.load16 = [](void* c, std::uint32_t a) { return self(c).oracle_load(a, 2); };
    b.load8 = [](void* c, std::uint32_t a) { return self(c).oracle_load(a, 1); };
    b.store32 = [](void* c, std::uint32_t a, std::uint32_t v) { self(c).oracle_store(a, v, 4); };
    b.store16 = [](void* c, std::uint32_t a, std::uint32_t v) { self(c).oracle_store(a, v, 2); };
    b.store8 = [](void* c, std::uint32_t a, std::uint32_t v) { self(c).oracle_store(a, v, 1); };
    b.timing = [](void* c, std::uint32_t a) -> const std::uint8_t* {
      Rig& r = self(c);
      if (r.o_.flat_timing) return nullptr;
      // Entries 0 to 2 are the non-sequential costs of 1, 2 and 4 bytes, entries 3 to 5 the
      // sequential ones: k = 4 gives size 2, sequential.
      const unsigned bank = sim::MemCtl::bank_of(a);
      for (unsigned k = 0; k < 6; ++k)
        r.waits_[k] = static_cast<std::uint8_t>(
            r.board_.get<sim::MemCtl>().cycles(bank, 1u << (k % 3), k >= 3));
      return r.waits_;
    };
    // Gives the oracle a block to fetch code from directly: its own RAM copy, or the ROM it shares
    // with our core. Any other address has no block.
    b.code_block = [](void* c, std::uint32_t a, std::uint32_t* size) -> const void* {
      Rig& r = self(c);
      if (a - sim::kRamBase < sim::kRamSize) {
        *size = sim::kRamSize;
        return r.ram_.data();
      }
      if (a < sim::kRomSize) {
        *size = sim::kRomSize;
        return r.board_.bus().rom().data();
      }
      return nullptr;
    };
    // The shim gets a pointer to the member and not to the local table, so it stays valid as long
    // as the Rig.
    oracle_bus_ = b;
    oracle_ = mgba_shim_create(&oracle_bus_);
    // Both cores start from the same state, taken after our core's reset.
    mgba_shim_state s = state_of(core_);
    mgba_shim_set_state(oracle_, &s);
    rebase();
  }
  ~Rig() override { mgba_shim_destroy(oracle_); }

  // Alternates one boundary with one look at the script until the steps are done, the instruction
  // limit is reached or a boundary asks to stop. Only the first of these sets finished. Interrupt
  // entries do not count towards the limit.
  FirmwareSummary run() {
    ops_ = script(o_.customers, o_.settle_seconds);
    while (sum_.compared < o_.max_instructions && next_ < ops_.size()) {
      if (!boundary()) break;
      if (!drive()) break;
    }
    sum_.finished = next_ == ops_.size();
    sum_.console = board_.console();
    sum_.lcd_on = board_.get<sim::LcdController>().output_on();
    sum_.virtual_seconds = static_cast<double>(board_.now()) / sim::kPsPerSec;
    return sum_;
  }

 private:
  static Rig& self(void* c) { return *static_cast<Rig*>(c); }

  // ---- Time, as the board's CPU keeps it --------------------------------------------------

  Picos time_of(std::uint64_t cycles) const {
    // The product needs 128 bits: cycles times 10^12 passes 64 bits after about 18 million cycles,
    // some 2.3 s at 8 MHz.
    return base_ps_ + static_cast<Picos>(static_cast<unsigned __int128>(cycles - base_cycles_) *
                                         sim::kPsPerSec / mclk_);
  }
  // Rounds up, so that the core is not placed before the event it waits for. At 8 MHz a cycle is
  // 125000 ps, and a time 125001 ps after the base gives 2 cycles.
  std::uint64_t cycles_at(Picos t) const {
    if (t <= base_ps_) return base_cycles_;
    return base_cycles_ +
           static_cast<std::uint64_t>(
               (static_cast<unsigned __int128>(t - base_ps_) * mclk_ + sim::kPsPerSec - 1) /
               sim::kPsPerSec);
  }
  // Starts a new stretch of constant clock rate. Cycles already counted keep the time they had at
  // the old rate, so this has to run whenever the master clock changes.
  void rebase() {
    base_cycles_ = core_.cycles();
    base_ps_ = board_.clock().now();
    mclk_ = board_.clock().mclk_hz();
  }
  // Brings the board's clock up to our core's cycle count, so that events due by then have
  // happened before a device is accessed or an interrupt is looked for. An event may itself change
  // the clock rate, hence the check afterwards.
  void sync() {
    sim::Clock& clock = board_.clock();
    const Picos t = time_of(core_.cycles());
    if (t > clock.now()) clock.advance_to(t);
    if (clock.mclk_hz() != mclk_) rebase();
  }

  // The banks' access costs, as the board's CPU takes them from the memory controller.
  void update_timing() {
    for (unsigned r = 0; r < 2; ++r) {
      const std::uint32_t base = r == 0 ? sim::kRamBase : sim::kRomBase;
      for (unsigned size : {1u, 2u, 4u}) {
        const unsigned i = sim::cpu::size_index(size);
        timing_[r].n[i] = static_cast<std::uint8_t>(access_cost(base, size, false));
        timing_[r].s[i] = static_cast<std::uint8_t>(access_cost(base, size, true));
      }
    }
    core_.timing_changed();
    if (oracle_) mgba_shim_timing_changed(oracle_);
    timing_dirty_ = false;
  }
  std::uint64_t access_cost(std::uint32_t addr, unsigned size, bool seq) {
    return o_.flat_timing ? 1
                          : board_.get<sim::MemCtl>().cycles(sim::MemCtl::bank_of(addr), size, seq);
  }

  // ---- Our core's bus port ----------------------------------------------------------------

  std::span<const sim::cpu::Region> regions() override { return regions_; }

  // Performs the access on the real device. When the read belongs to a polling loop that cannot
  // see a change yet, time jumps ahead and the wait is charged to this access.
  bool read(std::uint32_t addr, unsigned size, bool seq, std::uint32_t& value,
            std::uint64_t& cycles) override {
    sync();
    cycles = access_cost(addr, size, seq);
    if (!board_.bus().read(addr, size, value)) {
      // A failed access is not logged; boundary() turns the flag into a reported difference.
      abort_ = true;
      return false;
    }
    Picos until = 0;
    if (poll_skip(addr, value, until)) {
      board_.clock().advance_to(until);
      // The max keeps the unsigned difference from wrapping when the target is not ahead of the
      // core's count.
      const std::uint64_t wait = std::max(cycles_at(until), core_.cycles()) - core_.cycles();
      cycles += wait;
      // The oracle knows nothing of the jump, so the same wait is added to its cycles before the
      // comparison.
      skipped_ += wait;
      ++sum_.skipped_polls;
      // Reads again because the events at the new time may have changed the register. This second
      // value is the one the core and the log get.
      board_.bus().read(addr, size, value);
      if (board_.clock().mclk_hz() != mclk_) rebase();
    }
    log_.push_back({false, addr, value, size});
    ++sum_.device_accesses;
    return true;
  }

  bool write(std::uint32_t addr, std::uint32_t value, unsigned size, bool seq,
             std::uint64_t& cycles) override {
    sync();
    cycles = access_cost(addr, size, seq);
    // A write may change what the device answers next, so a polling loop has to be recognised
    // afresh.
    last_read_.valid = false;
    if (!board_.bus().write(addr, value, size)) {
      abort_ = true;
      return false;
    }
    if (board_.clock().mclk_hz() != mclk_) rebase();
    log_.push_back({true, addr, value, size});
    ++sum_.device_accesses;
    return true;
  }

  std::uint32_t irq_vector() override {
    // Acknowledged once, by our core's interrupt entry. The vector is kept for boundary() to hand
    // to the oracle.
    return vector_ = board_.get<sim::Intc>().acknowledge_irq();
  }

  // The board CPU's rule: the same instruction read the same value at the same address a moment
  // ago, with no store and no register change in between.
  bool poll_skip(std::uint32_t addr, std::uint32_t value, Picos& until) {
    const std::uint32_t pc = core_.current_pc();
    const bool again = last_read_.valid && last_read_.pc == pc && last_read_.addr == addr &&
                       last_read_.value == value &&
                       core_.instructions() - last_read_.instr <= kPollWindow &&
                       core_.stores() == last_read_.stores;
    // Slot 16 holds the CPSR. A loop that counts down a timeout in a register differs here on
    // every round and is therefore executed in full.
    std::array<std::uint32_t, 17> regs{};
    std::copy(core_.regs().begin(), core_.regs().end(), regs.begin());
    regs[16] = core_.cpsr();
    // The skip comes at the third equal read at the earliest: the first sets the mark, the second
    // confirms it and validates the snapshot, the third finds the registers unchanged.
    const bool same = again && have_snapshot_ && regs == snapshot_;
    snapshot_ = regs;
    have_snapshot_ = again;
    last_read_ = {pc, addr, value, core_.instructions(), core_.stores(), true};
    if (!same) return false;
    const sim::Bus::Window* w = board_.bus().window_at(addr);
    // The value holds until the device says it may change or until the next event, whichever is
    // earlier.
    until = std::min(board_.clock().next_event_time(), w->dev->stable_until(addr - w->base));
    // With no end in sight, or an end that is not later than now, the poll runs normally.
    return until != sim::kForever && until > board_.clock().now();
  }

  // ---- The oracle's memory ----------------------------------------------------------------

  std::uint32_t oracle_load(std::uint32_t addr, unsigned size) {
    // Starting from zero, the copied bytes fill the low end on a little-endian host, so a byte
    // 0x80 reads as 0x00000080. Sign extension is left to the oracle.
    std::uint32_t v = 0;
    if (addr - sim::kRamBase < sim::kRamSize) {
      std::memcpy(&v, ram_.data() + (addr - sim::kRamBase), size);
      return v;
    }
    if (addr < sim::kRomSize) {
      std::memcpy(&v, board_.bus().rom().data() + addr, size);
      return v;
    }
    return device_access(false, addr, 0, size);
  }

  void oracle_store(std::uint32_t addr, std::uint32_t value, unsigned size) {
    if (addr - sim::kRamBase < sim::kRamSize) {
      std::memcpy(ram_.data() + (addr - sim::kRamBase), &value, size);
      // Listed so that compare() can look at the same bytes in our RAM.
      ram_writes_.push_back({addr, value, size});
      return;
    }
    if (addr < sim::kRomSize) {
      mismatch_ += "  the oracle stores to ROM at " + hex(addr) + "\n";
      return;
    }
    device_access(true, addr, value, size);
  }

  // Touches no device: checks the oracle's access against the next one our core logged and returns
  // the logged value. A read's value is not compared, since the oracle has it from here. After a
  // mismatch the oracle still gets a value and can finish its instruction.
  std::uint32_t device_access(bool write, std::uint32_t addr, std::uint32_t value, unsigned size) {
    const char* what = write ? "writes" : "reads";
    if (cursor_ >= log_.size()) {
      mismatch_ += std::string("  the oracle ") + what + " " + std::to_string(size) + " at " +
                   hex(addr) + ", ours made no more device accesses\n";
      return 0;
    }
    const Access& a = log_[cursor_++];
    if (a.write != write || a.addr != addr || a.size != size || (write && a.value != value))
      mismatch_ += std::string("  device access: the oracle ") + what + " " + std::to_string(size) +
                   "@" + hex(addr) + (write ? "=" + hex(value) : "") + ", ours " +
                   (a.write ? "wrote " : "read ") + std::to_string(a.size) + "@" + hex(a.addr) +
                   "=" + hex(a.value) + "\n";
    return a.value;
  }

  static std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08" PRIx32, v);
    return b;
  }

  // ---- Lockstep -----------------------------------------------------------------------------

  // One boundary: an interrupt entry or an instruction on both, compared. False to stop.
  bool boundary() {
    // Due events must run first, because they can raise the interrupt requests tested below.
    sync();
    sim::ClockPower& cp = board_.get<sim::ClockPower>();
    if (cp.idle()) {
      // Both cores wait for an interrupt request: time jumps to the next event.
      if (board_.get<sim::Intc>().wake_request()) {
        cp.wake();
        return true;
      }
      sim::Clock& clock = board_.clock();
      const Picos to = clock.next_event_time();
      // Without a scheduled event nothing would move time on, so the run ends here instead of
      // looping.
      if (to == sim::kForever) return report_stuck("idle with nothing scheduled");
      clock.advance_to(to);
      core_.add_cycles(std::max(cycles_at(to), core_.cycles()) - core_.cycles());
      return true;
    }
    // Flips the top bit of r0 in our core alone, which gives the comparison a real difference to
    // find. Zero turns it off.
    if (o_.plant_fault_at && sum_.compared == o_.plant_fault_at)
      core_.set_reg(0, core_.reg(0) ^ 0x80000000u);
    const State before = state_of(core_);
    const bool fiq = board_.get<sim::Intc>().fiq_asserted() && !(before.cpsr & kF);
    const bool irq = board_.get<sim::Intc>().irq_asserted() && !(before.cpsr & kI);
    log_.clear();
    cursor_ = 0;
    ram_writes_.clear();
    skipped_ = 0;
    // The architecture's IRQ vector, which stands unless the controller supplies another.
    vector_ = 0x18;
    const std::uint64_t c0 = core_.cycles(), stores0 = core_.stores();
    int co;
    std::uint32_t op = 0;
    const bool thumb = before.cpsr & kT;
    if (fiq || irq) {
      // FIQ goes first when both are pending. The line is raised for this one step and dropped
      // again, so that the core takes interrupts only where boundary() has the oracle take them
      // too.
      fiq ? core_.set_fiq(true) : core_.set_irq(true);
      core_.run(c0 + 1);
      core_.set_fiq(false);
      core_.set_irq(false);
      co = fiq ? mgba_shim_fiq(oracle_) : mgba_shim_irq(oracle_);
      if (!fiq && vector_ != 0x18) {  // the controller's vector replaces the fetch at 0x18
        mgba_shim_state s;
        mgba_shim_get_state(oracle_, &s);
        s.r[15] = vector_;
        mgba_shim_set_state(oracle_, &s);
      }
      ++sum_.interrupts;
    } else {
      // Read before the step, because the report disassembles this instruction after the oracle
      // has moved past it.
      op = mgba_shim_next_opcode(oracle_);
      // The target is one cycle ahead, so the core stops after a single instruction. It has to run
      // before the oracle, whose device accesses are answered from the log filled here.
      core_.run(c0 + 1);
      co = mgba_shim_step(oracle_);
      ++sum_.compared;
      // Covers accesses that only our core made; device_access() catches those that only the
      // oracle made.
      if (cursor_ != log_.size())
        mismatch_ += "  ours made " + std::to_string(log_.size() - cursor_) +
                     " device accesses more than the oracle\n";
    }
    if (abort_) mismatch_ += "  ours took an abort (an access to nothing)\n";
    // A write to the memory controller changes the costs from the next instruction on.
    if (timing_dirty_) update_timing();
    const int cu = static_cast<int>(core_.cycles() - c0);
    const bool event = fiq || irq;
    trace_.push_back({before.r[15], op, thumb, event});
    if (trace_.size() > 12) trace_.pop_front();
    // Our core stored something, yet the oracle stored nothing in RAM and no device was accessed.
    // The place is unknown, so all of RAM is compared.
    bool full = core_.stores() != stores0 && ram_writes_.empty() && log_.empty();
    // Every 1,048,576 instructions all of RAM is compared as well, which finds stray stores the
    // per-write check does not look at.
    if ((sum_.compared & 0xFFFFF) == 0) full = true;
    return compare(before, event ? (fiq ? "FIQ entry" : "IRQ entry") : nullptr, op, thumb, cu,
                   co + static_cast<int>(skipped_), full);
  }

  // Gathers the differences of this boundary into one report. Returns false once 1000 differences
  // have been counted, which ends the run.
  bool compare(const State& before, const char* event, std::uint32_t op, bool thumb, int cu, int co,
               bool full_memory) {
    mgba_shim_state a;
    mgba_shim_get_state(oracle_, &a);
    const State u = state_of(core_);
    std::string diff = state_diff(u, a) + mismatch_;
    if (cu != co)
      diff += "  cycles: ours " + std::to_string(cu) + " oracle " + std::to_string(co) +
              (skipped_ ? " (with the " + std::to_string(skipped_) + " of a skipped poll)" : "") +
              "\n";
    const std::uint8_t* ours_ram = board_.bus().ram().data();
    // Checks only the bytes the oracle has just stored, as comparing all of RAM after every
    // instruction would be far too slow.
    for (const Write& w : ram_writes_) {
      const std::uint32_t off = w.addr - sim::kRamBase;
      if (std::memcmp(ours_ram + off, ram_.data() + off, w.size))
        diff += "  RAM at " + hex(w.addr) + ": the oracle stored " + hex(w.value) + "\n";
    }
    if (full_memory && std::memcmp(ours_ram, ram_.data(), sim::kRamSize)) {
      // Needs no bound, since memcmp has just found a differing byte.
      std::uint32_t off = 0;
      while (ours_ram[off] == ram_[off]) ++off;
      diff += "  RAM differs first at " + hex(sim::kRamBase + off) + "\n";
    }
    mismatch_.clear();
    abort_ = false;
    if (diff.empty()) return true;
    ++sum_.differences;
    // Past the limit differences are still counted, only no longer described. The report's time is
    // picoseconds divided by 1,000,000, so microseconds.
    if (sum_.reports.size() < o_.max_reports) {
      std::string r = "firmware difference at " + hex(before.r[15]) + " [" +
                      (thumb ? "Thumb" : "ARM") + "] after " + std::to_string(sum_.compared) +
                      " instructions, " + std::to_string(board_.now() / 1000000) + " us: " +
                      (event ? std::string(event) : disassemble(op, thumb, before.r[15])) + "\n" +
                      diff + "  before: " + describe(before) + "\n  ours:   " + describe(u) +
                      "\n  oracle: " + describe(a) + "\n  last:";
      for (const Step& t : trace_)
        r += "\n    " + hex(t.addr) + "  " +
             (t.event ? std::string("(interrupt entry)") : disassemble(t.op, t.thumb, t.addr));
      sum_.reports.push_back(r + "\n");
    }
    // Go on from our core's state and memory.
    std::memcpy(ram_.data(), ours_ram, sim::kRamSize);
    // Without this one wrong result would show up again at each following instruction.
    mgba_shim_state s = u;
    mgba_shim_set_state(oracle_, &s);
    return sum_.differences < 1000;
  }

  // Counts as a difference, so a run that hangs cannot pass for one that agreed.
  bool report_stuck(const char* why) {
    ++sum_.differences;
    sum_.reports.push_back(std::string("firmware run stuck: ") + why + "\n");
    return false;
  }

  // ---- The script ---------------------------------------------------------------------------

  bool drive() {
    // Looks at the current step only. Returning early leaves it current, to be tried again after
    // the next boundary; leaving the switch moves on to the next step.
    Op& op = ops_[next_];
    switch (op.kind) {
      case Op::Wait: {
        const std::string& out = board_.console();
        // Searches only when the console has grown, which spares a search after every instruction.
        if (out.size() == seen_) return true;
        seen_ = out.size();
        const std::size_t at = out.find(op.text, from_);
        if (at == std::string::npos) return true;
        // The next search begins behind this match, so text already used cannot satisfy a later
        // step. Until a match, from_ stays put, so text that arrives in pieces is still found.
        from_ = at + op.text.size();
        sum_.reached.push_back("wait \"" + shown(op.text) + "\" (after " +
                               std::to_string(sum_.compared) + " instructions)");
        break;
      }
      case Op::Type:
        // Takes at least two calls: the first hands the bytes to the UART, later ones wait until
        // the host side has sent them.
        if (!typing_) {
          const std::vector<std::uint8_t> bytes(op.text.begin(), op.text.end());
          board_.get<sim::Uart>("uart0").host_send(bytes);
          typing_ = true;
          return true;
        }
        if (!board_.get<sim::Uart>("uart0").host_idle()) return true;
        typing_ = false;
        sum_.reached.push_back("type \"" + shown(op.text) + "\"");
        break;
      case Op::KeyDown:
      case Op::KeyUp:
        board_.get<sim::Keypad>().set_key(op.key, op.kind == Op::KeyDown);
        if (op.kind == Op::KeyDown) sum_.reached.push_back("press " + std::to_string(op.key));
        break;
      case Op::Pass:
        // Zero means the pause has not begun. The end is fixed on the first call and cleared when
        // reached, ready for the next pause.
        if (!pass_end_) pass_end_ = board_.now() + op.time;
        if (board_.now() < pass_end_) return true;
        pass_end_ = 0;
        if (!op.text.empty()) sum_.reached.push_back(op.text);
        break;
    }
    ++next_;
    return true;
  }

  // One line of the history in a report. An interrupt entry has op 0 and is shown without
  // disassembly.
  struct Step {
    std::uint32_t addr, op;
    bool thumb, event;
  };
  // The latest device read, against which poll_skip() tests the next one. instr and stores are the
  // core's running counts at that moment.
  struct ReadMark {
    std::uint32_t pc = 0, addr = 0, value = 0;
    std::uint64_t instr = 0, stores = 0;
    bool valid = false;
  };

  FirmwareOptions o_;
  // Declared before ram_, regions_ and core_, because members are built in this order and those
  // take their memory from the board. Its RAM is our core's RAM.
  sim::Board board_;
  std::vector<std::uint8_t> ram_;  // the oracle's RAM
  sim::cpu::Timing timing_[2];     // RAM, ROM
  std::uint8_t waits_[6] = {};     // the oracle's answer to its last timing question
  bool timing_dirty_ = false;
  std::array<sim::cpu::Region, 2> regions_;
  sim::cpu::Arm7tdmi core_;
  mgba_shim_bus oracle_bus_{};
  mgba_shim* oracle_ = nullptr;

  Picos base_ps_ = 0;
  std::uint64_t base_cycles_ = 0;
  // The rate the present base was taken at, in Hz; compared with the clock's to notice a change.
  std::uint32_t mclk_ = 8'000'000;

  std::vector<Access> log_;  // our core's device accesses in this instruction
  std::size_t cursor_ = 0;   // the oracle's next one
  std::vector<Write> ram_writes_;
  // Differences found while the oracle runs; compare() adds them to its report and clears them.
  std::string mismatch_;
  bool abort_ = false;
  std::uint64_t skipped_ = 0;
  std::uint32_t vector_ = 0x18;
  ReadMark last_read_;
  std::array<std::uint32_t, 17> snapshot_{};
  bool have_snapshot_ = false;
  std::deque<Step> trace_;

  std::vector<Op> ops_;
  std::size_t next_ = 0;
  std::size_t seen_ = 0, from_ = 0;
  bool typing_ = false;
  Picos pass_end_ = 0;
  FirmwareSummary sum_;
};

}  // namespace

// The summary is returned by value, so it outlives the Rig and its board, which are destroyed
// here.
FirmwareSummary run_firmware(const FirmwareOptions& o) {
  auto rig = std::make_unique<Rig>(o);
  return rig->run();
}

}  // namespace lockstep
