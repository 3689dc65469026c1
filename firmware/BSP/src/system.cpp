// System core: sys_init and the port set-up, the handler table's placeholders and the fatal stop,
// the start-up report, the memory pool and idle sleep.

#include "system.h"

#include "common_conf.h"
#include "leds.h"
#include "power.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "segs.h"
#include "uart.h"

#ifndef FW_COMPILER_NAME
#error "the build passes FW_COMPILER_NAME and FW_COMPILER_VERSION"
#endif

// Link-time values (link.ld): the ..._start and ..._end symbols are addresses, the ..._size
// symbols are byte counts carried as addresses.
extern "C" {
extern uint8 _code_start[];
extern uint8 _code_end[];
extern uint8 _code_size[];
extern uint8 _data_start[];
extern uint8 _data_end[];
extern uint8 _data_size[];
extern uint8 _total_size[];
extern uint8 _image_end[];
}

uint32 mclk = CLKIN;

constexpr uint32 PLL_OUTPUT = 64000000;
constexpr uint32 SLOW_OUTPUT = 500000;

static uint32 clk_normal = CLKIN;
static uint32 clk_slow = CLKIN;

// Next free byte of the pool.
static uint8* heap_base = _image_end;

static constexpr uint32 link_value(const uint8* symbol) {
  return reinterpret_cast<uint32>(symbol);
}

// ---- Ports ------------------------------------------------------------------------------------

// One complete configuration of ports C to G and the external interrupt triggers (ports A and B
// are the same in both passes).
struct port_pass_t {
  uint32 pconc, pupc, pcond, pupd, pcone, pupe, pconf, pupf, pcong, pupg, extint;
};

// Every pin of C, D, E, G and PF0..PF6 an output driving high, pull-ups off, every external
// interrupt on the falling edge.
constexpr port_pass_t PORTS_SAFE = {0x55555555, 0xFFFFFFFF, 0x5555,    0xFFFFFFFF,
                                    0x15555,    0xFFFFFFFF, 0x2555,    0xFFFFFFFF,
                                    0x5555,     0xFFFFFFFF, 0x22222222};
// The board's working configuration: IIS on PC0..PC3, the LCD on port D, UART0 and the codec
// clock on port E, EINT0..3, 6, 7 inputs with pull-ups on port G; EINT0 (USB), EINT3 (Ethernet),
// EINT4, EINT5 (IDE) low level, EINT1 (keypad), EINT2 (touch screen), EINT6, EINT7 (push
// buttons) falling edge.
constexpr port_pass_t PORTS_BOARD = {0x5FF555FF, 0x94FB, 0xAAAA, 0xFF, 0x255A9,   0x1FB,
                                     0x251A,     0x74,   0xF5FF, 0x30, 0x22000220};

constexpr uint32 PCONA_BOARD = 0xFE;   // PA9 output (L3 data)
constexpr uint32 PCONB_BOARD = 0x14F;  // memory interface, chip selects of banks 1 and 3,
                                       // PB4, PB5 (L3) and PB9, PB10 (LEDs) outputs
constexpr uint32 ALL_HIGH = 0xFFFFFFFF;

// Data register first (all ones, so a pin that becomes an output drives high from the start),
// then the control register, then the pull-ups (a 1 switches a pull-up off).
static void port_write_pass(const port_pass_t& pass) {
  PDATA = ALL_HIGH;
  PCONA = PCONA_BOARD;
  PDATB = ALL_HIGH;
  PCONB = PCONB_BOARD;
  PDATC = ALL_HIGH;
  PCONC = pass.pconc;
  PUPC = pass.pupc;
  PDATD = ALL_HIGH;
  PCOND = pass.pcond;
  PUPD = pass.pupd;
  PDATE = ALL_HIGH;
  PCONE = pass.pcone;
  PUPE = pass.pupe;
  PDATF = ALL_HIGH;
  PCONF = pass.pconf;
  PUPF = pass.pupf;
  PDATG = ALL_HIGH;
  PCONG = pass.pcong;
  PUPG = pass.pupg;
  SPUCR = 7;
  EXTINT = pass.extint;
}

