// UDP header and its constants.
#ifndef UDP_H
#define UDP_H

#include "common_types.h"

constexpr uint16 ANYPORT = 0xffff;

// Multi-byte fields in network order.
struct __attribute__((packed)) udphdr {
  uint16 uh_sport;  // source port
  uint16 uh_dport;  // destination port
  uint16 uh_ulen;   // length of header and data
  uint16 uh_sum;    // checksum
};

static_assert(sizeof(udphdr) == 8, "UDP header size");
static_assert(__builtin_offsetof(udphdr, uh_sport) == 0, "uh_sport");
static_assert(__builtin_offsetof(udphdr, uh_dport) == 2, "uh_dport");
static_assert(__builtin_offsetof(udphdr, uh_ulen) == 4, "uh_ulen");
static_assert(__builtin_offsetof(udphdr, uh_sum) == 6, "uh_sum");
static_assert(alignof(udphdr) == 1, "read at any address");

#endif
