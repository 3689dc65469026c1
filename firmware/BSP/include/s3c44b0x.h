// Special-function registers of the Samsung S3C44B0X, named as the chip names them: every
// register is a volatile 32-bit word at its fixed address. Also the interrupt bit names shared
// by INTMSK, INTPND, INTMOD, I_ISPR and I_ISPC, and the EXTINTPND bits of EINT4..EINT7.
#ifndef S3C44B0X_H
#define S3C44B0X_H

#include "common_types.h"

// Turns constant addresses into register names that drivers read and assign like plain variables,
// so the definitions here take no storage and have no set-up of their own. Block bases and strides
// give the addresses, and the bit constants are masks to combine with the register values. The
// pointer is volatile because the hardware changes these words and reacts to accesses: a polling
// loop must read again on every pass, and no write may be merged or dropped. Drivers and handlers
// share the registers, so a read-modify-write that a handler could interrupt needs a critical
// section.
#define S3C_REG32(addr) (*reinterpret_cast<volatile uint32*>(addr))

// Block bases, used where a block repeats at a fixed stride.
constexpr uint32 SFR_BASE = 0x01C00000;
// Inclusive end: the size of the area is SFR_END - SFR_BASE + 1 = 0x400000 bytes, 4 MB.
constexpr uint32 SFR_END = 0x01FFFFFF;
constexpr uint32 MEMCTL_BASE = 0x01C80000;
constexpr uint32 UART0_BASE = 0x01D00000;
constexpr uint32 UART1_BASE = 0x01D04000;
// Moves a UART0 register address to its UART1 twin, which works because both ports use the same
// offsets: UTXH0 at 0x01D00020 plus 0x4000 is UTXH1 at 0x01D04020.
constexpr uint32 UART_STRIDE = UART1_BASE - UART0_BASE;
constexpr uint32 TIMERS_BASE = 0x01D50000;
// In bytes: three words for each of timers 0 to 4 (TCNTB, TCMPB, TCNTO). Timer 2 therefore begins
// at 0x01D50000 + 0x0C + 2 * 12 = 0x01D50024.
constexpr uint32 TIMER_STRIDE = 12;
constexpr uint32 ZDMA0_BASE = 0x01E80000;
// The channels lie 0x20 apart, room for eight words, of which seven are named.
constexpr uint32 ZDMA1_BASE = 0x01E80020;
constexpr uint32 BDMA0_BASE = 0x01F80000;
constexpr uint32 BDMA1_BASE = 0x01F80020;

// These checks cost nothing at run time; they stop the build if an edited base or stride would
// move registers away from their fixed addresses.
static_assert(UART_STRIDE == 0x4000, "UART1 lies 0x4000 above UART0");
static_assert(TIMERS_BASE + 0x0C + 4 * TIMER_STRIDE == 0x01D5003C, "TCNTB4");
static_assert(TIMERS_BASE + 0x14 + 4 * TIMER_STRIDE == 0x01D50044, "TCNTO4");
// BWSCON takes word 0 of the block, so the control register of bank n is word n + 1; bank 7 is
// word 8, offset 0x20.
static_assert(MEMCTL_BASE + 4 * 8 == 0x01C80020, "BANKCON7");

// ---- System -----------------------------------------------------------------------------------
#define SYSCFG S3C_REG32(0x01C00000)
#define NCACHBE0 S3C_REG32(0x01C00004)
#define NCACHBE1 S3C_REG32(0x01C00008)
#define SBUSCON S3C_REG32(0x01C40000)

