// The ARM7TDMI core on its own, on a flat memory: the ARMv4T rules where later cores (and
// emulators of them) differ, the undefined trap for every later encoding, the pipeline's
// prefetch, Thumb state across runs, and the cycle counts of the ARM7TDMI manual.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cpu/arm7tdmi.hpp"

namespace {

using sim::cpu::Arm7tdmi;

constexpr std::uint32_t kMemSize = 0x10000;
constexpr std::uint32_t kCode = 0x1000;
constexpr std::uint32_t kData = 0x8000;
constexpr std::uint32_t kDevice = 0x10000000;  // one word that answers through the port

// 64 KB of RAM at 0 reached directly, a device word through the port, nothing elsewhere.
class Flat : public sim::cpu::BusPort {
 public:
  explicit Flat(sim::cpu::Timing t = {}) : timing(t) {
    region = {0, kMemSize, mem.data(), true, &timing};
  }
  std::span<const sim::cpu::Region> regions() override { return {&region, 1}; }
  bool read(std::uint32_t addr, unsigned, bool, std::uint32_t& value,
            std::uint64_t& cycles) override {
    cycles = 1;
    if (addr != kDevice) return false;
    value = device;
    return true;
  }
  bool write(std::uint32_t addr, std::uint32_t value, unsigned, bool,
             std::uint64_t& cycles) override {
    cycles = 1;
    if (addr != kDevice) return false;
    device = value;
    return true;
  }
  std::uint32_t word(std::uint32_t a) const {
    std::uint32_t v;
    std::memcpy(&v, mem.data() + a, 4);
    return v;
  }
  void set_word(std::uint32_t a, std::uint32_t v) { std::memcpy(mem.data() + a, &v, 4); }
  void set_half(std::uint32_t a, std::uint16_t v) { std::memcpy(mem.data() + a, &v, 2); }

  std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(kMemSize);
  sim::cpu::Timing timing;
  sim::cpu::Region region;
  std::uint32_t device = 0;
};

class Core : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every vector spins on itself.
    for (std::uint32_t v = 0; v < 0x20; v += 4) port.set_word(v, 0xEAFFFFFE);
    core.invalidate(0, kMemSize);
  }
  void arm(std::initializer_list<std::uint32_t> words, std::uint32_t cpsr = 0xD3) {
    std::uint32_t a = kCode;
    for (std::uint32_t w : words) port.set_word(a, w), a += 4;
    core.invalidate(kCode, a - kCode);
    core.set_cpsr(cpsr);
    core.set_pc(kCode);
  }
  void thumb(std::initializer_list<std::uint16_t> halves, std::uint32_t cpsr = 0xF3) {
    std::uint32_t a = kCode;
    for (std::uint16_t h : halves) port.set_half(a, h), a += 2;
    core.invalidate(kCode, a - kCode);
    core.set_cpsr(cpsr);
    core.set_pc(kCode);
  }
  // Runs exactly n instructions; returns the cycles they took.
  std::uint64_t step(std::uint64_t n = 1) {
    const std::uint64_t before = core.cycles();
    core.stop_after(n);
    EXPECT_EQ(core.run(~std::uint64_t{0}), Arm7tdmi::Exit::Step);
    return core.cycles() - before;
  }

  Flat port;
  Arm7tdmi core{port};
};

// ---- ARMv4T rules ------------------------------------------------------------------------------

struct Rule {
  const char* what;
  std::vector<std::uint32_t> code;  // at kCode; r1 = kData + 1, r2 = kData unless set below
  std::uint32_t reg;                // register checked after the instructions
  std::uint32_t expected;
  std::uint32_t mem_addr = 0;  // and, when non-zero, this word of memory
  std::uint32_t mem_expected = 0;
};

void PrintTo(const Rule& r, std::ostream* os) {
  *os << r.what;
}

class ArmRules : public Core, public ::testing::WithParamInterface<Rule> {};

