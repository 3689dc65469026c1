/* An ARM7TDMI core taken from libmgba, on a caller-supplied flat 32-bit memory, for the tests
 * and benchmarks only: it is the independent core that ours is compared with. Every S, N and I
 * cycle counts 1 unless the bus gives the accesses wait states, so its cycle counts equal those
 * of our core on a bus whose accesses cost the same. mgba_shim.c says where
 * libmgba's core is not an ARM7TDMI and what the shim does about it. */
#ifndef S3CEV40_MGBA_SHIM_H
#define S3CEV40_MGBA_SHIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The memory the core sees. Loads and stores come aligned to their size (the shim aligns and
 * rotates as the ARM7TDMI does); a 16- or 8-bit load returns its value in the low bits and a
 * 16- or 8-bit store gives it in the low bits. */
struct mgba_shim_bus {
  void* ctx;
  uint32_t (*load32)(void* ctx, uint32_t addr);
  uint32_t (*load16)(void* ctx, uint32_t addr);
  uint32_t (*load8)(void* ctx, uint32_t addr);
  void (*store32)(void* ctx, uint32_t addr, uint32_t value);
  void (*store16)(void* ctx, uint32_t addr, uint32_t value);
  void (*store8)(void* ctx, uint32_t addr, uint32_t value);
  /* Host memory holding the code at `addr`, for instruction fetch: the start of a block of
   * *size bytes (a power of two, at least 16) aligned to its size and containing `addr`, which
   * stores through this bus also change. Fetches index the block with the address modulo its
   * size, so code running off its end wraps to its start (give the whole memory as one block).
   * NULL when there is none: the shim then fetches zero words and counts a bad fetch. */
  const void* (*code_block)(void* ctx, uint32_t addr, uint32_t* size);
  /* The wait states at `addr`: six cycle counts, of a non-sequential (N) access of 1, 2 and 4
   * bytes, then of a sequential (S) one; instruction fetches take the code block's (asked when
   * the pipeline refills), data accesses their address's. May be NULL, or return NULL: every
   * access then costs 1 cycle. */
  const uint8_t* (*timing)(void* ctx, uint32_t addr);
};

/* Indices of the banks in the arrays below. */
enum { MGBA_SHIM_USR, MGBA_SHIM_FIQ, MGBA_SHIM_IRQ, MGBA_SHIM_SVC, MGBA_SHIM_ABT, MGBA_SHIM_UND };

/* Every register. r[] is the current mode's view and r[15] the address of the next instruction
 * to execute; the banked copies of the current mode are taken from r[] and spsr on a set. */
struct mgba_shim_state {
  uint32_t r[16];
  uint32_t cpsr;
  uint32_t spsr;         /* the current mode's; 0 in User and System */
  uint32_t usr_r8_12[5]; /* r8-r12 of every mode but FIQ */
  uint32_t fiq_r8_12[5];
  uint32_t r13_14[6][2]; /* by bank: User/System, FIQ, IRQ, Supervisor, Abort, Undefined */
  uint32_t spsrs[6];     /* by bank; [MGBA_SHIM_USR] is always 0 */
};

struct mgba_shim;

struct mgba_shim* mgba_shim_create(const struct mgba_shim_bus* bus);
void mgba_shim_destroy(struct mgba_shim* shim);

/* Sets every register and refills the two-word prefetch from r[15] in the state CPSR.T gives. */
void mgba_shim_set_state(struct mgba_shim* shim, const struct mgba_shim_state* state);
void mgba_shim_get_state(const struct mgba_shim* shim, struct mgba_shim_state* state);

/* The opcode that the next step executes: the prefetched word (half-word in Thumb state), which
 * may differ from memory when the previous instructions stored over it. */
uint32_t mgba_shim_next_opcode(const struct mgba_shim* shim);

/* The wait states the bus gives have changed: fetch costs are asked again (data costs are asked
 * at every access anyway). */
void mgba_shim_timing_changed(struct mgba_shim* shim);

/* Replaces the condition flags (CPSR bits 31-28) and nothing else: for a comparison that takes
 * flags the architecture leaves UNPREDICTABLE from the other core. */
void mgba_shim_set_flags(struct mgba_shim* shim, uint32_t nzcv);

/* Executes exactly one instruction and returns the cycles it cost (S + N + I). */
int mgba_shim_step(struct mgba_shim* shim);

/* Runs instructions until at least `cycles` cycles have passed and returns the cycles run, with
 * libmgba's own run loop (no per-instruction call; for the benchmarks). */
int64_t mgba_shim_run(struct mgba_shim* shim, int64_t cycles);

/* Enters the IRQ (or FIQ) exception before the next instruction, as the ARM7TDMI does when the
 * line is sampled active there. Returns the cycles, or 0 when CPSR masks it (nothing done). */
int mgba_shim_irq(struct mgba_shim* shim);
int mgba_shim_fiq(struct mgba_shim* shim);

/* The next instruction's memory has changed behind the core's back (a snapshot was loaded, a
 * test rewrote it): fetch it again. */
void mgba_shim_refetch(struct mgba_shim* shim);

/* Fetches that found no code block so far. */
unsigned mgba_shim_bad_fetches(const struct mgba_shim* shim);

/* Disassembly of `opcode` (Thumb when `thumb`) at `addr` into `out`; returns its length. */
int mgba_shim_disassemble(uint32_t opcode, int thumb, uint32_t addr, char* out, int size);

#ifdef __cplusplus
}
#endif

#endif
