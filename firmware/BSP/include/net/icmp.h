// ICMP header (echo form) and its message types.
#ifndef ICMP_H
#define ICMP_H

#include "common_types.h"

// Message types (icmp_type).
enum : uint8 {
  ICMP_ECHOREPLY = 0,
  ICMP_DEST_UNREACH = 3,
  ICMP_SOURCE_QUENCH = 4,
  ICMP_REDIRECT = 5,
  ICMP_ECHO = 8,
  ICMP_TIME_EXCEEDED = 11,
  ICMP_PARAMETERPROB = 12,
  ICMP_TIMESTAMP = 13,
  ICMP_TIMESTAMPREPLY = 14,
  ICMP_INFO_REQUEST = 15,
  ICMP_INFO_REPLY = 16,
  ICMP_ADDRESS = 17,
  ICMP_ADDRESSREPLY = 18,
};

// Multi-byte fields in network order.
struct __attribute__((packed)) icmphdr {
  uint8 icmp_type;
  uint8 icmp_code;
  // The sum covers this header and the data after it, taken with this field as zero.
  uint16 icmp_cksum;
  // Echo messages use these last four bytes as identifier and sequence number; errors such as
  // ICMP_DEST_UNREACH give them another meaning.
  uint16 icmp_id;
  uint16 icmp_seq;
};

static_assert(sizeof(icmphdr) == 8, "ICMP header size");
static_assert(__builtin_offsetof(icmphdr, icmp_type) == 0, "icmp_type");
static_assert(__builtin_offsetof(icmphdr, icmp_code) == 1, "icmp_code");
static_assert(__builtin_offsetof(icmphdr, icmp_cksum) == 2, "icmp_cksum");
static_assert(__builtin_offsetof(icmphdr, icmp_id) == 4, "icmp_id");
static_assert(__builtin_offsetof(icmphdr, icmp_seq) == 6, "icmp_seq");
// After a 14-byte Ethernet and a 20-byte IPv4 header this one starts at offset 34, not a multiple
// of 4.
static_assert(alignof(icmphdr) == 1, "read at any address");

#endif
