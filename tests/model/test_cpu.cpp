// The board's CPU: exception entry as the ARM7TDMI performs it, interrupts at instruction
// boundaries, and the skipping of polling loops, on small hand-assembled programs.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "board/cpu.hpp"

namespace {

using sim::Board;
using sim::kPsPerUs;

constexpr std::uint32_t kCode = 0x0c000000;
constexpr std::uint32_t kBranchSelf = 0xEAFFFFFE;  // b .
constexpr std::uint32_t kAddR0 = 0xE2800001;       // add r0, r0, #1

class CpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board.log().set_echo(nullptr);
    // The memory controller as the resident loader sets it: RAM 16 bits wide, SDRAM with a RAS
    // to CAS delay of 2 and a CAS latency of 2. A sequential ARM fetch from RAM then costs 2
    // cycles, a non-sequential one 6; a device register access 2.
    board.write32(0x01C80000, 0x11110100);
    board.write32(0x01C8001C, 0x18000);
    board.write32(0x01C8002C, 0x20);
    // Every vector spins on itself, so that the core parks where the exception sent it.
    for (std::uint32_t v = 0; v < 0x100; v += 4) rom32(v, kBranchSelf);
    board.cpu().invalidate(0, 0x100);
  }
  void rom32(std::uint32_t addr, std::uint32_t word) {
    std::memcpy(board.bus().rom().data() + addr, &word, 4);
  }
  void program(std::initializer_list<std::uint32_t> words) {
    std::uint32_t a = kCode;
    for (std::uint32_t w : words) {
      board.write32(a, w);
      a += 4;
    }
    board.cpu().invalidate(kCode, a - kCode);
  }
  void start(std::uint32_t cpsr) {
    board.cpu().set_cpsr(cpsr);
    board.cpu().set_pc(kCode);
  }
  std::uint32_t mode() { return board.cpu().cpsr() & 0x1F; }

  Board board;
};

TEST_F(CpuTest, IrqIsTakenBetweenInstructionsWithTheInterruptedAddressInLr) {
  std::vector<std::uint32_t> words(64, kAddR0);
  words.push_back(kBranchSelf);
  std::uint32_t a = kCode;
  for (std::uint32_t w : words) board.write32(a, w), a += 4;
  board.cpu().invalidate(kCode, a - kCode);
  board.write32(0x01E0000C, ~((1u << sim::kIntTIMER0) | sim::kIntGlobalBit) & 0x07FFFFFF);
  board.write32(0x01E00000, 1);  // vectored, IRQ on
  start(0x53);                   // SVC, IRQ accepted, FIQ refused
  // 8 MHz, two cycles an instruction: 250 ns each. Request in the middle of the 11th.
  board.clock().schedule_at(2'600'000, "req",
                            [&] { board.get<sim::Intc>().request(sim::kIntTIMER0); });
  board.run_for(20 * kPsPerUs);
  EXPECT_EQ(board.cpu().pc(), 0x60u);
  EXPECT_EQ(mode(), 0x12u);
  EXPECT_TRUE(board.cpu().cpsr() & 0x80);
  EXPECT_EQ(board.cpu().spsr(), 0x53u);
  const std::uint32_t lr = board.cpu().reg(14);
  const std::uint32_t not_run = lr - 4;
  // Every add before the interrupted one ran, the interrupted one did not.
  EXPECT_EQ(board.cpu().reg(0), (not_run - kCode) / 4);
  EXPECT_GT(board.cpu().reg(0), 5u);
  EXPECT_LT(board.cpu().reg(0), 64u);
  EXPECT_EQ(board.get<sim::Intc>().in_service(), 1u << sim::kIntTIMER0);
}

TEST_F(CpuTest, NonVectoredIrqEntersAt0x18AndMaskedCoreWaits) {
  program(
      {0xE321F093, kAddR0, 0xE321F013, kAddR0, kBranchSelf});  // msr cpsr_c,#0x93 (I set) ... #0x13
  board.write32(0x01E0000C, 0);
  board.write32(0x01E00000, 4 | 1);  // non-vectored
  board.get<sim::Intc>().request(sim::kIntADC);
  start(0xD3);
  board.run_for(10 * kPsPerUs);
  EXPECT_EQ(board.cpu().pc(), 0x18u);
  // Taken only after the msr that cleared I: the add before it ran once with IRQ masked.
  EXPECT_EQ(board.cpu().reg(14), kCode + 12 + 4);
  EXPECT_EQ(board.cpu().reg(0), 1u);
}

