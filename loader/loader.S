/*
 * Resident loader ROM of the S3CEV40 board, for bank 0 at address 0.
 *
 * At reset it programs the memory controller (BWSCON .. MRSRB7), gives every processor mode the
 * firmware uses a stack at the top of RAM below the handler table, and starts the firmware image
 * at its entry point `main`, in supervisor mode with IRQ and FIQ refused. The watchdog and the
 * interrupt controller are left as reset leaves them: the firmware sets them up itself.
 *
 * Where `main` is: the ROM word at offset 0x100 (BOOT_ENTRY) holds the entry address of the
 * image. Whoever places the image in RAM writes its ELF entry point there (the virtual board
 * does so whenever it loads an image; a programmer of a real ROM patches the word). A word of 0
 * means "no image": the loader then waits forever.
 *
 * Exceptions and interrupts. The loader owns the vectors and dispatches each one to the handler
 * whose address the firmware stored in the RAM handler table at 0x0c7fff00: undefined
 * instruction 0x0c7fff04, software interrupt 0x0c7fff08, prefetch abort 0x0c7fff0c, data abort
 * 0x0c7fff10, IRQ 0x0c7fff18, FIQ 0x0c7fff1c, and interrupt source k (its bit in INTMSK) at
 * 0x0c7fff20 + 4k. The reset slot 0x0c7fff00 and the word 0x0c7fff14 are not used. Each dispatch
 * reaches the handler with the state of the exception entry intact: every register, the mode,
 * LR and SPSR of the mode (the mode's stack below its stack pointer is used for one scratch
 * word and the handler address, and is back as it was when the handler starts).
 *  - Vectored IRQ mode: the interrupt controller branches to the source's vector (0x20 .. 0xc0),
 *    whose code jumps through the source's slot.
 *  - Non-vectored IRQ mode: the IRQ vector 0x18 reads I_ISPR, which holds the bit of the source
 *    being serviced, and jumps through that source's slot; with I_ISPR 0 it jumps through the
 *    IRQ slot 0x0c7fff18.
 */

        .equ ISR_TABLE,     0x0c7fff00
        .equ pISR_UNDEF,    ISR_TABLE + 0x04
        .equ pISR_SWI,      ISR_TABLE + 0x08
        .equ pISR_PABORT,   ISR_TABLE + 0x0c
        .equ pISR_DABORT,   ISR_TABLE + 0x10
        .equ pISR_IRQ,      ISR_TABLE + 0x18
        .equ pISR_FIQ,      ISR_TABLE + 0x1c
        .equ ISR_SOURCES,   ISR_TABLE + 0x20       /* slot of source k: ISR_SOURCES + 4k */

        .equ I_ISPR,        0x01e00020
        .equ MEMCTL,        0x01c80000              /* BWSCON, then 12 more registers */

        /* Mode values and the I and F bits of the CPSR. */
        .equ MODE_USR,      0x10
        .equ MODE_FIQ,      0x11
        .equ MODE_IRQ,      0x12
        .equ MODE_SVC,      0x13
        .equ MODE_ABT,      0x17
        .equ MODE_UND,      0x1b
        .equ MODE_SYS,      0x1f
        .equ NO_INT,        0xc0

        /* Stacks, from the handler table downwards. */
        .equ UND_STACK,     ISR_TABLE               /* 1 KB */
        .equ ABT_STACK,     UND_STACK - 0x400       /* 1 KB */
        .equ FIQ_STACK,     ABT_STACK - 0x400       /* 1 KB */
        .equ IRQ_STACK,     FIQ_STACK - 0x400       /* 16 KB */
        .equ SYS_STACK,     IRQ_STACK - 0x4000      /* 8 KB */
        .equ SVC_STACK,     SYS_STACK - 0x2000      /* the rest, down towards the media */

        .equ BOOT_ENTRY,    0x100

        .syntax unified
        .arm
        .section .text.loader, "ax"
        .global _start
_start:

