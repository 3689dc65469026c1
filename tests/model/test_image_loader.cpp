// The image loaders on small crafted images: a good image lands where it should, and each kind
// of bad image or file is refused with its file named and memory left as it was.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "board/image_loader.hpp"
#include "rig.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The tiny image's segment goes here, well inside RAM. The tests use this address for the segment,
// the entry point and `main`.
constexpr std::uint32_t kLoadAt = 0x0c100000;
// Fills memory before a load. It is not zero and matches none of the bytes the crafted images put
// in memory, so a byte still holding it was not written, and zero fill can be told from untouched
// memory.
constexpr std::uint8_t kSentinel = 0xA5;

// A minimal firmware image: one loadable segment of 16 file bytes and 32 memory bytes at
// kLoadAt, entered at its start, with a symbol table holding `main` and a C++ name.
struct TinyElf {
  // The headers are plain public members so that a test can spoil one field before bytes() lays
  // the image out. The offsets below are fixed, so changing a field here never moves the other
  // parts.
  Elf32_Ehdr eh{};
  Elf32_Phdr ph{};
  std::array<std::uint8_t, 16> code{};
  std::array<Elf32_Sym, 3> syms{};
  // The explicit length keeps the embedded NULs, which the one-argument constructor would stop at.
  // The 25 bytes are 24 written characters plus the literal's own terminator. `main` starts at
  // offset 1 and the mangled name at offset 6, the values the symbols use as st_name.
  std::string strings = std::string("\0main\0_Z10uart0_putsPKc\0", 25);
  std::array<Elf32_Shdr, 3> sh{};  // null, .symtab, .strtab

  // The parts follow each other without overlap: headers 0 to 83, code at 84, symbols at 100,
  // strings at 148, section headers at 176, and the end at 296. The section headers must stay
  // last, because the truncation test relies on it.
  static constexpr std::uint32_t kCodeAt = sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr);
  static constexpr std::uint32_t kSymAt = kCodeAt + 16;
  static constexpr std::uint32_t kStrAt = kSymAt + 3 * sizeof(Elf32_Sym);
  // The 25 string bytes are given 28, which keeps the section headers on a multiple of 4.
  static constexpr std::uint32_t kShAt = kStrAt + 28;

  TinyElf() {
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS32;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC;
    eh.e_machine = EM_ARM;
    eh.e_version = EV_CURRENT;
    eh.e_entry = kLoadAt;
    eh.e_phoff = sizeof(Elf32_Ehdr);
    eh.e_shoff = kShAt;
    eh.e_ehsize = sizeof(Elf32_Ehdr);
    eh.e_phentsize = sizeof(Elf32_Phdr);
    eh.e_phnum = 1;
    eh.e_shentsize = sizeof(Elf32_Shdr);
    eh.e_shnum = 3;
    // File size 16 against memory size 32 leaves 16 bytes for the loader to zero. Virtual and
    // physical address are equal here, while the bad cases move p_paddr only.
    ph = {PT_LOAD, kCodeAt, kLoadAt, kLoadAt, 16, 32, PF_R | PF_X, 4};
    // The code bytes run from 1 to 16, so none of them can pass for zero fill.
    for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(i + 1);
    // Entry 0 stays all zero, as ELF requires of the first symbol. The last field is a section
    // index that is not zero, which marks the symbol as defined.
    syms[1] = {1, kLoadAt, 8, ELF32_ST_INFO(STB_GLOBAL, STT_FUNC), 0, 1};
    syms[2] = {6, kLoadAt + 8, 4, ELF32_ST_INFO(STB_GLOBAL, STT_FUNC), 0, 1};
    // The link field 2 names the string table by its section index, and the entry size is that of
    // one symbol. Several bad cases break just these links.
    sh[1] = {0, SHT_SYMTAB, 0, 0, kSymAt, 3 * sizeof(Elf32_Sym), 2, 1, 4, sizeof(Elf32_Sym)};
    sh[2] = {0, SHT_STRTAB, 0, 0, kStrAt, static_cast<Elf32_Word>(strings.size()), 0, 0, 1, 0};
  }

  // Lays the parts out at their fixed offsets in a zeroed buffer. The structs are copied in the
  // host's byte order, so the result matches the little-endian mark in the header only on a
  // little-endian host.
  Bytes bytes() const {
    Bytes out(kShAt + sizeof sh);
    auto put = [&](std::uint32_t at, const void* p, std::size_t n) {
      std::memcpy(out.data() + at, p, n);
    };
    put(0, &eh, sizeof eh);
    put(sizeof eh, &ph, sizeof ph);
    put(kCodeAt, code.data(), code.size());
    put(kSymAt, syms.data(), sizeof syms);
    put(kStrAt, strings.data(), strings.size());
    put(kShAt, sh.data(), sizeof sh);
    return out;
  }
};

