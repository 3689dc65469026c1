// Ethernet II frame header and its constants.
#ifndef ETHERNET_H
#define ETHERNET_H

#include "common_types.h"

constexpr uint32 ETH_ALEN = 6;          // bytes of an address
constexpr uint32 ETH_HLEN = 14;         // bytes of the header
constexpr uint32 ETH_ZLEN = 60;         // smallest frame without the check sequence
constexpr uint32 ETH_DATA_LEN = 1500;   // largest payload
constexpr uint32 ETH_FRAME_LEN = 1514;  // largest frame without the check sequence
constexpr uint32 ETH_FCS_LEN = 4;       // bytes of the frame check sequence

// Values of ether_type.
enum : uint16 {
  ETHERTYPE_PUP = 0x0200,
  ETHERTYPE_SPRITE = 0x0500,
  ETHERTYPE_IP = 0x0800,
  ETHERTYPE_ARP = 0x0806,
  ETHERTYPE_REVARP = 0x8035,
  ETHERTYPE_AT = 0x809B,
  ETHERTYPE_AARP = 0x80F3,
  ETHERTYPE_VLAN = 0x8100,
  ETHERTYPE_IPX = 0x8137,
  ETHERTYPE_IPV6 = 0x86dd,
  ETHERTYPE_LOOPBACK = 0x9000,
};

// Multi-byte fields in network order.
struct __attribute__((packed)) etherhdr {
  uint8 ether_dhost[ETH_ALEN];  // destination address
  uint8 ether_shost[ETH_ALEN];  // source address
  uint16 ether_type;
};

static_assert(sizeof(etherhdr) == ETH_HLEN, "Ethernet header size");
static_assert(__builtin_offsetof(etherhdr, ether_dhost) == 0, "ether_dhost");
static_assert(__builtin_offsetof(etherhdr, ether_shost) == 6, "ether_shost");
static_assert(__builtin_offsetof(etherhdr, ether_type) == 12, "ether_type");
static_assert(alignof(etherhdr) == 1, "read at any address");

#endif