// A device that raises its interrupt line when read (a pulse) or written (1: a pulse, 2: the
// line held, 0: released).
class Raiser : public sim::Device {
 public:
  Raiser(sim::DeviceContext& ctx, sim::IrqLine line) : Device(ctx, "raiser"), line_(line) {}
  std::uint32_t read(std::uint32_t, unsigned) override {
    line_.pulse();
    return 0;
  }
  void write(std::uint32_t, std::uint32_t v, unsigned) override {
    if (v == 1)
      line_.pulse();
    else
      line_.set(v == 2);
  }
  void reset() override {}

 private:
  sim::IrqLine line_;
};

// An interrupt that a device access makes due is taken right after the instruction that made
// it: a store that unmasks a pending source, a store or a read that makes a device raise its
// line.
TEST_F(CpuTest, InterruptADeviceAccessMakesDueIsTakenAfterIt) {
  struct Case {
    const char* what;
    std::uint32_t op;  // at kCode, with r1 the address and r2 the value
    std::uint32_t addr, value;
    bool pending;  // the source is pending and masked beforehand
  };
  constexpr std::uint32_t kStr = 0xE5812000, kLdr = 0xE5913000;  // str r2, [r1]; ldr r3, [r1]
  constexpr std::uint32_t kMask = 0x01E0000C, kRaiser = 0x01D40000;
  constexpr std::uint32_t kAdcOnly = ~(1u << sim::kIntADC) & 0x03FFFFFF;
  const Case cases[] = {
      {"store unmasking a pending source", kStr, kMask, kAdcOnly, true},
      {"store making a device pulse its line", kStr, kRaiser, 1, false},
      {"store making a device hold its line", kStr, kRaiser, 2, false},
      {"read making a device pulse its line", kLdr, kRaiser, 0, false},
  };
  for (const Case& c : cases) {
    Board b;
    b.log().set_echo(nullptr);
    for (std::uint32_t v = 0; v < 0x100; v += 4)
      std::memcpy(b.bus().rom().data() + v, &kBranchSelf, 4);
    b.cpu().invalidate(0, 0x100);
    sim::DeviceContext ctx{b.clock(), b.bus(), b.log(), b.trace()};
    Raiser raiser(ctx, b.get<sim::Intc>().line(sim::kIntADC));
    b.bus().map(kRaiser, 0x10, raiser);
    const std::uint32_t code[] = {c.op, kAddR0, kAddR0, kAddR0, kBranchSelf};
    for (std::uint32_t i = 0; i < std::size(code); ++i) b.write32(kCode + 4 * i, code[i]);
    b.cpu().invalidate(kCode, sizeof code);
    b.write32(0x01E00000, 4 | 1);  // non-vectored, IRQ on
    b.write32(kMask, c.pending ? 0x07FFFFFF : kAdcOnly);
    if (c.pending) b.get<sim::Intc>().request(sim::kIntADC);
    b.cpu().set_reg(1, c.addr);
    b.cpu().set_reg(2, c.value);
    b.cpu().set_cpsr(0x53);  // SVC, IRQ accepted
    b.cpu().set_pc(kCode);
    b.run_for(20 * kPsPerUs);
    EXPECT_EQ(b.cpu().pc(), 0x18u) << c.what;
    EXPECT_EQ(b.cpu().reg(14), kCode + 8) << c.what;  // the instruction after the access
    EXPECT_EQ(b.cpu().reg(0), 0u) << c.what;
  }
}

