#include "board/cpu.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "board/board.hpp"

namespace sim {
namespace {

constexpr std::uint32_t kT = 1u << 5, kF = 1u << 6, kI = 1u << 7;
constexpr std::uint32_t kNeverAddr = 0xFFFFFFF0;  // `until` address nothing executes
constexpr std::uint64_t kPollWindow = 64;         // instructions between two polling reads

constexpr int kRegIds[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                             UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                             UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                             UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw BoardError(std::string("unicorn: ") + what + ": " + uc_strerror(err));
}

// A store instruction in ARM state (single, half-word, multiple, swap).
bool is_arm_store(std::uint32_t insn) {
  if ((insn & 0xF0000000u) == 0xF0000000u) return false;
  if ((insn & 0x0C000000u) == 0x04000000u) return !(insn & (1u << 20));
  if ((insn & 0x0E000000u) == 0x08000000u) return !(insn & (1u << 20));
  if ((insn & 0x0FB00FF0u) == 0x01000090u) return true;  // swp, swpb
  if ((insn & 0x0E000090u) == 0x00000090u && (insn & 0x60u)) return !(insn & (1u << 20));
  return false;
}

bool is_thumb_store(std::uint16_t insn) {
  if ((insn & 0xF800) == 0x6000 || (insn & 0xF800) == 0x7000 || (insn & 0xF800) == 0x8000)
    return true;
  if ((insn & 0xF600) == 0x5000 || (insn & 0xFE00) == 0x5200) return true;  // str/strb/strh reg
  if ((insn & 0xF800) == 0x9000) return true;                               // str sp-relative
  if ((insn & 0xFE00) == 0xB400) return true;                               // push
  if ((insn & 0xF800) == 0xC000) return true;                               // stmia
  return false;
}

using MmioRegion = Cpu::Region;

std::uint64_t mmio_read_cb(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
  auto* r = static_cast<MmioRegion*>(user);
  return r->cpu->mmio_read(r->base + static_cast<std::uint32_t>(offset), size);
}

void mmio_write_cb(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value,
                   void* user) {
  auto* r = static_cast<MmioRegion*>(user);
  r->cpu->mmio_write(r->base + static_cast<std::uint32_t>(offset),
                     static_cast<std::uint32_t>(value), size);
}

// Device windows outside RAM and ROM, as the CPU sees them (page-granular).
constexpr struct {
  std::uint32_t base, size;
} kMmio[] = {{kSfrBase, kSfrSize}, {0x02140000, 0x1000}, {0x06000000, 0x1000}};

}  // namespace

Cpu::Cpu(Board& board) : board_(board) {
  check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_), "open");
  check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_TI925T), "cpu model");
  Bus& bus = board_.bus();
  check(uc_mem_map_ptr(uc_, kRomBase, kRomSize, UC_PROT_READ | UC_PROT_EXEC, bus.rom().data()),
        "map rom");
  check(uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, bus.ram().data()), "map ram");
  static_assert(std::size(kMmio) == std::tuple_size_v<decltype(regions_)>);
  for (std::size_t i = 0; i < regions_.size(); ++i) {
    regions_[i] = Region{this, kMmio[i].base};
    check(uc_mmio_map(uc_, kMmio[i].base, kMmio[i].size, mmio_read_cb, &regions_[i], mmio_write_cb,
                      &regions_[i]),
          "map mmio");
  }
  check(uc_hook_add(uc_, &hooks_[0], UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::hook_code), this,
                    1, 0),
        "hook code");
  check(uc_hook_add(uc_, &hooks_[1], UC_HOOK_INTR, reinterpret_cast<void*>(&Cpu::hook_intr), this,
                    1, 0),
        "hook intr");
  check(uc_hook_add(uc_, &hooks_[2], UC_HOOK_INSN_INVALID,
                    reinterpret_cast<void*>(&Cpu::hook_invalid), this, 1, 0),
        "hook invalid");
  check(uc_hook_add(uc_, &hooks_[3], UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT,
                    reinterpret_cast<void*>(&Cpu::hook_unmapped), this, 1, 0),
        "hook unmapped");
  reset();
}

Cpu::~Cpu() {
  if (uc_) uc_close(uc_);
}

void Cpu::reset() {
  // Reset: supervisor mode, IRQ and FIQ refused, ARM state, at address 0.
  std::uint32_t cpsr = 0xD3;
  uc_reg_write(uc_, UC_ARM_REG_CPSR, &cpsr);
  for (int i = 0; i < 15; ++i) set_reg(i, 0);
  set_pc(0);
  pending_ = Pending::None;
  last_read_.valid = false;
  have_snapshot_ = false;
  have_confirmed_ = false;
  slow_ = true;
  sync_cost();
}

