/*
 * Prices one bus access from the recorded bank registers: it works out the cost of a first and of
 * a sequential beat, then adds up the beats that the bank width requires.
 */
#include "memctl.hpp"

#include <algorithm>

namespace sim {

using namespace memctl;

unsigned MemCtl::cycles(unsigned bank, unsigned size, bool seq) const {
  if (bank > 7) return kSfrCycles;
  constexpr unsigned kSetup[4] = {0, 1, 2, 4};
  constexpr unsigned kAcc[8] = {1, 2, 3, 4, 6, 8, 10, 14};
  constexpr unsigned kPage[4] = {2, 3, 4, 6};
  const std::uint32_t con = reg(BANKCON0 + 4 * bank);
  const unsigned width = bank == 0 ? 2 : 1u << std::min(2u, BWSCON_DW.at(2 * bank)(reg(BWSCON)));
  unsigned n, s;
  // With BANKCON6 at 0x18008 and MRSRB6 at 0, Trcd is 4 and CL 1, so n is 6.
  if (bank >= 6 && MT(con) == 3) {
    const unsigned trcd = 2 + std::min(2u, TRCD(con));
    const unsigned cl = std::max(1u, MRSR_CL(reg(bank == 6 ? MRSRB6 : MRSRB7)));
    n = trcd + cl + 1;
    s = 1;
  } else {
    n = kSetup[TACS(con)] + kSetup[TCOS(con)] + kAcc[TACC(con)] + kSetup[TCOH(con)] +
        kSetup[TCAH(con)];
    s = PMC(con) ? kPage[TACP(con)] : n;
  }
  const unsigned beats = size > width ? size / width : 1;
  return (seq ? s : n) + (beats - 1) * s;
}

}  // namespace sim
