// Text typed ahead (--type) on the real image: the whole date dialog answered before the
// firmware asks, then keys pressed through the console's escape.
#include "fixture.hpp"
#include "frontends/console.hpp"

namespace fwtest {
namespace {

TEST_F(FirmwareTest, TypedAheadAnswersTheDialogAndPressesKeys) {
  board.rtc().set_power_on_time(*sim::Rtc::parse("2018-12-21 10:00:00"));
  sim::Typist typist(board);
  typist.add("21\n12\n18\n10\n4\n49\n");
  typist.add(
      "\x1d"
      "E\x1d"
      "A\x1d"
      "3");
  board.run_for(30 * sim::kPsPerSec);
  EXPECT_TRUE(typist.done());
  const std::string& c = console();
  EXPECT_NE(c.find("  - Segundo: "), std::string::npos);
  EXPECT_NE(c.find("\n(21/12/18 10:4:5"), std::string::npos) << c.substr(c.size() - 200);
  EXPECT_NE(c.find(") Al menos hay un cliente esperando"), std::string::npos);
  EXPECT_NE(c.find(") Abre la caja n\xFAmero 3\nPase a caja 3\n"), std::string::npos);
}

}  // namespace
}  // namespace fwtest