/* ---- Vectors ------------------------------------------------------------------------------ */
        .org 0x00
        b       reset
        b       undef_entry                         /* 0x04 */
        b       swi_entry                           /* 0x08 */
        b       pabort_entry                        /* 0x0c */
        b       dabort_entry                        /* 0x10 */
        b       .                                   /* 0x14: no use */
        b       irq_entry                           /* 0x18: non-vectored IRQ */
        b       fiq_entry                           /* 0x1c */

/* Vectored IRQ: one word per vector address; the ones no source uses go to the non-vectored
 * dispatch, which finds the source from I_ISPR. Source numbers are the INTMSK bits. */
        .org 0x20
        b       src25                               /* 0x20 EINT0 */
        b       src24                               /* 0x24 EINT1 */
        b       src23                               /* 0x28 EINT2 */
        b       src22                               /* 0x2c EINT3 */
        b       src21                               /* 0x30 EINT4567 */
        b       src20                               /* 0x34 TICK */
        b       irq_entry                           /* 0x38 */
        b       irq_entry                           /* 0x3c */
        b       src19                               /* 0x40 ZDMA0 */
        b       src18                               /* 0x44 ZDMA1 */
        b       src17                               /* 0x48 BDMA0 */
        b       src16                               /* 0x4c BDMA1 */
        b       src15                               /* 0x50 WDT */
        b       src14                               /* 0x54 UERR01 */
        b       irq_entry                           /* 0x58 */
        b       irq_entry                           /* 0x5c */
        b       src13                               /* 0x60 TIMER0 */
        b       src12                               /* 0x64 TIMER1 */
        b       src11                               /* 0x68 TIMER2 */
        b       src10                               /* 0x6c TIMER3 */
        b       src9                                /* 0x70 TIMER4 */
        b       src8                                /* 0x74 TIMER5 */
        b       irq_entry                           /* 0x78 */
        b       irq_entry                           /* 0x7c */
        b       src7                                /* 0x80 URXD0 */
        b       src6                                /* 0x84 URXD1 */
        b       src5                                /* 0x88 IIC */
        b       src4                                /* 0x8c SIO */
        b       src3                                /* 0x90 UTXD0 */
        b       src2                                /* 0x94 UTXD1 */
        b       irq_entry                           /* 0x98 */
        b       irq_entry                           /* 0x9c */
        b       src1                                /* 0xa0 RTC */
        b       irq_entry                           /* 0xa4 */
        b       irq_entry                           /* 0xa8 */
        b       irq_entry                           /* 0xac */
        b       irq_entry                           /* 0xb0 */
        b       irq_entry                           /* 0xb4 */
        b       irq_entry                           /* 0xb8 */
        b       irq_entry                           /* 0xbc */
        b       src0                                /* 0xc0 ADC */

/* ---- Entry word --------------------------------------------------------------------------- */
        .org BOOT_ENTRY
boot_entry:
        .word   0                                   /* written with the image's entry point */

/* ---- Reset -------------------------------------------------------------------------------- */
reset:
        msr     cpsr_c, #(MODE_SVC | NO_INT)

        /* Memory controller: the 13 registers from BWSCON, in address order. */
        adr     r0, memctl_values
        ldr     r1, =MEMCTL
        mov     r2, #13
1:      ldr     r3, [r0], #4
        str     r3, [r1], #4
        subs    r2, r2, #1
        bne     1b

        /* A stack for each mode, every mode entered with IRQ and FIQ refused. */
        msr     cpsr_c, #(MODE_UND | NO_INT)
        ldr     sp, =UND_STACK
        msr     cpsr_c, #(MODE_ABT | NO_INT)
        ldr     sp, =ABT_STACK
        msr     cpsr_c, #(MODE_FIQ | NO_INT)
        ldr     sp, =FIQ_STACK
        msr     cpsr_c, #(MODE_IRQ | NO_INT)
        ldr     sp, =IRQ_STACK
        msr     cpsr_c, #(MODE_SYS | NO_INT)
        ldr     sp, =SYS_STACK
        msr     cpsr_c, #(MODE_SVC | NO_INT)
        ldr     sp, =SVC_STACK

        /* Start the image at main, in supervisor mode. */
        ldr     r0, boot_entry
        cmp     r0, #0
        beq     no_image
        mov     lr, #0
        mov     pc, r0