// Gives a test a model rig whose RAM and ROM hold only the sentinel. A test loads an image through
// rig.bus, then reads memory back to see both what was written and what was left alone. GoogleTest
// builds a new fixture for each test, so no load is seen by another test.
class ImageLoader : public ::testing::Test {
 protected:
  // The rig is a member and so is built before this body runs, which makes its memories ready to
  // be filled.
  ImageLoader() {
    std::fill(ram().begin(), ram().end(), kSentinel);
    std::fill(rig.bus.rom().begin(), rig.bus.rom().end(), kSentinel);
  }
  std::span<std::uint8_t> ram() { return rig.bus.ram(); }
  // Takes a guest address and turns it into an index into RAM. There is no range check, so the
  // address must lie in RAM.
  std::uint8_t ram_at(std::uint32_t addr) { return ram()[addr - sim::kRamBase]; }
  bool untouched(std::span<std::uint8_t> mem) {
    return std::all_of(mem.begin(), mem.end(), [](std::uint8_t b) { return b == kSentinel; });
  }

  sim::ModelRig rig;
};

TEST_F(ImageLoader, ElfSegmentLandsWithItsZeroFillEntryAndSymbols) {
  const sim::ElfImage image = sim::load_elf_image(rig.bus, TinyElf().bytes(), "tiny.elf");
  // The loop checks that the file bytes arrive in order, the next one checks the zero fill, and
  // the sentinel at offset 32 shows that the load stops at the memory size.
  for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(ram_at(kLoadAt + i), i + 1) << i;
  for (std::uint32_t i = 16; i < 32; ++i) EXPECT_EQ(ram_at(kLoadAt + i), 0) << i;
  EXPECT_EQ(ram_at(kLoadAt + 32), kSentinel);
  EXPECT_EQ(image.entry, kLoadAt);
  ASSERT_TRUE(image.symbols.contains("main"));
  EXPECT_EQ(image.symbols.at("main").addr, kLoadAt);
  EXPECT_TRUE(image.symbols.at("main").is_func);
  ASSERT_TRUE(image.symbols.contains("uart0_puts")) << "the demangled plain name";
  EXPECT_EQ(image.symbols.at("uart0_puts").addr, kLoadAt + 8);
  // The C++ function is found under its mangled name as well as its plain one.
  EXPECT_TRUE(image.symbols.contains("_Z10uart0_putsPKc"));
}

// One way to break the image: `what` becomes the test's name, so it must be unique and hold only
// letters, digits and underscores. `spoil` edits a good image, and `says` is text the error must
// contain.
struct BadElf {
  const char* what;
  std::function<void(TinyElf&)> spoil;
  const char* says;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of BadElf.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const BadElf& c, std::ostream* os) {
  *os << c.what;
}

