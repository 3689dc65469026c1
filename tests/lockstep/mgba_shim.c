/* libmgba's ARM core (Debian's libmgba 0.10) driven one instruction at a time on the caller's
 * memory, with every S, N and I cycle costing 1.
 *
 * libmgba's core is the CPU of a game console, and the console's memory system completes it.
 * The shim stands in for that memory system, written from the ARM7TDMI manuals:
 * - word loads rotate an unaligned word right by 8 x (address & 3); half-word loads from an odd
 *   address rotate the half-word right by 8 (so LDRSH from an odd address, which the core
 *   sign-extends from the low byte, gives the sign-extended byte); stores are forced to their
 *   alignment;
 * - LDM and STM (and PUSH, POP) are the memory system's in libmgba: the shim transfers the
 *   registers lowest first from the lowest address, forces the addresses to word alignment,
 *   transfers the PC alone and moves the base by 0x40 for an empty list, and stores the new base
 *   when an STM with write-back has its base in the list but not first. A stored PC is the
 *   instruction's address + 12 (Thumb: + 6, only in an empty list);
 * - cycles: every access costs 1 cycle, or what the bus's timing() gives a non-sequential
 *   (N) and a sequential (S) access of its width. The core counts the instruction fetches (S, or
 *   N and S when the pipeline refills) with those; a load adds its N and I cycles, a store its
 *   N, LDM and STM one N and then S for each further word (and LDM its I), a multiply its m
 *   internal cycles (the core computes m).
 * Where libmgba's core itself is not an ARM7TDMI, the shim corrects it and says so here:
 * - FIQ: the core has no FIQ entry; mgba_shim_fiq() enters it as the ARM7TDMI does (FIQ mode,
 *   LR = next + 4, SPSR_fiq = CPSR, I and F set, ARM state, vector 0x1C);
 * - IRQ entry costs 2S + 1N: the core counts only the refill (N + S), the shim adds the S fetch
 *   of the instruction the entry replaces;
 * - undefined instructions cost 2S + 1N + 1I (4); the core counts 3 and the shim adds the I
 *   cycle. Coprocessor instructions (the core's stubs) and BKPT (ARMv5, which the core runs) take
 *   the undefined trap, as on an ARM7TDMI with no coprocessor;
 * - LDRT, STRT, LDRBT, STRBT: with a register offset the core addresses the memory at the
 *   shifted Rm and writes back Rn +/- Rm unshifted, where the ARM7TDMI addresses at Rn and writes
 *   back Rn +/- the shifted Rm (addressing mode 2, post-indexed); STRT and STRBT of the PC store
 *   address + 8, not + 12. On a memory without protection the T forms are the plain
 *   post-indexed ones, and the shim has the core run those instead (when stepping);
 * - Thumb NEG of 0x80000000 overflows (V = 1); libmgba computes 0 - Rm in signed C, whose
 *   overflow the compiler may assume away, and leaves V clear. The shim sets V as the manual's
 *   rule for RSB #0 gives it (V = Rm == 0x80000000);
 * - MSR to the CPSR: the core fetches the next instruction again from memory; the ARM7TDMI runs
 *   the one it had fetched (a store by an instruction before into it shows only later). The shim
 *   puts the fetched word back;
 * - a load into the PC in ARM state ignores bits 1:0 of the value (ARMv4: PC = data AND
 *   0xFFFFFFFC); the core keeps bit 1 in r15 while it fetches aligned, and the shim clears it
 *   after every ARM-state instruction.
 * What the comparison must still leave out (the harness says which cases it skips and why):
 * the NV condition, UNPREDICTABLE forms, MSR writes to the T bit, the carry flag after MULS and
 * the flags C, V after the long multiplies, aborts (the core has none), TSTP/TEQP/CMPP/CMNP. */
#include "mgba_shim.h"

#include <limits.h>
#include <mgba/flags.h> /* before the core's headers: they test its build flags */
#include <mgba/internal/arm/arm.h>
#include <mgba/internal/arm/decoder.h>
#include <mgba/internal/arm/isa-inlines.h>
#include <stdlib.h>
#include <string.h>