// ---- Memory controller ------------------------------------------------------------------------
#define BWSCON S3C_REG32(MEMCTL_BASE + 0x00)
#define BANKCON0 S3C_REG32(MEMCTL_BASE + 0x04)
#define BANKCON1 S3C_REG32(MEMCTL_BASE + 0x08)
#define BANKCON2 S3C_REG32(MEMCTL_BASE + 0x0C)
#define BANKCON3 S3C_REG32(MEMCTL_BASE + 0x10)
#define BANKCON4 S3C_REG32(MEMCTL_BASE + 0x14)
#define BANKCON5 S3C_REG32(MEMCTL_BASE + 0x18)
#define BANKCON6 S3C_REG32(MEMCTL_BASE + 0x1C)
#define BANKCON7 S3C_REG32(MEMCTL_BASE + 0x20)
#define REFRESH S3C_REG32(MEMCTL_BASE + 0x24)
#define BANKSIZE S3C_REG32(MEMCTL_BASE + 0x28)
#define MRSRB6 S3C_REG32(MEMCTL_BASE + 0x2C)
#define MRSRB7 S3C_REG32(MEMCTL_BASE + 0x30)

// ---- UART0 and UART1 --------------------------------------------------------------------------
#define ULCON0 S3C_REG32(UART0_BASE + 0x00)
#define UCON0 S3C_REG32(UART0_BASE + 0x04)
#define UFCON0 S3C_REG32(UART0_BASE + 0x08)
#define UMCON0 S3C_REG32(UART0_BASE + 0x0C)
#define UTRSTAT0 S3C_REG32(UART0_BASE + 0x10)
// Reading clears the error bits, so read once and keep the value if several errors are to be
// tested.
#define UERSTAT0 S3C_REG32(UART0_BASE + 0x14)
#define UFSTAT0 S3C_REG32(UART0_BASE + 0x18)
#define UMSTAT0 S3C_REG32(UART0_BASE + 0x1C)
#define UTXH0 S3C_REG32(UART0_BASE + 0x20)
// A read has a side effect: it takes the received byte out of the port, so a second read does not
// return the same byte again.
#define URXH0 S3C_REG32(UART0_BASE + 0x24)
#define UBRDIV0 S3C_REG32(UART0_BASE + 0x28)

#define ULCON1 S3C_REG32(UART1_BASE + 0x00)
#define UCON1 S3C_REG32(UART1_BASE + 0x04)
#define UFCON1 S3C_REG32(UART1_BASE + 0x08)
#define UMCON1 S3C_REG32(UART1_BASE + 0x0C)
#define UTRSTAT1 S3C_REG32(UART1_BASE + 0x10)
#define UERSTAT1 S3C_REG32(UART1_BASE + 0x14)
#define UFSTAT1 S3C_REG32(UART1_BASE + 0x18)
#define UMSTAT1 S3C_REG32(UART1_BASE + 0x1C)
#define UTXH1 S3C_REG32(UART1_BASE + 0x20)
#define URXH1 S3C_REG32(UART1_BASE + 0x24)
#define UBRDIV1 S3C_REG32(UART1_BASE + 0x28)

// UTRSTATn bits.
constexpr uint32 UTRSTAT_RX_READY = 1u << 0;
// There is room for another byte, but the one before may still be on its way out of the shifter.
constexpr uint32 UTRSTAT_TX_BUFFER_EMPTY = 1u << 1;
// Buffer and shifter are both empty. This is the bit to wait for before changing the baud rate or
// stopping the UART clock, since either would damage a byte still being sent.
constexpr uint32 UTRSTAT_TX_EMPTY = 1u << 2;
// UFSTATn fields.
constexpr uint32 UFSTAT_RX_COUNT = 0xFu << 0;
// The mask leaves the count in place, so shift it down by 4: a status of 0x0050 gives 0x50 >> 4 =
// 5 bytes waiting.
constexpr uint32 UFSTAT_TX_COUNT = 0xFu << 4;
// A four-bit count ends at 15 while the FIFO holds 16 bytes, so a full FIFO cannot be told from
// the count alone; test this bit as well.
constexpr uint32 UFSTAT_RX_FULL = 1u << 8;
constexpr uint32 UFSTAT_TX_FULL = 1u << 9;

// ---- SIO --------------------------------------------------------------------------------------
#define SIOCON S3C_REG32(0x01D14000)
#define SIODAT S3C_REG32(0x01D14004)
#define SBRDR S3C_REG32(0x01D14008)
#define ITVCNT S3C_REG32(0x01D1400C)
#define DCNTZ S3C_REG32(0x01D14010)

