// Times as users write them: exact in picoseconds, refused with the reason when they have no
// unit, do not fit the clock or are finer than its step.
#include <gtest/gtest.h>

#include <string>

#include "frontends/timeparse.hpp"

namespace sim {
namespace {

TEST(TimeParse, ANumberAndAUnitGiveExactPicoseconds) {
  const struct {
    std::string text;
    Picos ps;
  } cases[] = {
      {"250ms", 250 * kPsPerMs},
      {"1.5s", 1500 * kPsPerMs},
      {"0.1s", 100 * kPsPerMs},  // not the double nearest to a tenth
      {"3m", 180 * kPsPerSec},
      {"1h", 3600 * kPsPerSec},
      {"0.001h", 3600 * kPsPerMs},
      {"7ns", 7000},
      {"2.5us", 2'500'000},
      {"0.000000000001s", 1},
      {"0.0010ns", 1},  // trailing zeros of the fraction carry nothing
      {"0000000000000000000000000000002s", 2 * kPsPerSec},
      {"0s", 0},
      {"1000h", kLongestTime},
      {"3600000s", kLongestTime},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto got = parse_duration(c.text, &why);
    ASSERT_TRUE(got) << c.text << ": " << why;
    EXPECT_EQ(*got, c.ps) << c.text;
  }
}

TEST(TimeParse, WhatIsNoTimeOrDoesNotFitIsRefusedWithTheReason) {
  const std::string huge = "1" + std::string(309, '0') + "s";
  const std::string tiny = "0." + std::string(400, '0') + "1s";
  const struct {
    std::string text;
    const char* says;
  } cases[] = {
      {"10", "is not a time"},  // a unit is part of a time
      {"1.5", "is not a time"},
      {"s", "is not a time"},
      {"", "is not a time"},
      {".5s", "is not a time"},
      {"5.s", "is not a time"},
      {"1.2.3s", "is not a time"},
      {"-1s", "is not a time"},
      {"1e3s", "is not a time"},
      {" 1s", "is not a time"},
      {"1s ", "is not a time"},
      {"1 s", "is not a time"},
      {"2days", "is not a time"},
      {huge, "is longer than 1000h"},
      {"1000.000000000001h", "is longer than 1000h"},
      {"18446744073709551616ns", "is longer than 1000h"},  // 2^64: would wrap in 64 bits
      {tiny, "is finer than 1ps"},
      {"0.0005ns", "is finer than 1ps"},
      {"0.0000000000001s", "is finer than 1ps"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(parse_duration(c.text, &why)) << c.text;
    EXPECT_NE(why.find("'" + c.text + "' " + c.says), std::string::npos) << why;
  }
  EXPECT_FALSE(parse_duration("10"));  // no reason asked for
}

}  // namespace
}  // namespace sim
