// Whole rounds of a polling loop's work run from their trace: a program that polls the IIS FIFO
// count, checks it again with interrupts refused, writes two samples and fetches the next two
// runs on two boards, one in the reference mode (every instruction executed) and one that runs
// the rounds from their trace, stopped at the same uneven limits with events of their own in
// between; after every stop both hold the same cycles, time and registers, and at the end the
// same memory, IIS state, sound and device accesses (each one's cycle, address and value). Also
// where the rounds must be left to the core (a debugger's marks) and where the device's closed
// form must see what happens (receive on, underruns, DMA taking over for a while).
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <vector>

#include "board/access_trace.hpp"
#include "board/board.hpp"
#include "board/cpu.hpp"

namespace {

using sim::Board;
using sim::kPsPerUs;

constexpr std::uint32_t kCode = 0x0c000000;
constexpr std::uint32_t kSamples = 0x0c008000;  // 64 frames, played round and round
constexpr std::uint32_t kIis = 0x01D18000;
constexpr std::uint32_t kBdma = 0x01F80000;

// r2 = IIS; r4 = the samples, r7 their end; caller: r1, r0 = the next two samples, r6 = r0 ^ r1
// (an instruction on what a load just gave), bl put,
// `pad` x the padding word, round again (back to the start at the end). put: wait while the
// transmit count is above 6, refuse interrupts, check again, write r0 and r1 to IISFIF, accept
// interrupts, return (or wait again when the check failed). `backwards`: 21 pairs 12 bytes apart
// from the last to the first (r4 from base + 240 down to r7 = base - 12, then back up).
std::vector<std::uint32_t> program(std::uint32_t pad_word, std::uint32_t pad, bool backwards) {
  std::vector<std::uint32_t> w = {0xE3A0261D, 0xE3822906, 0xE3A04303, 0xE3844902,      0xE2847C01,
                                  0xE1D410F2, 0xE0D400F4, 0xE0206001, 0xEB000003 + pad};
  if (backwards) {
    w[4] = 0xE28440F0;                    // add r4, r4, #0xF0
    w.insert(w.begin() + 5, 0xE24470FC);  // sub r7, r4, #0xFC
    w[7] = 0xE05400FC;                    // ldrsh r0, [r4], #-12
  }
  w.insert(w.end(), pad, pad_word);
  const std::uint32_t tail[] = {
      0xE1540007,       0x1AFFFFF9 - pad, backwards ? 0xE28440FC : 0xE2444C01,
      0xEAFFFFF7 - pad,  // cmp; bne; sub (add); b
      0xE592300C,       0xE1A03223,       0xE203300F,
      0xE3530006,       0x8AFFFFFA,                    // poll
      0xE10FC000,       0xE38C30C0,       0xE121F003,  // mrs; orr; msr
      0xE592300C,       0xE1A03223,       0xE203300F,
      0xE3530006,       0x8A000003,  // check again
      0xE5820010,       0xE5821010,       0xE121F00C,
      0xE12FFF1E,                     // str; str; msr; bx lr
      0xE121F00C,       0xEAFFFFEC};  // msr; b poll
  w.insert(w.end(), std::begin(tail), std::end(tail));
  return w;
}

struct Case {
  const char* name;
  std::uint32_t pad_word = 0xE2855001;  // add r5, r5, #1
  std::uint32_t pad = 0;
  bool receive = false;
  bool dma = false;               // BDMA0 feeds the FIFO from 3 ms for 96 half-words
  bool watch = false;             // a write watchpoint on a RAM word the program never touches
  bool breakpoint = false;        // a breakpoint outside the program
  bool traced = true;             // rounds run from their trace
  bool starves = false;           // the FIFO runs empty
  unsigned hold = 1;              // frames each pair of samples is played for
  unsigned steady = 0;            // at least 1/steady of the frames in stretches run in arithmetic
  bool new_rate = false;          // an event at 6 ms doubles the frame (the slot grid changes)
  sim::Picos tick = 413'700'000;  // the period of an event of the test's own
  bool backwards = false;         // the samples walked from the end, 12 bytes a frame
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

struct Outcome {
  std::vector<std::uint64_t> stops;  // cycles, time, r0-r15, CPSR at every stop
  std::uint64_t accesses = 0, access_hash = 0, audio = 0, ram = 0;
  std::uint64_t writes = 0, underruns = 0, overruns = 0, traced = 0, steady = 0;
};

Outcome run(const Case& c, bool reference) {
  Board board;
  board.log().set_echo(nullptr);
  // RAM 16 bits wide, SDRAM with RAS to CAS 2, CAS latency 2 (as the resident loader sets it).
  board.write32(0x01C80000, 0x11110100);
  board.write32(0x01C8001C, 0x18000);
  board.write32(0x01C8002C, 0x20);
  const std::vector<std::uint32_t> code = program(c.pad_word, c.pad, c.backwards);
  for (std::size_t i = 0; i < code.size(); ++i)
    board.write32(kCode + 4 * static_cast<std::uint32_t>(i), code[i]);
  for (std::uint32_t i = 0; i < 128; ++i) {
    const std::uint32_t n = i / 2 / c.hold * 2 + i % 2;
    board.write16(kSamples + 2 * i, static_cast<std::uint16_t>(n * 0x0123 + 0x8001));
  }
  board.cpu().invalidate(kCode, 0x10000);
  // The interface: MCLK / 1, 256 fs, 16 bits, IIS format; transmit (and receive) on.
  board.write32(kIis + 0x08, 0x00);
  board.write32(kIis + 0x04, 0x09 | 0x80 | (c.receive ? 0x40 : 0));
  board.write32(kIis + 0x0C, 0x200 | (c.receive ? 0x100 : 0));
  board.write32(kIis + 0x00, 0x03);
  sim::AccessTrace trace;
  Outcome o;
  std::uint64_t audio = 0xCBF29CE484222325ULL;
  board.get<sim::Uda1341>().add_audio_sink([&](std::span<const std::int16_t> samples) {
    for (std::int16_t s : samples) audio = (audio ^ static_cast<std::uint16_t>(s)) * 0x100000001B3;
  });
  board.cpu().set_access_trace(&trace);
  board.cpu().set_reference(reference);
  if (c.watch) board.cpu().add_watchpoint(0x0C400000, 4, sim::Cpu::kWatchWrite);
  if (c.breakpoint) board.cpu().add_breakpoint(kCode + 0x4000);
  board.cpu().set_cpsr(0x53);  // SVC, IRQ accepted, FIQ refused
  board.cpu().set_pc(kCode);
  // Events that change nothing the program reads, at times of their own.
  std::function<void()> tick = [&] { board.clock().schedule_in(c.tick, "tick", tick); };
  tick();
  if (c.dma)
    board.clock().schedule_at(3'000 * kPsPerUs, "dma", [&] {
      board.write32(kBdma + 0x00, 0);
      board.write32(kBdma + 0x04, 0x50000000 | kSamples);  // half-words, incrementing
      board.write32(kBdma + 0x08, 0x70000000 | (kIis + 0x10));
      board.write32(kBdma + 0x0C, 0x44000000 | 192);  // IIS requests, 192 bytes
      board.write32(kBdma + 0x0C, 0x44000000 | 192 | 0x100000);
      board.write32(kIis + 0x0C, 0x200 | 0x800);
      board.write32(kIis + 0x00, 0x03 | 0x20);
    });
  if (c.new_rate)
    board.clock().schedule_at(6'000 * kPsPerUs, "rate", [&] { board.write32(kIis + 0x08, 0x11); });
  for (int i = 0; i < 60; ++i) {
    board.run_for(370 * kPsPerUs + static_cast<sim::Picos>(i) * 9'770'000);
    o.stops.push_back(board.cpu().cycles());
    o.stops.push_back(board.now());
    for (int n = 0; n < 16; ++n) o.stops.push_back(board.cpu().reg(n));
    o.stops.push_back(board.cpu().cpsr());
  }
  sim::Iis& iis = board.get<sim::Iis>();
  o.writes = iis.tx_writes();
  o.underruns = iis.tx_underruns();
  o.overruns = iis.rx_overruns();
  board.get<sim::Uda1341>().flush();
  o.audio = audio;
  o.accesses = trace.count();
  o.access_hash = trace.hash();
  o.ram = 0xCBF29CE484222325ULL;
  for (std::uint32_t a = kCode; a < kCode + 0x10000; a += 4)
    o.ram = (o.ram ^ board.read32(a)) * 0x100000001B3;
  o.traced = board.cpu().traced_rounds();
  o.steady = board.cpu().steady_rounds();
  return o;
}

class PollRounds : public ::testing::TestWithParam<Case> {};

TEST_P(PollRounds, EndAsRunningEveryInstructionEnds) {
  const Case& c = GetParam();
  const Outcome traced = run(c, false), every = run(c, true);
  EXPECT_EQ(traced.stops, every.stops);
  EXPECT_EQ(traced.accesses, every.accesses);
  EXPECT_EQ(traced.access_hash, every.access_hash);
  EXPECT_EQ(traced.audio, every.audio);
  EXPECT_EQ(traced.ram, every.ram);
  EXPECT_EQ(traced.writes, every.writes);
  EXPECT_EQ(traced.underruns, every.underruns);
  EXPECT_EQ(traced.overruns, every.overruns);
  EXPECT_GT(every.writes, 1000u);  // the program played
  EXPECT_EQ(every.traced, 0u);
  EXPECT_EQ(every.steady, 0u);
  if (c.steady) {
    EXPECT_GT(traced.steady * c.steady, every.writes / 2);
  } else {
    EXPECT_EQ(traced.steady, 0u);
  }
  if (c.traced) {
    EXPECT_GT(traced.traced, every.writes / 4);
  } else {
    EXPECT_EQ(traced.traced, 0u);
  }
  if (c.starves) {
    EXPECT_GT(every.underruns, 100u);
  }
  if (c.receive) {
    EXPECT_GT(every.overruns, 100u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PollRounds,
    ::testing::Values(
        Case{.name = "transmit only", .steady = 10},
        Case{.name = "receive on too", .receive = true, .steady = 10},
        // ldr r5, [r4]: a round longer than a frame, the FIFO runs empty
        Case{.name = "underruns", .pad_word = 0xE5945000, .pad = 40, .starves = true},
        // add r5, r0, #0 on the sample written: the same in some rounds, not in others
        Case{.name = "samples held for a few frames",
             .pad_word = 0xE2805000,
             .pad = 1,
             .hold = 4,
             .steady = 10},
        Case{.name = "DMA taking over for a while", .dma = true, .steady = 10},
        // stretches up to the caller's end of its samples, events far apart
        Case{.name = "long stretches", .steady = 2, .tick = 5'100'000'000},
        Case{.name = "samples walked backwards",
             .steady = 3,
             .tick = 5'100'000'000,
             .backwards = true},
        Case{.name = "frame rate changed by an event",
             .steady = 20,
             .new_rate = true,
             .tick = 5'100'000'000},
        Case{.name = "write watchpoint elsewhere", .watch = true, .traced = false},
        Case{.name = "breakpoint elsewhere", .breakpoint = true, .traced = false}),
    [](const auto& info) {
      std::string s = info.param.name;
      for (char& ch : s)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return s;
    });

}  // namespace