static __attribute__((noinline)) void port_init(void) {
  port_write_pass(PORTS_SAFE);
  port_write_pass(PORTS_BOARD);
}

// ---- Handler table ----------------------------------------------------------------------------

static __attribute__((noinline)) void install_dummy_isr(void) {
  pISR_SWI = ISR_ADDRESS(isr_SWI_dummy);
  pISR_UNDEF = ISR_ADDRESS(isr_UNDEF_dummy);
  pISR_IRQ = ISR_ADDRESS(isr_IRQ_dummy);
  pISR_FIQ = ISR_ADDRESS(isr_FIQ_dummy);
  pISR_PABORT = ISR_ADDRESS(isr_PABORT_dummy);
  pISR_DABORT = ISR_ADDRESS(isr_DABORT_dummy);
  pISR_ADC = ISR_ADDRESS(isr_ADC_dummy);
  pISR_RTC = ISR_ADDRESS(isr_RTC_dummy);
  pISR_UTXD1 = ISR_ADDRESS(isr_UTXD1_dummy);
  pISR_UTXD0 = ISR_ADDRESS(isr_UTXD0_dummy);
  pISR_SIO = ISR_ADDRESS(isr_SIO_dummy);
  pISR_IIC = ISR_ADDRESS(isr_IIC_dummy);
  pISR_URXD1 = ISR_ADDRESS(isr_URXD1_dummy);
  pISR_URXD0 = ISR_ADDRESS(isr_URXD0_dummy);
  pISR_TIMER5 = ISR_ADDRESS(isr_TIMER5_dummy);
  pISR_TIMER4 = ISR_ADDRESS(isr_TIMER4_dummy);
  pISR_TIMER3 = ISR_ADDRESS(isr_TIMER3_dummy);
  pISR_TIMER2 = ISR_ADDRESS(isr_TIMER2_dummy);
  pISR_TIMER1 = ISR_ADDRESS(isr_TIMER1_dummy);
  pISR_TIMER0 = ISR_ADDRESS(isr_TIMER0_dummy);
  pISR_UERR01 = ISR_ADDRESS(isr_UERR01_dummy);
  pISR_WDT = ISR_ADDRESS(isr_WDT_dummy);
  pISR_BDMA1 = ISR_ADDRESS(isr_BDMA1_dummy);
  pISR_BDMA0 = ISR_ADDRESS(isr_BDMA0_dummy);
  pISR_ZDMA1 = ISR_ADDRESS(isr_ZDMA1_dummy);
  pISR_ZDMA0 = ISR_ADDRESS(isr_ZDMA0_dummy);
  pISR_TICK = ISR_ADDRESS(isr_TICK_dummy);
  pISR_PB = ISR_ADDRESS(isr_PB_dummy);
  pISR_ETHERNET = ISR_ADDRESS(isr_ETHERNET_dummy);
  pISR_TS = ISR_ADDRESS(isr_TS_dummy);
  pISR_KEYPAD = ISR_ADDRESS(isr_KEYPAD_dummy);
  pISR_USB = ISR_ADDRESS(isr_USB_dummy);
}

// ---- Start-up report --------------------------------------------------------------------------

static void put_size_line(const char* label, uint32 bytes) {
  uart0_puts(label);
  uart0_putint(static_cast<int32>(bytes / 1024));
  uart0_puts("KB (");
  uart0_putint(static_cast<int32>(bytes));
  uart0_puts(" B)");
}

static const char* mode_name(uint32 mode) {
  switch (mode) {
    case USRMODE:
      return "USR";
    case FIQMODE:
      return "FIQ";
    case IRQMODE:
      return "IRQ";
    case SVCMODE:
      return "SVC";
    case ABTMODE:
      return "ABT";
    case UNDMODE:
      return "UND";
    case SYSMODE:
      return "SYS";
    default:
      return "";
  }
}