struct mgba_shim {
  struct ARMCore cpu; /* first: the core's callbacks get its address */
  struct mCPUComponent master;
  struct mgba_shim_bus bus;
  uint32_t opcode; /* of the instruction executing, while stepping */
  int running;     /* in mgba_shim_run(): opcode is not kept */
  int32_t event_at;
  unsigned bad_fetches;
  uint32_t zero_block[4];
};

static struct mgba_shim* shim_of(struct ARMCore* cpu) {
  return (struct mgba_shim*)cpu;
}

static uint32_t ror32(uint32_t v, unsigned n) {
  return n ? (v >> n) | (v << (32 - n)) : v;
}

/* The wait states at `addr`: cycles of an N access of 1, 2, 4 bytes, then of an S access. */
static const uint8_t* timing_at(const struct mgba_shim* s, uint32_t addr) {
  static const uint8_t none[6] = {1, 1, 1, 1, 1, 1};
  const uint8_t* t = s->bus.timing ? s->bus.timing(s->bus.ctx, addr) : NULL;
  return t ? t : none;
}

/* Memory, with the ARM7TDMI's alignment rules. */

static uint32_t load32(struct ARMCore* cpu, uint32_t addr, int* cycles) {
  struct mgba_shim* s = shim_of(cpu);
  if (cycles) *cycles += timing_at(s, addr)[2] + 1;
  return ror32(s->bus.load32(s->bus.ctx, addr & ~3u), (addr & 3) * 8);
}

static uint32_t load16(struct ARMCore* cpu, uint32_t addr, int* cycles) {
  struct mgba_shim* s = shim_of(cpu);
  if (cycles) *cycles += timing_at(s, addr)[1] + 1;
  uint32_t v = s->bus.load16(s->bus.ctx, addr & ~1u) & 0xFFFF;
  return addr & 1 ? ror32(v, 8) : v;
}

static uint32_t load8(struct ARMCore* cpu, uint32_t addr, int* cycles) {
  struct mgba_shim* s = shim_of(cpu);
  if (cycles) *cycles += timing_at(s, addr)[0] + 1;
  return s->bus.load8(s->bus.ctx, addr) & 0xFF;
}

static void store32(struct ARMCore* cpu, uint32_t addr, int32_t value, int* cycles) {
  struct mgba_shim* s = shim_of(cpu);
  if (cycles) *cycles += timing_at(s, addr)[2];
  s->bus.store32(s->bus.ctx, addr & ~3u, (uint32_t)value);
}

static void store16(struct ARMCore* cpu, uint32_t addr, int16_t value, int* cycles) {
  struct mgba_shim* s = shim_of(cpu);
  if (cycles) *cycles += timing_at(s, addr)[1];
  s->bus.store16(s->bus.ctx, addr & ~1u, (uint16_t)value);
}

static void store8(struct ARMCore* cpu, uint32_t addr, int8_t value, int* cycles) {
  struct mgba_shim* s = shim_of(cpu);
  if (cycles) *cycles += timing_at(s, addr)[0];
  s->bus.store8(s->bus.ctx, addr, (uint8_t)value);
}

/* The lowest address of a block transfer of `count` words and the base written back. */
static void block_span(uint32_t base, unsigned count, enum LSMDirection dir, uint32_t* first,
                       uint32_t* written_back) {
  uint32_t bytes = 4 * count;
  switch (dir) {
    case LSM_IA:
      *first = base;
      *written_back = base + bytes;
      break;
    case LSM_IB:
      *first = base + 4;
      *written_back = base + bytes;
      break;
    case LSM_DA:
      *first = base - bytes + 4;
      *written_back = base - bytes;
      break;
    default: /* LSM_DB */
      *first = base - bytes;
      *written_back = base - bytes;
      break;
  }
}

