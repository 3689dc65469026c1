// mediapack: lays the five pictures and thirteen sounds into media.bin, the image of the board's
// RAM from 0x0c210000 that is loaded before the firmware starts. Each file goes to its fixed
// address and must fit in its room, the space up to the next item (the last one: up to the
// handler table at the top of RAM). Gaps are zero. A picture must be a BMP ("BM") and a sound a
// RIFF/WAVE file; the formats themselves are checked by the media tests.
//
// Usage: mediapack --dir DIR --out FILE     reads DIR/INICIO.bmp ... DIR/HILOMUSICAL.wav
// Exit status 0 on success, 2 on any error, with one line on stderr saying what is wrong.

#include <CLI/CLI.hpp>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

enum class Kind { kPicture, kSound };

struct Item {
  std::string_view name;
  Kind kind;
  std::uint32_t address;
};

constexpr std::uint32_t kMediaBase = 0x0c210000;
constexpr std::uint32_t kHandlerTable = 0x0c7fff00;  // top of RAM, not ours

constexpr std::array<Item, 18> kItems{{
    {"INICIO", Kind::kPicture, 0x0c210000},
    {"ESPERE", Kind::kPicture, 0x0c220000},
    {"ABRIR", Kind::kPicture, 0x0c230000},
    {"CERRAR", Kind::kPicture, 0x0c240000},
    {"PASE", Kind::kPicture, 0x0c250000},
    {"CERO", Kind::kSound, 0x0c400000},
    {"UNO", Kind::kSound, 0x0c420000},
    {"DOS", Kind::kSound, 0x0c440000},
    {"TRES", Kind::kSound, 0x0c460000},
    {"CUATRO", Kind::kSound, 0x0c480000},
    {"CINCO", Kind::kSound, 0x0c4a0000},
    {"SEIS", Kind::kSound, 0x0c4d0000},
    {"SIETE", Kind::kSound, 0x0c4f0000},
    {"OCHO", Kind::kSound, 0x0c510000},
    {"NUEVE", Kind::kSound, 0x0c540000},
    {"CAJANUMERO", Kind::kSound, 0x0c560000},
    {"CERRAR2", Kind::kSound, 0x0c5b0000},
    {"HILOMUSICAL", Kind::kSound, 0x0c630000},
}};

constexpr bool layout_is_ordered() {
  if (kItems.front().address != kMediaBase) return false;
  for (std::size_t i = 1; i < kItems.size(); ++i)
    if (kItems[i].address <= kItems[i - 1].address) return false;
  return kItems.back().address < kHandlerTable;
}
static_assert(layout_is_ordered(), "media items must ascend from the media base");

constexpr std::uint32_t room_of(std::size_t i) {
  std::uint32_t end = i + 1 < kItems.size() ? kItems[i + 1].address : kHandlerTable;
  return end - kItems[i].address;
}
static_assert(room_of(0) == 64 * 1024 && room_of(10) == 192 * 1024 && room_of(16) == 512 * 1024);

struct Failure {
  std::string what;
};

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"cannot read '" + path.string() + "'"};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool starts_with(const std::vector<std::uint8_t>& data, std::size_t at, std::string_view tag) {
  if (data.size() < at + tag.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i)
    if (data[at + i] != static_cast<std::uint8_t>(tag[i])) return false;
  return true;
}

std::vector<std::uint8_t> pack(const std::filesystem::path& dir) {
  std::vector<std::uint8_t> image;
  for (std::size_t i = 0; i < kItems.size(); ++i) {
    const Item& item = kItems[i];
    auto path = dir / (std::string(item.name) + (item.kind == Kind::kPicture ? ".bmp" : ".wav"));
    auto data = read_file(path);
    bool right_kind = item.kind == Kind::kPicture
                          ? starts_with(data, 0, "BM")
                          : starts_with(data, 0, "RIFF") && starts_with(data, 8, "WAVE");
    if (!right_kind)
      throw Failure{"'" + path.string() + "' is not a " +
                    (item.kind == Kind::kPicture ? "BMP picture" : "RIFF/WAVE sound")};
    if (data.size() > room_of(i))
      throw Failure{"'" + path.string() + "' is " + std::to_string(data.size()) +
                    " bytes; its room at " + hex(item.address) + " holds " +
                    std::to_string(room_of(i)) + " bytes"};
    std::size_t offset = item.address - kMediaBase;
    image.resize(offset, 0);  // zero gap up to this item
    image.insert(image.end(), data.begin(), data.end());
  }
  return image;
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& data) {
  // Written next to the target and renamed, so that a failed run never leaves half an image.
  auto temp = path;
  temp += ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    if (!out) throw Failure{"cannot write '" + temp.string() + "'"};
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) throw Failure{"cannot write '" + path.string() + "': " + ec.message()};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Lays the pictures and sounds into the RAM image media.bin (from 0x0c210000)"};
  std::filesystem::path dir;
  std::filesystem::path out;
  app.add_option("--dir", dir, "folder holding the eighteen .bmp and .wav files")->required();
  app.add_option("--out", out, "the RAM image to write")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "mediapack: " << e.what() << "\n";
    return 2;
  }
  try {
    auto image = pack(dir);
    write_file(out, image);
    return 0;
  } catch (const Failure& f) {
    std::cerr << "mediapack: " << f.what << "\n";
    return 2;
  }
}
