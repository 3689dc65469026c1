// The image's own byte routines, the Internet checksum, the pseudo-random generator, and the
// console printers for Ethernet, ARP, IPv4, ICMP and UDP headers and for whole frames.
#include "netutils.h"

#include "arp.h"
#include "ethernet.h"
#include "icmp.h"
#include "ip.h"
#include "uart.h"
#include "udp.h"

// Bytes per line of the frame dump.
static constexpr uint16 BYTESxROW = 10;

// Register of the generator; 0 at load.
static uint32 num;

// The definitions of memcpy and memset return `dst`: the compiler's own calls (structure
// copies, zero-filled arrays) rely on it. The loops must stay loops, not be turned into calls
// to the routines they implement.
extern "C" uint8* netutils_copy(uint8* dst, const uint8* src, uint32 len) __asm__("memcpy");
extern "C" uint8* netutils_fill(uint8* dst, uint8 val, uint32 len) __asm__("memset");

extern "C" __attribute__((optimize("no-tree-loop-distribute-patterns"))) uint8* netutils_copy(
    uint8* dst, const uint8* src, uint32 len) {
  for (uint32 k = 0; k < len; ++k) dst[k] = src[k];
  return dst;
}

extern "C" __attribute__((optimize("no-tree-loop-distribute-patterns"))) uint8* netutils_fill(
    uint8* dst, uint8 val, uint32 len) {
  for (uint32 k = 0; k < len; ++k) dst[k] = val;
  return dst;
}

extern "C" uint8 memcmp(uint8* pdata1, uint8* pdata2, uint32 len) {
  for (uint32 k = 0; k < len; ++k) {
    const uint8 diff = static_cast<uint8>(pdata1[k] - pdata2[k]);
    if (diff != 0) return diff;
  }
  return 0;
}

uint32 random(uint32 seed) {
  if (seed != 0) num = seed;
  const uint32 taps = (num >> 31) ^ (num >> 21) ^ (num >> 1) ^ num;
  const uint32 bit = ~taps & 1;
  num = (num << 1) | bit;
  return num;
}

uint16 checksum(uint8* pdata, uint16 len) {
  uint32 sum = 0;
  const uint32 words = len >> 1;
  for (uint32 k = 0; k < words; ++k) {
    sum += (static_cast<uint32>(pdata[2 * k]) << 8) | pdata[2 * k + 1];
  }
  if (len & 1) sum += static_cast<uint32>(pdata[len - 1]) << 8;
  while (sum >> 16) sum = (sum >> 16) + (sum & 0xffff);
  return static_cast<uint16>(~sum);
}

// Low four bits of `v` as one hexadecimal digit.
static void netutils_putnibble(uint32 v) {
  uart0_puthex(v & 0xf);
}

void uart0_putMac(uint8* addr) {
  for (uint32 k = 0; k < ETH_ALEN; ++k) {
    netutils_putnibble(addr[k] >> 4);
    netutils_putnibble(addr[k]);
    if (k + 1 < ETH_ALEN) uart0_putchar(':');
  }
}

void uart0_putIp(uint32 addr) {
  uart0_putint(static_cast<int32>(addr >> 24));
  uart0_putchar('.');
  uart0_putint(static_cast<int32>((addr >> 16) & 0xff));
  uart0_putchar('.');
  uart0_putint(static_cast<int32>((addr >> 8) & 0xff));
  uart0_putchar('.');
  uart0_putint(static_cast<int32>(addr & 0xff));
}

// The records are packed (alignment 1): the compiler reads their fields byte by byte, so a
// header may start at any address.
void uart0_putEthHeader(uint8* frame) {
  const etherhdr* hdr = reinterpret_cast<const etherhdr*>(frame);
  uart0_puts("Cabecera Ethernet:\n");
  uart0_puts("Tipo: ");
  uart0_puthex(ntohs(hdr->ether_type));
  uart0_puts(" SRC: ");
  uart0_putMac(frame + __builtin_offsetof(etherhdr, ether_shost));
  uart0_puts(" -> DST: ");
  uart0_putMac(frame + __builtin_offsetof(etherhdr, ether_dhost));
  uart0_putchar('\n');
}

