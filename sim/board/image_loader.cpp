/*
 * Firmware, loader ROM and media files are read whole, checked in full and only then copied into
 * the board's RAM or ROM, so an image refused with a BoardError leaves that memory as it was. Each
 * file loader passes its size limit to the common reader and hands the bytes to the image loader
 * of its kind, which can also be called on bytes already in memory. For firmware, an ELF reader
 * goes through header, segments, symbols and entry point in that order, and its segment list then
 * drives the copying. The symbols and entry point go back to the caller.
 */
#include "board/image_loader.hpp"

#include <cxxabi.h>
#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

namespace sim {
namespace {

// The ELF is read through the system's <elf.h> layouts, copied out of the file's bytes only
// after the range they come from has been checked against the file's size.

std::string hex(std::uint64_t v) {
  // The longest result is 18 characters and the terminator, so 24 bytes hold any 64-bit value.
  char b[24];
  std::snprintf(b, sizeof b, "0x%08llx", static_cast<unsigned long long>(v));
  return b;
}

std::string quoted(const std::string& name) {
  return "'" + name + "'";
}

// True when [offset, offset + size) lies inside a buffer of `total` bytes.
bool inside(std::uint64_t offset, std::uint64_t size, std::uint64_t total) {
  // The offset is compared first so that the subtraction cannot wrap, and offset + size, which
  // could overflow, is never formed. With a total of 10, offset 8 and size 4 fail because 4 > 2;
  // an empty range at offset 10 passes.
  return offset <= total && size <= total - offset;
}

// The caller must have checked the range with inside(). The bytes are copied because a file offset
// need not be aligned for T.
template <class T>
T read_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

// "uart0_puts(char const*)" -> "uart0_puts"; plain C names stay as they are.
std::string plain_name(const std::string& raw) {
  // The demangler allocates its result with malloc, hence the free below, which accepts null. When
  // it reports a failure, the raw name is kept.
  int status = 0;
  char* dem = abi::__cxa_demangle(raw.c_str(), nullptr, nullptr, &status);
  std::string name = (status == 0 && dem) ? dem : raw;
  std::free(dem);
  if (auto paren = name.find('('); paren != std::string::npos) name.resize(paren);
  return name;
}

// Holds a view of the bytes and a reference to the name, so both must outlive the reader. Call
// check() once, before segments() and image(): a second call would append the segments again. The
// header check comes first because the others index the file through eh_, and the entry check
// needs the segment list.
class ElfReader {
 public:
  ElfReader(std::span<const std::uint8_t> bytes, const std::string& name)
      : bytes_(bytes), name_(name) {}

  // The first filesz bytes at addr come from the file at offset; the rest, up to memsz, is zeroed
  // when loading.
  struct Segment {
    std::uint32_t addr;
    std::uint64_t offset, filesz, memsz;
  };

  // Checks the whole image; throws on the first fault.
  void check() {
    check_header();
    check_segments();
    check_symbols();
    check_entry();
  }
  const std::vector<Segment>& segments() const { return segments_; }
  // Not const, so that the loader can move the result out.
  ElfImage& image() { return image_; }

 private:
  // Does not return, so the code after each check may rely on what was checked.
  [[noreturn]] void fail(const std::string& why) const {
    throw BoardError("firmware image " + quoted(name_) + ": " + why);
  }

  void check_header() {
    // The size is tested first: a shorter file could not be read as a header.
    if (bytes_.size() < sizeof(Elf32_Ehdr) || std::memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0)
      fail("not an ELF file");
    eh_ = read_at<Elf32_Ehdr>(bytes_, 0);
    if (eh_.e_ident[EI_CLASS] != ELFCLASS32 || eh_.e_ident[EI_DATA] != ELFDATA2LSB ||
        eh_.e_machine != EM_ARM)
      fail("not a 32-bit little-endian ARM image");
    if (eh_.e_type != ET_EXEC)
      fail("not an executable (ELF type " + std::to_string(eh_.e_type) + ")");
    if (eh_.e_phnum == 0) fail("no program headers");
    // The table is indexed in steps of sizeof(Elf32_Phdr), so another entry size would misplace
    // every header after the first.
    if (eh_.e_phentsize != sizeof(Elf32_Phdr))
      fail("program header entry size " + std::to_string(eh_.e_phentsize) + ", expected " +
           std::to_string(sizeof(Elf32_Phdr)));
    if (!inside(eh_.e_phoff, std::uint64_t{eh_.e_phnum} * sizeof(Elf32_Phdr), bytes_.size()))
      fail("the program headers lie past the end of the file");
    // Section headers are optional: an image without them still loads, with no symbols.
    if (eh_.e_shnum != 0) {
      if (eh_.e_shentsize != sizeof(Elf32_Shdr))
        fail("section header entry size " + std::to_string(eh_.e_shentsize) + ", expected " +
             std::to_string(sizeof(Elf32_Shdr)));
      if (!inside(eh_.e_shoff, std::uint64_t{eh_.e_shnum} * sizeof(Elf32_Shdr), bytes_.size()))
        fail("the section headers lie past the end of the file");
    }
  }