struct Fault {
  const char* what;
  std::vector<std::uint32_t> code;
  std::uint32_t vector, mode, lr;
};
void PrintTo(const Fault& f, std::ostream* os) {
  *os << f.what;
}
// "data abort" -> "data_abort": gtest takes letters, digits and underscores in a name.
std::string fault_name(const ::testing::TestParamInfo<Fault>& info) {
  std::string name = info.param.what;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

class CpuFaults : public CpuTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(CpuFaults, EntersTheRightVectorWithTheArm7tdmiLinkValue) {
  const Fault& f = GetParam();
  std::uint32_t a = kCode;
  for (std::uint32_t w : f.code) board.write32(a, w), a += 4;
  board.cpu().invalidate(kCode, a - kCode);
  start(0x10);  // user mode, interrupts accepted
  board.run_for(5 * kPsPerUs);
  EXPECT_EQ(board.cpu().pc(), f.vector) << f.what;
  EXPECT_EQ(mode(), f.mode) << f.what;
  EXPECT_EQ(board.cpu().reg(14), f.lr) << f.what;
  EXPECT_EQ(board.cpu().spsr(), 0x10u) << f.what;
  EXPECT_TRUE(board.cpu().cpsr() & 0x80) << f.what;
}

INSTANTIATE_TEST_SUITE_P(
    Exceptions, CpuFaults,
    ::testing::Values(
        // swi at kCode+4: LR is the next instruction.
        Fault{"swi", {0xE1A00000, 0xEF000000, kBranchSelf}, 0x08, 0x13, kCode + 8},
        // clz does not exist on ARMv4T.
        Fault{"clz", {0xE16F0F11, kBranchSelf}, 0x04, 0x1B, kCode + 4},
        // ldr r0, [r1] with r1 = 0x08000000 (nothing there): LR = instruction + 8.
        Fault{"data abort", {0xE3A01302, 0xE5910000, kBranchSelf}, 0x10, 0x17, kCode + 12},
        // mov pc, #0x08000000: the fetch aborts, LR = that address + 4.
        Fault{"prefetch abort", {0xE3A0F302}, 0x0C, 0x17, 0x08000004}),
    fault_name);

// A device whose status register changes only when an event runs.
class Flag : public sim::Device {
 public:
  explicit Flag(sim::DeviceContext& ctx) : Device(ctx, "flag") {}
  std::uint32_t read(std::uint32_t, unsigned) override { return value; }
  void write(std::uint32_t, std::uint32_t v, unsigned) override { value = v; }
  void reset() override {}
  std::uint32_t value = 0;
};

TEST_F(CpuTest, PollingLoopSkipsToTheEventThatChangesTheRegister) {
  sim::DeviceContext ctx{board.clock(), board.bus(), board.log(), board.trace()};
  Flag flag(ctx);
  board.bus().map(0x01D40000, 0x10, flag);
  // ldr r1, =0x01D40000 (mov r1, #0x01D40000 via two movs), loop: ldr r0,[r1]; cmp r0,#0; beq loop
  program({0xE3A01775, 0xE2811000, 0xE5910000, 0xE3500000, 0x0AFFFFFC, kAddR0, kBranchSelf});
  start(0xD3);
  board.clock().schedule_at(3 * sim::kPsPerSec, "set", [&] { flag.value = 5; });
  board.run_for(4 * sim::kPsPerSec);
  EXPECT_EQ(board.cpu().reg(0), 6u);  // 5 read, then one add
  EXPECT_GT(board.cpu().skipped_polls(), 0u);
  EXPECT_LT(board.cpu().instructions(), 1'000'000u);
}

TEST_F(CpuTest, CountingLoopIsNotSkipped) {
  sim::DeviceContext ctx{board.clock(), board.bus(), board.log(), board.trace()};
  Flag flag(ctx);
  board.bus().map(0x01D40000, 0x10, flag);
  // loop: add r2, r2, #1; ldr r0,[r1]; cmp r0,#0; beq loop — r2 counts the polls.
  program({0xE3A01775, 0xE2822001, 0xE5910000, 0xE3500000, 0x0AFFFFFB, kBranchSelf});
  start(0xD3);
  board.clock().schedule_at(1000 * kPsPerUs, "set", [&] { flag.value = 1; });
  board.run_for(2000 * kPsPerUs);
  // A round: add 2 cycles, ldr from a device 2 + 2 + 1, cmp 2, the taken beq 2 + 6 + 2: 19
  // cycles; 1 ms at 8 MHz is 8000 cycles.
  EXPECT_NEAR(static_cast<double>(board.cpu().reg(2)), 8000.0 / 19, 2.0);
}

// Code the guest overwrites after it ran runs as written.
TEST_F(CpuTest, CodeTheGuestOverwritesRunsAsWritten) {
  // ldr r2, =new; ldr r1, =slot; str r2, [r1]; b slot; nop; slot: add r0, r0, #1; b .
  program({0xE59F2014, 0xE59F1014, 0xE5812000, 0xEA000000, 0xE1A00000, kAddR0, kBranchSelf, kAddR0,
           kCode + 20});
  start(0xD3);
  board.run_for(10 * kPsPerUs);
  EXPECT_EQ(board.cpu().reg(0), 1u);
  // The slot has run; now the program writes add r0, r0, #2 over it.
  board.write32(kCode + 28, 0xE2800002);
  board.cpu().set_reg(0, 0);
  start(0xD3);
  board.run_for(10 * kPsPerUs);
  EXPECT_EQ(board.cpu().reg(0), 2u);
  EXPECT_EQ(board.cpu().pc(), kCode + 24);
}

// Loops whose round the code alone decides, and the ones it does not.
TEST(PollLoopShape, RecognisesOnlyLoopsThatRepeatThemselves) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> code;
    unsigned len;
  };
  const Case cases[] = {
      // ldr r0, [r1]; cmp r0, #0; beq back
      {"compare and branch", {0xE5910000, 0xE3500000, 0x0AFFFFFC}, 3},
      // ldr r3, [r2, #12]; lsr r3, r3, #4; and r3, r3, #15; cmp r3, #6; bhi back
      {"count field", {0xE592300C, 0xE1A03223, 0xE203300F, 0xE3530006, 0x8AFFFFFA}, 5},
      // ldrh r0, [r1]; tst r0, #1; beq back
      {"half-word", {0xE1D100B0, 0xE3100001, 0x0AFFFFFC}, 3},
      // ldr r0, [r1]; beq back: the flags it reads stay as they are
      {"flags left alone", {0xE5910000, 0x0AFFFFFD}, 2},
      // ldr r0, [r1]; add r2, r2, #1; cmp r0, #0; beq back: r2 counts the rounds
      {"counter", {0xE5910000, 0xE2822001, 0xE3500000, 0x0AFFFFFB}, 0},
      // ldr r0, [r1]; str r0, [r3]; cmp r0, #0; beq back
      {"store", {0xE5910000, 0xE5830000, 0xE3500000, 0x0AFFFFFB}, 0},
      // ldr r0, [r1]; adc r0, r0, #0; cmp r0, #0; beq back: the carry of the last round
      {"carry in", {0xE5910000, 0xE2A00000, 0xE3500000, 0x0AFFFFFB}, 0},
      // ldr r0, [r1]; cmp r0, #0; addeq r2, r2, #0; beq back
      {"conditional", {0xE5910000, 0xE3500000, 0x02822000, 0x0AFFFFFB}, 0},
      // ldr r0, [r1]; mov r0, r0, lsr r2; cmp r0, #0; beq back
      {"register shift", {0xE5910000, 0xE1A00230, 0xE3500000, 0x0AFFFFFB}, 0},
      // ldr r0, [r1, #4]!; cmp r0, #0; beq back
      {"write-back", {0xE5B10004, 0xE3500000, 0x0AFFFFFC}, 0},
      // ldr r0, [r1]; ldr r2, [r3]; cmp r0, r2; beq back
      {"second load", {0xE5910000, 0xE5932000, 0xE1500002, 0x0AFFFFFB}, 0},
      // ldr r0, [r1]; cmp r0, #0; beq to the instruction before the load
      {"branch elsewhere", {0xE5910000, 0xE3500000, 0x0AFFFFFB}, 0},
      // ldr r0, [r1]; cmp r0, #0; bleq back
      {"branch and link", {0xE5910000, 0xE3500000, 0x0BFFFFFC}, 0},
      // ldr r0, [r1]; cmp r0, #0: no branch back
      {"straight code", {0xE5910000, 0xE3500000}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(sim::cpu::poll_loop_shape(c.code).len, c.len) << c.name;
}

// A status register that steps through 0, 1, 2, 3 every `period` from the last write to it.
class Phase : public sim::Device {
 public:
  Phase(sim::DeviceContext& ctx, sim::Picos period) : Device(ctx, "phase"), period_(period) {}
  std::uint32_t read(std::uint32_t, unsigned) override {
    return static_cast<std::uint32_t>((ctx_.clock.now() - start_) / period_ % 4);
  }
  void write(std::uint32_t, std::uint32_t, unsigned) override { start_ = ctx_.clock.now(); }
  void reset() override {}
  sim::Picos stable_until(std::uint32_t) const override {
    return start_ + ((ctx_.clock.now() - start_) / period_ + 1) * period_;
  }

 private:
  sim::Picos period_;
  sim::Picos start_ = 0;
};

// The loop the code decides is skipped from its first round that can be: every state at every
// stop is what running each round gives (the reference run), with fewer instructions run; also
// with a debugger's stops set, which the skip must not step over (then every round runs), and
// when another master rewrites the loop's compare while it is known (the loop then ends on
// another phase for a while).
TEST_F(CpuTest, LoopSkippedFromItsCodeEndsWhereRunningEveryRoundEnds) {
  struct Run {
    std::vector<std::uint64_t> states;
    std::uint64_t instructions;
  };
  struct Debug {
    const char* name;
    std::uint32_t breakpoint = 0;
    std::uint32_t watch = 0;
    unsigned watch_kinds = 0;
    bool skips = true;
    bool rewrite = false;
  };
  const auto run = [](bool every_round, const Debug& debug) {
    Board board;
    board.log().set_echo(nullptr);
    board.write32(0x01C80000, 0x11110100);
    board.write32(0x01C8001C, 0x18000);
    board.write32(0x01C8002C, 0x20);
    sim::DeviceContext ctx{board.clock(), board.bus(), board.log(), board.trace()};
    Phase phase(ctx, 37'300'000);  // 37.3 us, not a whole number of cycles
    board.bus().map(0x01D40000, 0x10, phase);
    // mov r1, #0x01D40000; loop: ldr r0, [r1]; and r0, r0, #3; cmp r0, #2; bne loop;
    // str r0, [r1, #4]; add r4, r4, #1; b loop
    const std::uint32_t code[] = {0xE3A01775, 0xE5910000, 0xE2000003, 0xE3500002,
                                  0x1AFFFFFB, 0xE5810004, 0xE2844001, 0xEAFFFFF8};
    for (std::uint32_t i = 0; i < std::size(code); ++i) board.write32(kCode + 4 * i, code[i]);
    board.cpu().invalidate(kCode, sizeof code);
    board.cpu().set_reference(every_round);
    if (debug.breakpoint) board.cpu().add_breakpoint(debug.breakpoint);
    if (debug.watch) board.cpu().add_watchpoint(debug.watch, 4, debug.watch_kinds);
    board.cpu().set_cpsr(0xD3);
    board.cpu().set_pc(kCode);
    // Events that change nothing the loop reads, at times of their own.
    std::function<void()> tick = [&] { board.clock().schedule_in(53'100'000, "tick", tick); };
    tick();
    if (debug.rewrite) {  // cmp r0, #1 from 7 ms to 20 ms, written over the bus
      board.clock().schedule_at(7'000 * kPsPerUs, "patch",
                                [&] { board.bus().write(kCode + 12, 0xE3500001, 4); });
      board.clock().schedule_at(20'000 * kPsPerUs, "unpatch",
                                [&] { board.bus().write(kCode + 12, 0xE3500002, 4); });
    }
    Run r;
    for (int i = 0; i < 60; ++i) {
      board.run_for(370 * kPsPerUs + static_cast<sim::Picos>(i) * 9'770'000);
      r.states.push_back(board.cpu().cycles());
      r.states.push_back(board.now());
      for (int n = 0; n < 16; ++n) r.states.push_back(board.cpu().reg(n));
      r.states.push_back(board.cpu().cpsr());
    }
    r.instructions = board.cpu().instructions();
    return r;
  };
  const Debug cases[] = {
      {"no debugger"},
      {"breakpoint outside the loop", kCode + 0x1000},
      {"write watchpoint on RAM", 0, 0x0C400000, sim::Cpu::kWatchWrite},
      {"breakpoint in the loop", kCode + 12, 0, 0, false},
      {"read watchpoint on the polled register", 0, 0x01D40000, sim::Cpu::kWatchRead, false},
      {"the loop's compare rewritten by another master", 0, 0, 0, true, true},
  };
  for (const Debug& d : cases) {
    const Run skipped = run(false, d), every = run(true, d);
    EXPECT_EQ(skipped.states, every.states) << d.name;
    if (d.skips) {
      EXPECT_LT(skipped.instructions, every.instructions) << d.name;
      EXPECT_GT(every.states[19 * 59 + 6], 100u) << d.name;  // r4: the loop found phase 2 often
    } else {                                                 // the runs stop in the loop
      EXPECT_EQ(skipped.instructions, every.instructions) << d.name;
    }
  }
}

// A clock slowed down by the program counts the rest of the run at the new rate: the core does
// not run on into the future with as many cycles as the old rate left to the limit.
TEST_F(CpuTest, SlowerClockCountsTheRestOfTheRunAtItsRate) {
  // mov r1, #0x01D80000; mov r2, #0x14; str r2, [r1, #8] (CLKSLOW: slow mode, 8 MHz / 8 = 1 MHz);
  // loop: add r0, r0, #1; b loop
  program({0xE3A01776, 0xE3A02014, 0xE5812008, kAddR0, 0xEAFFFFFD});
  start(0xD3);
  board.run_for(2000 * kPsPerUs);
  EXPECT_EQ(board.clock().mclk_hz(), 1'000'000u);
  // A round: add 2 cycles, the taken b 2 + 6 + 2: 12 cycles; 2 ms at 1 MHz is 2000 cycles.
  EXPECT_NEAR(static_cast<double>(board.cpu().reg(0)), 2000.0 / 12, 3.0);
}

}  // namespace
