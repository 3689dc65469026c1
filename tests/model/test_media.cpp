// The committed pictures and sounds (media/out): the exact formats the firmware reads, each
// within its room of the RAM map, the palette order that the display's complement relies on,
// and the plain white cell of PASE where the register number is drawn.
//
// The folder is taken from S3CEV40_MEDIA_DIR, else media/out of this source tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The RAM map of the media, written out here on its own so that it checks the packer's copy.
struct Item {
  const char* name;
  std::uint32_t address;
  std::uint32_t room;  // bytes up to the next item
};

constexpr std::uint32_t kHandlerTable = 0x0c7fff00;

const Item kPictures[] = {
    {"INICIO", 0x0c210000, 0x10000},
    {"ESPERE", 0x0c220000, 0x10000},
    {"ABRIR", 0x0c230000, 0x10000},
    {"CERRAR", 0x0c240000, 0x10000},
    {"PASE", 0x0c250000, 0x0c400000 - 0x0c250000},
};
const Item kSounds[] = {
    {"CERO", 0x0c400000, 128 * 1024},
    {"UNO", 0x0c420000, 128 * 1024},
    {"DOS", 0x0c440000, 128 * 1024},
    {"TRES", 0x0c460000, 128 * 1024},
    {"CUATRO", 0x0c480000, 128 * 1024},
    {"CINCO", 0x0c4a0000, 192 * 1024},
    {"SEIS", 0x0c4d0000, 128 * 1024},
    {"SIETE", 0x0c4f0000, 128 * 1024},
    {"OCHO", 0x0c510000, 192 * 1024},
    {"NUEVE", 0x0c540000, 128 * 1024},
    {"CAJANUMERO", 0x0c560000, 320 * 1024},
    {"CERRAR2", 0x0c5b0000, 512 * 1024},
    {"HILOMUSICAL", 0x0c630000, kHandlerTable - 0x0c630000},
};

std::filesystem::path media_dir() {
  if (const char* dir = std::getenv("S3CEV40_MEDIA_DIR"); dir && *dir) return dir;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "media" /
         "out";
}

std::vector<std::uint8_t> read_media(const std::string& file) {
  std::ifstream in(media_dir() / file, std::ios::binary);
  if (!in) return {};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t le16(const std::vector<std::uint8_t>& d, std::size_t at) {
  return d[at] | static_cast<std::uint32_t>(d[at + 1]) << 8;
}
std::uint32_t le32(const std::vector<std::uint8_t>& d, std::size_t at) {
  return le16(d, at) | le16(d, at + 2) << 16;
}
std::string tag(const std::vector<std::uint8_t>& d, std::size_t at) {
  return std::string(d.begin() + static_cast<std::ptrdiff_t>(at),
                     d.begin() + static_cast<std::ptrdiff_t>(at + 4));
}

void PrintTo(const Item& item, std::ostream* os) {
  *os << item.name;
}
std::string name_of(const ::testing::TestParamInfo<Item>& info) {
  return info.param.name;
}

TEST(MediaMap, RoomsFollowOneAnotherUpToTheHandlerTable) {
  std::vector<Item> all(std::begin(kPictures), std::end(kPictures));
  all.insert(all.end(), std::begin(kSounds), std::end(kSounds));
  for (std::size_t i = 0; i + 1 < all.size(); ++i)
    EXPECT_EQ(all[i].address + all[i].room, all[i + 1].address) << all[i].name;
  EXPECT_EQ(all.back().address + all.back().room, kHandlerTable);
}

// --- pictures ------------------------------------------------------------------------------------

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr std::size_t kRowBytes = kWidth / 2;
constexpr std::size_t kPixelBytes = kRowBytes * kHeight;

// Palette index of the pixel at (x, y), y counted from the top of the screen: the rows are stored
// bottom-up, two pixels a byte with the left one in bits 7:4.
int pixel_index(const std::vector<std::uint8_t>& bmp, int x, int y) {
  std::size_t at = le32(bmp, 10) + kRowBytes * static_cast<std::size_t>(kHeight - 1 - y) +
                   static_cast<std::size_t>(x / 2);
  return x % 2 == 0 ? bmp[at] >> 4 : bmp[at] & 0xf;
}

class Picture : public ::testing::TestWithParam<Item> {
 protected:
  void SetUp() override {
    bmp = read_media(std::string(GetParam().name) + ".bmp");
    ASSERT_GE(bmp.size(), 54u) << "missing or truncated: " << (media_dir() / GetParam().name);
  }
  int index_at(int x, int y) const { return pixel_index(bmp, x, y); }
  std::vector<std::uint8_t> bmp;
};

TEST_P(Picture, FitsItsRoom) {
  EXPECT_LE(bmp.size(), GetParam().room);
}

TEST_P(Picture, IsA320x240FourBitBottomUpUncompressedBmp) {
  EXPECT_EQ(tag(bmp, 0).substr(0, 2), "BM");
  EXPECT_EQ(le32(bmp, 2), bmp.size()) << "file size field";
  EXPECT_EQ(le32(bmp, 14), 40u) << "information header size";
  EXPECT_EQ(le32(bmp, 18), static_cast<std::uint32_t>(kWidth));
  EXPECT_EQ(static_cast<std::int32_t>(le32(bmp, 22)), kHeight) << "positive height: bottom-up";
  EXPECT_EQ(le16(bmp, 26), 1u) << "planes";
  EXPECT_EQ(le16(bmp, 28), 4u) << "bits per pixel";
  EXPECT_EQ(le32(bmp, 30), 0u) << "compression";
  std::uint32_t offset = le32(bmp, 10);
  EXPECT_GE(offset, 14u + 40u + 16u * 4u) << "pixel array overlaps the palette";
  EXPECT_EQ(bmp.size() - offset, kPixelBytes) << "240 rows of 160 bytes after the offset";
}

// The firmware shows index i as darkness 15 - i, so the file's palette must be the same grey
// ramp: index 0 black, index 15 white, in even steps, neutral.
TEST_P(Picture, PaletteIsTheGreyRampFromBlackToWhite) {
  ASSERT_GE(bmp.size(), 54u + 64u);
  std::uint32_t used = le32(bmp, 46);
  EXPECT_TRUE(used == 0 || used == 16) << "colours used: " << used;
  for (int i = 0; i < 16; ++i) {
    const std::uint8_t* entry = &bmp[54 + 4 * static_cast<std::size_t>(i)];
    EXPECT_EQ(entry[0], 17 * i) << "blue of index " << i;
    EXPECT_EQ(entry[1], 17 * i) << "green of index " << i;
    EXPECT_EQ(entry[2], 17 * i) << "red of index " << i;
  }
}

// A failed drawing step leaves a plain page; every picture has dark ink on a white ground.
TEST_P(Picture, HasDarkInkOnAWhiteGround) {
  ASSERT_EQ(bmp.size() - le32(bmp, 10), kPixelBytes);
  int white = 0, dark = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      int i = index_at(x, y);
      white += i == 15;
      dark += i <= 4;
    }
  EXPECT_GT(white, kWidth * kHeight / 2);
  EXPECT_GT(dark, kWidth * kHeight / 50);
}