  void check_segments() {
    for (unsigned i = 0; i < eh_.e_phnum; ++i) {
      const auto ph = read_at<Elf32_Phdr>(bytes_, eh_.e_phoff + i * sizeof(Elf32_Phdr));
      if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
      const std::string which = "segment " + std::to_string(i);
      // Keeps memsz - filesz, the length zeroed by load_elf_image, from wrapping.
      if (ph.p_filesz > ph.p_memsz)
        fail(which + ": file size " + hex(ph.p_filesz) + " exceeds its memory size " +
             hex(ph.p_memsz));
      if (!inside(ph.p_offset, ph.p_filesz, bytes_.size()))
        fail(which + ": its bytes lie past the end of the file");
      // Placement goes by the physical address. The comparison with kRamBase comes first, since
      // the subtraction would wrap for a lower address.
      if (ph.p_paddr < kRamBase || !inside(ph.p_paddr - kRamBase, ph.p_memsz, kRamSize))
        fail(which + " at " + hex(ph.p_paddr) + " (" + hex(ph.p_memsz) +
             " bytes) lies outside RAM");
      segments_.push_back({ph.p_paddr, ph.p_offset, ph.p_filesz, ph.p_memsz});
    }
    if (segments_.empty()) fail("no loadable segment");
  }

  Elf32_Shdr section(unsigned i) const {
    // The index must be below e_shnum, the extent check_header() has verified; check_symbols()
    // tests sh_link for this before using it.
    return read_at<Elf32_Shdr>(bytes_, eh_.e_shoff + i * sizeof(Elf32_Shdr));
  }

  void check_symbols() {
    for (unsigned i = 0; i < eh_.e_shnum; ++i) {
      const Elf32_Shdr sh = section(i);
      if (sh.sh_type != SHT_SYMTAB) continue;
      const std::string which = "symbol table (section " + std::to_string(i) + ")";
      if (sh.sh_entsize != sizeof(Elf32_Sym))
        fail(which + ": entry size " + std::to_string(sh.sh_entsize) + ", expected " +
             std::to_string(sizeof(Elf32_Sym)));
      if (sh.sh_size % sizeof(Elf32_Sym) != 0)
        fail(which + ": its size is not a whole number of entries");
      if (!inside(sh.sh_offset, sh.sh_size, bytes_.size()))
        fail(which + ": it lies past the end of the file");
      // Section 0 is the reserved null entry, so a link of 0 means none.
      if (sh.sh_link == 0 || sh.sh_link >= eh_.e_shnum)
        fail(which + ": no string table (link " + std::to_string(sh.sh_link) + ")");
      const Elf32_Shdr str = section(sh.sh_link);
      if (str.sh_type != SHT_STRTAB) fail(which + ": its string table is not one");
      if (!inside(str.sh_offset, str.sh_size, bytes_.size()))
        fail(which + ": its string table lies past the end of the file");
      const char* strings = reinterpret_cast<const char*>(bytes_.data() + str.sh_offset);
      for (std::uint64_t k = 0; k < sh.sh_size / sizeof(Elf32_Sym); ++k)
        add_symbol(read_at<Elf32_Sym>(bytes_, sh.sh_offset + k * sizeof(Elf32_Sym)), strings,
                   str.sh_size, which);
    }
  }