// Some values are picked to get past a simpler check. Offset 0xFFFFFFF0 plus 16 file bytes wraps
// to 0 in 32 bits, so a sum that is not widened would look in range. Size 0x7FFFFFF0 is a whole
// number of 16-byte symbols, so only the bounds check can refuse it, while 40 bytes fit in the
// file but make two and a half symbols.
const BadElf kBadElves[] = {
    {"NotElf", [](TinyElf& e) { e.eh.e_ident[1] = 'X'; }, "not an ELF file"},
    {"SixtyFourBit", [](TinyElf& e) { e.eh.e_ident[EI_CLASS] = ELFCLASS64; }, "not a 32-bit"},
    {"BigEndian", [](TinyElf& e) { e.eh.e_ident[EI_DATA] = ELFDATA2MSB; }, "little-endian"},
    {"NotArm", [](TinyElf& e) { e.eh.e_machine = EM_386; }, "ARM"},
    {"Relocatable", [](TinyElf& e) { e.eh.e_type = ET_REL; }, "not an executable"},
    {"ProgramHeadersPastEnd", [](TinyElf& e) { e.eh.e_phnum = 60000; }, "program headers lie"},
    {"ProgramHeaderEntrySize", [](TinyElf& e) { e.eh.e_phentsize = 31; }, "entry size 31"},
    {"SectionHeadersPastEnd", [](TinyElf& e) { e.eh.e_shoff = 0xFFFFFF00; }, "section headers"},
    {"NoLoadableSegment", [](TinyElf& e) { e.ph.p_type = PT_NOTE; }, "no loadable segment"},
    {"FileSizeOverMemorySize", [](TinyElf& e) { e.ph.p_memsz = 8; }, "exceeds its memory size"},
    {"SegmentBytesPastEnd", [](TinyElf& e) { e.ph.p_offset = 0xFFFFFFF0; }, "past the end"},
    {"SegmentBelowRam", [](TinyElf& e) { e.ph.p_paddr = 0x1000; }, "outside RAM"},
    {"SegmentRunsOffRam",
     [](TinyElf& e) {
       // The 16 file bytes just fit at the end of RAM, but the 32 memory bytes run 16 past it. The
       // entry point moves along, so that it stays in the segment and cannot be the reason for the
       // refusal.
       e.ph.p_paddr = sim::kRamBase + sim::kRamSize - 16;
       e.eh.e_entry = e.ph.p_paddr;
     },
     "outside RAM"},
    {"SymbolEntrySizeZero", [](TinyElf& e) { e.sh[1].sh_entsize = 0; }, "entry size 0"},
    {"HugeSymbolTable", [](TinyElf& e) { e.sh[1].sh_size = 0x7FFFFFF0; }, "past the end"},
    {"SymbolTableNotWhole", [](TinyElf& e) { e.sh[1].sh_size = 40; }, "whole number"},
    {"SymbolLinkOutOfRange", [](TinyElf& e) { e.sh[1].sh_link = 7; }, "no string table"},
    {"LinkedSectionNotStrings", [](TinyElf& e) { e.sh[2].sh_type = SHT_PROGBITS; }, "is not one"},
    {"StringsPastEnd", [](TinyElf& e) { e.sh[2].sh_size = 0x10000; }, "string table lies"},
    {"NameOutsideStrings", [](TinyElf& e) { e.syms[1].st_name = 500; }, "outside its string"},
    {"NameNotTerminated",
     [](TinyElf& e) {
       // The name of `main` starts at offset 1, inside the shortened table, but no NUL follows
       // before the table ends.
       e.sh[2].sh_size = 4;  // "\0mai"
     },
     "not terminated"},
    {"EntryInNothing", [](TinyElf& e) { e.eh.e_entry = 0x0c200000; }, "entry point 0x0c200000"},
};

// Joins the sentinel-filled memory of ImageLoader with a BadElf parameter, so each bad image meets
// a fresh rig.
class BadElfImage : public ImageLoader, public ::testing::WithParamInterface<BadElf> {};

TEST_P(BadElfImage, IsRefusedAndRamKept) {
  TinyElf elf;
  GetParam().spoil(elf);
  try {
    sim::load_elf_image(rig.bus, elf.bytes(), "bad.elf");
    // FAIL returns from the test, so an accepted image is not also reported for having changed
    // RAM.
    FAIL() << "accepted";
  } catch (const sim::BoardError& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find("firmware image 'bad.elf'"), std::string::npos) << msg;
    EXPECT_NE(msg.find(GetParam().says), std::string::npos) << msg;
  }
  // Nothing may be written before the whole image has been checked. The case with a bad entry
  // point shows this best, since its segment alone would load.
  EXPECT_TRUE(untouched(ram()));
}