static uint32_t load_multiple(struct ARMCore* cpu, uint32_t base, int mask, enum LSMDirection dir,
                              int* cycles) {
  struct mgba_shim* s = shim_of(cpu);
  unsigned count = (unsigned)__builtin_popcount((unsigned)mask & 0xFFFF);
  uint32_t addr, written_back;
  block_span(base, count ? count : 16, dir, &addr, &written_back);
  addr &= ~3u;
  int cost = timing_at(s, addr)[2] + 1; /* the first word N, the others S; the I cycle */
  if (!count) {
    cpu->gprs[ARM_PC] = (int32_t)s->bus.load32(s->bus.ctx, addr);
  }
  for (int i = 0, first = 1; i < 16; ++i)
    if (mask & (1 << i)) {
      if (!first) cost += timing_at(s, addr)[5];
      cpu->gprs[i] = (int32_t)s->bus.load32(s->bus.ctx, addr);
      addr += 4;
      first = 0;
    }
  if (cycles) *cycles += cost;
  return written_back;
}

static uint32_t store_multiple(struct ARMCore* cpu, uint32_t base, int mask, enum LSMDirection dir,
                               int* cycles) {
  struct mgba_shim* s = shim_of(cpu);
  unsigned count = (unsigned)__builtin_popcount((unsigned)mask & 0xFFFF);
  uint32_t addr, written_back;
  block_span(base, count ? count : 16, dir, &addr, &written_back);
  addr &= ~3u;
  int cost = timing_at(s, addr)[2]; /* the first word N, the others S */
  /* The base register and whether the instruction writes it back: a base that is in the list
   * but not its lowest register is stored as the written-back value. */
  int thumb = cpu->executionMode == MODE_THUMB;
  uint32_t opcode = s->opcode;
  if (s->running) {
    uint32_t at = ((uint32_t)cpu->gprs[ARM_PC] - (thumb ? 4 : 8)) & cpu->memory.activeMask;
    if (thumb)
      LOAD_16(opcode, at, cpu->memory.activeRegion);
    else
      LOAD_32(opcode, at, cpu->memory.activeRegion);
  }
  int rn = -1;
  if (thumb) {
    if ((opcode & 0xF800) == 0xC000) rn = (int)(opcode >> 8) & 7; /* STMIA: always */
  } else if (opcode & (1u << 21)) {
    rn = (int)(opcode >> 16) & 0xF;
  }
  uint32_t pc_value = (uint32_t)cpu->gprs[ARM_PC] + (thumb ? 2 : 4);
  if (!count) s->bus.store32(s->bus.ctx, addr, pc_value);
  int first = 1;
  for (int i = 0; i < 16; ++i)
    if (mask & (1 << i)) {
      uint32_t v = i == ARM_PC ? pc_value : (uint32_t)cpu->gprs[i];
      if (i == rn && !first) v = written_back;
      if (!first) cost += timing_at(s, addr)[5];
      s->bus.store32(s->bus.ctx, addr, v);
      addr += 4;
      first = 0;
    }
  if (cycles) *cycles += cost;
  return written_back;
}

static int32_t stall(struct ARMCore* cpu, int32_t wait) {
  (void)cpu;
  return wait;
}

static void set_active_region(struct ARMCore* cpu, uint32_t addr) {
  struct mgba_shim* s = shim_of(cpu);
  uint32_t size = 0;
  const void* block = s->bus.code_block ? s->bus.code_block(s->bus.ctx, addr, &size) : NULL;
  if (!block || size < 16) {
    ++s->bad_fetches;
    block = s->zero_block;
    size = sizeof s->zero_block;
  }
  const uint8_t* t = timing_at(s, addr);
  cpu->memory.activeSeqCycles32 = t[5] - 1u;
  cpu->memory.activeNonseqCycles32 = t[2] - 1u;
  cpu->memory.activeSeqCycles16 = t[4] - 1u;
  cpu->memory.activeNonseqCycles16 = t[1] - 1u;
  cpu->memory.activeRegion = (const uint32_t*)block;
  cpu->memory.activeMask = (size - 1) & (cpu->executionMode == MODE_THUMB ? ~0u : ~2u);
}