// ---- IIS --------------------------------------------------------------------------------------
#define IISCON S3C_REG32(0x01D18000)
#define IISMOD S3C_REG32(0x01D18004)
#define IISPSR S3C_REG32(0x01D18008)
#define IISFCON S3C_REG32(0x01D1800C)
#define IISFIF S3C_REG32(0x01D18010)

// ---- I/O ports --------------------------------------------------------------------------------
#define PCONA S3C_REG32(0x01D20000)
#define PDATA S3C_REG32(0x01D20004)
#define PCONB S3C_REG32(0x01D20008)
#define PDATB S3C_REG32(0x01D2000C)
#define PCONC S3C_REG32(0x01D20010)
#define PDATC S3C_REG32(0x01D20014)
// A 1 bit switches the pull-up of its pin off, a 0 bit switches it on. Ports A and B have no such
// register, so their groups are two words long instead of three.
#define PUPC S3C_REG32(0x01D20018)
#define PCOND S3C_REG32(0x01D2001C)
#define PDATD S3C_REG32(0x01D20020)
#define PUPD S3C_REG32(0x01D20024)
#define PCONE S3C_REG32(0x01D20028)
#define PDATE S3C_REG32(0x01D2002C)
#define PUPE S3C_REG32(0x01D20030)
#define PCONF S3C_REG32(0x01D20034)
#define PDATF S3C_REG32(0x01D20038)
#define PUPF S3C_REG32(0x01D2003C)
#define PCONG S3C_REG32(0x01D20040)
#define PDATG S3C_REG32(0x01D20044)
#define PUPG S3C_REG32(0x01D20048)
#define SPUCR S3C_REG32(0x01D2004C)
#define EXTINT S3C_REG32(0x01D20050)
// A request is cleared by writing 1 to its bit. Clear it here before clearing BIT_EINT4567 through
// I_ISPC, or the shared source is left pending by the line that still requests.
#define EXTINTPND S3C_REG32(0x01D20054)

// EXTINTPND bits: which of the four lines sharing BIT_EINT4567 requested.
constexpr uint32 BIT_EINT4 = 1u << 0;
constexpr uint32 BIT_EINT5 = 1u << 1;
constexpr uint32 BIT_EINT6 = 1u << 2;
// Several lines can request at once, so test each bit separately: a value of 0x9 means EINT4 and
// EINT7 together.
constexpr uint32 BIT_EINT7 = 1u << 3;

// ---- Watchdog ---------------------------------------------------------------------------------
#define WTCON S3C_REG32(0x01D30000)
#define WTDAT S3C_REG32(0x01D30004)
// Load this before the watchdog is first enabled, because WTDAT is copied into the counter only
// after a time-out.
#define WTCNT S3C_REG32(0x01D30008)

// ---- A/D converter ----------------------------------------------------------------------------
#define ADCCON S3C_REG32(0x01D40000)
#define ADCPSR S3C_REG32(0x01D40004)
#define ADCDAT S3C_REG32(0x01D40008)

