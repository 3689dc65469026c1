// Firmware tests on the real image: a fresh virtual board with the loader ROM, the firmware and
// the media loaded, booted through the loader to the first instruction of main.
//
//   TEST_F(FirmwareTest, Something) {
//     call("sys_init");                         // any function of the image, by name
//     EXPECT_EQ(call("power_status", {3}), 1u);
//     EXPECT_NE(console().find("Vorn"), std::string::npos);
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "board/cpu.hpp"

namespace fwtest {

inline std::string artefact(const char* env, const char* fallback) {
  const char* v = std::getenv(env);
  return v && *v ? v : fallback;
}

class FirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override { boot(board); }
  // A board as the tests get it: the image, the ROM and the media loaded, at main.
  static void boot(sim::Board& b) {
    b.log().set_echo(nullptr);
    b.get<sim::Uda1341>().keep_audio(true);  // the tests look at what was played
    b.load_elf(artefact("S3CEV40_FIRMWARE", S3CEV40_DEFAULT_FIRMWARE));
    b.load_rom(artefact("S3CEV40_ROM", S3CEV40_DEFAULT_ROM));
    const std::string media = artefact("S3CEV40_MEDIA", S3CEV40_DEFAULT_MEDIA);
    if (std::ifstream(media).good()) b.load_media(media);
    b.boot_to_main();
  }

  // Calls a function of the image with up to four (or more, on the stack) word arguments and
  // runs it to its return with interrupts live. Returns r0.
  std::uint32_t call(const std::string& name, const std::vector<std::uint32_t>& args = {},
                     sim::Picos limit = 30 * sim::kPsPerSec) {
    return board.call(name, args, limit);
  }
  std::uint32_t addr(const std::string& name) { return board.symbol(name).addr; }
  const std::string& console() const { return board.console(); }
  // A customer's whole visit typed at the console: a basket, then checkout 3 opened (keys E, A,
  // 3 through the console's keypad escape).
  static constexpr const char* kBasketToCheckout3 =
      "21\n12\n18\n10\n4\n49\n\x1d"
      "E\x1d"
      "A\x1d"
      "3";
  // A scratch area of RAM no part of the image or the media uses.
  static constexpr std::uint32_t kScratch = 0x0c600000;
  // Copies a NUL-terminated string into scratch RAM and returns its address.
  std::uint32_t put_string(const std::string& s, std::uint32_t at = kScratch) {
    std::vector<std::uint8_t> bytes(s.begin(), s.end());
    bytes.push_back(0);
    board.write_bytes(at, bytes);
    return at;
  }
  // Register write/read as the firmware would do it (through the bus, at the current time).
  std::uint32_t reg(std::uint32_t address) { return board.read32(address); }

  sim::Board board;
};

}  // namespace fwtest