INSTANTIATE_TEST_SUITE_P(Media, Picture, ::testing::ValuesIn(kPictures), name_of);

// PASE: the firmware draws the register number in the double-size font (16x32 pixels) with its
// top-left corner at (150,150); the cell and a margin of 8 pixels round it must be plain white,
// while the title band at the top is dark (which also proves the rows are read bottom-up).
TEST(PasePicture, LeavesTheNumberCellAndItsMarginWhite) {
  std::vector<std::uint8_t> bmp = read_media("PASE.bmp");
  ASSERT_GE(bmp.size(), 118u);
  ASSERT_EQ(bmp.size() - le32(bmp, 10), kPixelBytes);
  auto index_at = [&](int x, int y) { return pixel_index(bmp, x, y); };
  constexpr int kX = 150, kY = 150, kCellW = 16, kCellH = 32, kMargin = 8;
  int not_white = 0;
  for (int y = kY - kMargin; y < kY + kCellH + kMargin; ++y)
    for (int x = kX - kMargin; x < kX + kCellW + kMargin; ++x)
      if (index_at(x, y) != 15) {
        ++not_white;
        ADD_FAILURE() << "pixel (" << x << "," << y << ") has index " << index_at(x, y);
        if (not_white > 10) return;
      }
  int dark_in_title = 0;
  for (int x = 0; x < kWidth; ++x) dark_in_title += index_at(x, 20) <= 4;
  EXPECT_GT(dark_in_title, kWidth / 2) << "the title band should be at the top";
}

// --- sounds --------------------------------------------------------------------------------------

class Sound : public ::testing::TestWithParam<Item> {
 protected:
  void SetUp() override {
    wav = read_media(std::string(GetParam().name) + ".wav");
    ASSERT_GE(wav.size(), 44u) << "missing or truncated: " << (media_dir() / GetParam().name);
  }
  std::vector<std::uint8_t> wav;
};

TEST_P(Sound, FitsItsRoom) {
  EXPECT_LE(wav.size(), GetParam().room);
}

TEST_P(Sound, IsStereo16BitPcmAt31250FramesWithTheCanonicalHeader) {
  EXPECT_EQ(tag(wav, 0), "RIFF");
  EXPECT_EQ(le32(wav, 4), wav.size() - 8) << "RIFF size";
  EXPECT_EQ(tag(wav, 8), "WAVE");
  EXPECT_EQ(tag(wav, 12), "fmt ");
  EXPECT_EQ(le32(wav, 16), 16u) << "format chunk size";
  EXPECT_EQ(le16(wav, 20), 1u) << "PCM";
  EXPECT_EQ(le16(wav, 22), 2u) << "channels";
  EXPECT_EQ(le32(wav, 24), 31250u) << "frames per second";
  EXPECT_EQ(le32(wav, 28), 31250u * 4) << "bytes per second";
  EXPECT_EQ(le16(wav, 32), 4u) << "bytes per frame";
  EXPECT_EQ(le16(wav, 34), 16u) << "bits per sample";
  EXPECT_EQ(tag(wav, 36), "data");
  EXPECT_EQ(le32(wav, 40), wav.size() - 44) << "data size";
  EXPECT_EQ(le32(wav, 40) % 4, 0u) << "whole frames";
}

// The firmware plays from the first "data" it finds scanning byte by byte from the start.
TEST_P(Sound, FirstDataTagIsTheSampleChunk) {
  const std::string_view data = "data";
  auto at = std::search(wav.begin(), wav.end(), data.begin(), data.end());
  EXPECT_EQ(at - wav.begin(), 36);
}

TEST_P(Sound, IsAudibleAndDoesNotClip) {
  int peak = 0;
  for (std::size_t at = 44; at + 1 < wav.size(); at += 2) {
    int sample = static_cast<std::int16_t>(le16(wav, at));
    peak = std::max(peak, sample < 0 ? -sample : sample);
  }
  EXPECT_GT(peak, 8000) << "too quiet to hear";
  EXPECT_LT(peak, 32767) << "clipped";
}

INSTANTIATE_TEST_SUITE_P(Media, Sound, ::testing::ValuesIn(kSounds), name_of);

}  // namespace