// ---- PWM timers -------------------------------------------------------------------------------
#define TCFG0 S3C_REG32(TIMERS_BASE + 0x00)
#define TCFG1 S3C_REG32(TIMERS_BASE + 0x04)
// One register controls all the timers, so a change for one must keep the bits of the others. The
// first start of a timer needs a manual update to bring its buffers into the counter, and that bit
// must be cleared again before the timer runs.
#define TCON S3C_REG32(TIMERS_BASE + 0x08)
#define TCNTB0 S3C_REG32(TIMERS_BASE + 0x0C + 0 * TIMER_STRIDE)
#define TCMPB0 S3C_REG32(TIMERS_BASE + 0x10 + 0 * TIMER_STRIDE)
// Shows the running count; TCNTB0 holds only the value for the next load.
#define TCNTO0 S3C_REG32(TIMERS_BASE + 0x14 + 0 * TIMER_STRIDE)
#define TCNTB1 S3C_REG32(TIMERS_BASE + 0x0C + 1 * TIMER_STRIDE)
#define TCMPB1 S3C_REG32(TIMERS_BASE + 0x10 + 1 * TIMER_STRIDE)
#define TCNTO1 S3C_REG32(TIMERS_BASE + 0x14 + 1 * TIMER_STRIDE)
#define TCNTB2 S3C_REG32(TIMERS_BASE + 0x0C + 2 * TIMER_STRIDE)
#define TCMPB2 S3C_REG32(TIMERS_BASE + 0x10 + 2 * TIMER_STRIDE)
#define TCNTO2 S3C_REG32(TIMERS_BASE + 0x14 + 2 * TIMER_STRIDE)
#define TCNTB3 S3C_REG32(TIMERS_BASE + 0x0C + 3 * TIMER_STRIDE)
#define TCMPB3 S3C_REG32(TIMERS_BASE + 0x10 + 3 * TIMER_STRIDE)
#define TCNTO3 S3C_REG32(TIMERS_BASE + 0x14 + 3 * TIMER_STRIDE)
#define TCNTB4 S3C_REG32(TIMERS_BASE + 0x0C + 4 * TIMER_STRIDE)
#define TCMPB4 S3C_REG32(TIMERS_BASE + 0x10 + 4 * TIMER_STRIDE)
#define TCNTO4 S3C_REG32(TIMERS_BASE + 0x14 + 4 * TIMER_STRIDE)
// Timer 5 has no compare register, so its two words break the stride: TCNTO5 is at 0x4C, where the
// pattern would put it at 0x50. Code that steps by TIMER_STRIDE must stop at timer 4.
#define TCNTB5 S3C_REG32(0x01D50048)
#define TCNTO5 S3C_REG32(0x01D5004C)

// ---- IIC --------------------------------------------------------------------------------------
#define IICCON S3C_REG32(0x01D60000)
#define IICSTAT S3C_REG32(0x01D60004)
#define IICADD S3C_REG32(0x01D60008)
#define IICDS S3C_REG32(0x01D6000C)

// ---- RTC --------------------------------------------------------------------------------------
#define RTCCON S3C_REG32(0x01D70040)
#define RTCALM S3C_REG32(0x01D70050)
#define ALMSEC S3C_REG32(0x01D70054)
#define ALMMIN S3C_REG32(0x01D70058)
#define ALMHOUR S3C_REG32(0x01D7005C)
#define ALMDAY S3C_REG32(0x01D70060)
#define ALMMON S3C_REG32(0x01D70064)
#define ALMYEAR S3C_REG32(0x01D70068)
#define RTCRST S3C_REG32(0x01D7006C)
// The counters hold BCD, so 59 seconds reads as 0x59 and must be converted to and from the plain
// numbers of rtc_time_t.
#define BCDSEC S3C_REG32(0x01D70070)
#define BCDMIN S3C_REG32(0x01D70074)
#define BCDHOUR S3C_REG32(0x01D70078)
#define BCDDAY S3C_REG32(0x01D7007C)
// Day of the week, 1 to 7; the day of the month is in BCDDAY.
#define BCDDATE S3C_REG32(0x01D70080)
#define BCDMON S3C_REG32(0x01D70084)
#define BCDYEAR S3C_REG32(0x01D70088)
#define TICNT S3C_REG32(0x01D7008C)

// ---- Clock and power --------------------------------------------------------------------------
#define PLLCON S3C_REG32(0x01D80000)
#define CLKCON S3C_REG32(0x01D80004)
#define CLKSLOW S3C_REG32(0x01D80008)
// Sets how long the PLL may settle after a change, so it must be written before PLLCON.
#define LOCKTIME S3C_REG32(0x01D8000C)

// CLKCON bits below the device clock enables.
constexpr uint32 CLKCON_STOP = 1u << 0;
constexpr uint32 CLKCON_SL_IDLE = 1u << 1;
// These three modes fill bits 0 to 2, which is why the device numbers in power.h begin at 3. A
// change to a device bit must leave them at 0, or the processor enters the mode.
constexpr uint32 CLKCON_IDLE = 1u << 2;

