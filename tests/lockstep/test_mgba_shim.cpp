// The oracle on its own: small hand-assembled programs whose results and cycle counts the
// ARM7TDMI manuals give, so that a lockstep difference can be blamed on the right core.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "flat_memory.hpp"
#include "mgba_shim.h"

namespace {

using lockstep::FlatMemory;

constexpr std::uint32_t kUsr = 0x10, kFiq = 0x11, kIrq = 0x12, kSvc = 0x13, kUnd = 0x1B;
constexpr std::uint32_t kT = 1u << 5, kF = 1u << 6, kI = 1u << 7;

struct Oracle : ::testing::Test {
  FlatMemory mem{0x10000};
  mgba_shim_bus bus = mem.bus(true);
  std::unique_ptr<mgba_shim, void (*)(mgba_shim*)> cpu{mgba_shim_create(&bus), mgba_shim_destroy};
  mgba_shim_state st{};

  // Places `words` at `at` and starts there in `cpsr`'s mode and state with r0-r12 = 0.
  void load(std::uint32_t at, std::initializer_list<std::uint32_t> words,
            std::uint32_t cpsr = kSvc) {
    std::uint32_t a = at;
    for (std::uint32_t w : words) {
      mem.set_word(a, w);
      a += 4;
    }
    st = {};
    st.cpsr = cpsr;
    st.r[15] = at;
    st.r[13] = 0x8000;
    apply();
  }
  void load_thumb(std::uint32_t at, std::initializer_list<std::uint16_t> halves,
                  std::uint32_t cpsr = kSvc | kT) {
    std::uint32_t a = at;
    for (std::uint16_t h : halves) {
      mem.set_half(a, h);
      a += 2;
    }
    st = {};
    st.cpsr = cpsr;
    st.r[15] = at;
    st.r[13] = 0x8000;
    apply();
  }
  void apply() { mgba_shim_set_state(cpu.get(), &st); }
  int step() {
    int c = mgba_shim_step(cpu.get());
    mgba_shim_get_state(cpu.get(), &st);
    return c;
  }
  void set(int r, std::uint32_t v) {
    st.r[r] = v;
    apply();
  }
};

TEST_F(Oracle, RunsACountedLoopWithItsCycles) {
  // mov r0,#0; mov r1,#10; loop: add r0,r0,r1; subs r1,r1,#1; bne loop; b .
  load(0x100, {0xe3a00000, 0xe3a0100a, 0xe0800001, 0xe2511001, 0x1afffffc, 0xeafffffe});
  int cycles = 0;
  while (st.r[15] != 0x114) cycles += step();
  EXPECT_EQ(st.r[0], 55u);
  EXPECT_EQ(st.r[1], 0u);
  EXPECT_EQ(st.cpsr >> 28, 0x6u);  // Z and C from the last subs
  // 2 moves + 10 x (add, subs) + 9 taken bne (2S+1N) + 1 not taken (1S).
  EXPECT_EQ(cycles, 2 + 10 * 2 + 9 * 3 + 1);
}

// One instruction at 0x100 with r1 = 0x2000, r2 as given, r3 = 3: its cost as the ARM7TDMI
// manual's instruction timing gives it with every access costing 1.
struct Cost {
  const char* what;
  std::uint32_t op;
  std::uint32_t r2;
  int cycles;
};
// Runs each case at 0x100 and compares the cycles the oracle charges.
template <std::size_t N>
void expect_costs(Oracle& o, const Cost (&costs)[N]) {
  for (const Cost& c : costs) {
    o.load(0x100, {c.op});
    o.st.r[1] = 0x2000;
    o.st.r[2] = c.r2;
    o.st.r[3] = 3;
    o.apply();
    EXPECT_EQ(o.step(), c.cycles) << c.what;
  }
}

const Cost kArmCosts[] = {
    {"mov", 0xe3a00000, 0, 1},
    {"add r0,r0,r1,lsl r2 (+1I)", 0xe0800211, 0, 2},
    {"ldr: 1S+1N+1I", 0xe5910000, 0, 3},
    {"str: 2N", 0xe5810000, 0, 2},
    {"ldmia 3 regs: 3S+1N+1I", 0xe891001c, 0, 5},
    {"stmia 3 regs: 2S+2N", 0xe881001c, 0, 4},
    {"b: 2S+1N", 0xea000000, 0, 3},
    {"mul, 1 multiplier byte: 1S+1I", 0xe0000291, 0x7F, 2},
    {"mul, -1: 1S+1I", 0xe0000291, 0xFFFFFFFF, 2},
    {"mul, 3 bytes: 1S+3I", 0xe0000291, 0x00123456, 4},
    {"mla, 4 bytes: 1S+5I", 0xe0203291, 0x12345678, 6},
    {"umull r0,r1,r3,r2, 0xFFFFFFFF: 1S+5I", 0xe0810293, 0xFFFFFFFF, 6},
    {"smull r0,r1,r3,r2, -1: 1S+2I", 0xe0c10293, 0xFFFFFFFF, 3},
    {"swp: 1S+2N+1I", 0xe1020091, 0x3000, 4},
    {"ldr pc: 2S+2N+1I", 0xe591f000, 0, 5},
    {"bx: 2S+1N", 0xe12fff11, 0, 3},
    {"swi: 2S+1N", 0xef000000, 0, 3},
    {"undefined: 2S+1N+1I", 0xe7f000f0, 0, 4},
    {"mcr, no coprocessor: undefined", 0xee010f10, 0, 4},
};

TEST_F(Oracle, ChargesTheManualsCycles) {
  expect_costs(*this, kArmCosts);
}

// The same with wait states that tell N from S: a half-word N 3 / S 2, a word N 6 / S 4.
TEST_F(Oracle, ChargesEachAccessItsKind) {
  mem.waits[0] = mem.waits[1] = lockstep::Waits{{3, 3, 6, 2, 2, 4}};
  const Cost costs[] = {
      {"mov: 1S", 0xe3a00000, 0, 4},
      {"ldr: 1S+1N+1I", 0xe5910000, 0, 4 + 6 + 1},
      {"str: 2N", 0xe5810000, 0, 6 + 6},
      {"b: 2S+1N", 0xea000000, 0, 4 + 6 + 4},
      {"ldmia 3 regs: 3S+1N+1I", 0xe891001c, 0, 4 + 6 + 4 + 4 + 1},
      {"stmia 3 regs: 2S+2N", 0xe881001c, 0, 6 + 6 + 4 + 4},
      {"mul, 1 byte: 1S+1I", 0xe0000291, 0x7F, 4 + 1},
      {"swp: 1S+2N+1I", 0xe1020091, 0x3000, 4 + 6 + 6 + 1},
      {"swi: 2S+1N", 0xef000000, 0, 4 + 6 + 4},
  };
  expect_costs(*this, costs);
  // Thumb: fetches are half-words, a word load still a word
  load_thumb(0x200, {0x1840, 0x6848});  // adds r0,r0,r1; ldr r0,[r1,#4]
  set(1, 0x2000);
  EXPECT_EQ(step(), 2);
  EXPECT_EQ(step(), 2 + 6 + 1);
  EXPECT_EQ(mgba_shim_irq(cpu.get()), 2 + 6 + 4) << "the replaced Thumb fetch, then the refill";
}

TEST_F(Oracle, RotatesUnalignedLoadsAndAlignsStores) {
  mem.set_word(0x2000, 0x8899AABB);
  // ldr r0,[r1] at +1: the word rotated right by 8
  load(0x100, {0xe5910000});
  set(1, 0x2001);
  step();
  EXPECT_EQ(st.r[0], 0xBB8899AAu);
  // ldrh r0,[r1] at +1: the half-word rotated right by 8
  load(0x100, {0xe1d100b0});
  set(1, 0x2001);
  step();
  EXPECT_EQ(st.r[0], 0xBB0000AAu);
  // ldrsh r0,[r1] at +3: the sign-extended byte at +3
  load(0x100, {0xe1d100f0});
  set(1, 0x2003);
  step();
  EXPECT_EQ(st.r[0], 0xFFFFFF88u);
  // str r2,[r1,#4] at +6: the word stored at +4
  load(0x100, {0xe5812004});
  st.r[1] = 0x2002;
  st.r[2] = 0x11223344;
  apply();
  step();
  EXPECT_EQ(mem.word(0x2004), 0x11223344u);
  EXPECT_EQ(mem.word(0x2008), 0u);
}

TEST_F(Oracle, ReadsThePcAsTheManualSays) {
  // mov r0,pc,lsl r1 with r1 = 0: a register-specified shift reads the PC as address + 12
  load(0x100, {0xe1a0011f});
  step();
  EXPECT_EQ(st.r[0], 0x10Cu);
  // str pc,[r1]: stores address + 12
  load(0x100, {0xe581f000});
  set(1, 0x2000);
  step();
  EXPECT_EQ(mem.word(0x2000), 0x10Cu);
  // stmia r1,{r0,pc}: the PC stored is address + 12 too
  load(0x100, {0xe8818001});
  set(1, 0x2000);
  step();
  EXPECT_EQ(mem.word(0x2004), 0x10Cu);
}

TEST_F(Oracle, TransfersThePcAloneForAnEmptyList) {
  // stmia r0!,{}: the PC (address + 12) at r0, r0 moves by 0x40
  load(0x100, {0xe8a00000});
  set(0, 0x2000);
  step();
  EXPECT_EQ(mem.word(0x2000), 0x10Cu);
  EXPECT_EQ(st.r[0], 0x2040u);
  // ldmia r0!,{}: the PC loaded from r0, r0 moves by 0x40
  mem.set_word(0x2000, 0x400);
  load(0x100, {0xe8b00000});
  set(0, 0x2000);
  EXPECT_EQ(step(), 1 + 2 + 2);  // one transfer, the I cycle, the refill
  EXPECT_EQ(st.r[15], 0x400u);
  EXPECT_EQ(st.r[0], 0x2040u);
}

TEST_F(Oracle, StoresTheNewBaseUnlessTheBaseComesFirst) {
  // stmia r1!,{r0,r1,r2}: r1 is not first, the written-back value is stored
  load(0x100, {0xe8a10007});
  set(1, 0x2000);
  step();
  EXPECT_EQ(mem.word(0x2004), 0x200Cu);
  EXPECT_EQ(st.r[1], 0x200Cu);
  // stmia r0!,{r0,r1,r2}: r0 is first, its old value is stored
  load(0x100, {0xe8a00007});
  set(0, 0x2000);
  step();
  EXPECT_EQ(mem.word(0x2000), 0x2000u);
  EXPECT_EQ(st.r[0], 0x200Cu);
}

TEST_F(Oracle, SeesAStoreIntoThePipelineOnlyPastIt) {
  // str r2,[r1,#4] with r1 = 0x100: overwrites the next instruction, which was fetched
  // already and runs as it was (mov r3,#1); the one after runs as stored (mov r3,#2 -> r4).
  load(0x100, {0xe5812004, 0xe3a03001, 0xe3a04002, 0xe5812010, 0xe3a05001, 0xe3a05002});
  st.r[1] = 0x100;
  st.r[2] = 0xe3a030ff;  // mov r3,#0xff
  apply();
  step();
  step();
  EXPECT_EQ(st.r[3], 1u);
  // str r2,[r1,#16] at 0x10C writes 0x110, which is address + 4: fetched already
  st.r[2] = 0xe3a050ff;  // mov r5,#0xff
  apply();               // refetches from memory: 0x108 onwards
  step();                // 0x108: mov r4,#2
  step();                // 0x10C: the store
  step();                // 0x110: the prefetched mov r5,#1
  EXPECT_EQ(st.r[5], 1u);
}

// Where libmgba itself is not an ARM7TDMI and the shim puts it right.
TEST_F(Oracle, CorrectsWhatTheLibraryGetsWrong) {
  // strt pc,[r1],#0 stores address + 12 (libmgba: + 8)
  load(0x100, {0xe4a1f000});
  set(1, 0x2000);
  step();
  EXPECT_EQ(mem.word(0x2000), 0x10Cu);
  // ldrt r0,[r1],r2 loads at r1 and adds r2 after (libmgba: loads at r2, adds r2 unshifted)
  mem.set_word(0x2000, 0x1234);
  load(0x100, {0xe6b10002});
  st.r[1] = 0x2000;
  st.r[2] = 8;
  apply();
  step();
  EXPECT_EQ(st.r[0], 0x1234u);
  EXPECT_EQ(st.r[1], 0x2008u);
  // Thumb neg r2,r1 of 0x80000000 overflows: N and V
  load_thumb(0x200, {0x424a});
  set(1, 0x80000000);
  step();
  EXPECT_EQ(st.cpsr >> 28, 0x9u);
  // msr cpsr_c at 0x104 after a store into 0x108: the word fetched before the store runs
  load(0x100, {0xe5812000, 0xe321f0d3, 0xe3a05005});
  st.r[1] = 0x108;
  st.r[2] = 0xe3a050ff;  // mov r5,#0xff
  apply();
  step();
  step();
  step();
  EXPECT_EQ(st.r[5], 5u);
  EXPECT_EQ(mem.word(0x108), 0xe3a050ffu);
}

TEST_F(Oracle, EntersExceptionsWithTheirBankedState) {
  // swi from User mode in ARM state, flags set
  load(0x100, {0xef000000}, kUsr | 0xF0000000u);
  EXPECT_EQ(step(), 3);
  EXPECT_EQ(st.cpsr & 0x1F, kSvc);
  EXPECT_TRUE(st.cpsr & kI);
  EXPECT_EQ(st.r[14], 0x104u);
  EXPECT_EQ(st.spsr, kUsr | 0xF0000000u);
  EXPECT_EQ(st.r[15], 0x8u);

  // An IRQ in Thumb state: LR is the next instruction + 4, ARM state at 0x18
  load_thumb(0x200, {0x1840, 0x1840}, kUsr | kT);
  step();
  EXPECT_EQ(mgba_shim_irq(cpu.get()), 3);
  mgba_shim_get_state(cpu.get(), &st);
  EXPECT_EQ(st.cpsr & (0x1F | kT | kI | kF), kIrq | kI);
  EXPECT_EQ(st.r[14], 0x206u);
  EXPECT_EQ(st.spsr, kUsr | kT | 0x40000000u);  // Z from the adds
  EXPECT_EQ(st.r[15], 0x18u);
  EXPECT_EQ(mgba_shim_irq(cpu.get()), 0) << "masked now";

  // An FIQ: r8-r12 swapped for the FIQ bank, I and F set, vector 0x1C
  load(0x300, {0xe3a00000});
  for (int i = 0; i < 5; ++i) {
    st.usr_r8_12[i] = 0x80 + i;
    st.fiq_r8_12[i] = 0xF0 + i;
    st.r[8 + i] = 0x80 + i;
  }
  st.r13_14[MGBA_SHIM_FIQ][0] = 0xF13;
  apply();
  step();
  EXPECT_EQ(mgba_shim_fiq(cpu.get()), 3);
  mgba_shim_get_state(cpu.get(), &st);
  EXPECT_EQ(st.cpsr & 0xFF, kFiq | kI | kF);
  EXPECT_EQ(st.r[8], 0xF0u);
  EXPECT_EQ(st.r[12], 0xF4u);
  EXPECT_EQ(st.r[13], 0xF13u);
  EXPECT_EQ(st.r[14], 0x308u);
  EXPECT_EQ(st.usr_r8_12[4], 0x84u);
  EXPECT_EQ(st.spsrs[MGBA_SHIM_FIQ], kSvc);
  EXPECT_EQ(st.r[15], 0x1Cu);
  EXPECT_EQ(mgba_shim_fiq(cpu.get()), 0) << "masked now";
}

TEST_F(Oracle, KeepsEveryBankThroughSetAndGet) {
  load(0x100, {0xe3a00000}, kUnd);
  for (int i = 0; i < 16; ++i) st.r[i] = 0x1000 + i;
  st.r[15] = 0x100;
  for (int b = 0; b < 6; ++b) {
    st.r13_14[b][0] = 0xD00 + b;
    st.r13_14[b][1] = 0xE00 + b;
    st.spsrs[b] = b ? (0x10 | b) : 0;
  }
  st.r[13] = 0xD05;
  st.r[14] = 0xE05;
  st.spsr = 0x15;
  for (int i = 0; i < 5; ++i) {
    st.usr_r8_12[i] = 0x1008 + i;
    st.fiq_r8_12[i] = 0xF00 + i;
  }
  mgba_shim_state in = st;
  apply();
  mgba_shim_state out{};
  mgba_shim_get_state(cpu.get(), &out);
  EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);
  // movs pc,lr from Undefined mode: CPSR from SPSR_und (0x15 is not a mode; use Supervisor)
  st.spsr = kSvc | kT;
  st.r[14] = 0x400;
  st.r[15] = 0x100;
  mem.set_word(0x100, 0xe1b0f00e);
  apply();
  step();
  EXPECT_EQ(st.cpsr, kSvc | kT);
  EXPECT_EQ(st.r[15], 0x400u);
  EXPECT_EQ(st.r[13], 0xD03u) << "Supervisor's own r13";
}

