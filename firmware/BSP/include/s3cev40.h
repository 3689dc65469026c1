// The Embest S3CEV40 board around the S3C44B0X: memory map, the handler table at the top of RAM
// with one slot per exception and interrupt source, the board roles of the external interrupt
// lines, the keypad debounce delays and the seven-segment latch.
#ifndef S3CEV40_H
#define S3CEV40_H

#include "common_types.h"
#include "s3c44b0x.h"

// Processor name and the board's input clock.
#define CPU "S3C44B0X"
constexpr uint32 CLKIN = 8000000;

// ---- Memory map -------------------------------------------------------------------------------
// ROM in bank 0, the seven-segment latch in bank 1, the keypad window in bank 3, RAM in bank 6.
constexpr uint32 ROM_START_ADDRESS = 0x00000000;
constexpr uint32 ROM_END_ADDRESS = 0x001FFFFF;
constexpr uint32 ROM_SIZE = ROM_END_ADDRESS - ROM_START_ADDRESS + 1;
constexpr uint32 RAM_START_ADDRESS = 0x0C000000;
constexpr uint32 RAM_END_ADDRESS = 0x0C7FFFFF;
constexpr uint32 RAM_SIZE = RAM_END_ADDRESS - RAM_START_ADDRESS + 1;
static_assert(ROM_SIZE == 2u * 1024 * 1024, "2 MB of ROM");
static_assert(RAM_SIZE == 8u * 1024 * 1024, "8 MB of RAM");

constexpr uint32 SEGS_ADDRESS = 0x02140000;    // bank 1, chip select on PB6
constexpr uint32 KEYPAD_ADDRESS = 0x06000000;  // bank 3, chip select on PB8

// Where the firmware image is loaded and where the preloaded pictures and sounds begin: memory
// between the end of the image and MEDIA_START_ADDRESS is free for the pool of getmem.
constexpr uint32 IMAGE_START_ADDRESS = 0x0C100000;
constexpr uint32 MEDIA_START_ADDRESS = 0x0C210000;

// The handler table: 34 words from ISR_TABLE_ADDRESS. Exceptions first, then interrupt source k
// (its bit in INTMSK) at ISR_SOURCE_SLOTS + 4k.
constexpr uint32 ISR_TABLE_ADDRESS = 0x0C7FFF00;
constexpr uint32 ISR_TABLE_WORDS = 34;
constexpr uint32 ISR_SOURCE_SLOTS = ISR_TABLE_ADDRESS + 0x20;
static_assert(ISR_TABLE_ADDRESS + 4 * (ISR_TABLE_WORDS - 1) == 0x0C7FFF84, "last slot");
static_assert(ISR_SOURCE_SLOTS + 4 * (INT_SOURCES - 1) == 0x0C7FFF84, "slot of source 25");
static_assert(ISR_TABLE_ADDRESS + 4 * ISR_TABLE_WORDS <= RAM_END_ADDRESS, "table inside RAM");
static_assert(MEDIA_START_ADDRESS < ISR_TABLE_ADDRESS, "media below the table");

#define ISR_SLOT(addr) (*reinterpret_cast<volatile uint32*>(addr))

#define pISR_RESET ISR_SLOT(0x0C7FFF00)
#define pISR_UNDEF ISR_SLOT(0x0C7FFF04)
#define pISR_SWI ISR_SLOT(0x0C7FFF08)
#define pISR_PABORT ISR_SLOT(0x0C7FFF0C)
#define pISR_DABORT ISR_SLOT(0x0C7FFF10)
// 0x0C7FFF14: the vector at 0x14 has no use; the word is not named.
#define pISR_IRQ ISR_SLOT(0x0C7FFF18)
#define pISR_FIQ ISR_SLOT(0x0C7FFF1C)
#define pISR_ADC ISR_SLOT(0x0C7FFF20)
#define pISR_RTC ISR_SLOT(0x0C7FFF24)
#define pISR_UTXD1 ISR_SLOT(0x0C7FFF28)
#define pISR_UTXD0 ISR_SLOT(0x0C7FFF2C)
#define pISR_SIO ISR_SLOT(0x0C7FFF30)
#define pISR_IIC ISR_SLOT(0x0C7FFF34)
#define pISR_URXD1 ISR_SLOT(0x0C7FFF38)
#define pISR_URXD0 ISR_SLOT(0x0C7FFF3C)
#define pISR_TIMER5 ISR_SLOT(0x0C7FFF40)
#define pISR_TIMER4 ISR_SLOT(0x0C7FFF44)
#define pISR_TIMER3 ISR_SLOT(0x0C7FFF48)
#define pISR_TIMER2 ISR_SLOT(0x0C7FFF4C)
#define pISR_TIMER1 ISR_SLOT(0x0C7FFF50)
#define pISR_TIMER0 ISR_SLOT(0x0C7FFF54)
#define pISR_UERR01 ISR_SLOT(0x0C7FFF58)
#define pISR_WDT ISR_SLOT(0x0C7FFF5C)
#define pISR_BDMA1 ISR_SLOT(0x0C7FFF60)
#define pISR_BDMA0 ISR_SLOT(0x0C7FFF64)
#define pISR_ZDMA1 ISR_SLOT(0x0C7FFF68)
#define pISR_ZDMA0 ISR_SLOT(0x0C7FFF6C)
#define pISR_TICK ISR_SLOT(0x0C7FFF70)
#define pISR_PB ISR_SLOT(0x0C7FFF74)
#define pISR_ETHERNET ISR_SLOT(0x0C7FFF78)
#define pISR_TS ISR_SLOT(0x0C7FFF7C)
#define pISR_KEYPAD ISR_SLOT(0x0C7FFF80)
#define pISR_USB ISR_SLOT(0x0C7FFF84)

// The address of a handler as stored in its slot.
#define ISR_ADDRESS(isr) (reinterpret_cast<uint32>(isr))

// ---- Board roles of the external interrupt lines ----------------------------------------------
constexpr uint32 BIT_PB = BIT_EINT4567;  // EINT4..7: IDE lines and the two push buttons
constexpr uint32 BIT_ETHERNET = BIT_EINT3;
constexpr uint32 BIT_TS = BIT_EINT2;      // touch screen
constexpr uint32 BIT_KEYPAD = BIT_EINT1;  // the keypad's any-key line on PG1
constexpr uint32 BIT_USB = BIT_EINT0;

// EXTINTPND bits of the lines sharing BIT_PB.
constexpr uint32 BIT_IDE_DMACK = BIT_EINT4;
constexpr uint32 BIT_IDE_INTRQ = BIT_EINT5;
constexpr uint32 BIT_LEFTPB = BIT_EINT6;
constexpr uint32 BIT_RIGHTPB = BIT_EINT7;

// ---- Keypad debounce delays, in milliseconds --------------------------------------------------
constexpr uint32 KEYPAD_KEYDOWN_DELAY = 30;  // after the any-key line falls
constexpr uint32 KEYPAD_KEYUP_DELAY = 100;   // after it rises again

// ---- Seven-segment latch ----------------------------------------------------------------------
// Write-only byte; a 0 bit lights its segment.
#define SEGS (*reinterpret_cast<volatile uint8*>(SEGS_ADDRESS))

#endif
