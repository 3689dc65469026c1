// Shared by the time-base and keypad firmware tests: the board after sys_init, a way to let
// virtual time pass with interrupts live, key presses scheduled on the virtual clock, and the
// registers and symbols these tests look at.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace timebase {

constexpr sim::Picos kMs = sim::kPsPerMs;
constexpr sim::Picos kSec = sim::kPsPerSec;

constexpr std::uint32_t kTCFG0 = 0x01D50000;
constexpr std::uint32_t kTCFG1 = 0x01D50004;
constexpr std::uint32_t kTCON = 0x01D50008;
constexpr std::uint32_t kTCNTB0 = 0x01D5000C;
constexpr std::uint32_t kTCNTB3 = 0x01D50030;
constexpr std::uint32_t kRTCCON = 0x01D70040;
constexpr std::uint32_t kRTCALM = 0x01D70050;
constexpr std::uint32_t kRTCRST = 0x01D7006C;
constexpr std::uint32_t kBCDYEAR = 0x01D70088;
constexpr std::uint32_t kTICNT = 0x01D7008C;
constexpr std::uint32_t kEXTINT = 0x01D20050;
constexpr std::uint32_t kINTMSK = 0x01E0000C;
constexpr std::uint32_t kIsrTable = 0x0C7FFF00;
constexpr std::uint32_t kIsrTableBytes = 0x88;
constexpr std::uint32_t kSlotTIMER0 = 0x0C7FFF54;
constexpr std::uint32_t kSlotTICK = 0x0C7FFF70;
constexpr std::uint32_t kSlotKEYPAD = 0x0C7FFF80;
constexpr std::uint32_t kBitTIMER0 = 1u << 13;
constexpr std::uint32_t kBitTICK = 1u << 20;
constexpr std::uint32_t kBitKEYPAD = 1u << 24;
constexpr std::uint32_t kBitGLOBAL = 1u << 26;

class Rig : public fwtest::FirmwareTest {
 protected:
  static constexpr std::uint32_t kPark = kScratch + 0x8000;  // a `b .` for the core to idle in
  static constexpr std::uint32_t kOut = kScratch + 0x100;    // results the firmware writes

  void SetUp() override {
    FirmwareTest::SetUp();
    call("sys_init");
  }

  // Lets `t` of virtual time pass with the core in a wait loop and interrupts live, as the main
  // loop would between events.
  void idle(sim::Picos t) {
    board.write32(kPark, 0xEAFFFFFE);
    board.cpu().set_pc(kPark);
    board.run_for(t);
  }
  // Runs `action` on the virtual clock at absolute time `when`.
  void at(sim::Picos when, std::function<void()> action) {
    board.clock().schedule_at(when, "test", std::move(action));
  }
  // Key `key` down at `when` for `hold`.
  void press_at(sim::Picos when, int key, sim::Picos hold) {
    at(when, [this, key] { board.get<sim::Keypad>().set_key(key, true); });
    at(when + hold, [this, key] { board.get<sim::Keypad>().set_key(key, false); });
  }
  // A call and the virtual time it took.
  std::uint32_t timed_call(const std::string& fn, const std::vector<std::uint32_t>& args,
                           sim::Picos* took, sim::Picos limit = 30 * kSec) {
    const sim::Picos t0 = board.now();
    const std::uint32_t r = call(fn, args, limit);
    *took = board.now() - t0;
    return r;
  }
  static double ms(sim::Picos t) { return static_cast<double>(t) / static_cast<double>(kMs); }
};

}  // namespace timebase