  void add_symbol(const Elf32_Sym& s, const char* strings, std::uint32_t strings_size,
                  const std::string& which) {
    if (s.st_name == 0 || s.st_shndx == SHN_UNDEF) return;
    // Names are checked before the type is looked at, so a bad name refuses the image even on a
    // symbol that would be left out.
    if (s.st_name >= strings_size) fail(which + ": a symbol's name lies outside its string table");
    const char* raw = strings + s.st_name;
    // The search stops at the table's end, and a length equal to the bound means no terminator was
    // found. With a 10-byte table and a name at 7, the bound is 3: two characters and a terminator
    // give 2, three characters give 3 and fail.
    const std::size_t len = strnlen(raw, strings_size - s.st_name);
    if (len == strings_size - s.st_name) fail(which + ": a symbol's name is not terminated");
    const int type = ELF32_ST_TYPE(s.st_info);
    if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) return;
    if (len == 0 || raw[0] == '$') return;  // mapping symbols
    const Symbol sym{s.st_value, s.st_size, type == STT_FUNC};
    const std::string name(raw, len);
    // Entered under the raw name and under the demangled one without its parameters, so a lookup
    // can use either.
    image_.symbols.emplace(name, sym);
    image_.symbols.emplace(plain_name(name), sym);
  }

  void check_entry() {
    image_.entry = eh_.e_entry;
    // Bit 0 of an ARM entry address selects Thumb state and is no part of the location: an entry
    // of 0x101 is looked up as 0x100, while image_.entry keeps the bit.
    const std::uint32_t at = eh_.e_entry & ~1u;
    for (const Segment& s : segments_)
      if (at >= s.addr && at - s.addr < s.memsz) return;
    fail("the entry point " + hex(eh_.e_entry) + " lies in no loaded segment");
  }

  std::span<const std::uint8_t> bytes_;
  const std::string& name_;
  Elf32_Ehdr eh_{};
  std::vector<Segment> segments_;
  ElfImage image_;
};

// The offsets of the size field and the fixed part of a picture or a sound at a boundary.
struct MediaKind {
  const char* tag;
  std::size_t size_at;  // little-endian 32-bit size field
  std::uint64_t extra;  // bytes the size does not count
  const char* what;
};
// A RIFF size leaves out the tag and the size field itself, so a field of 1000 means 1008 bytes; a
// BMP size counts the whole file.
constexpr MediaKind kMediaKinds[] = {
    {"BM", 2, 0, "picture"},
    {"RIFF", 4, 8, "sound"},
};

}  // namespace

// The bytes returned number at least one and at most max_size; every other outcome detected here
// throws a BoardError that names `what` and the path.
std::vector<std::uint8_t> read_image_file(const std::filesystem::path& path, const char* what,
                                          std::size_t max_size) {
  const std::string name = path.string();
  auto fail = [&](const std::string& why) -> BoardError {
    return BoardError(std::string(what) + " " + quoted(name) + ": " + why);
  };
  // The error_code overloads keep filesystem failures from throwing their own exception type, so
  // they reach the caller as a BoardError.
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) throw fail("no such file");
  if (std::filesystem::is_directory(st)) throw fail("is a directory");
  if (!std::filesystem::is_regular_file(st)) throw fail("not a regular file");
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) throw fail("cannot read it: " + ec.message());
  if (size == 0) throw fail("the file is empty");
  // Tested before the buffer is allocated, so an oversized file costs no memory.
  if (size > max_size)
    throw fail("the file has " + std::to_string(size) + " bytes, at most " +
               std::to_string(max_size) + " fit");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fail("cannot be opened");
  std::vector<std::uint8_t> bytes(size);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  // Catches a read error, and a file that became shorter after its size was taken.
  if (static_cast<std::uintmax_t>(in.gcount()) != size) throw fail("cannot read it whole");
  return bytes;
}

ElfImage load_elf_image(Bus& bus, std::span<const std::uint8_t> bytes, const std::string& name) {
  ElfReader elf(bytes, name);
  elf.check();
  const std::span<std::uint8_t> ram = bus.ram();
  for (const auto& s : elf.segments()) {
    // In range because check_segments() has placed the whole segment inside RAM.
    std::uint8_t* dst = ram.data() + (s.addr - kRamBase);
    std::memcpy(dst, bytes.data() + s.offset, s.filesz);
    // RAM may hold older contents, so the tail is cleared explicitly: with filesz 0x100 and memsz
    // 0x180, 0x100 bytes are copied and 0x80 zeroed.
    std::memset(dst + s.filesz, 0, s.memsz - s.filesz);
  }
  return std::move(elf.image());
}

