// A round's instructions as the trace runs them against the core running them: each instruction
// of the shapes a trace takes runs once on the core and once through run_round_op, from the same
// registers, flags and memory, for many register and flag values; both leave the same r0-r14,
// CPSR and next instruction.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "cpu/arm7tdmi.hpp"
#include "cpu/round_trace.hpp"
#include "flat_ram.hpp"

namespace {

using sim::cpu::Arm7tdmi;
using test::kCode;
using test::kData;
using test::kMemSize;

// RAM only: a device access has no place here.
class Memory final : public sim::cpu::RoundPort {
 public:
  explicit Memory(std::span<const sim::cpu::Region> r) : RoundPort(r) {}
  bool device_read(std::uint32_t, unsigned, std::uint32_t&) override { return false; }
  bool device_write(std::uint32_t, std::uint32_t, unsigned) override { return false; }
};

// Nothing here checks that the text and the encoding agree: the word is what runs, and the text
// only names the case in the output.
struct Instruction {
  const char* what;
  std::uint32_t word;
};

// GoogleTest finds this through the argument's namespace, so it has to stay beside the type;
// without it a failing case prints as raw bytes.
void PrintTo(const Instruction& i, std::ostream* os) {
  *os << i.what;
}

class RoundOps : public ::testing::TestWithParam<Instruction> {};

// The core runs first and its result is the reference; the registers for run_round_op are filled
// from the same draws before that run, so the two start equal.
TEST_P(RoundOps, LeaveWhatTheCoreLeaves) {
  const Instruction& ins = GetParam();
  // Seeding with the encoding gives an instruction the same 200 rounds in each run, so a failure
  // comes back with the same round number.
  std::mt19937 rng(ins.word);
  // Values at the limits of carry and overflow, which plain random words seldom hit: 0x7FFFFFFF +
  // 1 sets V, 0xFFFFFFFF + 1 sets C and Z.
  const std::uint32_t edges[] = {0, 1, 2, 31, 32, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE};
  for (int round = 0; round < 200; ++round) {
    test::FlatRam ram({{1, 1, 1}, {1, 1, 1}});
    // Bases reach from kData + 0x100 to + 0x13C and the offsets from -8 to +14, so the loads stay
    // inside these random bytes.
    for (std::uint32_t a = kData; a < kData + 0x400; ++a)
      ram.mem[a] = static_cast<std::uint8_t>(rng());
    std::memcpy(ram.mem.data() + kCode, &ins.word, 4);
    Arm7tdmi core(ram);
    core.invalidate(0, kMemSize);
    const std::uint32_t flags = static_cast<std::uint32_t>(rng()) & 0xF0000000u;
    core.set_cpsr(flags | 0xD3);  // SVC, interrupts refused
    sim::cpu::RoundRegs regs;
    for (int n = 0; n < 15; ++n) {
      std::uint32_t v = rng() % 3 == 0 ? edges[rng() % std::size(edges)] : rng();
      // A multiple of 4 also suits `bx r1`: with bit 0 clear the branch stays in ARM state.
      if (n == 1) v = kData + 0x100 + 4 * (rng() % 16);  // a base into the data
      // Even, 0 to 14, so the halfword load with a register offset stays aligned.
      if (n == 2) v = 2 * (rng() % 8);                   // an offset register
      if (n == 5) v = (flags | 0xD3) ^ (rng() & 0xC0);   // a control byte for MSR
      core.set_reg(n, v);
      regs.r[n] = v;
    }
    // Taken before the core runs; afterwards it would hold the flags of the result.
    regs.cpsr = core.cpsr();
    core.set_pc(kCode);
    core.stop_after(1);
    core.run(1000);

    sim::cpu::RoundOp op;
    op.pc = kCode;
    op.word = ins.word;
    ASSERT_TRUE(sim::cpu::round_op_kind(op.word, op.kind));
    sim::cpu::take_apart(op);
    // The port reads the memory the core has just run on. That works because no shape in the list
    // stores; a store would reach this side already done.
    Memory port(ram.regions());
    bool passed = false;
    std::uint32_t next = 0;
    std::uint8_t region = 0;
    // True is expected also when the condition fails, as `moveq` does in many rounds; the
    // registers then stay and next is the following instruction.
    ASSERT_TRUE(sim::cpu::run_round_op(op, regs, port, passed, next, region));
    SCOPED_TRACE(round);
    for (int n = 0; n < 15; ++n) EXPECT_EQ(regs.r[n], core.reg(n)) << "r" << n;
    EXPECT_EQ(regs.cpsr, core.cpsr());
    EXPECT_EQ(next, core.pc());
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Shapes, RoundOps, ::testing::Values(
    Instruction{"adds r0, r3, r4", 0xE0930004}, Instruction{"adcs r0, r3, r4", 0xE0B30004},
    Instruction{"subs r0, r3, r4", 0xE0530004}, Instruction{"sbcs r0, r3, r4", 0xE0D30004},
    Instruction{"rsbs r0, r3, r4", 0xE0730004}, Instruction{"rscs r0, r3, r4", 0xE0F30004},
    Instruction{"cmp r3, r4", 0xE1530004}, Instruction{"cmn r3, r4", 0xE1730004},
    Instruction{"tst r3, r4, lsl #31", 0xE1130F84}, Instruction{"teq r3, #0x80000000", 0xE3330102},
    Instruction{"ands r0, r3, r4, lsl #3", 0xE0130184}, Instruction{"orrs r0, r3, r4, lsr #5", 0xE19302A4},
    Instruction{"eors r0, r3, r4, asr #7", 0xE03303C4}, Instruction{"movs r0, r4, ror #9", 0xE1B004E4},
    Instruction{"movs r0, r4, rrx", 0xE1B00064}, Instruction{"movs r0, r4, lsr #32", 0xE1B00024},
    Instruction{"movs r0, r4, asr #32", 0xE1B00044}, Instruction{"bics r0, r3, r4", 0xE1D30004},
    Instruction{"mvns r0, #0xFF000000", 0xE3F004FF}, Instruction{"adds r0, r3, #0x3F0", 0xE2930E3F},
    Instruction{"add r0, pc, #8", 0xE28F0008}, Instruction{"addgt r0, r3, r4", 0xC0830004},
    Instruction{"moveq r0, r3", 0x01A00003}, Instruction{"mov r3, r3, lsr #4", 0xE1A03223},
    Instruction{"ldr r0, [r1, #4]", 0xE5910004}, Instruction{"ldrb r0, [r1, #5]", 0xE5D10005},
    Instruction{"ldr r0, [r1], #8", 0xE4910008}, Instruction{"ldr r0, [r1, #-4]!", 0xE5310004},
    Instruction{"ldrh r0, [r1, #2]", 0xE1D100B2}, Instruction{"ldrsh r0, [r1, #2]", 0xE1D100F2},
    Instruction{"ldrsh r0, [r1], #4", 0xE0D100F4}, Instruction{"ldrsb r0, [r1, #3]", 0xE1D100D3},
    Instruction{"ldrsh r0, [r1, r2]", 0xE19100F2}, Instruction{"ldrne r0, [r1, #-8]", 0x15110008},
    Instruction{"mrs r0, cpsr", 0xE10F0000}, Instruction{"msr cpsr_c, r5", 0xE121F005},
    Instruction{"msr cpsr_c, #0xD3", 0xE321F0D3}, Instruction{"bl .+16", 0xEB000002},
    Instruction{"bhi .-16", 0x8AFFFFFA}, Instruction{"bx r1", 0xE12FFF11}));
// clang-format on

}  // namespace
