// UART0 as the system console, polled: 115200 baud nominal, 8 data bits, no parity, 1 stop
// bit, FIFOs on, no flow control, no echo. Bytes pass unchanged both ways; a line feed goes out
// as the single byte 0x0A.
#ifndef UART_H
#define UART_H

#include "common_types.h"

// Longest input line that uart0_gets keeps: bytes past it are dropped until the line feed, so
// a buffer of UART0_LINE_MAX + 1 bytes always holds the line and its NUL.
constexpr uint32 UART0_LINE_MAX = 255;

void uart0_init(void);
void uart0_putchar(char ch);
char uart0_getchar(void);
void uart0_puts(const char* s);
void uart0_putint(int32 i);   // signed decimal, no padding
void uart0_puthex(uint32 i);  // lower-case hexadecimal, no prefix, no leading zeros
// Reads one line into `s` (at least UART0_LINE_MAX + 1 bytes): the bytes before the line feed,
// at most UART0_LINE_MAX of them, then a NUL. A carriage return is stored like any byte.
void uart0_gets(char* s);
int32 uart0_getint(void);   // one line as a signed decimal number
uint32 uart0_gethex(void);  // one line as a hexadecimal number

#endif