std::uint32_t Cpu::reg(int n) {
  std::uint32_t v = 0;
  if (n == 15) return pc();
  uc_reg_read(uc_, kRegIds[n], &v);
  return v;
}
void Cpu::set_reg(int n, std::uint32_t v) {
  if (n == 15) return set_pc(v);
  uc_reg_write(uc_, kRegIds[n], &v);
}
std::uint32_t Cpu::pc() {
  std::uint32_t v = 0;
  uc_reg_read(uc_, UC_ARM_REG_PC, &v);
  return v;
}
void Cpu::set_pc(std::uint32_t v) {
  uc_reg_write(uc_, UC_ARM_REG_PC, &v);
}
std::uint32_t Cpu::cpsr() {
  std::uint32_t v = 0;
  uc_reg_read(uc_, UC_ARM_REG_CPSR, &v);
  return v;
}
void Cpu::set_cpsr(std::uint32_t v) {
  uc_reg_write(uc_, UC_ARM_REG_CPSR, &v);
}
std::uint32_t Cpu::spsr() {
  std::uint32_t v = 0;
  uc_reg_read(uc_, UC_ARM_REG_SPSR, &v);
  return v;
}

void Cpu::invalidate(std::uint32_t addr, std::uint32_t len) {
  uc_ctl_remove_cache(uc_, addr, static_cast<std::uint64_t>(addr) + len);
}

void Cpu::sync_cost() {
  cost_mclk_ = board_.clock().mclk_hz();
  cost_ps_ = board_.clock().cycles(kCyclesPerInstruction);
}

void Cpu::request_stop(Pending why) {
  pending_ = why;
  uc_emu_stop(uc_);
}

void Cpu::update_lines() {
  lines_ = board_.intc().irq_asserted() || board_.intc().fiq_asserted();
}

void Cpu::hook_code(uc_engine*, std::uint64_t addr64, std::uint32_t size, void* self) {
  auto* c = static_cast<Cpu*>(self);
  const auto addr = static_cast<std::uint32_t>(addr64);
  if (c->pending_ != Pending::None) return;  // a stop is under way: this instruction will not run
  c->cur_pc_ = addr;
  if (c->step_stop_ && c->instructions_ >= c->step_stop_) {
    c->step_stop_ = 0;
    c->bp_hit_ = addr;
    c->exit_ = Exit::Breakpoint;
    return c->request_stop(Pending::Stop);
  }
  if (!c->breakpoints_.empty() && addr != c->skip_bp_once_ &&
      std::binary_search(c->breakpoints_.begin(), c->breakpoints_.end(), addr)) {
    c->bp_hit_ = addr;
    c->exit_ = Exit::Breakpoint;
    return c->request_stop(Pending::Stop);
  }
  c->skip_bp_once_ = 0xFFFFFFFF;
  Clock& clock = c->board_.clock();
  if (addr == c->prev_pc_ && c->branches_to_itself(addr, size)) {
    // The instruction branched to itself: nothing changes until an event does, so time runs to
    // the next one (or to the end of the run).
    const Picos target = std::min(clock.next_event_time(), c->limit_);
    if (target > clock.now()) {
      c->idle_time_ += target - clock.now();
      clock.advance_to(target);
    }
    c->slow_ = true;
  }
  c->prev_pc_ = addr;
  if (c->slow_ || clock.now() >= clock.next_event_time() || clock.now() >= c->limit_) {
    c->slow_path(addr);
    if (c->pending_ != Pending::None) return;
  }
  // The instruction runs: it costs its cycles, and its device accesses happen at their end.
  ++c->instructions_;
  clock.elapse(c->cost_ps_);
  if (c->watch_stores_ && !c->store_seen_) {
    if (const std::uint8_t* p = c->board_.bus().host(addr, size)) {
      if (size == 4)
        c->store_seen_ = is_arm_store(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                      std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
      else
        c->store_seen_ = is_thumb_store(static_cast<std::uint16_t>(p[0] | p[1] << 8));
    }
    if (c->instructions_ - c->last_read_.instr > kPollWindow) c->watch_stores_ = false;
  }
}

bool Cpu::branches_to_itself(std::uint32_t addr, std::uint32_t size) {
  const std::uint8_t* p = board_.bus().host(addr, size);
  if (!p) return false;
  if (size == 2) return (p[0] | p[1] << 8) == 0xE7FE;  // Thumb b .
  const std::uint32_t insn = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                             std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
  return (insn & 0x0FFFFFFFu) == 0x0AFFFFFEu && (insn >> 28) != 0xF;  // b . (any condition)
}

void Cpu::slow_path(std::uint32_t) {
  Clock& clock = board_.clock();
  slow_ = false;
  if (clock.now() >= clock.next_event_time()) clock.advance_to(clock.now());
  update_lines();
  if (board_.reset_requested_) return request_stop(Pending::Reset);
  if (pred_ && (*pred_)()) {
    exit_ = Exit::Predicate;
    return request_stop(Pending::Stop);
  }
  if (clock.now() >= limit_) {
    exit_ = Exit::Limit;
    return request_stop(Pending::Stop);
  }
  if (lines_) {
    const std::uint32_t psr = cpsr();
    if (board_.intc().fiq_asserted() && !(psr & kF)) return request_stop(Pending::Fiq);
    if (board_.intc().irq_asserted() && !(psr & kI)) return request_stop(Pending::Irq);
    slow_ = true;  // masked in the core: look again at every instruction
  }
  if (board_.clkpower().idle()) return request_stop(Pending::Idle);
}

void Cpu::hook_intr(uc_engine*, std::uint32_t intno, void* self) {
  auto* c = static_cast<Cpu*>(self);
  switch (intno) {
    case 2:
      c->request_stop(Pending::Swi);
      break;  // software interrupt
    case 1:
      c->request_stop(Pending::Undef);
      break;  // undefined instruction
    case 3:
      c->fault_addr_ = c->cur_pc_;
      c->request_stop(Pending::PrefetchAbort);
      break;
    case 4:
      c->request_stop(Pending::DataAbort);
      break;
    case 7:
      c->request_stop(Pending::Undef);
      break;  // bkpt does not exist on ARMv4T
    default:
      c->request_stop(Pending::Undef);
      break;
  }
}

bool Cpu::hook_invalid(uc_engine*, void* self) {
  auto* c = static_cast<Cpu*>(self);
  c->pending_ = Pending::Undef;
  return false;
}

bool Cpu::hook_unmapped(uc_engine*, uc_mem_type type, std::uint64_t addr, int, std::int64_t,
                        void* self) {
  auto* c = static_cast<Cpu*>(self);
  if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) {
    c->fault_addr_ = static_cast<std::uint32_t>(addr);
    c->pending_ = Pending::PrefetchAbort;
  } else {
    c->fault_addr_ = static_cast<std::uint32_t>(addr);
    c->pending_ = Pending::DataAbort;
  }
  return false;
}