ElfImage load_elf_file(Bus& bus, const std::filesystem::path& path) {
  // Larger than RAM plus room for headers and symbols would be no image for this board.
  constexpr std::size_t kMaxElf = 64u << 20;
  return load_elf_image(bus, read_image_file(path, "firmware image", kMaxElf), path.string());
}

void load_rom_image(Bus& bus, std::span<const std::uint8_t> bytes, const std::string& name) {
  const std::string file = "loader ROM " + quoted(name);
  if (bytes.size() < kRomMinSize)
    throw BoardError(file + ": " + std::to_string(bytes.size()) +
                     " bytes do not hold the exception vectors (" + std::to_string(kRomMinSize) +
                     " bytes)");
  if (bytes.size() > kRomSize) throw BoardError(file + ": larger than the 2 MB of ROM");
  const std::span<std::uint8_t> rom = bus.rom();
  std::copy(bytes.begin(), bytes.end(), rom.begin());
  // Clears what a longer image loaded earlier would leave behind; an image of exactly kRomSize
  // leaves nothing to fill.
  std::fill(rom.begin() + static_cast<std::ptrdiff_t>(bytes.size()), rom.end(), 0);
}

void load_rom_file(Bus& bus, const std::filesystem::path& path) {
  load_rom_image(bus, read_image_file(path, "loader ROM", kRomSize), path.string());
}

void load_media_image(Bus& bus, std::span<const std::uint8_t> bytes, const std::string& name) {
  const std::string file = "media image " + quoted(name);
  constexpr std::size_t kRoom = kRamBase + kRamSize - Board::kMediaBase;
  if (bytes.empty()) throw BoardError(file + ": the image is empty");
  if (bytes.size() > kRoom)
    throw BoardError(file + ": " + std::to_string(bytes.size()) + " bytes do not fit in RAM from " +
                     hex(Board::kMediaBase));
  // Boundaries inside a picture or sound already found are its data, whatever they hold.
  std::uint64_t item_end = 0;
  // Items are recognised only at multiples of kMediaAlign. A boundary with no known tag is
  // accepted as it is, so an image without any picture or sound still loads.
  for (std::size_t at = 0; at < bytes.size(); at += kMediaAlign) {
    // item_end is exclusive: an item of two and a half alignments from 0 hides boundaries 1 and 2,
    // and boundary 3 is examined; one ending exactly on a boundary leaves that boundary to be
    // examined.
    if (at < item_end) continue;
    for (const MediaKind& k : kMediaKinds) {
      const std::size_t tag_len = std::strlen(k.tag);
      if (!inside(at, tag_len, bytes.size()) || std::memcmp(bytes.data() + at, k.tag, tag_len) != 0)
        continue;
      // The size field must be present before it is read: the item needs 6 bytes for BM and 8 for
      // RIFF.
      if (!inside(at, k.size_at + 4, bytes.size()))
        throw BoardError(file + ": the " + k.what + " at " + hex(Board::kMediaBase + at) +
                         " is cut short in its header");
      // The sum is 64-bit because `extra` is, so a field near 0xffffffff does not wrap to a small
      // size that would pass the check below.
      const std::uint64_t size = read_at<std::uint32_t>(bytes, at + k.size_at) + k.extra;
      if (!inside(at, size, bytes.size()))
        throw BoardError(file + ": the " + k.what + " at " + hex(Board::kMediaBase + at) + " has " +
                         std::to_string(size) + " bytes, the image ends " +
                         std::to_string(bytes.size() - at) + " bytes after its start");
      item_end = at + size;
    }
  }
  // Only the image's own bytes are written; RAM after it keeps its contents.
  std::copy(bytes.begin(), bytes.end(), bus.ram().begin() + (Board::kMediaBase - kRamBase));
}

void load_media_file(Bus& bus, const std::filesystem::path& path) {
  // The same limit as in load_media_image(), applied here so that a file too large is refused
  // before it is read.
  constexpr std::size_t kRoom = kRamBase + kRamSize - Board::kMediaBase;
  load_media_image(bus, read_image_file(path, "media image", kRoom), path.string());
}

}  // namespace sim