/* Exceptions and events. */

static void undefined(struct ARMCore* cpu) {
  ARMRaiseUndefined(cpu);
  cpu->cycles += 1; /* the I cycle of the undefined trap */
}

static void on_reset(struct ARMCore* cpu) {
  (void)cpu;
}
static void on_events(struct ARMCore* cpu) {
  cpu->nextEvent = shim_of(cpu)->event_at;
}
static void on_swi16(struct ARMCore* cpu, int imm) {
  (void)imm;
  ARMRaiseSWI(cpu);
}
static void on_swi32(struct ARMCore* cpu, int imm) {
  (void)imm;
  ARMRaiseSWI(cpu);
}
static void on_illegal(struct ARMCore* cpu, uint32_t opcode) {
  (void)opcode;
  undefined(cpu);
}
static void on_bkpt(struct ARMCore* cpu, int imm) {
  (void)imm;
  undefined(cpu);
}
static void on_read_cpsr(struct ARMCore* cpu) {
  (void)cpu;
}

static void init_core(void* core, struct mCPUComponent* component) {
  (void)component;
  struct ARMCore* cpu = core;
  cpu->memory.load32 = load32;
  cpu->memory.load16 = load16;
  cpu->memory.load8 = load8;
  cpu->memory.store32 = store32;
  cpu->memory.store16 = store16;
  cpu->memory.store8 = store8;
  cpu->memory.loadMultiple = load_multiple;
  cpu->memory.storeMultiple = store_multiple;
  cpu->memory.activeSeqCycles32 = 0;
  cpu->memory.activeSeqCycles16 = 0;
  cpu->memory.activeNonseqCycles32 = 0;
  cpu->memory.activeNonseqCycles16 = 0;
  cpu->memory.stall = stall;
  cpu->memory.setActiveRegion = set_active_region;
  cpu->irqh.reset = on_reset;
  cpu->irqh.processEvents = on_events;
  cpu->irqh.swi16 = on_swi16;
  cpu->irqh.swi32 = on_swi32;
  cpu->irqh.hitIllegal = on_illegal;
  cpu->irqh.bkpt16 = on_bkpt;
  cpu->irqh.bkpt32 = on_bkpt;
  cpu->irqh.readCPSR = on_read_cpsr;
  cpu->irqh.hitStub = on_illegal;
}

struct mgba_shim* mgba_shim_create(const struct mgba_shim_bus* bus) {
  struct mgba_shim* s = calloc(1, sizeof *s);
  if (!s) return NULL;
  s->bus = *bus;
  s->master.init = init_core;
  ARMSetComponents(&s->cpu, &s->master, 0, NULL);
  ARMInit(&s->cpu);
  s->event_at = INT32_MAX;
  ARMReset(&s->cpu);
  s->cpu.nextEvent = INT32_MAX;
  return s;
}

void mgba_shim_destroy(struct mgba_shim* shim) {
  if (!shim) return;
  ARMDeinit(&shim->cpu);
  free(shim);
}

/* Registers. */

static int bank_of(uint32_t mode) {
  switch (mode & 0x1F) {
    case MODE_FIQ:
      return MGBA_SHIM_FIQ;
    case MODE_IRQ:
      return MGBA_SHIM_IRQ;
    case MODE_SUPERVISOR:
      return MGBA_SHIM_SVC;
    case MODE_ABORT:
      return MGBA_SHIM_ABT;
    case MODE_UNDEFINED:
      return MGBA_SHIM_UND;
    default:
      return MGBA_SHIM_USR;
  }
}

void mgba_shim_refetch(struct mgba_shim* shim) {
  struct ARMCore* cpu = &shim->cpu;
  unsigned width = cpu->executionMode == MODE_THUMB ? 2 : 4;
  cpu->gprs[ARM_PC] -= (int32_t)width;
  if (cpu->executionMode == MODE_THUMB)
    ThumbWritePC(cpu);
  else
    ARMWritePC(cpu);
}