// ---- Interrupt controller ---------------------------------------------------------------------
#define INTCON S3C_REG32(0x01E00000)
// Shows masked requests too, so a set bit does not mean that a handler will run. It is cleared
// through I_ISPC or F_ISPC, not by writing here.
#define INTPND S3C_REG32(0x01E00004)
#define INTMOD S3C_REG32(0x01E00008)
// A 1 bit blocks its source, so enabling a source means clearing its bit.
#define INTMSK S3C_REG32(0x01E0000C)
#define I_PSLV S3C_REG32(0x01E00010)
#define I_PMST S3C_REG32(0x01E00014)
#define I_CSLV S3C_REG32(0x01E00018)
#define I_CMST S3C_REG32(0x01E0001C)
#define I_ISPR S3C_REG32(0x01E00020)
// Writing 1 ends the request of that source. Assign the single bit instead of using |=, since this
// register is meant for writing only. A handler that leaves it out is entered again as soon as it
// returns.
#define I_ISPC S3C_REG32(0x01E00024)
#define F_ISPR S3C_REG32(0x01E00038)
#define F_ISPC S3C_REG32(0x01E0003C)

// INTCON bits.
constexpr uint32 INTCON_FIQ_OFF = 1u << 0;
constexpr uint32 INTCON_IRQ_OFF = 1u << 1;
// The two bits below switch off when set, so FIQ off, IRQ on and non-vectored is 1 + 4 = 0x5.
constexpr uint32 INTCON_NON_VECTORED = 1u << 2;

// Interrupt sources: bit k of INTMSK, INTPND, INTMOD, I_ISPR and I_ISPC.
constexpr uint32 BIT_ADC = 1u << 0;
constexpr uint32 BIT_RTC = 1u << 1;
constexpr uint32 BIT_UTXD1 = 1u << 2;
constexpr uint32 BIT_UTXD0 = 1u << 3;
constexpr uint32 BIT_SIO = 1u << 4;
constexpr uint32 BIT_IIC = 1u << 5;
constexpr uint32 BIT_URXD1 = 1u << 6;
constexpr uint32 BIT_URXD0 = 1u << 7;
constexpr uint32 BIT_TIMER5 = 1u << 8;
constexpr uint32 BIT_TIMER4 = 1u << 9;
constexpr uint32 BIT_TIMER3 = 1u << 10;
constexpr uint32 BIT_TIMER2 = 1u << 11;
constexpr uint32 BIT_TIMER1 = 1u << 12;
constexpr uint32 BIT_TIMER0 = 1u << 13;
// Shared by both UARTs; UERSTAT0 and UERSTAT1 tell which port had the error.
constexpr uint32 BIT_UERR01 = 1u << 14;
constexpr uint32 BIT_WDT = 1u << 15;
constexpr uint32 BIT_BDMA1 = 1u << 16;
constexpr uint32 BIT_BDMA0 = 1u << 17;
constexpr uint32 BIT_ZDMA1 = 1u << 18;
constexpr uint32 BIT_ZDMA0 = 1u << 19;
// The bit number also selects the handler slot: source 20 is at ISR_SOURCE_SLOTS + 4 * 20 =
// 0x0C7FFF70, the address of pISR_TICK.
constexpr uint32 BIT_TICK = 1u << 20;
constexpr uint32 BIT_EINT4567 = 1u << 21;
constexpr uint32 BIT_EINT3 = 1u << 22;
constexpr uint32 BIT_EINT2 = 1u << 23;
constexpr uint32 BIT_EINT1 = 1u << 24;
constexpr uint32 BIT_EINT0 = 1u << 25;
// Not a source but the mask over all of them: while it is set in INTMSK, clearing a source's own
// bit has no effect.
constexpr uint32 BIT_GLOBAL = 1u << 26;
constexpr uint32 BIT_ALLMSK = 0x07FFFFFFu;  // every source and the global mask

// A count, not an index: the last source is 25, BIT_EINT0. Bit 26 is left out because it has no
// handler slot.
constexpr uint32 INT_SOURCES = 26;  // sources 0..25