void Cpu::enter_exception(CpuMode mode, std::uint32_t vector, std::uint32_t lr, bool set_fiq_mask) {
  const std::uint32_t old = cpsr();
  std::uint32_t now = (old & ~(0x1Fu | kT)) | static_cast<std::uint32_t>(mode) | kI;
  if (set_fiq_mask) now |= kF;
  set_cpsr(now);
  set_reg(14, lr);
  uc_reg_write(uc_, UC_ARM_REG_SPSR, &old);
  set_pc(vector);
  prev_pc_ = 0xFFFFFFFF;
  last_read_.valid = false;
  have_snapshot_ = false;
  slow_ = true;
}

Cpu::Exit Cpu::run(Picos limit, const std::function<bool()>* pred) {
  if (in_run_) throw std::logic_error("Cpu::run is not reentrant");
  in_run_ = true;
  limit_ = limit;
  pred_ = pred;
  slow_ = true;
  Clock& clock = board_.clock();
  skip_bp_once_ = pc();
  for (;;) {
    if (clock.mclk_hz() != cost_mclk_) sync_cost();
    pending_ = Pending::None;
    exit_ = Exit::Limit;
    prev_pc_ = 0xFFFFFFFF;  // the instruction a stop left unexecuted runs now
    const std::uint32_t psr = cpsr();
    const std::uint32_t start = pc() | ((psr & kT) ? 1u : 0u);
    const uc_err err = uc_emu_start(uc_, start, kNeverAddr, 0, 0);
    const bool thumb = cpsr() & kT;
    const Pending why = pending_;
    pending_ = Pending::None;
    if (err != UC_ERR_OK && why == Pending::None) {
      in_run_ = false;
      char msg[128];
      std::snprintf(msg, sizeof msg, "core stopped at 0x%08x: %s", cur_pc_, uc_strerror(err));
      board_.log().report(clock.now(), "cpu", msg);
      return Exit::Halted;
    }
    switch (why) {
      case Pending::Irq:
        enter_exception(CpuMode::Irq, board_.intc().acknowledge_irq(), cur_pc_ + 4, false);
        break;
      case Pending::Fiq:
        enter_exception(CpuMode::Fiq, 0x1C, cur_pc_ + 4, true);
        break;
      case Pending::Swi:
        enter_exception(CpuMode::Svc, 0x08, cur_pc_ + (thumb ? 2 : 4), false);
        break;
      case Pending::Undef:
        enter_exception(CpuMode::Undef, 0x04, cur_pc_ + (thumb ? 2 : 4), false);
        break;
      case Pending::PrefetchAbort:
        enter_exception(CpuMode::Abort, 0x0C, fault_addr_ + 4, false);
        break;
      case Pending::DataAbort:
        enter_exception(CpuMode::Abort, 0x10, cur_pc_ + 8, false);
        break;
      case Pending::Reset:
        board_.reset_requested_ = false;
        board_.reset();
        break;
      case Pending::Idle: {
        // The core sleeps until an interrupt request; time jumps from event to event.
        while (board_.clkpower().idle() && !board_.intc().wake_request()) {
          const Picos next = clock.next_event_time();
          const Picos from = clock.now();
          if (next > limit_) {
            clock.advance_to(limit_);
            idle_time_ += limit_ - from;
            set_pc(cur_pc_);
            in_run_ = false;
            return Exit::Limit;
          }
          clock.advance_to(next);
          idle_time_ += clock.now() - from;
          if (pred_ && (*pred_)()) {
            set_pc(cur_pc_);
            in_run_ = false;
            return Exit::Predicate;
          }
        }
        board_.clkpower().wake();
        set_pc(cur_pc_);
        break;
      }
      case Pending::Stop:
      case Pending::None:
        set_pc(cur_pc_);
        in_run_ = false;
        return exit_;
    }
  }
}

