// System core: start-up of the board (sys_init), the master clock, the memory pool, idle sleep,
// the placeholder handlers of the handler table, and the operations on the processor status
// register (modes, critical sections, nested interrupts, a byte spin lock, a compiler barrier).
#ifndef SYSTEM_H
#define SYSTEM_H

#include "common_types.h"

// Processor modes (CPSR bits 4-0).
constexpr uint32 USRMODE = 0x10;
constexpr uint32 FIQMODE = 0x11;
constexpr uint32 IRQMODE = 0x12;
constexpr uint32 SVCMODE = 0x13;
constexpr uint32 ABTMODE = 0x17;
constexpr uint32 UNDMODE = 0x1b;
constexpr uint32 SYSMODE = 0x1f;

// CPSR bits.
constexpr uint32 CPSR_MODE_MASK = 0x1f;
constexpr uint32 CPSR_T = 1u << 5;
constexpr uint32 CPSR_F = 1u << 6;
constexpr uint32 CPSR_I = 1u << 7;

// Master clock in Hz: CLKIN (8 MHz) until sys_init programs the PLL, 64 MHz afterwards.
extern uint32 mclk;

// Brings the board to its working state; the first call of main.
void sys_init(void);

// Memory pool from the end of the image up to the preloaded media (MEDIA_START_ADDRESS),
// never given back. Returns `nbytes` bytes aligned to 4, or NULL, leaving the pool as it was,
// when the request does not fit below the media.
void* getmem(uint32 nbytes);

// Idle mode until the next interrupt; at least one source must be unmasked.
void sleep(void);

// Reads of the status registers.
static inline uint32 cpsr_read(void) {
  uint32 v;
  asm volatile("mrs %0, cpsr" : "=r"(v));
  return v;
}
static inline uint32 spsr_read(void) {
  uint32 v;
  asm volatile("mrs %0, spsr" : "=r"(v));
  return v;
}

// Sets I and F and returns the CPSR as it was.
static inline uint32 int_disable_save(void) {
  uint32 old, tmp;
  asm volatile(
      "mrs %0, cpsr\n\t"
      "orr %1, %0, #0xc0\n\t"
      "msr cpsr_c, %1"
      : "=&r"(old), "=&r"(tmp)
      :
      : "memory");
  return old;
}
// Writes a saved word back to the CPSR control field (I, F, T and the mode).
static inline void int_restore(uint32 saved) {
  asm volatile("msr cpsr_c, %0" : : "r"(saved) : "memory");
}

#define NOP asm volatile("nop")

// CPSR mode field := mode; other bits unchanged.
#define SET_OPMODE(mode)                                  \
  do {                                                    \
    uint32 cpsr_tmp_;                                     \
    asm volatile(                                         \
        "mrs %0, cpsr\n\t"                                \
        "bic %0, %0, #0x1f\n\t"                           \
        "orr %0, %0, %1\n\t"                              \
        "msr cpsr_c, %0"                                  \
        : "=&r"(cpsr_tmp_)                                \
        : "r"(static_cast<uint32>(mode) & CPSR_MODE_MASK) \
        : "memory");                                      \
  } while (0)

// CPSR bit 7 := value (1 refuses IRQ, 0 accepts).
#define SET_IRQFLAG(value)                            \
  do {                                                \
    uint32 cpsr_tmp_;                                 \
    asm volatile(                                     \
        "mrs %0, cpsr\n\t"                            \
        "bic %0, %0, #0x80\n\t"                       \
        "orr %0, %0, %1\n\t"                          \
        "msr cpsr_c, %0"                              \
        : "=&r"(cpsr_tmp_)                            \
        : "r"((static_cast<uint32>(value) & 1u) << 7) \
        : "memory");                                  \
  } while (0)

// CPSR bit 6 := value (1 refuses FIQ, 0 accepts).
#define SET_FIQFLAG(value)                            \
  do {                                                \
    uint32 cpsr_tmp_;                                 \
    asm volatile(                                     \
        "mrs %0, cpsr\n\t"                            \
        "bic %0, %0, #0x40\n\t"                       \
        "orr %0, %0, %1\n\t"                          \
        "msr cpsr_c, %0"                              \
        : "=&r"(cpsr_tmp_)                            \
        : "r"((static_cast<uint32>(value) & 1u) << 6) \
        : "memory");                                  \
  } while (0)