no_image:
        b       no_image

/* Memory controller values, BWSCON to MRSRB7:
 *  BWSCON    bank 1 (seven-segment latch) and bank 3 (keypad) 8 bits wide, banks 2, 4, 5, 6, 7
 *            16 bits wide; bank 0 follows the boot pins.
 *  BANKCON0  ROM: 7-cycle access.  BANKCON1, BANKCON3: the slow board latches, every timing at
 *            its longest.  BANKCON2, 4, 5: 7-cycle access.
 *  BANKCON6, 7  SDRAM, RAS-to-CAS 2 cycles, 8-bit column address.
 *  REFRESH   auto refresh on, Trp 2 cycles, Trc 7 cycles, count 1051 (about 15.6 us at 64 MHz).
 *  BANKSIZE  banks 6 and 7 mapped 8 MB each.
 *  MRSRB6, MRSRB7  CAS latency 2. */
        .align 2
memctl_values:
        .word   0x11110100                          /* BWSCON */
        .word   0x00000700                          /* BANKCON0 */
        .word   0x00007ffc                          /* BANKCON1 */
        .word   0x00000700                          /* BANKCON2 */
        .word   0x00007ffc                          /* BANKCON3 */
        .word   0x00000700                          /* BANKCON4 */
        .word   0x00000700                          /* BANKCON5 */
        .word   0x00018000                          /* BANKCON6 */
        .word   0x00018000                          /* BANKCON7 */
        .word   0x008c041b                          /* REFRESH */
        .word   0x00000006                          /* BANKSIZE */
        .word   0x00000020                          /* MRSRB6 */
        .word   0x00000020                          /* MRSRB7 */

        .ltorg

/* ---- Dispatch through the handler table --------------------------------------------------- */

/* Jumps to the handler stored at `slot`, leaving every register and the mode's SP, LR and SPSR
 * as the exception entry left them: a word below SP receives the handler address, r0 is kept on
 * the stack meanwhile, and one ldmfd restores r0 and pops the address into the PC. */
        .macro  DISPATCH slot
        sub     sp, sp, #4
        stmfd   sp!, {r0}
        ldr     r0, =\slot
        ldr     r0, [r0]
        str     r0, [sp, #4]
        ldmfd   sp!, {r0, pc}
        .endm

undef_entry:    DISPATCH pISR_UNDEF
swi_entry:      DISPATCH pISR_SWI
pabort_entry:   DISPATCH pISR_PABORT
dabort_entry:   DISPATCH pISR_DABORT
fiq_entry:      DISPATCH pISR_FIQ

        .irp    k, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25
src\k:  DISPATCH (ISR_SOURCES + 4 * \k)
        .endr

        .ltorg

/* Non-vectored IRQ: the slot of the source whose bit is set in I_ISPR, or the IRQ slot when no
 * bit is set. r0 to r2 and the condition flags are kept and restored before the jump. */
irq_entry:
        sub     sp, sp, #4
        stmfd   sp!, {r0-r2}
        mrs     r2, cpsr
        ldr     r0, =I_ISPR
        ldr     r0, [r0]
        cmp     r0, #0
        ldreq   r1, =pISR_IRQ
        beq     2f
        ldr     r1, =ISR_SOURCES
1:      movs    r0, r0, lsr #1                      /* next bit into the carry */
        bcs     2f
        add     r1, r1, #4
        b       1b
2:      ldr     r1, [r1]
        str     r1, [sp, #12]
        msr     cpsr_f, r2
        ldmfd   sp!, {r0-r2, pc}

        .ltorg