static const char* cache_name(uint32 syscfg) {
  switch ((syscfg >> 1) & 3) {
    case 0:
      return "desactivada";
    case 1:
      return "4 KB";
    case 3:
      return "8 KB";
    default:
      return "";
  }
}

static __attribute__((noinline)) void show_sys_info(void) {
  const uint32 code_start = link_value(_code_start);
  const uint32 code_end = link_value(_code_end);
  const uint32 code_size = link_value(_code_size);
  const uint32 data_start = link_value(_data_start);
  const uint32 data_end = link_value(_data_end);
  const uint32 data_size = link_value(_data_size);
  const uint32 total_size = link_value(_total_size);

  uart0_puts("*******************************************\n");
  uart0_puts("\nVorn Firmware 0.01");
  uart0_puts("\nGestor de colas de cajas, del equipo de firmware de Vorn\n");
  uart0_puts("\nCompilado: ");
  uart0_puts(__DATE__);
  uart0_puts(" (");
  uart0_puts(__TIME__);
  uart0_puts(")");
  uart0_puts("\n- Compilador ......... " FW_COMPILER_NAME " " FW_COMPILER_VERSION);
  uart0_puts("\n- Plataforma ......... Embest S3CEV40");
  uart0_puts("\n- Procesador ......... " CPU " (ARM7TDMI)");

  const uint32 cpsr = cpsr_read();
  uart0_puts("\n    Estado ........... ");
  uart0_puts((cpsr & CPSR_T) ? "Thumb" : "ARM");
  uart0_puts("\n    Modo ............. ");
  uart0_puts(mode_name(cpsr & CPSR_MODE_MASK));
  uart0_puts("\n    Int. IRQ ......... ");
  uart0_puts((cpsr & CPSR_I) ? "Deshabilitadas" : "Habilitadas");
  uart0_puts("\n    Int. FIQ ......... ");
  uart0_puts((cpsr & CPSR_F) ? "Deshabilitadas" : "Habilitadas");

  uart0_puts("\n- Frecuencia ......... ");
  uart0_putint(static_cast<int32>(mclk / 1000000));
  uart0_puts(" MHz");
  uart0_puts("\n- Memoria Cache ...... ");
  uart0_puts(cache_name(SYSCFG));
  uart0_puts("\n- Memoria ROM ........ ");
  uart0_putint(static_cast<int32>(ROM_SIZE / 1048576));
  uart0_puts(" MB");
  uart0_puts("\n- Memoria RAM ........ ");
  uart0_putint(static_cast<int32>(RAM_SIZE / 1048576));
  uart0_puts(" MB");
  uart0_puts("\n- Consola ............ UART0 (");
  static_assert(UART0_IO_METHOD == POOLING, "the report names the polled console");
  uart0_puts("por pooling)\n");

  uart0_puts("\nMemoria total usada: ");
  uart0_putint(static_cast<int32>(total_size / 1024));
  uart0_puts("KB (");
  uart0_putint(static_cast<int32>(total_size));
  uart0_puts(" B, ");
  uart0_putint(static_cast<int32>(100 * total_size / RAM_SIZE));
  uart0_puts("%)");

  put_size_line("\n- Programa ........... ", code_size);
  uart0_puts("\n    Dir. de inicio ... 0x");
  uart0_puthex(code_start);
  uart0_puts("\n    Dir. de fin ...... 0x");
  uart0_puthex(code_end - 1);
  put_size_line("\n- Datos globales ..... ", data_size);
  uart0_puts("\n    Dir. de inicio ... 0x");
  uart0_puthex(data_start);
  uart0_puts("\n    Dir. de fin ...... 0x");
  uart0_puthex(data_end - 1);
  uart0_puts("\n\n*******************************************\n");
}