TEST_P(ArmRules, BehaveAsTheArm7tdmi) {
  const Rule& r = GetParam();
  port.set_word(kData, 0x44332211);
  port.set_word(kData + 4, 0x88776655);
  port.set_word(kData + 0x40, kCode + 0x100);
  std::vector<std::uint32_t> code = r.code;
  std::uint32_t a = kCode;
  for (std::uint32_t w : code) port.set_word(a, w), a += 4;
  core.invalidate(kCode, a - kCode);
  core.set_cpsr(0xD3);
  core.set_pc(kCode);
  core.set_reg(1, kData + 1);
  core.set_reg(2, kData);
  core.set_reg(3, 0);
  step(code.size());
  EXPECT_EQ(core.reg(static_cast<int>(r.reg)), r.expected);
  if (r.mem_addr) {
    EXPECT_EQ(port.word(r.mem_addr), r.mem_expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArmRules,
    ::testing::Values(
        Rule{"add r0, pc, r3, lsl r3: a register-specified shift reads the PC as +12",
             {0xE08F0313},
             0,
             kCode + 12},
        Rule{"mov r0, pc, lsl r3", {0xE1A0031F}, 0, kCode + 12},
        Rule{"add r0, pc, #0: an immediate form reads +8", {0xE28F0000}, 0, kCode + 8},
        Rule{"ldr r0, [r1]: an unaligned word is rotated", {0xE5910000}, 0, 0x11443322},
        Rule{"ldrh r0, [r1]: an odd address rotates the half-word", {0xE1D100B0}, 0, 0x11000022},
        Rule{"ldrsh r0, [r1]: from an odd address, the sign-extended byte",
             {0xE3A03080, 0xE5C13000, 0xE1D100F0},
             0,
             0xFFFFFF80},
        Rule{"ldrsb r0, [r2]", {0xE3A030F0, 0xE5C23000, 0xE1D200D0}, 0, 0xFFFFFFF0},
        Rule{"swp r0, r3, [r1]: the loaded word is rotated, the store aligned",
             {0xE1010093},
             0,
             0x11443322,
             kData,
             0},
        Rule{"str r2, [r1]: an unaligned store is forced to the word",
             {0xE5812000},
             2,
             kData,
             kData,
             kData},
        Rule{"strh r2, [r1]: forced to the half-word",
             {0xE1C120B0},
             2,
             kData,
             kData,
             0x44330000 | (kData & 0xFFFF)},
        Rule{"str pc, [r2]: the PC stored is +12", {0xE582F000}, 2, kData, kData, kCode + 12},
        Rule{"stmia r2, {pc}: the PC stored is +12", {0xE8828000}, 2, kData, kData, kCode + 12},
        Rule{"stmia r2!, {}: an empty list stores the PC and moves the base by 0x40",
             {0xE8A20000},
             2,
             kData + 0x40,
             kData,
             kCode + 12},
        Rule{"ldmia r2!, {} with r2 = data+0x40: loads the PC, base + 0x40",
             {0xE2822040, 0xE8B20000},
             2,
             kData + 0x80},
        Rule{"stmia r2!, {r0, r2}: the base not first stores the new base",
             {0xE3A00007, 0xE8A20005},
             2,
             kData + 8,
             kData + 4,
             kData + 8},
        Rule{"stmia r2!, {r2, r3}: the base first stores the old base",
             {0xE8A2000C},
             2,
             kData + 8,
             kData,
             kData},
        Rule{"ldmia r2!, {r2, r3}: the loaded base wins over the write-back",
             {0xE8B2000C},
             2,
             0x44332211},
        Rule{"ldr r2, [r2], #4: post-indexed, the load wins", {0xE4922004}, 2, 0x44332211},
        Rule{"mul r0, r1, r2", {0xE0000291}, 0, (kData + 1) * kData},
        Rule{"umull r0, r4, r1, r2: high word",
             {0xE0840291, 0xE1A00004},
             0,
             static_cast<std::uint32_t>((std::uint64_t{kData + 1} * kData) >> 32)},
        Rule{"smull r0, r4, r3, r5 with r3 = -2, r5 = 3: high word -1",
             {0xE3E03001, 0xE3A05003, 0xE0C40593, 0xE1A00004},
             0,
             0xFFFFFFFF}),
    [](const ::testing::TestParamInfo<Rule>& info) { return "case" + std::to_string(info.index); });

TEST_F(Core, ldmiaLoadsThePcFromTheEmptyList) {
  port.set_word(kData, kCode + 0x200);
  arm({0xE8B20000});  // ldmia r2!, {}
  core.set_reg(2, kData);
  step();
  EXPECT_EQ(core.pc(), kCode + 0x200);
  EXPECT_EQ(core.reg(2), kData + 0x40);
}

TEST_F(Core, CompareWithSAndRdPcCopiesTheSpsr) {
  // teq r0, #0 with Rd = 15 (the old TEQP): the SPSR goes back to the CPSR.
  arm({0xE330F000, 0xE1A00000});
  core.set_spsr(0xF000001F);  // System mode, all flags
  step();
  EXPECT_EQ(core.cpsr(), 0xF000001Fu);
  EXPECT_EQ(core.pc(), kCode + 4);
}

TEST_F(Core, MovsPcReturnsFromAnException) {
  // movs pc, lr in IRQ mode: the SPSR (Thumb, User) comes back with the jump.
  arm({0xE1B0F00E}, 0xD2);
  core.set_reg(14, kCode + 0x100);
  core.set_spsr(0x30);
  step();
  EXPECT_EQ(core.cpsr(), 0x30u);
  EXPECT_EQ(core.pc(), kCode + 0x100);
}

TEST_F(Core, BankedRegistersFollowTheMode) {
  arm({0xE3A0D001, 0xE321F011, 0xE3A0D002, 0xE3A08003, 0xE321F013, 0xE1A0000D, 0xE1A01008});
  // mov sp,#1; msr cpsr_c,#0x11 (FIQ); mov sp,#2; mov r8,#3; msr cpsr_c,#0x13; mov r0,sp; mov r1,r8
  core.set_reg(8, 9);
  step(7);
  EXPECT_EQ(core.reg(0), 1u);
  EXPECT_EQ(core.reg(1), 9u);
  EXPECT_EQ(core.banked(sim::cpu::Mode::Fiq, 13), 2u);
  EXPECT_EQ(core.banked(sim::cpu::Mode::Fiq, 8), 3u);
}

TEST_F(Core, LoadsIntoThePcKeepTheState) {
  // ldr pc, [r2] with an odd value: ARMv4T ignores bit 0 and stays in ARM state.
  port.set_word(kData, kCode + 0x101);
  arm({0xE592F000});
  core.set_reg(2, kData);
  step();
  EXPECT_FALSE(core.thumb());
  EXPECT_EQ(core.pc(), kCode + 0x100);
}

// ---- Undefined and absent encodings ------------------------------------------------------------

struct Undefined {
  const char* what;
  std::uint32_t op;
  bool thumb;
};

void PrintTo(const Undefined& u, std::ostream* os) {
  *os << u.what;
}

class Undefineds : public Core, public ::testing::WithParamInterface<Undefined> {};

TEST_P(Undefineds, TakeTheUndefinedTrap) {
  const Undefined& u = GetParam();
  if (u.thumb)
    thumb({static_cast<std::uint16_t>(u.op)});
  else
    arm({u.op});
  step();
  EXPECT_EQ(core.pc(), 0x04u) << u.what;
  EXPECT_EQ(core.cpsr() & 0x3F, 0x1Bu) << u.what;  // Undefined mode, ARM state
  EXPECT_EQ(core.reg(14), kCode + (u.thumb ? 2 : 4)) << u.what;
  EXPECT_EQ(core.spsr() & 0x20, u.thumb ? 0x20u : 0u) << u.what;
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, Undefineds,
    ::testing::Values(
        Undefined{"mcr p15, 0, r0, c1, c0, 0", 0xEE010F10, false},
        Undefined{"mrc p15", 0xEE110F10, false}, Undefined{"ldc p14", 0xED900E00, false},
        Undefined{"cdp", 0xEE000000, false}, Undefined{"clz r0, r1", 0xE16F0F11, false},
        Undefined{"blx r1", 0xE12FFF31, false}, Undefined{"bkpt", 0xE1200070, false},
        Undefined{"qadd", 0xE1010050, false}, Undefined{"smulbb", 0xE1600080, false},
        Undefined{"smlabb", 0xE1000080, false}, Undefined{"ldrd", 0xE1C000D0, false},
        Undefined{"strd", 0xE1C000F0, false}, Undefined{"pld", 0xF5D0F000, false},
        Undefined{"blx imm", 0xFA000000, false}, Undefined{"movw (ARMv6T2)", 0xE3000000, false},
        Undefined{"media space", 0xE6000010, false}, Undefined{"thumb blx r0", 0x4780, true},
        Undefined{"thumb bkpt", 0xBE00, true}, Undefined{"thumb blx suffix", 0xE800, true},
        Undefined{"thumb cbz (ARMv6T2)", 0xB100, true},
        Undefined{"thumb b with cond 1110", 0xDE00, true}),
    [](const ::testing::TestParamInfo<Undefined>& info) {
      return "case" + std::to_string(info.index);
    });

// ---- Exceptions --------------------------------------------------------------------------------

TEST_F(Core, AbortsEnterAbortModeWithTheirLinkValues) {
  // ldr r0, [r4] with r4 = nothing: data abort, LR = instruction + 8, base-updated model.
  arm({0xE1A00000, 0xE4940004}, 0x10);
  core.set_reg(4, 0x20000000);
  core.set_reg(0, 77);
  step(2);
  EXPECT_EQ(core.pc(), 0x10u);
  EXPECT_EQ(core.cpsr() & 0x1F, 0x17u);
  EXPECT_EQ(core.reg(14), kCode + 4 + 8);
  EXPECT_EQ(core.reg(0), 77u);  // the register loaded keeps its value
  EXPECT_EQ(core.banked(sim::cpu::Mode::User, 4), 0x20000004u);  // the base is written back
  // A fetch from nothing: prefetch abort, LR = that address + 4.
  arm({0xE3A0F202}, 0x10);  // mov pc, #0x20000000
  step(2);
  EXPECT_EQ(core.pc(), 0x0Cu);
  EXPECT_EQ(core.reg(14), 0x20000004u);
}

TEST_F(Core, AThumbLiteralLoadThatAbortsKeepsItsRegister) {
  // ldr r0, [pc, #1020] at the top of memory reads beyond it: a data abort, r0 kept.
  port.set_half(kMemSize - 4, 0x48FF);
  core.invalidate(kMemSize - 4, 2);
  core.set_cpsr(0xF3);
  core.set_pc(kMemSize - 4);
  core.set_reg(0, 77);
  step();
  EXPECT_EQ(core.pc(), 0x10u);
  EXPECT_EQ(core.cpsr() & 0x3F, 0x17u);  // Abort mode, ARM state
  EXPECT_EQ(core.reg(0), 77u);
}

TEST_F(Core, FiqComesBeforeIrqAndMasksBoth) {
  arm({0xE1A00000, 0xE1A00000}, 0x13);
  core.set_irq(true);
  core.set_fiq(true);
  step();
  EXPECT_EQ(core.cpsr() & 0xDF, 0xD1u);  // FIQ mode, I and F set
  EXPECT_EQ(core.reg(14), kCode + 4);    // the next instruction to run, + 4
}

// An MSR that unmasks a line already raised lets the interrupt in right after it, also in the
// middle of a run; one that masks, or unmasks nothing waiting, lets the code go on.
struct Unmask {
  const char* what;
  std::uint32_t cpsr, msr;  // the CPSR before, the control byte the MSR writes
  bool irq, fiq;
  std::uint32_t mode;  // after the run
  std::uint32_t r0;    // 0: the add after the MSR did not run
};

class Unmasks : public Core, public ::testing::WithParamInterface<Unmask> {};

TEST_P(Unmasks, TakeTheInterruptAfterTheMsr) {
  const Unmask& u = GetParam();
  // mov r0, #0; msr cpsr_c, #u.msr; add r0, r0, #1; b .
  arm({0xE3A00000, 0xE321F000 | u.msr, 0xE2800001, 0xEAFFFFFE}, u.cpsr);
  core.set_irq(u.irq);
  core.set_fiq(u.fiq);
  core.run(core.cycles() + 200);
  EXPECT_EQ(core.cpsr() & 0x1F, u.mode) << u.what;
  EXPECT_EQ(core.reg(0), u.r0) << u.what;
  if (u.mode != 0x13) {
    EXPECT_EQ(core.reg(14), kCode + 12) << u.what;  // the add, + 4
  }
}

INSTANTIATE_TEST_SUITE_P(
    Core, Unmasks,
    ::testing::Values(Unmask{"IRQ unmasked", 0xD3, 0x13, true, false, 0x12, 0},
                      Unmask{"FIQ unmasked", 0xD3, 0x93, false, true, 0x11, 0},
                      Unmask{"FIQ still masked", 0xD3, 0x53, false, true, 0x13, 1},
                      Unmask{"both masked", 0x13, 0xD3, false, false, 0x13, 1}));

TEST_F(Core, SwiFromThumbReturnsToTheNextHalfword) {
  thumb({0x2001, 0xDF00});  // mov r0, #1; swi 0
  step(2);
  EXPECT_EQ(core.pc(), 0x08u);
  EXPECT_EQ(core.reg(14), kCode + 4);
  EXPECT_EQ(core.spsr(), 0x30u | 0xC0u | 0x03u);
}

// ---- Pipeline and state ------------------------------------------------------------------------

TEST_F(Core, AStoreIntoThePrefetchedInstructionsChangesThemOnlyOnTheNextFetch) {
  // str r3, [pc, #0] stores at its address + 8 (the second instruction after it), which the
  // pipeline has already fetched: the old add runs once; run again, the new word runs.
  arm({0xE58F3000, 0xE1A00000, 0xE2800001, 0xEAFFFFFE});
  core.set_reg(3, 0xE2800010);  // add r0, r0, #16
  core.set_reg(0, 0);
  step(3);
  EXPECT_EQ(core.reg(0), 1u);
  core.set_pc(kCode + 8);
  step();
  EXPECT_EQ(core.reg(0), 17u);
}

// A saved state put back into a core that has run something else goes on exactly as the
// original: from every point of a run that banks registers in FIQ mode, sets flags and stores
// into its own pipeline.
TEST_F(Core, ASavedStateGoesOnAsTheOriginalFromAnyPoint) {
  // mov sp,#1; msr cpsr_c,#0x11; mov sp,#2; mov r8,#3; msr cpsr_c,#0x13; str r3,[pc,#0]; nop;
  // add r0,r0,#1 (replaced by the store, run once from the pipeline); subs r0,r0,#2; b .
  const std::initializer_list<std::uint32_t> code = {0xE3A0D001, 0xE321F011, 0xE3A0D002, 0xE3A08003,
                                                     0xE321F013, 0xE58F3000, 0xE1A00000, 0xE2800001,
                                                     0xE2500002, 0xEAFFFFFE};
  constexpr std::uint64_t kSteps = 10;
  struct Seen {
    std::vector<std::uint32_t> values;
    bool operator==(const Seen&) const = default;
  };
  const auto seen = [&] {
    Seen s;
    for (int n = 0; n <= 15; ++n) s.values.push_back(core.reg(n));
    s.values.push_back(core.cpsr());
    s.values.push_back(core.spsr());
    for (int n = 8; n <= 14; ++n) s.values.push_back(core.banked(sim::cpu::Mode::Fiq, n));
    s.values.push_back(static_cast<std::uint32_t>(core.cycles()));
    s.values.push_back(static_cast<std::uint32_t>(core.instructions()));
    s.values.push_back(port.word(kCode + 28));
    return s;
  };
  const auto start = [&] {
    arm(code);
    core.set_reg(3, 0xE2800010);  // add r0, r0, #16
    core.set_reg(0, 0);
  };
  start();
  step(kSteps);
  const Seen expected = seen();
  for (std::uint64_t cut = 1; cut < kSteps; ++cut) {
    start();
    const std::uint64_t base = core.instructions();
    step(cut);
    const Arm7tdmi::State saved = core.state();
    const std::vector<std::uint8_t> mem = port.mem;
    step(kSteps - cut);
    const Seen straight = seen();
    // Something else in between: another mode, other registers, memory as it was.
    core.reset();
    core.set_cpsr(0xD2);
    for (int n = 0; n < 15; ++n) core.set_reg(n, 0x1000u * static_cast<std::uint32_t>(n));
    step(2);
    port.mem = mem;
    core.invalidate(0, kMemSize);
    core.set_state(saved);
    step(kSteps - cut);
    EXPECT_EQ(seen(), straight) << "cut after " << cut;
    EXPECT_EQ(core.instructions() - base, kSteps) << "cut after " << cut;
    EXPECT_EQ(core.reg(0), expected.values[0]) << "cut after " << cut;
  }
}

TEST_F(Core, ThumbStateSurvivesTheEndOfARun) {
  thumb({0x3001, 0xE7FD});  // loop: add r0, #1; b loop
  core.set_reg(0, 0);
  for (int i = 0; i < 10; ++i) core.run(core.cycles() + 7);
  EXPECT_TRUE(core.thumb());
  EXPECT_GT(core.reg(0), 10u);
  EXPECT_EQ(core.pc() & ~2u, kCode);
}

TEST_F(Core, BreakpointsStopBeforeTheInstructionAndResume) {
  arm({0xE2800001, 0xE2800001, 0xE2800001, 0xEAFFFFFB});
  core.set_reg(0, 0);
  core.add_breakpoint(kCode + 8);
  EXPECT_EQ(core.run(1'000'000), Arm7tdmi::Exit::Breakpoint);
  EXPECT_EQ(core.pc(), kCode + 8);
  EXPECT_EQ(core.reg(0), 2u);
  EXPECT_EQ(core.run(1'000'000), Arm7tdmi::Exit::Breakpoint);
  EXPECT_EQ(core.reg(0), 5u);
  core.remove_breakpoint(kCode + 8);
  core.add_watchpoint(kData, 4, Arm7tdmi::kWatchWrite);
  arm({0xE5823000, 0xE1A00000});  // str r3, [r2]
  core.set_reg(2, kData);
  EXPECT_EQ(core.run(1'000'000), Arm7tdmi::Exit::Watchpoint);
  EXPECT_EQ(core.watch_hit(), kData);
  EXPECT_EQ(core.pc(), kCode + 4);
}

TEST_F(Core, AStepCountCutShortByABreakpointCanBeDropped) {
  arm({0xE2800001, 0xE2800001, 0xE2800001, 0xEAFFFFFB});
  core.add_breakpoint(kCode + 4);
  core.stop_after(100);
  EXPECT_EQ(core.run(1'000'000), Arm7tdmi::Exit::Breakpoint);
  core.cancel_step();
  core.remove_breakpoint(kCode + 4);
  EXPECT_EQ(core.run(core.cycles() + 1000), Arm7tdmi::Exit::Limit);
}

// ---- Cycles ------------------------------------------------------------------------------------

struct Timed {
  const char* what;
  std::vector<std::uint32_t> setup;  // run first, not counted
  std::uint32_t op;
  std::uint64_t flat;  // cycles with every access 1 cycle
  std::uint64_t slow;  // with N accesses 3 cycles and S accesses 1
};

void PrintTo(const Timed& t, std::ostream* os) {
  *os << t.what;
}

class Cycles : public Core, public ::testing::WithParamInterface<Timed> {};

TEST_P(Cycles, AreTheManualsSAndNAndICycles) {
  const Timed& t = GetParam();
  for (std::uint64_t slow : {0, 1}) {
    port.timing = slow ? sim::cpu::Timing{{3, 3, 3}, {1, 1, 1}} : sim::cpu::Timing{};
    core.timing_changed();
    std::vector<std::uint32_t> code = t.setup;
    code.push_back(t.op);
    std::uint32_t a = kCode;
    for (std::uint32_t w : code) port.set_word(a, w), a += 4;
    core.invalidate(kCode, a - kCode);
    core.set_cpsr(0xD3);
    core.set_pc(kCode);
    core.set_reg(2, kData);
    if (!t.setup.empty()) step(t.setup.size());
    EXPECT_EQ(step(), slow ? t.slow : t.flat) << t.what << (slow ? " (slow memory)" : "");
  }
}

// The convention: an instruction pays for the fetch it makes (S), its data accesses, its
// internal cycles, and the refill after a jump (N + S at the target); an instruction after a
// store or a jump fetches non-sequentially, which the store pays for.
INSTANTIATE_TEST_SUITE_P(
    Instructions, Cycles,
    ::testing::Values(
        Timed{"mov r0, #1: 1S", {}, 0xE3A00001, 1, 1},
        Timed{"add r0, r0, r1, lsl r3: 1S + 1I", {}, 0xE0800311, 2, 2},
        Timed{"ldr r0, [r2]: 1S + 1N + 1I", {}, 0xE5920000, 3, 5},
        Timed{"str r0, [r2]: 2N", {}, 0xE5820000, 2, 6},
        Timed{"ldmia r2, {r0, r1, r3}: 3S + 1N + 1I", {}, 0xE892000B, 5, 7},
        Timed{"stmia r2, {r0, r1, r3}: 2S + 2N", {}, 0xE882000B, 4, 8},
        Timed{"b: 2S + 1N", {}, 0xEA000000, 3, 5},
        Timed{"mov pc, r2: 2S + 1N", {}, 0xE1A0F002, 3, 5},
        Timed{"ldr pc, [r2]: 2S + 2N + 1I", {0xE3A03A01, 0xE5823000}, 0xE592F000, 5, 9},
        Timed{"swp r0, r1, [r2]: 1S + 2N + 1I", {}, 0xE1020091, 4, 8},
        Timed{"mul r0, r1, r3 with r3 = 0: 1S + 1I", {0xE3A03000}, 0xE0000391, 2, 2},
        Timed{"mul with r3 = 0x12345678: 1S + 4I",
              {0xE3A03412, 0xE3833734, 0xE3833C56, 0xE3833078},
              0xE0000391,
              5,
              5},
        Timed{"mla with r3 = -1: 1S + 2I", {0xE3E03000}, 0xE0200391, 3, 3},
        Timed{"umull with r3 = 0xFFFF: 1S + 3I", {0xE3A03CFF, 0xE38330FF}, 0xE0810392, 4, 4},
        Timed{"umull with r3 = -1: 1S + 5I (unsigned: no sign bytes)",
              {0xE3E03000},
              0xE0810392,
              6,
              6},
        Timed{"smlal with r3 = -1: 1S + 3I", {0xE3E03000}, 0xE0E10392, 4, 4},
        Timed{"swi: 2S + 1N", {}, 0xEF000000, 3, 5},
        Timed{"undefined: 2S + 1N + 1I", {}, 0xE16F0F11, 4, 6},
        Timed{"movne, not taken: 1S", {}, 0x13A00001, 1, 1}),
    [](const ::testing::TestParamInfo<Timed>& info) {
      return "case" + std::to_string(info.index);
    });

// ---- Long runs ---------------------------------------------------------------------------------

// A flat memory whose device word notes the time and the count the core shows at each store.
class Recorder : public Flat {
 public:
  using Flat::Flat;
  bool write(std::uint32_t addr, std::uint32_t value, unsigned size, bool seq,
             std::uint64_t& cycles) override {
    if (addr == kDevice) seen.push_back({core->cycles(), core->instructions(), core->current_pc()});
    return Flat::write(addr, value, size, seq, cycles);
  }
  struct Access {
    std::uint64_t cycles, instructions;
    std::uint32_t pc;
    bool operator==(const Access&) const = default;
  };
  const Arm7tdmi* core = nullptr;
  std::vector<Access> seen;
};

// The run loop goes through many instructions per call, the lockstep test single-steps them:
// both must end alike and show the bus port the same time, count and address at every device
// access. The code crosses a page, has a conditional instruction and a Thumb part.
TEST(LongRun, EndsAsSingleStepsDo) {
  constexpr std::uint32_t kLoop = 0x1FF0;
  const std::vector<std::uint32_t> arm = {
      0xE2800001,  // loop: add r0, r0, #1
      0xE4912004,  //       ldr r2, [r1], #4
      0xE5812100,  //       str r2, [r1, #0x100]
      0xE2533001,  //       subs r3, r3, #1
      0x10844000,  //       addne r4, r4, r0
      0xE5850000,  //       str r0, [r5]         (the device)
      0x1AFFFFF8,  //       bne loop
      0xE3A03005,  //       mov r3, #5
      0xE28F6001,  //       add r6, pc, #1
      0xE12FFF16,  //       bx r6                (Thumb, below)
  };
  const std::vector<std::uint16_t> thumb = {
      0x3703,  // add r7, #3
      0x602F,  // str r7, [r5]
      0x4740,  // bx r8                (back to the loop)
  };
  struct Side {
    Recorder port{sim::cpu::Timing{{3, 2, 2}, {1, 1, 1}}};
    Arm7tdmi core{port};
  };
  std::uint64_t limit = 3000;
  auto a = std::make_unique<Side>(), b = std::make_unique<Side>();
  for (Side* s : {a.get(), b.get()}) {
    s->port.core = &s->core;
    std::uint32_t at = kLoop;
    for (std::uint32_t w : arm) s->port.set_word(at, w), at += 4;
    for (std::uint16_t h : thumb) s->port.set_half(at, h), at += 2;
    s->core.invalidate(0, kMemSize);
    s->core.set_cpsr(0xD3);
    s->core.set_pc(kLoop);
    s->core.set_reg(1, kData);
    s->core.set_reg(3, 3);
    s->core.set_reg(5, kDevice);
    s->core.set_reg(8, kLoop);
  }
  EXPECT_EQ(a->core.run(limit), Arm7tdmi::Exit::Limit);
  while (b->core.cycles() < limit) b->core.run(b->core.cycles() + 1);
  EXPECT_EQ(a->core.cycles(), b->core.cycles());
  EXPECT_EQ(a->core.instructions(), b->core.instructions());
  EXPECT_EQ(a->core.pc(), b->core.pc());
  EXPECT_EQ(a->core.cpsr(), b->core.cpsr());
  EXPECT_EQ(a->core.regs(), b->core.regs());
  EXPECT_GT(a->port.seen.size(), 20u);
  EXPECT_TRUE(a->port.seen == b->port.seen);
  EXPECT_EQ(a->port.word(kData + 0x100), b->port.word(kData + 0x100));
}

TEST_F(Core, ALoopOnItselfLetsTheCyclesPassAtOnceInWholeTurns) {
  arm({0xEAFFFFFE});
  EXPECT_EQ(core.run(1'000'000), Arm7tdmi::Exit::Limit);
  EXPECT_GE(core.cycles(), 1'000'000u);
  EXPECT_LT(core.cycles(), 1'000'000u + 3);
  EXPECT_GT(core.instructions(), 300'000u);
}

}  // namespace
