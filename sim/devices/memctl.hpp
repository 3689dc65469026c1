// Memory controller of the S3C44B0X: BWSCON, BANKCON0..7, REFRESH, BANKSIZE, MRSRB6, MRSRB7.
//
// The registers are recorded, and their bus widths and timings give the cost of every access the
// core makes to a bank (cycles()). The memory map itself is fixed (ROM in bank 0, the
// seven-segment latch in bank 1, the keypad in bank 3, 8 MB of RAM in bank 6): BANKSIZE and the
// bank base addresses change nothing, and refresh cycles steal no time. Offsets outside the
// thirteen registers are guest errors.
//
// Cost of one access, in MCLK cycles, by bank type and access kind. A "beat" is one transfer of
// the bank's width (BWSCON.DWn: 8, 16 or 32 bits; bank 0's width is the board's boot strap,
// 16 bits); an access wider than the bank takes several beats, the first of an N access at the
// N cost and the rest sequential.
//
//   bank type           N beat                                S beat
//   ROM/SRAM (MT=00)    Tacs + Tcos + Tacc + Tcoh + Tcah      the same; Tacp with page mode
//   SDRAM (MT=11)       Trcd + CL + 1                         1
//
// Tacs, Tcos, Tcoh, Tcah: codes 0-3 are 0, 1, 2, 4 cycles; Tacc: codes 0-7 are 1, 2, 3, 4, 6, 8,
// 10, 14; Tacp: 2, 3, 4, 6; Trcd: 2, 3, 4 (BANKCONn[3:2]); CL: MRSRBn[6:4] (2 or 3; a reserved
// code counts as 1). Why: a static-memory access holds the address and chip select for the
// setup, access and hold times in turn, and page mode shortens only the later accesses within a
// page; an SDRAM access opens the row (RAS to CAS delay), waits the CAS latency and takes one
// cycle for the data, and a burst within the open row delivers one beat per cycle. Writes are
// counted as reads (the CAS latency included), refresh and row misses are not counted.
// With the settings the resident loader makes (RAM 16 bits wide, Trcd 2, CL 2) an ARM fetch
// from RAM costs 6 cycles non-sequential and 2 sequential; a Thumb fetch 5 and 1. The special
// function registers are not in a bank: each access costs kSfrCycles.
#pragma once

#include "register_block.hpp"

namespace sim {

namespace memctl {
enum : std::uint32_t {
  BWSCON = 0x00,
  BANKCON0 = 0x04,  // BANKCONn at BANKCON0 + 4n
  REFRESH = 0x24,
  BANKSIZE = 0x28,
  MRSRB6 = 0x2C,
  MRSRB7 = 0x30,
};
// BANKCONn
constexpr Field TACS{13, 2}, TCOS{11, 2}, TACC{8, 3}, TCOH{6, 2}, TCAH{4, 2}, TACP{2, 2}, PMC{0, 2},
    MT{15, 2}, TRCD{2, 2};
constexpr Field BWSCON_DW{0, 2};  // DWn: BWSCON_DW.at(2 * n) (four bits a bank)
constexpr Field MRSR_CL{4, 3};
inline constexpr Reg kRegs[] = {
    {BWSCON, "BWSCON"},          {0x04, "BANKCON0", 0x700},
    {0x08, "BANKCON1", 0x700},   {0x0C, "BANKCON2", 0x700},
    {0x10, "BANKCON3", 0x700},   {0x14, "BANKCON4", 0x700},
    {0x18, "BANKCON5", 0x700},   {0x1C, "BANKCON6", 0x18008},
    {0x20, "BANKCON7", 0x18008}, {REFRESH, "REFRESH", 0xAC0000},
    {BANKSIZE, "BANKSIZE"},      {MRSRB6, "MRSRB6"},
    {MRSRB7, "MRSRB7"},
};
}  // namespace memctl

class MemCtl : public RegisterBlock {
 public:
  explicit MemCtl(DeviceContext& ctx, std::string_view name)
      : RegisterBlock(ctx, name, memctl::kRegs) {}

  // Cost of an access of `size` bytes (1, 2, 4) to bank 0..7, non-sequential or sequential.
  unsigned cycles(unsigned bank, unsigned size, bool seq) const;
  static constexpr unsigned kSfrCycles = 2;
  // Bank of an address (address bits 27-25); 8 for none (the special-function registers).
  static unsigned bank_of(std::uint32_t addr) {
    if (addr >= 0x01C00000 && addr < 0x02000000) return 8;
    return addr < 0x10000000 ? (addr >> 25) & 7 : 8;
  }
};

}  // namespace sim
