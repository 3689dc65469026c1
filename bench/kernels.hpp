// Small loops for comparing ARM7TDMI cores on the same work: each runs its body `kOuter` times
// and ends at kEnd (a `b .` the harness stops at). Hand-assembled; the comments give the code.
#pragma once

#include <cstdint>
#include <vector>

namespace bench {

constexpr std::uint32_t kKernelBase = 0x1000;  // code
constexpr std::uint32_t kKernelEnd = 0x1100;   // where every kernel ends
constexpr std::uint32_t kKernelMemory = 0x100000;

struct Kernel {
  const char* name;
  bool thumb;
  std::vector<std::uint32_t> words;  // ARM words, or Thumb half-words in pairs (low first)
};

inline std::vector<Kernel> kernels() {
  auto halves = [](std::initializer_list<std::uint16_t> h) {
    std::vector<std::uint32_t> w;
    std::vector<std::uint16_t> v(h);
    if (v.size() % 2) v.push_back(0x46C0);  // nop
    for (std::size_t i = 0; i < v.size(); i += 2) w.push_back(v[i] | std::uint32_t{v[i + 1]} << 16);
    return w;
  };
  return {
      // mov r7,#64; outer: mov r0,#0x10000; mov r1,#0x20000; mov r2,#0x8000;
      // loop: ldmia r1!,{r3-r6}; stmia r0!,{r3-r6}; subs r2,r2,#16; bne loop;
      // subs r7,r7,#1; bne outer; ldr pc,=kKernelEnd
      {"memcpy (ldm/stm)",
       false,
       {0xE3A07040, 0xE3A00801, 0xE3A01802, 0xE3A02902, 0xE8B10078, 0xE8A00078, 0xE2522010,
        0x1AFFFFFB, 0xE2577001, 0x1AFFFFF6, 0xE51FF004, kKernelEnd}},
      // mov r7,#64; outer: mov r0,#0x10000; mov r2,#0x8000; mov r3,#0x55;
      // loop: strb r3,[r0],#1; subs r2,r2,#1; bne loop; subs r7,r7,#1; bne outer; ldr pc,=end
      {"pixels (strb)",
       false,
       {0xE3A07040, 0xE3A00801, 0xE3A02902, 0xE3A03055, 0xE4C03001, 0xE2522001, 0x1AFFFFFC,
        0xE2577001, 0x1AFFFFF7, 0xE51FF004, kKernelEnd}},
      // Thumb. mov r7,#64; outer: mov r0,#1; lsl r0,#16; mov r1,#2; lsl r1,#16; mov r2,#0x80;
      // lsl r2,#6; loop: ldr r3,[r1]; str r3,[r0]; add r0,#4; add r1,#4; sub r2,#1; bne loop;
      // sub r7,#1; bne outer; ldr r0,=end; bx r0 (to ARM)
      {"thumb load/store", true,
       halves({0x2740,
               0x2001,
               0x0400,
               0x2102,
               0x0409,
               0x2280,
               0x0192,
               0x680B,
               0x6003,
               0x3004,
               0x3104,
               0x3A01,
               0xD1F9,
               0x3F01,
               0xD1F1,
               0x4801,
               0x4700,
               0x0000,
               static_cast<std::uint16_t>(kKernelEnd),
               0x0000})},
      // mov r7,#0x40000; loop: add r0,r0,r1; eor r1,r1,r0,lsl #3; subs r7,r7,#1; bne loop;
      // ldr pc,=end
      {"alu",
       false,
       {0xE3A07701, 0xE0800001, 0xE0211180, 0xE2577001, 0x1AFFFFFB, 0xE51FF004, kKernelEnd}},
  };
}

}  // namespace bench