void uart0_putArpHeader(uint8* frame) {
  const arphdr* hdr = reinterpret_cast<const arphdr*>(frame);
  uart0_puts("Cabecera ARP:\n");
  uart0_puts("Operacion:   ");
  switch (ntohs(hdr->arp_op)) {
    case ARPOP_REQUEST:
      uart0_puts("REQUEST");
      break;
    case ARPOP_REPLY:
      uart0_puts("REPLY");
      break;
    default:
      uart0_puts("UNKNOWN");
      break;
  }
  uart0_puts("\nMAC origen:  ");
  uart0_putMac(frame + __builtin_offsetof(arphdr, arp_sha));
  uart0_puts("\nIP origen:   ");
  uart0_putIp(ntohl(hdr->arp_spa));
  uart0_puts("\nMAC destino: ");
  uart0_putMac(frame + __builtin_offsetof(arphdr, arp_tha));
  uart0_puts("\nIP destino:  ");
  uart0_putIp(ntohl(hdr->arp_tpa));
  uart0_putchar('\n');
}

void uart0_putIpHeader(uint8* frame) {
  const iphdr* hdr = reinterpret_cast<const iphdr*>(frame);
  const uint16 off = ntohs(hdr->ip_off);
  uart0_puts("Cabecera IP:\n");
  uart0_puts("Version:    ");
  uart0_putint(hdr->ip_v);
  uart0_puts("\nProtocolo:  ");
  switch (hdr->ip_p) {
    case IPPROTO_TCP:
      uart0_puts("TCP");
      break;
    case IPPROTO_UDP:
      uart0_puts("UDP");
      break;
    case IPPROTO_ICMP:
      uart0_puts("ICMP");
      break;
    default:
      uart0_puts("UNKNOWN");
      break;
  }
  uart0_puts("\nIP origen:  ");
  uart0_putIp(ntohl(hdr->ip_src));
  uart0_puts("\nIP destino: ");
  uart0_putIp(ntohl(hdr->ip_dst));
  uart0_puts("\nTamanno:    ");
  uart0_putIp(ntohs(hdr->ip_len));
  uart0_puts("\nOffset:     ");
  uart0_putIp(off & IP_OFFMASK);
  uart0_puts("\nFlags:      ");
  if (off & IP_DF) uart0_puts("DF ");
  if (off & IP_MF) uart0_puts("MF ");
  uart0_putchar('\n');
}

void uart0_putIcmpHeader(uint8* frame) {
  const icmphdr* hdr = reinterpret_cast<const icmphdr*>(frame);
  uart0_puts("Cabecera ICMP:\n");
  uart0_puts("Tipo:    ");
  switch (hdr->icmp_type) {
    case ICMP_ECHOREPLY:
      uart0_puts("ECHO REPLY");
      break;
    case ICMP_ECHO:
      uart0_puts("ECHO REQUEST");
      break;
    default:
      uart0_puts("UNKNOWN");
      break;
  }
  uart0_puts("\nCodigo : 0x");
  uart0_puthex(hdr->icmp_code);
  uart0_putchar('\n');
}

void uart0_putUdpHeader(uint8* frame) {
  const udphdr* hdr = reinterpret_cast<const udphdr*>(frame);
  uart0_puts("Cabecera UDP\n");
  uart0_puts("Puerto origen:  ");
  uart0_putIp(ntohs(hdr->uh_sport));
  uart0_puts("\nPuerto destino: ");
  uart0_putIp(ntohs(hdr->uh_dport));
  uart0_puts("\nTamanno:        ");
  uart0_putIp(ntohs(hdr->uh_ulen));
  uart0_putchar('\n');
}

// One line of the dump: its offset widened to five digits, then `count` bytes from `first`.
static void netutils_putrow(const uint8* frame, uint32 row, uint32 first, uint32 count) {
  const uint32 offset = row * BYTESxROW;
  uart0_puts("    ");
  if (offset <= 9999) uart0_putchar('0');
  if (offset <= 999) uart0_putchar('0');
  if (offset <= 99) uart0_putchar('0');
  if (offset <= 9) uart0_putchar('0');
  uart0_putint(static_cast<int32>(offset));
  uart0_puts(" - ");
  for (uint32 col = 0; col < count; ++col) {
    netutils_putnibble(frame[first + col] >> 4);
    netutils_putnibble(frame[first + col]);
    uart0_putchar(':');
  }
  uart0_putchar('\n');
}

void uart0_putFrame(uint8* frame, uint16 len) {
  uint32 i = 0;
  uint32 row = 0;
  for (; row < static_cast<uint32>(len / BYTESxROW); ++row, i += BYTESxROW) {
    netutils_putrow(frame, row, i, BYTESxROW);
  }
  if (len % BYTESxROW != 0) netutils_putrow(frame, row, i, len % BYTESxROW);
}