bool Cpu::stateless_since_last_read() {
  static constexpr int kIds[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                   UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                   UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                   UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_CPSR};
  std::array<std::uint32_t, 17> regs{};
  void* ptrs[16];
  for (int i = 0; i < 16; ++i) ptrs[i] = &regs[static_cast<std::size_t>(i)];
  uc_reg_read_batch(uc_, const_cast<int*>(kIds), ptrs, 16);
  regs[16] = cur_pc_;
  // The loop is known to leave these registers as they are: once proven, the same state at the
  // same read needs no second look.
  if (have_confirmed_ && regs == confirmed_) return true;
  const bool same = have_snapshot_ && regs == snapshot_;
  snapshot_ = regs;
  have_snapshot_ = true;
  if (same) {
    confirmed_ = regs;
    have_confirmed_ = true;
  }
  return same;
}

std::uint32_t Cpu::mmio_read(std::uint32_t addr, unsigned size) {
  Clock& clock = board_.clock();
  if (clock.now() >= clock.next_event_time()) clock.advance_to(clock.now());
  Bus& bus = board_.bus();
  const Bus::Window* w = bus.window_at(addr);
  if (!w) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "read of 0x%08x: no device there (pc 0x%08x)", addr, cur_pc_);
    board_.log().report(clock.now(), "bus", msg);
    last_read_.valid = false;
    return 0;
  }
  std::uint32_t value = w->dev->read(addr - w->base, size);
  const bool again = last_read_.valid && last_read_.pc == cur_pc_ && last_read_.addr == addr &&
                     last_read_.value == value && instructions_ - last_read_.instr <= kPollWindow &&
                     !store_seen_;
  if (!again) {
    have_snapshot_ = false;
  } else if (stateless_since_last_read()) {
    // The loop only polls this register: let time run to the point where it can change.
    Picos target =
        std::min({clock.next_event_time(), w->dev->stable_until(addr - w->base), limit_});
    if (target > clock.now() && target != kForever) {
      clock.advance_to(target);
      ++skipped_polls_;
      value = w->dev->read(addr - w->base, size);
    }
  }
  last_read_ = {cur_pc_, addr, value, instructions_, true};
  store_seen_ = false;
  watch_stores_ = true;
  slow_ = true;
  return value;
}

void Cpu::mmio_write(std::uint32_t addr, std::uint32_t value, unsigned size) {
  Clock& clock = board_.clock();
  if (clock.now() >= clock.next_event_time()) clock.advance_to(clock.now());
  if (!board_.bus().write(addr, value, size)) {
    char msg[112];
    std::snprintf(msg, sizeof msg, "write of 0x%x to 0x%08x: no device there (pc 0x%08x)", value,
                  addr, cur_pc_);
    board_.log().report(clock.now(), "bus", msg);
  }
  if (clock.mclk_hz() != cost_mclk_) sync_cost();
  last_read_.valid = false;
  have_snapshot_ = false;
  slow_ = true;
}

}  // namespace sim
