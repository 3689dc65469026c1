// Small programs for measuring a CPU core's speed, the same for every core compared: each is an
// endless loop on a flat memory from address 0 (code at `entry`, data at 0x40000 and 0x80000),
// with no device access. Assembled from the listing in each comment (arm-none-eabi-as
// -march=armv4t).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

namespace bench {

struct CoreProgram {
  const char* name;
  std::uint32_t entry;
  std::span<const std::uint32_t> words;  // at address 0
};

// 0x00  count: ldr r0, =1000000        0x40  copy: mov r0, #0x40000
// 0x04  1:     subs r0, r0, #1         0x44        mov r1, #0x80000
// 0x08         bne 1b                  0x48        mov r2, #0x800
// 0x0c         b count                 0x4c  1:    ldmia r0!, {r3-r10}
// 0x10         .word 1000000           0x50        stmia r1!, {r3-r10}
//                                      0x54        subs r2, r2, #1
// 0x80  pixels: mov r0, #0x80000       0x58        bne 1b
// 0x84          mov r2, #0x10000       0x5c        b copy
// 0x88  1:      strb r1, [r0], #1
// 0x8c          add r1, r1, #3         0xc0  add r0, pc, #1   (Thumb from 0xc8)
// 0x90          subs r2, r2, #1        0xc4  bx r0
// 0x94          bne 1b                 0xc8  thumb: ldr r0, =0x40000; ldr r1, =0x80000
// 0x98          b pixels               0xcc         ldr r2, =0x4000
//                                      0xce  1:     ldr r3, [r0]; add r0, #4
//                                      0xd2         str r3, [r1]; add r1, #4
//                                      0xd6         sub r2, #1; bne 1b; b thumb
inline constexpr std::uint32_t kCoreProgramWords[] = {
    0xe59f0008, 0xe2500001, 0x1afffffd, 0xeafffffb, 0x000f4240, 0,          0,          0,  // 0x00
    0,          0,          0,          0,          0,          0,          0,          0,  // 0x20
    0xe3a00701, 0xe3a01702, 0xe3a02b02, 0xe8b007f8, 0xe8a107f8, 0xe2522001, 0x1afffffb, 0xeafffff7,
    0,          0,          0,          0,          0,          0,          0,          0,  // 0x40
    0xe3a00702, 0xe3a02801, 0xe4c01001, 0xe2811003, 0xe2522001, 0x1afffffb, 0xeafffff8, 0,
    0,          0,          0,          0,          0,          0,          0,          0,  // 0x80
    0xe28f0001, 0xe12fff10, 0x49054804, 0x68034a05, 0x600b3004, 0x3a013104, 0xe7f5d1f9, 0x00040000,
    0x00080000, 0x00004000,  // 0xc0
};

inline constexpr CoreProgram kCorePrograms[] = {
    {"counted_loop", 0x00, kCoreProgramWords},
    {"ldm_stm_memcpy", 0x40, kCoreProgramWords},
    {"strb_pixels", 0x80, kCoreProgramWords},
    {"thumb_load_store", 0xc0, kCoreProgramWords},
};

}  // namespace bench
