// UART0 console, polled: no interrupt, no software queue. Bytes pass unchanged both ways.

#include "uart.h"

#include "common_conf.h"
#include "power.h"
#include "s3c44b0x.h"
#include "system.h"

namespace {

constexpr uint32 LINE_BUFFER_SIZE = UART0_LINE_MAX + 1;
static_assert(LINE_BUFFER_SIZE == 256, "255 characters and the NUL");

// Reads one line for the number parsers. A carriage return just before the line feed (the
// line end a terminal program sends) is not part of the number: it is dropped here, while
// uart0_gets itself keeps it.
void read_number_line(char* line) {
  uart0_gets(line);
  uint32 len = 0;
  while (line[len] != '\0') len++;
  if (len > 0 && line[len - 1] == '\r') line[len - 1] = '\0';
}

}  // namespace

void uart0_init(void) {
  power_on(UART0);
  PCONE = (PCONE & ~0x3Cu) | 0x28;  // PE1 TxD0, PE2 RxD0
  PUPE = PUPE | 0x06;               // their pull-ups off
  UFCON0 = 0x01;                    // FIFOs on, trigger levels 0
  UMCON0 = 0x00;                    // no flow control
  ULCON0 = 0x03;                    // 8 data bits, 1 stop bit, no parity, normal mode
  UBRDIV0 = static_cast<uint16>((mclk / 16) / UART0_BAUD_RATE - 1);
  UCON0 = 0x05;  // receive and transmit polled, pulse interrupts, no break, no loop-back
}

void uart0_putchar(char ch) {
  while (UFSTAT0 & UFSTAT_TX_FULL) {
  }
  UTXH0 = static_cast<uint8>(ch);
}

char uart0_getchar(void) {
  // A full receive FIFO reads a count of 0 with its full flag set: data all the same.
  while ((UFSTAT0 & (UFSTAT_RX_COUNT | UFSTAT_RX_FULL)) == 0) {
  }
  return static_cast<char>(URXH0 & 0xFF);
}

void uart0_puts(const char* s) {
  while (*s != '\0') uart0_putchar(*s++);
}

void uart0_putint(int32 i) {
  char buf[12];  // sign, 10 digits, NUL
  char* p = buf + sizeof buf - 1;
  *p = '\0';
  if (i < 0) {
    // Digits of the negative value itself, so that -2147483648 needs no negation.
    while (i != 0) {
      *--p = static_cast<char>('0' - i % 10);
      i /= 10;
    }
    *--p = '-';
  } else {
    do {
      *--p = static_cast<char>('0' + i % 10);
      i /= 10;
    } while (i != 0);
  }
  uart0_puts(p);
}

void uart0_puthex(uint32 i) {
  char buf[9];  // 8 digits, NUL
  char* p = buf + sizeof buf - 1;
  *p = '\0';
  do {
    const uint32 d = i & 0xF;
    *--p = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    i >>= 4;
  } while (i != 0);
  uart0_puts(p);
}

void uart0_gets(char* s) {
  uint32 n = 0;
  for (;;) {
    const char c = uart0_getchar();
    if (c == '\n') break;
    if (n < UART0_LINE_MAX) s[n++] = c;  // past the limit, bytes are dropped until the line feed
  }
  s[n] = '\0';
}

int32 uart0_getint(void) {
  char line[LINE_BUFFER_SIZE];
  read_number_line(line);
  const char* p = line;
  boolean negative = FALSE;
  if (*p == '-') {
    negative = TRUE;
    p++;
  }
  uint32 value = 0;  // unsigned: the accumulation wraps around in 32 bits
  for (; *p != '\0'; p++) value = value * 10 + static_cast<uint32>(*p - 0x30);
  return static_cast<int32>(negative ? 0u - value : value);
}

uint32 uart0_gethex(void) {
  char line[LINE_BUFFER_SIZE];
  read_number_line(line);
  uint32 value = 0;
  for (const char* p = line; *p != '\0'; p++) {
    const char c = *p;
    uint32 d;
    if (c >= 'A' && c <= 'F')
      d = static_cast<uint32>(c - 0x37);
    else if (c >= 'a' && c <= 'f')
      d = static_cast<uint32>(c - 0x57);
    else
      d = static_cast<uint32>(c - 0x30);
    value = value * 16 + d;
  }
  return value;
}
