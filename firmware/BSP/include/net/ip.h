// IPv4 header and its constants.
#ifndef IP_H
#define IP_H

#include "common_types.h"

constexpr uint32 ANYIP = 0xffffffff;
constexpr uint8 IPVERSION = 4;
constexpr uint32 IP_MAXPACKET = 65535;

// Protocols (ip_p).
enum : uint8 {
  IPPROTO_IP = 0,
  IPPROTO_ICMP = 1,
  IPPROTO_TCP = 6,
  IPPROTO_UDP = 17,
  IPPROTO_RAW = 255,
};

// Bits of ip_off (host order).
constexpr uint16 IP_DF = 1 << 14;      // do not fragment
constexpr uint16 IP_MF = 1 << 13;      // more fragments
constexpr uint16 IP_OFFMASK = 0x1fff;  // fragment offset

// The host-order address a.b.c.d.
constexpr uint32 IP_DIR(uint8 a, uint8 b, uint8 c, uint8 d) {
  return (static_cast<uint32>(a) << 24) | (static_cast<uint32>(b) << 16) |
         (static_cast<uint32>(c) << 8) | d;
}
static_assert(IP_DIR(192, 168, 0, 1) == 0xc0a80001u, "a in the top byte");

// Multi-byte fields in network order.
struct __attribute__((packed)) iphdr {
  uint8 ip_hl : 4;  // header length in 32-bit words (low four bits of byte 0)
  uint8 ip_v : 4;   // version (high four bits of byte 0)
  uint8 ip_tos;     // type of service
  uint16 ip_len;    // total length
  uint16 ip_id;     // identification
  uint16 ip_off;    // flags and fragment offset
  uint8 ip_ttl;     // time to live
  uint8 ip_p;       // protocol
  uint16 ip_sum;    // header checksum
  uint32 ip_src;    // source address
  uint32 ip_dst;    // destination address
};

static_assert(sizeof(iphdr) == 20, "IPv4 header size");
static_assert(__builtin_offsetof(iphdr, ip_tos) == 1, "ip_tos");
static_assert(__builtin_offsetof(iphdr, ip_len) == 2, "ip_len");
static_assert(__builtin_offsetof(iphdr, ip_id) == 4, "ip_id");
static_assert(__builtin_offsetof(iphdr, ip_off) == 6, "ip_off");
static_assert(__builtin_offsetof(iphdr, ip_ttl) == 8, "ip_ttl");
static_assert(__builtin_offsetof(iphdr, ip_p) == 9, "ip_p");
static_assert(__builtin_offsetof(iphdr, ip_sum) == 10, "ip_sum");
static_assert(__builtin_offsetof(iphdr, ip_src) == 12, "ip_src");
static_assert(__builtin_offsetof(iphdr, ip_dst) == 16, "ip_dst");
static_assert(alignof(iphdr) == 1, "read at any address");

#endif