// The lambda names each test after its case, as in Elf/BadElfImage.IsRefusedAndRamKept/NotElf.
INSTANTIATE_TEST_SUITE_P(Elf, BadElfImage, ::testing::ValuesIn(kBadElves),
                         [](const auto& info) { return std::string(info.param.what); });

// Tries all lengths from 0 to one byte short of the whole. The section headers end the image, so
// even the longest cut loses part of them and there is no length that could be accepted.
TEST_F(ImageLoader, ElfCutAnywhereIsRefused) {
  const Bytes whole = TinyElf().bytes();
  for (std::size_t len = 0; len < whole.size(); ++len) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(len));
    EXPECT_THROW(sim::load_elf_image(rig.bus, cut, "cut.elf"), sim::BoardError) << len;
  }
  EXPECT_TRUE(untouched(ram()));
}

TEST_F(ImageLoader, RomIsCopiedWithTheRestZeroedAndMustHoldTheVectors) {
  // The smallest size accepted, so the bytes on both sides of its end show where the copy stops
  // and the zero fill begins.
  Bytes rom(sim::kRomMinSize, 0x11);
  sim::load_rom_image(rig.bus, rom, "rom.bin");
  EXPECT_EQ(rig.bus.rom()[0], 0x11);
  EXPECT_EQ(rig.bus.rom()[sim::kRomMinSize - 1], 0x11);
  EXPECT_EQ(rig.bus.rom()[sim::kRomMinSize], 0);
  EXPECT_EQ(rig.bus.rom()[sim::kRomSize - 1], 0);

  // The good load above replaced the sentinel, so it is put back before checking that refused
  // images write nothing.
  std::fill(rig.bus.rom().begin(), rig.bus.rom().end(), kSentinel);
  // Empty, one byte too short and one byte too long. The casts give the list elements one type,
  // which the braced list needs.
  for (std::size_t bad : {std::size_t{0}, sim::kRomMinSize - 1, std::size_t{sim::kRomSize} + 1}) {
    try {
      sim::load_rom_image(rig.bus, Bytes(bad, 0x11), "rom.bin");
      ADD_FAILURE() << bad << " bytes accepted";
    } catch (const sim::BoardError& e) {
      EXPECT_NE(std::string(e.what()).find("loader ROM 'rom.bin'"), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(untouched(rig.bus.rom()));
}

// A media image with a picture at its start and a sound on the next 64 KiB boundary.
Bytes media(std::uint32_t picture_size, std::uint32_t sound_size, std::size_t total) {
  // The buffer is first made large enough for both headers, whatever total is asked for, so the
  // writes below stay inside it.
  Bytes m(std::max<std::size_t>(total, sim::kMediaAlign + 8), 0);
  auto le32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(m.data() + at, &v, 4); };
  m[0] = 'B', m[1] = 'M';
  le32(2, picture_size);
  std::memcpy(m.data() + sim::kMediaAlign, "RIFF", 4);
  le32(sim::kMediaAlign + 4, sound_size);  // the RIFF size leaves out its first 8 bytes
  // Cutting comes last so that a header can be cut too: a total of kMediaAlign + 6 keeps "RIFF"
  // and only two of the four size bytes.
  m.resize(total);
  return m;
}

TEST_F(ImageLoader, MediaLandsAtItsBase) {
  // The sound's size of 92 plus its 8 header bytes makes 100, so it ends exactly where the image
  // does.
  sim::load_media_image(rig.bus, media(100, 92, sim::kMediaAlign + 100), "media.bin");
  EXPECT_EQ(ram_at(sim::Board::kMediaBase), 'B');
  EXPECT_EQ(ram_at(sim::Board::kMediaBase + sim::kMediaAlign + 99), 0);
  EXPECT_EQ(ram_at(sim::Board::kMediaBase + sim::kMediaAlign + 100), kSentinel);
  EXPECT_EQ(ram_at(sim::Board::kMediaBase - 1), kSentinel);
}

TEST_F(ImageLoader, MediaDataThatLooksLikeAHeaderOnABoundaryIsData) {
  // A sound over two boundaries whose samples spell "BM" and a huge size on the second.
  Bytes m = media(100, 3 * sim::kMediaAlign, 4 * sim::kMediaAlign + 8);
  // A loader that looked for headers on each boundary would take this for a picture of 0x7FFFFFFF
  // bytes and refuse the image. It lies inside the sound, which runs from the first boundary to
  // the end of the image, so it has to be skipped.
  std::memcpy(m.data() + 2 * sim::kMediaAlign, "BM\xFF\xFF\xFF\x7F", 6);
  EXPECT_NO_THROW(sim::load_media_image(rig.bus, m, "media.bin"));
}

TEST_F(ImageLoader, BadMediaIsRefusedAndLeavesRamAsItWas) {
  // The bytes from the media base to the end of RAM. An image one byte larger must be refused.
  constexpr std::size_t kRoom = sim::kRamBase + sim::kRamSize - sim::Board::kMediaBase;
  // The sizes miss by as little as possible. The picture claims one byte more than the image
  // holds, and the sound's 93 + 8 = 101 bytes meet only 100. The cut header leaves 6 of its 8
  // bytes.
  const struct {
    const char* what;
    Bytes image;
    const char* says;
  } cases[] = {
      {"empty", {}, "empty"},
      {"picture cut short", media(sim::kMediaAlign + 101, 92, sim::kMediaAlign + 100), "picture"},
      {"sound cut short", media(100, 93, sim::kMediaAlign + 100), "sound"},
      {"sound header cut", media(100, 0, sim::kMediaAlign + 6), "sound"},
      {"too large", Bytes(kRoom + 1, 0), "do not fit"},
  };
  for (const auto& c : cases) {
    try {
      sim::load_media_image(rig.bus, c.image, "media.bin");
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const sim::BoardError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find("media image 'media.bin'"), std::string::npos) << c.what << ": " << msg;
      EXPECT_NE(msg.find(c.says), std::string::npos) << c.what << ": " << msg;
    }
  }
  EXPECT_TRUE(untouched(ram()));
}

// What every loader does with a path that is no usable file.
TEST_F(ImageLoader, UnusableFilesAreNamedInTheError) {
  const fs::path dir = fs::temp_directory_path() / "image-loader-test";
  fs::create_directories(dir);
  const fs::path empty = dir / "empty.bin";
  std::ofstream(empty).close();
  // Each path fails for its own reason. /dev/null exists and can be opened, but it is a device and
  // not a regular file.
  const struct {
    fs::path path;
    const char* says;
  } files[] = {
      {dir / "missing.bin", "no such file"},
      {dir, "is a directory"},
      {empty, "empty"},
      {"/dev/null", "not a regular file"},
  };
  // Wraps the three loaders in one signature so that the same files can be tried on each. `kind`
  // is the text that the loader's errors begin with.
  const struct {
    const char* kind;
    std::function<void(const fs::path&)> load;
  } loaders[] = {
      {"firmware image", [&](const fs::path& p) { sim::load_elf_file(rig.bus, p); }},
      {"loader ROM", [&](const fs::path& p) { sim::load_rom_file(rig.bus, p); }},
      {"media image", [&](const fs::path& p) { sim::load_media_file(rig.bus, p); }},
  };
  for (const auto& l : loaders)
    for (const auto& f : files) {
      try {
        l.load(f.path);
        ADD_FAILURE() << l.kind << " " << f.path << ": accepted";
      } catch (const sim::BoardError& e) {
        const std::string msg = e.what();
        // Searching backwards from position 0 can match only at the start, so this checks that the
        // message begins with the kind and the quoted path.
        EXPECT_EQ(msg.rfind(std::string(l.kind) + " '" + f.path.string() + "': ", 0), 0u) << msg;
        EXPECT_NE(msg.find(f.says), std::string::npos) << msg;
      }
    }
  fs::remove_all(dir);
}

}  // namespace