TEST_F(Oracle, TrapsWhatAnArm7tdmiDoesNotHave) {
  // bkpt (ARMv5) is undefined here
  load(0x100, {0xe1200070});
  EXPECT_EQ(step(), 4);
  EXPECT_EQ(st.cpsr & 0x1F, kUnd);
  EXPECT_EQ(st.r[14], 0x104u);
  // the Thumb BLX suffix (ARMv5) too: LR is the next instruction
  load_thumb(0x200, {0xe800});
  step();
  EXPECT_EQ(st.cpsr & (0x1F | kT), kUnd);
  EXPECT_EQ(st.r[14], 0x202u);
  EXPECT_EQ(st.r[15], 0x4u);
}

TEST_F(Oracle, RunsThumbCallsAndStack) {
  // 0x200: bl 0x300 (two halves); 0x300: push {r0,lr}; pop {r0,pc}
  load_thumb(0x200, {0xf000, 0xf87e});
  mem.set_half(0x300, 0xb501);
  mem.set_half(0x302, 0xbd01);
  st.r[0] = 7;
  apply();
  EXPECT_EQ(step(), 1);
  EXPECT_EQ(step(), 3);
  EXPECT_EQ(st.r[15], 0x300u);
  EXPECT_EQ(st.r[14], 0x205u);
  EXPECT_EQ(step(), 3);  // push 2 regs: 1S + 2 stores
  EXPECT_EQ(mem.word(0x7FF8), 7u);
  EXPECT_EQ(mem.word(0x7FFC), 0x205u);
  EXPECT_EQ(step(), 1 + 3 + 2);  // pop with pc: 2 loads + I + refill
  EXPECT_EQ(st.r[15], 0x204u);
  EXPECT_EQ(st.r[13], 0x8000u);
  EXPECT_TRUE(st.cpsr & kT);
}

TEST_F(Oracle, RunsWithTheLibrarysOwnLoop) {
  load(0x100, {0xe3a00000, 0xe3a0100a, 0xe0800001, 0xe2511001, 0x1afffffc, 0xeafffffe});
  EXPECT_GE(mgba_shim_run(cpu.get(), 1000), 1000);
  mgba_shim_get_state(cpu.get(), &st);
  EXPECT_EQ(st.r[0], 55u);
  EXPECT_EQ(st.r[15], 0x114u);
  EXPECT_EQ(mgba_shim_bad_fetches(cpu.get()), 0u);
}

TEST(OracleDisassembly, NamesArmAndThumbInstructions) {
  char text[64];
  mgba_shim_disassemble(0xe0800211, 0, 0x100, text, sizeof text);
  EXPECT_NE(std::string(text).find("add"), std::string::npos) << text;
  mgba_shim_disassemble(0x1840, 1, 0x100, text, sizeof text);
  EXPECT_NE(std::string(text).find("add"), std::string::npos) << text;
  EXPECT_EQ(mgba_shim_disassemble(0, 0, 0, text, 0), 0);
}

}  // namespace