// ---- General DMA ------------------------------------------------------------------------------
#define ZDCON0 S3C_REG32(ZDMA0_BASE + 0x00)
#define ZDISRC0 S3C_REG32(ZDMA0_BASE + 0x04)
#define ZDIDES0 S3C_REG32(ZDMA0_BASE + 0x08)
#define ZDICNT0 S3C_REG32(ZDMA0_BASE + 0x0C)
// The current registers follow the initial ones in the same order, 0x0C higher, and show how far a
// running transfer has come.
#define ZDCSRC0 S3C_REG32(ZDMA0_BASE + 0x10)
#define ZDCDES0 S3C_REG32(ZDMA0_BASE + 0x14)
#define ZDCCNT0 S3C_REG32(ZDMA0_BASE + 0x18)
#define ZDCON1 S3C_REG32(ZDMA1_BASE + 0x00)
#define ZDISRC1 S3C_REG32(ZDMA1_BASE + 0x04)
#define ZDIDES1 S3C_REG32(ZDMA1_BASE + 0x08)
#define ZDICNT1 S3C_REG32(ZDMA1_BASE + 0x0C)
#define ZDCSRC1 S3C_REG32(ZDMA1_BASE + 0x10)
#define ZDCDES1 S3C_REG32(ZDMA1_BASE + 0x14)
#define ZDCCNT1 S3C_REG32(ZDMA1_BASE + 0x18)

// ---- LCD controller ---------------------------------------------------------------------------
#define LCDCON1 S3C_REG32(0x01F00000)
#define LCDCON2 S3C_REG32(0x01F00004)
#define LCDSADDR1 S3C_REG32(0x01F00008)
#define LCDSADDR2 S3C_REG32(0x01F0000C)
#define LCDSADDR3 S3C_REG32(0x01F00010)
#define REDLUT S3C_REG32(0x01F00014)
#define GREENLUT S3C_REG32(0x01F00018)
#define BLUELUT S3C_REG32(0x01F0001C)
#define DP1_2 S3C_REG32(0x01F00020)
#define DP4_7 S3C_REG32(0x01F00024)
#define DP3_5 S3C_REG32(0x01F00028)
#define DP2_3 S3C_REG32(0x01F0002C)
#define DP5_7 S3C_REG32(0x01F00030)
#define DP3_4 S3C_REG32(0x01F00034)
#define DP4_5 S3C_REG32(0x01F00038)
#define DP6_7 S3C_REG32(0x01F0003C)
// Sits after the dithering patterns at offset 0x40, not next to LCDCON2.
#define LCDCON3 S3C_REG32(0x01F00040)
#define DITHMODE S3C_REG32(0x01F00044)

// ---- Bridge DMA -------------------------------------------------------------------------------
#define BDCON0 S3C_REG32(BDMA0_BASE + 0x00)
#define BDISRC0 S3C_REG32(BDMA0_BASE + 0x04)
#define BDIDES0 S3C_REG32(BDMA0_BASE + 0x08)
#define BDICNT0 S3C_REG32(BDMA0_BASE + 0x0C)
#define BDCSRC0 S3C_REG32(BDMA0_BASE + 0x10)
#define BDCDES0 S3C_REG32(BDMA0_BASE + 0x14)
#define BDCCNT0 S3C_REG32(BDMA0_BASE + 0x18)
// Same offsets as channel 0, 0x20 higher. The bridge clock (BDMA in CLKCON) must run before either
// channel is used.
#define BDCON1 S3C_REG32(BDMA1_BASE + 0x00)
#define BDISRC1 S3C_REG32(BDMA1_BASE + 0x04)
#define BDIDES1 S3C_REG32(BDMA1_BASE + 0x08)
#define BDICNT1 S3C_REG32(BDMA1_BASE + 0x0C)
#define BDCSRC1 S3C_REG32(BDMA1_BASE + 0x10)
#define BDCDES1 S3C_REG32(BDMA1_BASE + 0x14)
#define BDCCNT1 S3C_REG32(BDMA1_BASE + 0x18)

#endif
