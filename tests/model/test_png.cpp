// The panel image files: person's view, exact round trip, dark when unlit, clear failures.
#include <gtest/gtest.h>
#include <lodepng.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "frontends/png.hpp"

namespace sim {
namespace {

// Levels are stored row by row from the top, so pixel (x, y) is element y * kW + x.
constexpr unsigned kW = 320;
constexpr unsigned kH = 240;

struct PngTest : ::testing::Test {
  std::filesystem::path dir;
  PngTest() {
    // The test's name keeps the folders of different tests apart. The destructor removes the
    // folder even when an ASSERT ends the test early.
    dir = std::filesystem::temp_directory_path() /
          ("png_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  ~PngTest() override { std::filesystem::remove_all(dir); }

  static std::vector<std::uint8_t> pattern() {
    std::vector<std::uint8_t> v(kW * kH);
    // Multiplying by 7 runs through all 16 levels in any 16 neighbours of a row. As 320 * 7 is a
    // multiple of 16, every row would be the same without i / kW; with it row 0 starts at 0 and
    // row 1 at 1, so rows out of place show up.
    for (unsigned i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>((i * 7 + i / kW) % 16);
    return v;
  }
  // Decodes with lodepng directly, so that the writer is not judged by the project's own reader.
  std::vector<unsigned char> grey_of(const std::filesystem::path& p) {
    std::vector<unsigned char> out;
    unsigned w = 0, h = 0;
    EXPECT_EQ(lodepng::decode(out, w, h, p.string(), LCT_GREY, 8), 0u);
    EXPECT_EQ(w, kW);
    EXPECT_EQ(h, kH);
    return out;
  }
  // The fragment is a file name, a size or a pixel position. An exception that is not a
  // runtime_error passes through and fails the test.
  void expect_throw_naming_file(const std::function<void()>& f, const std::string& fragment) {
    try {
      f();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
    }
  }
};

TEST_F(PngTest, LevelsRoundTripExactly) {
  const auto levels = pattern();
  write_panel_png(dir / "a.png", levels, true);
  EXPECT_EQ(read_panel_png(dir / "a.png"), levels);
}

TEST_F(PngTest, LevelZeroIsWhiteAndFifteenBlack) {
  auto levels = pattern();
  levels[0] = 0;
  levels[1] = 15;
  levels[2] = 5;
  write_panel_png(dir / "a.png", levels, true);
  const auto grey = grey_of(dir / "a.png");
  EXPECT_EQ(grey[0], 255);
  EXPECT_EQ(grey[1], 0);
  // One level is 17 steps of grey: level 5 gives 255 - 85 = 170.
  EXPECT_EQ(grey[2], 255 - 5 * 17);
}

// All levels are 0, which would be white on a lit panel. The file holds only what is seen, so it
// reads back as 15 everywhere and the levels are lost.
TEST_F(PngTest, UnlitPanelIsDarkWhateverTheLevels) {
  write_panel_png(dir / "a.png", std::vector<std::uint8_t>(kW * kH, 0), false);
  EXPECT_EQ(grey_of(dir / "a.png"), std::vector<unsigned char>(kW * kH, 0));
  EXPECT_EQ(read_panel_png(dir / "a.png"), std::vector<std::uint8_t>(kW * kH, 15));
}

TEST_F(PngTest, ColourFileOfPanelGreysIsAccepted) {
  const auto levels = pattern();
  std::vector<unsigned char> rgb;
  // Each level becomes three equal bytes. The reader accepts a colour file as long as its pixels
  // are panel greys.
  for (auto l : levels) rgb.insert(rgb.end(), 3, static_cast<unsigned char>(255 - 17 * l));
  ASSERT_EQ(lodepng::encode((dir / "rgb.png").string(), rgb, kW, kH, LCT_RGB, 8), 0u);
  EXPECT_EQ(read_panel_png(dir / "rgb.png"), levels);
}

TEST_F(PngTest, BadInputsThrowNamingTheFile) {
  const auto p = dir / "bad.png";
  expect_throw_naming_file([&] { write_panel_png(p, std::vector<std::uint8_t>(100, 0), true); },
                           "bad.png");
  auto levels = pattern();
  // 16 is the first value past the range, and element kW + 3 is column 3 of row 1, hence (3, 1).
  levels[kW + 3] = 16;
  expect_throw_naming_file([&] { write_panel_png(p, levels, true); }, "(3, 1)");
  expect_throw_naming_file([&] { write_panel_png(dir / "no" / "such" / "x.png", pattern(), true); },
                           "x.png");

  expect_throw_naming_file([&] { read_panel_png(dir / "missing.png"); }, "missing.png");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // read.
  std::ofstream(p) << "not a png";
  expect_throw_naming_file([&] { read_panel_png(p); }, "bad.png");

  std::vector<unsigned char> small(10 * 10, 255);
  ASSERT_EQ(lodepng::encode(p.string(), small, 10, 10, LCT_GREY, 8), 0u);
  expect_throw_naming_file([&] { read_panel_png(p); }, "10x10");

  std::vector<unsigned char> grey(kW * kH, 255);
  // 100 falls between 5 * 17 = 85 and 6 * 17 = 102.
  grey[kW * 2 + 5] = 100;  // not one of the 16 levels
  ASSERT_EQ(lodepng::encode(p.string(), grey, kW, kH, LCT_GREY, 8), 0u);
  expect_throw_naming_file([&] { read_panel_png(p); }, "(5, 2)");

  std::vector<unsigned char> rgb(kW * kH * 3, 255);
  // Byte 1 is the green of the first pixel, which becomes 255, 0, 255 and so is not a grey.
  rgb[1] = 0;  // coloured pixel
  ASSERT_EQ(lodepng::encode(p.string(), rgb, kW, kH, LCT_RGB, 8), 0u);
  expect_throw_naming_file([&] { read_panel_png(p); }, "(0, 0)");
}

}  // namespace
}  // namespace sim
