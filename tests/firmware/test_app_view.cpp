// The application's state read from RAM by the trace, the panel and the shop day, on the real
// image: counts of the event queue that name no slot, and images whose symbols lie outside RAM,
// are too small or are gone, are told and the run goes on; the shop day refuses such an image in
// one line naming the file and the symbol.
#include <elf.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "fixture.hpp"
#include "frontends/app_view.hpp"
#include "frontends/panel.hpp"
#include "frontends/trace_log.hpp"
#include "shopday/shopday.hpp"

namespace fwtest {
namespace {

namespace fs = std::filesystem;

int count_lines(const std::string& text, const std::string& has) {
  int n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) n += l.find(has) != std::string::npos;
  return n;
}

TEST_F(FirmwareTest, TraceToldOnceOfQueueCountsThatNameNoSlotAndRunsOn) {
  std::ostringstream out;
  sim::TraceLog trace(board, out);
  board.reset();
  board.boot_to_main();
  board.run_for(200 * sim::kPsPerMs);
  const sim::Symbol efifo = board.symbol("efifo");
  const std::uint32_t counts = efifo.addr + efifo.size - 6;  // size, head, tail
  const struct {
    const char* what;
    std::uint32_t at;
    std::uint16_t value;
  } cases[] = {
      {"tail 300", counts + 4, 300},
      {"tail at the slot count", counts + 4, 256},
      {"head 300", counts + 2, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint16_t good = board.read16(c.at);
    const int before = count_lines(out.str(), "queue_out_of_shape");
    board.write16(c.at, c.value);
    const sim::Picos t = board.now();
    board.run_for(200 * sim::kPsPerMs);  // ten samples of the trace
    EXPECT_EQ(board.now(), t + 200 * sim::kPsPerMs);
    EXPECT_EQ(count_lines(out.str(), "queue_out_of_shape"), before + 1)
        << out.str().substr(0, 2000);
    board.write16(c.at, good);
    board.run_for(100 * sim::kPsPerMs);
  }
  EXPECT_LT(out.str().size(), 1u << 20);
}

// The built image with one symbol spoilt in its table, as a hand-edited or mutated file has it.
class SpoiltSymbols : public ::testing::Test {
 protected:
  SpoiltSymbols() {
    std::ifstream in(artefact("S3CEV40_FIRMWARE", S3CEV40_DEFAULT_FIRMWARE), std::ios::binary);
    elf.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    dir = fs::temp_directory_path() /
          ("app-view-" +
           std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
           std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  ~SpoiltSymbols() override { fs::remove_all(dir); }

  // The symbol table entry of `name` (plain or as a file-local C++ name).
  Elf32_Sym* symbol(const std::string& name) {
    Elf32_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof eh);
    auto section = [&](unsigned i) {
      Elf32_Shdr sh;
      std::memcpy(&sh, elf.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
      return sh;
    };
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
      const Elf32_Shdr sh = section(i);
      if (sh.sh_type != SHT_SYMTAB) continue;
      const Elf32_Shdr str = section(sh.sh_link);
      for (std::size_t k = 0; k < sh.sh_size / sizeof(Elf32_Sym); ++k) {
        auto* s = reinterpret_cast<Elf32_Sym*>(elf.data() + sh.sh_offset + k * sizeof(Elf32_Sym));
        const std::string n = elf.data() + str.sh_offset + s->st_name;
        if (n == name || n == "_ZL" + std::to_string(name.size()) + name) return s;
      }
    }
    return nullptr;
  }

  // Loads the spoilt image with the loader and the media, booted to main.
  std::string load(sim::Board& board) {
    const std::string path = (dir / "spoilt.elf").string();
    std::ofstream(path, std::ios::binary) << elf;
    board.log().set_echo(nullptr);
    board.load_elf(path);
    board.load_rom(artefact("S3CEV40_ROM", S3CEV40_DEFAULT_ROM));
    board.load_media(artefact("S3CEV40_MEDIA", S3CEV40_DEFAULT_MEDIA));
    return path;
  }

  std::string elf;
  fs::path dir;
};

const struct Spoil {
  const char* what;
  const char* symbol;
  std::uint32_t value, size;  // 0: kept
  const char* says;
} kSpoils[] = {
    {"efifo of 15 bytes", "efifo", 0, 15, "efifo: 15 bytes, not 2310"},
    {"efifo outside RAM", "efifo", 0x20000000, 0, "efifo: outside RAM"},
    {"cajas outside RAM", "cajas", 0x20000000, 0, "cajas: outside RAM"},
    {"cajas at the end of RAM", "cajas", 0x0c7fff00, 0, "cajas: outside RAM"},
    {"cajas too small", "cajas", 0, 52, "cajas: 52 bytes, not 520"},
    {"hay_clientes gone", "hay_clientes", 0, 0, "hay_clientes: no such symbol"},
};

void spoil(Elf32_Sym* s, const Spoil& c) {
  ASSERT_NE(s, nullptr) << c.symbol;
  if (c.value) s->st_value = c.value;
  if (c.size) s->st_size = c.size;
  if (!c.value && !c.size) s->st_name = 0;  // no name: as a stripped image lacks it
}

TEST_F(SpoiltSymbols, TraceAndPanelSayWhatTheyCannotShowAndRunOn) {
  for (const Spoil& c : kSpoils) {
    SCOPED_TRACE(c.what);
    const std::string good = elf;
    spoil(symbol(c.symbol), c);
    sim::Board board;
    load(board);
    std::ostringstream out;
    {
      sim::TraceLog trace(board, out);
      sim::PanelServer panel(board, 0, true);
      board.reset();
      board.run_while_not(
          [&] { return board.console().find("Introduzca fecha") != std::string::npos; },
          5 * sim::kPsPerSec);
      board.run_for(100 * sim::kPsPerMs);
      panel.sync();
    }
    EXPECT_EQ(count_lines(out.str(), "\"not_shown\""), 1) << out.str().substr(0, 600);
    EXPECT_NE(out.str().find(c.says), std::string::npos) << out.str().substr(0, 600);
    EXPECT_NE(out.str().find("Introduzca fecha"), std::string::npos) << "the run went on";
    elf = good;
  }
}

TEST_F(SpoiltSymbols, ShopDayRefusesTheImageInOneLineNamingFileAndSymbol) {
  for (const Spoil& c : kSpoils) {
    SCOPED_TRACE(c.what);
    const std::string good = elf;
    spoil(symbol(c.symbol), c);
    sim::Board board;
    sim::ShopDayOptions o;
    o.image = load(board);
    o.out = dir / "day";
    std::ostringstream err;
    EXPECT_EQ(sim::run_shop_day(board, o, err), 2);
    EXPECT_EQ(err.str().find('\n'), err.str().size() - 1) << err.str();
    EXPECT_NE(err.str().find("'" + o.image.string() + "'"), std::string::npos) << err.str();
    EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
    EXPECT_FALSE(fs::exists(o.out)) << "nothing written";
    elf = good;
  }
}

}  // namespace
}  // namespace fwtest
