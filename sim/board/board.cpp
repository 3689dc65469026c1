#include "board/board.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "board/cpu.hpp"

namespace sim {
namespace {

constexpr std::uint32_t kCallReturn = 0x001FFFF0;  // ROM word no code of the loader uses

std::vector<std::uint8_t> read_file(const std::filesystem::path& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw BoardError(std::string("cannot read ") + what + " '" + path.string() + "'");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "uart0_puts(char const*)" -> "uart0_puts"; plain C names stay as they are.
std::string plain_name(const char* raw) {
  int status = 0;
  char* dem = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  std::string name = (status == 0 && dem) ? dem : raw;
  std::free(dem);
  if (auto paren = name.find('('); paren != std::string::npos) name.resize(paren);
  return name;
}

}  // namespace

Board::Board()
    : bus_(log_, clock_),
      ctx_{clock_, intc_, bus_, log_, trace_},
      intc_(ctx_),
      clkpower_(ctx_),
      watchdog_(ctx_, [this] { request_reset(); }),
      sysctl_(ctx_),
      memctl_(ctx_),
      ports_(ctx_),
      uart0_(ctx_, 0),
      uart1_(ctx_, 1),
      leds_(ctx_, ports_),
      segs_(ctx_),
      buttons_(ctx_, ports_),
      timers_(ctx_),
      rtc_(ctx_),
      keypad_(ctx_, ports_),
      lcd_(ctx_),
      codec_(ctx_),
      l3_(ctx_, ports_, codec_),
      bdma_(ctx_),
      iis_(ctx_, codec_, bdma_) {
  log_.set_trace(&trace_);
  // The board in one table: every device, in reset order, with the bus window where the CPU
  // reaches its registers (none for the devices behind the ports, the L3 bus or the IIS).
  struct Slot {
    Device* dev;
    std::uint32_t base, size;
  };
  const Slot board[] = {
      {&intc_, 0x01E00000, 0x40},
      {&clkpower_, 0x01D80000, 0x10},
      {&watchdog_, 0x01D30000, 0x0C},
      {&sysctl_, 0x01C00000, 0x50000},
      {&memctl_, 0x01C80000, 0x34},
      {&ports_, 0x01D20000, 0x58},
      {&uart0_, 0x01D00000, 0x2C},
      {&uart1_, 0x01D04000, 0x2C},
      {&leds_, 0, 0},
      {&segs_, 0x02140000, 0x1000},
      {&buttons_, 0, 0},
      {&timers_, 0x01D50000, 0x50},
      {&rtc_, 0x01D70040, 0x50},
      {&keypad_, 0x06000000, 0x1000},
      {&lcd_, 0x01F00000, 0x48},
      {&codec_, 0, 0},
      {&l3_, 0, 0},
      {&bdma_, 0x01F80000, 0x40},
      {&iis_, 0x01D18000, 0x14},
  };
  for (const Slot& s : board) {
    devices_.push_back(s.dev);
    if (s.size) bus_.map(s.base, s.size, *s.dev);
  }
  uart0_.set_tx_sink([this](std::uint8_t b) {
    console_.push_back(static_cast<char>(b));
    if (console_sink_) console_sink_(b);
  });
  cpu_ = std::make_unique<Cpu>(*this);
  bus_.set_memory_observer(
      [this](std::uint32_t addr, std::uint32_t len) { cpu_->invalidate(addr, len); });
}

Board::~Board() = default;

void Board::load_rom(const std::filesystem::path& path) {
  auto bytes = read_file(path, "loader ROM");
  if (bytes.size() > kRomSize)
    throw BoardError("loader ROM '" + path.string() + "' is larger than 2 MB");
  std::fill(bus_.rom().begin(), bus_.rom().end(), 0);
  std::copy(bytes.begin(), bytes.end(), bus_.rom().begin());
  if (entry_) std::memcpy(bus_.rom().data() + kBootEntryWord, &entry_, 4);
  cpu_->invalidate(kRomBase, kRomSize);
}

void Board::load_media(const std::filesystem::path& path) {
  auto bytes = read_file(path, "media image");
  if (!bus_.load(kMediaBase, bytes))
    throw BoardError("media image '" + path.string() + "' does not fit in RAM from 0x0c210000");
}

void Board::load_elf(const std::filesystem::path& path) {
  if (elf_version(EV_CURRENT) == EV_NONE) throw BoardError("libelf: version mismatch");
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) throw BoardError("cannot read firmware image '" + path.string() + "'");
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  auto fail = [&](const std::string& why) {
    if (elf) elf_end(elf);
    ::close(fd);
    throw BoardError("firmware image '" + path.string() + "': " + why);
  };
  GElf_Ehdr eh;
  if (!elf || elf_kind(elf) != ELF_K_ELF || !gelf_getehdr(elf, &eh)) fail("not an ELF file");
  if (eh.e_machine != EM_ARM || eh.e_ident[EI_CLASS] != ELFCLASS32) fail("not a 32-bit ARM image");
  std::size_t nph = 0;
  elf_getphdrnum(elf, &nph);
  std::vector<std::uint8_t> file = read_file(path, "firmware image");
  bool loaded = false;
  for (std::size_t i = 0; i < nph; ++i) {
    GElf_Phdr ph;
    if (!gelf_getphdr(elf, static_cast<int>(i), &ph) || ph.p_type != PT_LOAD || ph.p_memsz == 0)
      continue;
    const auto addr = static_cast<std::uint32_t>(ph.p_paddr);
    std::uint8_t* dst = bus_.host(addr, static_cast<std::uint32_t>(ph.p_memsz));
    if (!dst || addr < kRamBase) fail("a segment lies outside RAM");
    if (ph.p_offset + ph.p_filesz > file.size()) fail("truncated file");
    std::memcpy(dst, file.data() + ph.p_offset, ph.p_filesz);
    std::memset(dst + ph.p_filesz, 0, ph.p_memsz - ph.p_filesz);
    loaded = true;
  }
  if (!loaded) fail("no loadable segment");
  symbols_.clear();
  Elf_Scn* scn = nullptr;
  while ((scn = elf_nextscn(elf, scn))) {
    GElf_Shdr sh;
    gelf_getshdr(scn, &sh);
    if (sh.sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    const std::size_t count = sh.sh_size / sh.sh_entsize;
    for (std::size_t k = 0; k < count; ++k) {
      GElf_Sym s;
      gelf_getsym(data, static_cast<int>(k), &s);
      const char* raw = elf_strptr(elf, sh.sh_link, s.st_name);
      if (!raw || !*raw || s.st_shndx == SHN_UNDEF) continue;
      const int type = GELF_ST_TYPE(s.st_info);
      if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
      if (raw[0] == '$') continue;  // mapping symbols
      Symbol sym{static_cast<std::uint32_t>(s.st_value & ~(type == STT_FUNC ? 0u : 0u)),
                 static_cast<std::uint32_t>(s.st_size), type == STT_FUNC};
      symbols_.emplace(raw, sym);
      symbols_.emplace(plain_name(raw), sym);
    }
  }
  entry_ = static_cast<std::uint32_t>(eh.e_entry);
  elf_end(elf);
  ::close(fd);
  std::memcpy(bus_.rom().data() + kBootEntryWord, &entry_, 4);
  cpu_->invalidate(kRomBase, kRomSize);
  cpu_->invalidate(kRamBase, kRamSize);
}

std::optional<Symbol> Board::find_symbol(const std::string& name) const {
  auto it = symbols_.find(name);
  if (it == symbols_.end()) return std::nullopt;
  return it->second;
}

const Symbol& Board::symbol(const std::string& name) const {
  auto it = symbols_.find(name);
  if (it == symbols_.end()) throw BoardError("no symbol '" + name + "' in the firmware image");
  return it->second;
}

void Board::reset() {
  clock_.reset();
  for (Device* d : devices_) d->reset();
  cpu_->reset();
  ++resets_;
  trace_.emit(clock_.now(), "board", "reset");
}

void Board::run_until(Picos time) {
  stop_ = Stop::None;
  const auto exit = cpu_->run(time);
  if (exit == Cpu::Exit::Breakpoint) stop_ = Stop::Breakpoint;
  if (exit == Cpu::Exit::Watchpoint) stop_ = Stop::Watchpoint;
  if (exit == Cpu::Exit::Halted) {
    stop_ = Stop::Halted;
    stop_message_ = log_.errors().empty() ? "halted" : log_.errors().back().message;
  }
}

void Board::run_for(Picos duration) {
  run_until(clock_.now() + duration);
}

bool Board::run_while_not(const std::function<bool()>& pred, Picos limit) {
  stop_ = Stop::None;
  if (pred()) return true;
  const auto exit = cpu_->run(clock_.now() + limit, &pred);
  if (exit == Cpu::Exit::Halted) stop_ = Stop::Halted;
  if (exit == Cpu::Exit::Breakpoint) stop_ = Stop::Breakpoint;
  if (exit == Cpu::Exit::Watchpoint) stop_ = Stop::Watchpoint;
  return exit == Cpu::Exit::Predicate || pred();
}

void Board::boot_to_main(Picos limit) {
  if (!entry_) throw BoardError("no firmware image loaded");
  reset();
  cpu_->add_breakpoint(entry_);
  const auto exit = cpu_->run(clock_.now() + limit);
  cpu_->remove_breakpoint(entry_);
  if (exit != Cpu::Exit::Breakpoint || cpu_->breakpoint_hit() != entry_)
    throw BoardError("the loader did not reach main");
}

std::uint32_t Board::call(const std::string& function, const std::vector<std::uint32_t>& args,
                          Picos limit, std::uint32_t* hi) {
  return call_addr(symbol(function).addr, args, limit, hi);
}

std::uint32_t Board::call_addr(std::uint32_t addr, const std::vector<std::uint32_t>& args,
                               Picos limit, std::uint32_t* hi) {
  Cpu& c = *cpu_;
  const std::uint32_t saved_pc = c.pc();
  std::array<std::uint32_t, 15> saved{};
  for (int i = 0; i < 15; ++i) saved[i] = c.reg(i);
  std::uint32_t sp = saved[13];
  if (args.size() > 4) {
    sp -= static_cast<std::uint32_t>(4 * (args.size() - 4));
    sp &= ~7u;
    for (std::size_t i = 4; i < args.size(); ++i)
      write32(sp + static_cast<std::uint32_t>(4 * (i - 4)), args[i]);
  } else {
    sp &= ~7u;
  }
  for (std::size_t i = 0; i < 4 && i < args.size(); ++i) c.set_reg(static_cast<int>(i), args[i]);
  c.set_reg(13, sp);
  c.set_reg(14, kCallReturn);
  c.set_pc(addr & ~1u);
  c.add_breakpoint(kCallReturn);
  const Picos deadline = clock_.now() + limit;
  Cpu::Exit exit;
  do {
    exit = c.run(deadline);
  } while (exit == Cpu::Exit::Breakpoint && c.breakpoint_hit() != kCallReturn);
  c.remove_breakpoint(kCallReturn);
  if (exit != Cpu::Exit::Breakpoint) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "call of 0x%08x did not return (pc 0x%08x)", addr, c.pc());
    throw BoardError(msg);
  }
  const std::uint32_t r0 = c.reg(0);
  if (hi) *hi = c.reg(1);
  for (int i = 0; i < 15; ++i) c.set_reg(i, saved[i]);
  c.set_pc(saved_pc);
  return r0;
}