// ---- Fatal stop -------------------------------------------------------------------------------

// Reports which placeholder ran and where, then blinks `code` on the digit and both LEDs for
// good, with no timer and no interrupt. Called from the placeholders' assembly by this name.
extern "C" {
[[noreturn]] __attribute__((used, noipa)) static void fatalerror(uint8 code, const char* msg,
                                                                 uint32 addr) {
  uart0_puts("\n\n*** ERROR FATAL: ");
  uart0_puts(msg);
  uart0_puts("\n*** DIRECCION: 0x");
  uart0_puthex(addr);
  PCONB = PCONB_BOARD;  // LED pins outputs again, whatever happened before
  for (;;) {
    segs_putchar(code);
    PDATB = 0;  // both LEDs lit, every port B output low
    for (volatile uint32 i = 0; i <= 99999; i = i + 1) {
    }
    SEGS = SEGS_OFF;  // the driver's remembered digit stays the code
    PDATB = 0x600;    // both LEDs dark, the other port B outputs low
    for (volatile uint32 i = 0; i <= 99999; i = i + 1) {
    }
  }
}
}

// Placeholder of one slot: entered as its exception, it saves the registers it uses, derives the
// reported address from the exception-entry link register (LR - `adjust`: 0 for a software
// interrupt or an undefined instruction, the next instruction; 8 for a data abort, the
// instruction that made the access; 4 otherwise, the interrupted or aborted instruction) and
// calls fatalerror with its code and "ejecutando <its own name>". The exception return after the
// call is never reached.
#define STRINGIFY_(x) #x
#define STRINGIFY(x) STRINGIFY_(x)
#define DEFINE_PLACEHOLDER(name, code, adjust)                        \
  __attribute__((naked)) void name(void) {                            \
    asm volatile("stmfd sp!, {r0-r12, lr}\n\t"                      \
                 "mov r0, #" STRINGIFY(code) "\n\t"                 \
                 "adr r1, 1f\n\t"                                   \
                 "sub r2, lr, #" STRINGIFY(adjust) "\n\t"           \
                 "bl fatalerror\n\t"                                \
                 "ldmfd sp!, {r0-r12, lr}\n\t"                      \
                 "subs pc, lr, #" STRINGIFY(adjust) "\n"            \
                 "1:\t.asciz \"ejecutando " #name "\"\n\t"          \
                 ".align 2"); \
  }

DEFINE_PLACEHOLDER(isr_SWI_dummy, 0x0, 0)
DEFINE_PLACEHOLDER(isr_UNDEF_dummy, 0x1, 0)
DEFINE_PLACEHOLDER(isr_IRQ_dummy, 0x2, 4)
DEFINE_PLACEHOLDER(isr_FIQ_dummy, 0x3, 4)
DEFINE_PLACEHOLDER(isr_PABORT_dummy, 0x4, 4)
DEFINE_PLACEHOLDER(isr_DABORT_dummy, 0x5, 8)
DEFINE_PLACEHOLDER(isr_ADC_dummy, 0xB, 4)
DEFINE_PLACEHOLDER(isr_RTC_dummy, 0xA, 4)
DEFINE_PLACEHOLDER(isr_UTXD1_dummy, 0xC, 4)
DEFINE_PLACEHOLDER(isr_UTXD0_dummy, 0x9, 4)
DEFINE_PLACEHOLDER(isr_SIO_dummy, 0xF, 4)
DEFINE_PLACEHOLDER(isr_IIC_dummy, 0xC, 4)
DEFINE_PLACEHOLDER(isr_URXD1_dummy, 0xC, 4)
DEFINE_PLACEHOLDER(isr_URXD0_dummy, 0x8, 4)
DEFINE_PLACEHOLDER(isr_TIMER5_dummy, 0xE, 4)
DEFINE_PLACEHOLDER(isr_TIMER4_dummy, 0xE, 4)
DEFINE_PLACEHOLDER(isr_TIMER3_dummy, 0xE, 4)
DEFINE_PLACEHOLDER(isr_TIMER2_dummy, 0xE, 4)
DEFINE_PLACEHOLDER(isr_TIMER1_dummy, 0xE, 4)
DEFINE_PLACEHOLDER(isr_TIMER0_dummy, 0xE, 4)
DEFINE_PLACEHOLDER(isr_UERR01_dummy, 0xC, 4)
DEFINE_PLACEHOLDER(isr_WDT_dummy, 0xE, 4)
DEFINE_PLACEHOLDER(isr_BDMA1_dummy, 0xD, 4)
DEFINE_PLACEHOLDER(isr_BDMA0_dummy, 0xD, 4)
DEFINE_PLACEHOLDER(isr_ZDMA1_dummy, 0xD, 4)
DEFINE_PLACEHOLDER(isr_ZDMA0_dummy, 0xD, 4)
DEFINE_PLACEHOLDER(isr_TICK_dummy, 0xA, 4)
DEFINE_PLACEHOLDER(isr_PB_dummy, 0x6, 4)
DEFINE_PLACEHOLDER(isr_ETHERNET_dummy, 0xF, 4)
DEFINE_PLACEHOLDER(isr_TS_dummy, 0xB, 4)
DEFINE_PLACEHOLDER(isr_KEYPAD_dummy, 0x7, 4)
DEFINE_PLACEHOLDER(isr_USB_dummy, 0xF, 4)