// Critical section. INT_DISABLE keeps the CPSR in a local and sets I and F; the matching
// INT_ENABLE writes exactly that word back to the CPSR control field, so the flags in force
// before come back rather than being enabled unconditionally. The pair opens and closes one
// block: it must appear within one function body, and pairs nest (an inner INT_ENABLE leaves
// interrupts refused; only the outer one restores the flags of before). Write both on their own
// statement, `INT_DISABLE; ... INT_ENABLE;`; names declared between them end at INT_ENABLE.
#define INT_DISABLE \
  {                 \
    const uint32 int_saved_cpsr_ = int_disable_save()
#define INT_ENABLE              \
  int_restore(int_saved_cpsr_); \
  }

// Nested interrupts, inside an IRQ handler: IRQ_NESTING_ENABLE pushes the SPSR onto the IRQ
// stack, switches to SYSMODE with I and F clear and pushes the system-mode link register onto
// the system-mode stack; IRQ_NESTING_DISABLE undoes it in reverse order, back in IRQMODE with I
// set and F clear. Both move stack pointers behind the compiler's back: between them a handler
// may only call functions (with arguments in registers), never use its own locals.
#define IRQ_NESTING_ENABLE    \
  asm volatile(               \
      "sub sp, sp, #4\n\t"    \
      "stmfd sp!, {r0}\n\t"   \
      "mrs r0, spsr\n\t"      \
      "str r0, [sp, #4]\n\t"  \
      "ldmfd sp!, {r0}\n\t"   \
      "msr cpsr_c, #0x1f\n\t" \
      "stmfd sp!, {lr}"       \
      :                       \
      :                       \
      : "memory")
#define IRQ_NESTING_DISABLE   \
  asm volatile(               \
      "ldmfd sp!, {lr}\n\t"   \
      "msr cpsr_c, #0x92\n\t" \
      "stmfd sp!, {r0}\n\t"   \
      "ldr r0, [sp, #4]\n\t"  \
      "msr spsr_cxsf, r0\n\t" \
      "ldmfd sp!, {r0}\n\t"   \
      "add sp, sp, #4"        \
      :                       \
      :                       \
      : "memory")

// Spin lock on the byte at `mutex`: swaps 1 in (swpb) until the value swapped out is 0.
#define LOCK_MUTEX(mutex)                        \
  do {                                           \
    uint32 mutex_old_;                           \
    uint32 mutex_one_ = 1;                       \
    do {                                         \
      asm volatile("swpb %0, %1, [%2]"           \
                   : "=&r"(mutex_old_)           \
                   : "r"(mutex_one_), "r"(mutex) \
                   : "memory");                  \
    } while (mutex_old_ == 1);                   \
  } while (0)
#define UNLOCK_MUTEX(mutex)                        \
  do {                                             \
    *reinterpret_cast<volatile uint8*>(mutex) = 0; \
    asm volatile("" : : : "memory");               \
  } while (0)

// Compiler barrier: no memory access moves across it or stays in a register across it.
#define MEMBAR asm volatile("" : : : "memory")

// Placeholder handlers: each is entered as the exception of its slot, reports itself on the
// console with the address of the faulting instruction and stops the board for good. Drivers put
// them back into their slots when they close.
void isr_SWI_dummy(void);
void isr_UNDEF_dummy(void);
void isr_IRQ_dummy(void);
void isr_FIQ_dummy(void);
void isr_PABORT_dummy(void);
void isr_DABORT_dummy(void);
void isr_ADC_dummy(void);
void isr_RTC_dummy(void);
void isr_UTXD1_dummy(void);
void isr_UTXD0_dummy(void);
void isr_SIO_dummy(void);
void isr_IIC_dummy(void);
void isr_URXD1_dummy(void);
void isr_URXD0_dummy(void);
void isr_TIMER5_dummy(void);
void isr_TIMER4_dummy(void);
void isr_TIMER3_dummy(void);
void isr_TIMER2_dummy(void);
void isr_TIMER1_dummy(void);
void isr_TIMER0_dummy(void);
void isr_UERR01_dummy(void);
void isr_WDT_dummy(void);
void isr_BDMA1_dummy(void);
void isr_BDMA0_dummy(void);
void isr_ZDMA1_dummy(void);
void isr_ZDMA0_dummy(void);
void isr_TICK_dummy(void);
void isr_PB_dummy(void);
void isr_ETHERNET_dummy(void);
void isr_TS_dummy(void);
void isr_KEYPAD_dummy(void);
void isr_USB_dummy(void);

#endif
