// Memory routines of the image (it links no standard library), the Internet checksum, a
// shift-register pseudo-random generator, byte-order conversions for packet fields, and the
// console printers that show packet headers and frames.
#ifndef NETUTILS_H
#define NETUTILS_H

#include "common_types.h"

// Byte routines, one byte at a time from the lowest address upwards, with no special treatment
// of alignment or overlap. `len` may be 0. The compiler also calls memcpy and memset on its own
// (structure copies, zero-filled arrays); for those calls they hand `dst` back in r0, as the
// compiler expects, although they are declared here without a result.
extern "C" {
void memcpy(uint8* dst, uint8* src, uint32 len);
void memset(uint8* dst, uint8 val, uint32 len);
// 0 when the first `len` bytes are equal, else pdata1[k] - pdata2[k] (modulo 256) at the first
// differing byte k. The result tells equal from different; it does not order the areas.
uint8 memcmp(uint8* pdata1, uint8* pdata2, uint32 len);
}

// Next value of a 32-bit linear-feedback shift register (x^32 + x^22 + x^2 + x + 1, XNOR
// feedback). A non-zero `seed` first replaces the register. 0xFFFFFFFF maps to itself.
uint32 random(uint32 seed);

// Internet checksum (RFC 1071) of the `len` bytes at `pdata`, taken as 16-bit words in network
// order, as a host-order number. An odd last byte counts as the high byte of a word whose low
// byte is 0. A header holding its own correct checksum sums to 0.
uint16 checksum(uint8* pdata, uint16 len);

// Byte-order conversions between host order (little-endian) and network order.
constexpr uint16 htons(uint16 x) {
  return static_cast<uint16>((x << 8) | (x >> 8));
}
constexpr uint16 ntohs(uint16 x) {
  return htons(x);
}
constexpr uint32 htonl(uint32 x) {
  return (x << 24) | ((x & 0xff00u) << 8) | ((x >> 8) & 0xff00u) | (x >> 24);
}
constexpr uint32 ntohl(uint32 x) {
  return htonl(x);
}

static_assert(htons(0x1234) == 0x3412 && ntohs(0x0806) == 0x0608, "16-bit swap");
static_assert(htonl(0x12345678u) == 0x78563412u && ntohl(0xc0a80001u) == 0x0100a8c0u,
              "32-bit swap");

// Console printers. Each header printer takes the first byte of its own header, at any
// address; fields are read in place in network order.
void uart0_putMac(uint8* addr);  // six bytes as xx:xx:xx:xx:xx:xx
void uart0_putIp(uint32 addr);   // host-order value as a.b.c.d
void uart0_putEthHeader(uint8* frame);
void uart0_putArpHeader(uint8* frame);
void uart0_putIpHeader(uint8* frame);
void uart0_putIcmpHeader(uint8* frame);
void uart0_putUdpHeader(uint8* frame);
// `len` bytes as lines of ten two-digit hexadecimal bytes, each line led by its offset.
void uart0_putFrame(uint8* frame, uint16 len);

#endif