void mgba_shim_set_state(struct mgba_shim* shim, const struct mgba_shim_state* st) {
  struct ARMCore* cpu = &shim->cpu;
  int bank = bank_of(st->cpsr);
  for (int b = 0; b < 6; ++b) {
    cpu->bankedRegisters[b][0] = (int32_t)st->r13_14[b][0];
    cpu->bankedRegisters[b][1] = (int32_t)st->r13_14[b][1];
    cpu->bankedSPSRs[b] = b == MGBA_SHIM_USR ? 0 : (int32_t)st->spsrs[b];
  }
  for (int i = 0; i < 5; ++i) {
    cpu->bankedRegisters[0][2 + i] = (int32_t)st->usr_r8_12[i];
    cpu->bankedRegisters[1][2 + i] = (int32_t)st->fiq_r8_12[i];
  }
  for (int i = 0; i < 16; ++i) cpu->gprs[i] = (int32_t)st->r[i];
  cpu->cpsr.packed = (int32_t)st->cpsr;
  cpu->spsr.packed = bank == MGBA_SHIM_USR ? 0 : (int32_t)st->spsr;
  cpu->privilegeMode = (enum PrivilegeMode)(st->cpsr & 0x1F);
  cpu->executionMode = (st->cpsr & 0x20) ? MODE_THUMB : MODE_ARM;
  cpu->cycles = 0;
  cpu->nextEvent = INT32_MAX;
  cpu->halted = 0;
  cpu->gprs[ARM_PC] = (int32_t)(st->r[15] & (cpu->executionMode == MODE_THUMB ? ~1u : ~3u));
  if (cpu->executionMode == MODE_THUMB)
    ThumbWritePC(cpu);
  else
    ARMWritePC(cpu);
}

void mgba_shim_get_state(const struct mgba_shim* shim, struct mgba_shim_state* st) {
  const struct ARMCore* cpu = &shim->cpu;
  int bank = bank_of((uint32_t)cpu->cpsr.packed);
  memset(st, 0, sizeof *st);
  for (int i = 0; i < 16; ++i) st->r[i] = (uint32_t)cpu->gprs[i];
  st->r[15] -= cpu->executionMode == MODE_THUMB ? 2 : 4;
  st->cpsr = (uint32_t)cpu->cpsr.packed;
  st->spsr = bank == MGBA_SHIM_USR ? 0 : (uint32_t)cpu->spsr.packed;
  for (int b = 0; b < 6; ++b) {
    st->r13_14[b][0] = (uint32_t)cpu->bankedRegisters[b][0];
    st->r13_14[b][1] = (uint32_t)cpu->bankedRegisters[b][1];
    st->spsrs[b] = b == MGBA_SHIM_USR ? 0 : (uint32_t)cpu->bankedSPSRs[b];
  }
  for (int i = 0; i < 5; ++i) {
    st->usr_r8_12[i] = (uint32_t)cpu->bankedRegisters[0][2 + i];
    st->fiq_r8_12[i] = (uint32_t)cpu->bankedRegisters[1][2 + i];
  }
  /* The current mode's copies live in the general registers. */
  for (int i = 0; i < 5; ++i) {
    if (bank == MGBA_SHIM_FIQ)
      st->fiq_r8_12[i] = st->r[8 + i];
    else
      st->usr_r8_12[i] = st->r[8 + i];
  }
  st->r13_14[bank][0] = st->r[13];
  st->r13_14[bank][1] = st->r[14];
  st->spsrs[bank] = st->spsr;
}

uint32_t mgba_shim_next_opcode(const struct mgba_shim* shim) {
  return shim->cpu.prefetch[0];
}

void mgba_shim_set_flags(struct mgba_shim* shim, uint32_t nzcv) {
  shim->cpu.cpsr.packed =
      (int32_t)(((uint32_t)shim->cpu.cpsr.packed & 0x0FFFFFFFu) | (nzcv & 0xF0000000u));
}

