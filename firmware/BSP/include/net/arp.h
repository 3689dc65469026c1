// ARP packet for IPv4 over Ethernet and its constants.
#ifndef ARP_H
#define ARP_H

#include "common_types.h"

// Hardware types (arp_hrd).
enum : uint16 {
  ARPHRD_NETROM = 0,
  ARPHRD_ETHER = 1,
  ARPHRD_EETHER = 2,
  ARPHRD_AX25 = 3,
  ARPHRD_PRONET = 4,
  ARPHRD_CHAOS = 5,
  ARPHRD_IEEE802 = 6,
  ARPHRD_ARCNET = 7,
  ARPHRD_APPLETLK = 8,
  ARPHRD_DLCI = 15,
  ARPHRD_ATM = 19,
  ARPHRD_METRICOM = 23,
  ARPHRD_IEEE1394 = 24,
  ARPHRD_EUI64 = 27,
  ARPHRD_INFINIBAND = 32,
};

// Operations (arp_op).
enum : uint16 {
  ARPOP_REQUEST = 1,
  ARPOP_REPLY = 2,
  ARPOP_RREQUEST = 3,
  ARPOP_RREPLY = 4,
  ARPOP_InREQUEST = 8,
  ARPOP_InREPLY = 9,
  ARPOP_NAK = 10,
};

// Multi-byte fields in network order.
struct __attribute__((packed)) arphdr {
  uint16 arp_hrd;    // hardware type
  uint16 arp_pro;    // protocol type
  uint8 arp_hln;     // bytes of a hardware address
  uint8 arp_pln;     // bytes of a protocol address
  uint16 arp_op;     // operation
  uint8 arp_sha[6];  // sender hardware address
  uint32 arp_spa;    // sender protocol address
  uint8 arp_tha[6];  // target hardware address
  uint32 arp_tpa;    // target protocol address
};

static_assert(sizeof(arphdr) == 28, "ARP header size");
static_assert(__builtin_offsetof(arphdr, arp_hrd) == 0, "arp_hrd");
static_assert(__builtin_offsetof(arphdr, arp_pro) == 2, "arp_pro");
static_assert(__builtin_offsetof(arphdr, arp_hln) == 4, "arp_hln");
static_assert(__builtin_offsetof(arphdr, arp_pln) == 5, "arp_pln");
static_assert(__builtin_offsetof(arphdr, arp_op) == 6, "arp_op");
static_assert(__builtin_offsetof(arphdr, arp_sha) == 8, "arp_sha");
static_assert(__builtin_offsetof(arphdr, arp_spa) == 14, "arp_spa");
static_assert(__builtin_offsetof(arphdr, arp_tha) == 18, "arp_tha");
static_assert(__builtin_offsetof(arphdr, arp_tpa) == 24, "arp_tpa");
static_assert(alignof(arphdr) == 1, "read at any address");

#endif