// ---- Start-up ---------------------------------------------------------------------------------

void sys_init(void) {
  WTCON = 0;            // watchdog stopped, its reset off
  INTMSK = 0xFFFFFFFF;  // every source masked, BIT_GLOBAL included
  SET_OPMODE(SVCMODE);
  SET_IRQFLAG(0);  // IRQ accepted (none can arrive: all masked)
  SET_FIQFLAG(1);  // FIQ refused for the whole run
  LOCKTIME = 0xFFF;
  PLLCON = 0x38021;  // MDIV 0x38, PDIV 2, SDIV 1: 64 x 8 MHz / 8 = 64 MHz
  clk_normal = PLL_OUTPUT;
  CLKSLOW = 8;  // slow clock CLKIN / 16 = 500 kHz, not selected, PLL on
  clk_slow = SLOW_OUTPUT;
  CLKCON = 0x7FF8;  // clocks of devices 3 to 14 on
  mclk = clk_normal;
  SBUSCON = 0x8000001B;  // system bus: fixed priorities
  SYSCFG = 0;            // cache off
  I_PMST = 0x1F1B;
  I_PSLV = 0x1B1B1B1B;
  INTMOD = 0;  // every source an IRQ
  install_dummy_isr();
  EXTINTPND = 0xFFFFFFFF;  // EINT4..7 pending flags cleared
  I_ISPC = 0xFFFFFFFF;     // every pending IRQ cleared
  INTCON = 1;              // vectored IRQ, IRQ line on, FIQ line off
  port_init();
  segs_init();
  uart0_init();
  show_sys_info();
}

static_assert(PLL_OUTPUT == (0x38 + 8) * CLKIN / ((2 + 2) * 2), "PLLCON 0x38021 gives 64 MHz");
static_assert(SLOW_OUTPUT == CLKIN / (2 * 8), "CLKSLOW 8 gives 500 kHz");

// ---- Memory pool and sleep --------------------------------------------------------------------

void* getmem(uint32 nbytes) {
  const uint32 p = (link_value(heap_base) + 3) & ~3u;
  // The pool ends where the preloaded media begin; above them lies the handler table.
  if (p > MEDIA_START_ADDRESS || nbytes > MEDIA_START_ADDRESS - p) return NULL;
  heap_base = reinterpret_cast<uint8*>(p + nbytes);
  return reinterpret_cast<void*>(p);
}

void sleep(void) {
  CLKCON = CLKCON | CLKCON_IDLE;
}