void mgba_shim_timing_changed(struct mgba_shim* shim) {
  set_active_region(&shim->cpu, (uint32_t)shim->cpu.gprs[ARM_PC]);
}

unsigned mgba_shim_bad_fetches(const struct mgba_shim* shim) {
  return shim->bad_fetches;
}

/* Execution. */

static int cond_passes(uint32_t cond, uint32_t cpsr) {
  const int n = (cpsr >> 31) & 1, z = (cpsr >> 30) & 1, c = (cpsr >> 29) & 1, v = (cpsr >> 28) & 1;
  switch (cond) {
    case 0x0:
      return z;
    case 0x1:
      return !z;
    case 0x2:
      return c;
    case 0x3:
      return !c;
    case 0x4:
      return n;
    case 0x5:
      return !n;
    case 0x6:
      return v;
    case 0x7:
      return !v;
    case 0x8:
      return c && !z;
    case 0x9:
      return !c || z;
    case 0xA:
      return n == v;
    case 0xB:
      return n != v;
    case 0xC:
      return !z && n == v;
    case 0xD:
      return z || n != v;
    case 0xE:
      return 1;
    default:
      return 0;
  }
}

/* Loads (single and multiple) and multiplies: libmgba makes the instruction fetch during them
 * non-sequential, as the GBA's memory has it. The ARM7TDMI manual counts it sequential (LDR
 * 1S + 1N + 1I, LDM nS + 1N + 1I, MUL 1S + mI: the fetch after an internal cycle is merged
 * with it); the difference is taken back. */
static int gba_fetch_charge(const struct ARMCore* cpu, uint32_t op, int thumb, uint32_t cpsr) {
  int load_or_mul;
  if (thumb) {
    const uint32_t hi5 = op & 0xF800, hi7 = op & 0xFE00;
    load_or_mul = hi5 == 0x4800 || hi7 == 0x5600 || hi7 == 0x5800 || hi7 == 0x5A00 ||
                  hi7 == 0x5C00 || hi7 == 0x5E00 || hi5 == 0x6800 || hi5 == 0x7800 ||
                  hi5 == 0x8800 || hi5 == 0x9800 || hi7 == 0xBC00 || hi5 == 0xC800 ||
                  (op & 0xFFC0) == 0x4340;
    return load_or_mul ? (int)cpu->memory.activeNonseqCycles16 - (int)cpu->memory.activeSeqCycles16
                       : 0;
  }
  if (!cond_passes(op >> 28, cpsr)) return 0;
  load_or_mul = ((op & 0x0C100000) == 0x04100000 && (op & 0x02000010) != 0x02000010) ||
                ((op & 0x0E100090) == 0x00100090 && (op & 0x60)) ||
                (op & 0x0E100000) == 0x08100000 || (op & 0x0FC000F0) == 0x00000090 ||
                (op & 0x0F8000F0) == 0x00800090;
  return load_or_mul ? (int)cpu->memory.activeNonseqCycles32 - (int)cpu->memory.activeSeqCycles32
                     : 0;
}

static void after_arm_step(struct ARMCore* cpu) {
  /* ARMv4 ignores bits 1:0 of a value loaded into the PC in ARM state. */
  if (cpu->executionMode == MODE_ARM) cpu->gprs[ARM_PC] &= ~3;
}