std::uint32_t Board::read32(std::uint32_t addr) {
  std::uint32_t v = 0;
  if (!bus_.read(addr, 4, v)) throw BoardError("read outside memory");
  return v;
}
std::uint16_t Board::read16(std::uint32_t addr) {
  std::uint32_t v = 0;
  if (!bus_.read(addr, 2, v)) throw BoardError("read outside memory");
  return static_cast<std::uint16_t>(v);
}
std::uint8_t Board::read8(std::uint32_t addr) {
  std::uint32_t v = 0;
  if (!bus_.read(addr, 1, v)) throw BoardError("read outside memory");
  return static_cast<std::uint8_t>(v);
}
void Board::write32(std::uint32_t addr, std::uint32_t v) {
  if (!bus_.write(addr, v, 4)) throw BoardError("write outside memory");
}
void Board::write16(std::uint32_t addr, std::uint16_t v) {
  if (!bus_.write(addr, v, 2)) throw BoardError("write outside memory");
}
void Board::write8(std::uint32_t addr, std::uint8_t v) {
  if (!bus_.write(addr, v, 1)) throw BoardError("write outside memory");
}
void Board::write_bytes(std::uint32_t addr, const std::vector<std::uint8_t>& bytes) {
  if (!bus_.load(addr, bytes)) throw BoardError("write outside memory");
}
std::vector<std::uint8_t> Board::read_bytes(std::uint32_t addr, std::uint32_t len) {
  return bus_.dump(addr, len);
}
std::string Board::read_cstring(std::uint32_t addr, std::size_t max) {
  std::string s;
  for (std::size_t i = 0; i < max; ++i) {
    const char ch = static_cast<char>(read8(addr + static_cast<std::uint32_t>(i)));
    if (!ch) break;
    s.push_back(ch);
  }
  return s;
}

}  // namespace sim