int mgba_shim_step(struct mgba_shim* shim) {
  struct ARMCore* cpu = &shim->cpu;
  shim->opcode = cpu->prefetch[0];
  if (cpu->executionMode == MODE_ARM && (shim->opcode & 0x0D200000) == 0x04200000 &&
      (shim->opcode & 0x02000010) != 0x02000010)
    cpu->prefetch[0] = shim->opcode & ~(1u << 21); /* LDRT...: as post-indexed LDR... */
  /* MSR to the CPSR: the word fetched before it, to run after it. */
  const int msr = cpu->executionMode == MODE_ARM && ((shim->opcode & 0x0FF00000) == 0x03200000 ||
                                                     (shim->opcode & 0x0FF000F0) == 0x01200000);
  const uint32_t fetched = cpu->prefetch[1];
  const int charge = gba_fetch_charge(cpu, shim->opcode, cpu->executionMode == MODE_THUMB,
                                      (uint32_t)cpu->cpsr.packed);
  /* Thumb NEG: the operand, for its V flag. */
  const int neg = cpu->executionMode == MODE_THUMB && (shim->opcode & 0xFFC0) == 0x4240;
  const uint32_t operand = neg ? (uint32_t)cpu->gprs[(shim->opcode >> 3) & 7] : 0;
  cpu->cycles = 0;
  cpu->nextEvent = INT32_MAX;
  ARMRun(cpu);
  after_arm_step(cpu);
  if (neg) cpu->cpsr.v = operand == 0x80000000u;
  if (msr && cpu->executionMode == MODE_ARM) cpu->prefetch[0] = fetched;
  return cpu->cycles - charge;
}

int64_t mgba_shim_run(struct mgba_shim* shim, int64_t cycles) {
  struct ARMCore* cpu = &shim->cpu;
  int64_t done = 0;
  shim->running = 1;
  while (done < cycles) {
    int64_t slice = cycles - done;
    if (slice > (1 << 28)) slice = 1 << 28;
    shim->event_at = (int32_t)slice;
    cpu->cycles = 0;
    cpu->nextEvent = shim->event_at;
    /* The loop leaves early when the state changes (ARM <-> Thumb); it then goes on. */
    while (cpu->cycles < shim->event_at) ARMRunLoop(cpu);
    done += cpu->cycles;
  }
  shim->running = 0;
  shim->event_at = INT32_MAX;
  cpu->nextEvent = INT32_MAX;
  return done;
}

int mgba_shim_irq(struct mgba_shim* shim) {
  struct ARMCore* cpu = &shim->cpu;
  if (cpu->cpsr.i) return 0;
  /* The fetch of the instruction the entry replaces (sequential, in the current state). */
  const int fetch = 1 + (int)(cpu->executionMode == MODE_THUMB ? cpu->memory.activeSeqCycles16
                                                               : cpu->memory.activeSeqCycles32);
  cpu->cycles = 0;
  ARMRaiseIRQ(cpu);
  return cpu->cycles + fetch;
}

int mgba_shim_fiq(struct mgba_shim* shim) {
  struct ARMCore* cpu = &shim->cpu;
  if (cpu->cpsr.f) return 0;
  union PSR cpsr = cpu->cpsr;
  unsigned width = cpu->executionMode == MODE_THUMB ? 2 : 4;
  const int fetch = 1 + (int)(cpu->executionMode == MODE_THUMB ? cpu->memory.activeSeqCycles16
                                                               : cpu->memory.activeSeqCycles32);
  ARMSetPrivilegeMode(cpu, MODE_FIQ);
  cpu->cpsr.priv = MODE_FIQ;
  cpu->gprs[ARM_LR] = cpu->gprs[ARM_PC] - (int32_t)width + 4;
  cpu->gprs[ARM_PC] = BASE_FIQ;
  _ARMSetMode(cpu, MODE_ARM);
  int cycles = ARMWritePC(cpu) + fetch;
  cpu->spsr = cpsr;
  cpu->cpsr.i = 1;
  cpu->cpsr.f = 1;
  cpu->nextEvent = INT32_MAX;
  return cycles;
}

int mgba_shim_disassemble(uint32_t opcode, int thumb, uint32_t addr, char* out, int size) {
  struct ARMInstructionInfo info;
  if (size <= 0) return 0;
  out[0] = '\0';
  if (thumb)
    ARMDecodeThumb((uint16_t)opcode, &info);
  else
    ARMDecodeARM(opcode, &info);
  /* The decoder's PC is the address + 8 (+ 4 in Thumb state), as r15 reads. */
  int n = ARMDisassemble(&info, NULL, NULL, addr + (thumb ? 4 : 8), out, size);
  if (n < 0) n = 0;
  if (n >= size) n = size - 1;
  out[n] = '\0';
  return n;
}
