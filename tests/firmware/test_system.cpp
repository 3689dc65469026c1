// System core on the real image: the board state sys_init leaves as the models saw it, the
// handler table and the loader's dispatch through it, clock gating, the start-up report, the
// fatal stop of the placeholders, and the memory pool.

#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fixture.hpp"

namespace {

using fwtest::FirmwareTest;

// Registers, as the chip places them.
constexpr std::uint32_t kWTCON = 0x01D30000;
constexpr std::uint32_t kSYSCFG = 0x01C00000;
constexpr std::uint32_t kSBUSCON = 0x01C40000;
constexpr std::uint32_t kPLLCON = 0x01D80000;
constexpr std::uint32_t kCLKCON = 0x01D80004;
constexpr std::uint32_t kCLKSLOW = 0x01D80008;
constexpr std::uint32_t kLOCKTIME = 0x01D8000C;
constexpr std::uint32_t kINTCON = 0x01E00000;
constexpr std::uint32_t kINTPND = 0x01E00004;
constexpr std::uint32_t kINTMOD = 0x01E00008;
constexpr std::uint32_t kINTMSK = 0x01E0000C;
constexpr std::uint32_t kI_PSLV = 0x01E00010;
constexpr std::uint32_t kI_PMST = 0x01E00014;
constexpr std::uint32_t kI_ISPR = 0x01E00020;
constexpr std::uint32_t kEXTINTPND = 0x01D20054;
constexpr std::uint32_t kIsrTable = 0x0C7FFF00;
constexpr std::uint32_t kGlobalBit = 1u << 26;

constexpr std::uint32_t kMediaStart = 0x0C210000;
constexpr std::uint32_t kCodeArea = 0x0C600000;  // the harness's scratch RAM
constexpr std::uint32_t kUnmapped = 0x08000000;  // bank 4: nothing answers there

// The handler table: slot address and the placeholder sys_init must leave in it.
struct Slot {
  std::uint32_t addr;
  const char* placeholder;
};
const std::vector<Slot> kSlots = {
    {0x0C7FFF04, "isr_UNDEF_dummy"},    {0x0C7FFF08, "isr_SWI_dummy"},
    {0x0C7FFF0C, "isr_PABORT_dummy"},   {0x0C7FFF10, "isr_DABORT_dummy"},
    {0x0C7FFF18, "isr_IRQ_dummy"},      {0x0C7FFF1C, "isr_FIQ_dummy"},
    {0x0C7FFF20, "isr_ADC_dummy"},      {0x0C7FFF24, "isr_RTC_dummy"},
    {0x0C7FFF28, "isr_UTXD1_dummy"},    {0x0C7FFF2C, "isr_UTXD0_dummy"},
    {0x0C7FFF30, "isr_SIO_dummy"},      {0x0C7FFF34, "isr_IIC_dummy"},
    {0x0C7FFF38, "isr_URXD1_dummy"},    {0x0C7FFF3C, "isr_URXD0_dummy"},
    {0x0C7FFF40, "isr_TIMER5_dummy"},   {0x0C7FFF44, "isr_TIMER4_dummy"},
    {0x0C7FFF48, "isr_TIMER3_dummy"},   {0x0C7FFF4C, "isr_TIMER2_dummy"},
    {0x0C7FFF50, "isr_TIMER1_dummy"},   {0x0C7FFF54, "isr_TIMER0_dummy"},
    {0x0C7FFF58, "isr_UERR01_dummy"},   {0x0C7FFF5C, "isr_WDT_dummy"},
    {0x0C7FFF60, "isr_BDMA1_dummy"},    {0x0C7FFF64, "isr_BDMA0_dummy"},
    {0x0C7FFF68, "isr_ZDMA1_dummy"},    {0x0C7FFF6C, "isr_ZDMA0_dummy"},
    {0x0C7FFF70, "isr_TICK_dummy"},     {0x0C7FFF74, "isr_PB_dummy"},
    {0x0C7FFF78, "isr_ETHERNET_dummy"}, {0x0C7FFF7C, "isr_TS_dummy"},
    {0x0C7FFF80, "isr_KEYPAD_dummy"},   {0x0C7FFF84, "isr_USB_dummy"},
};

// Interrupt source k (its INTMSK bit): placeholder name and the code it shows.
struct Source {
  const char* name;
  int code;
};
const Source kSources[26] = {
    {"ADC", 0xB},    {"RTC", 0xA},    {"UTXD1", 0xC},    {"UTXD0", 0x9},  {"SIO", 0xF},
    {"IIC", 0xC},    {"URXD1", 0xC},  {"URXD0", 0x8},    {"TIMER5", 0xE}, {"TIMER4", 0xE},
    {"TIMER3", 0xE}, {"TIMER2", 0xE}, {"TIMER1", 0xE},   {"TIMER0", 0xE}, {"UERR01", 0xC},
    {"WDT", 0xE},    {"BDMA1", 0xD},  {"BDMA0", 0xD},    {"ZDMA1", 0xD},  {"ZDMA0", 0xD},
    {"TICK", 0xA},   {"PB", 0x6},     {"ETHERNET", 0xF}, {"TS", 0xB},     {"KEYPAD", 0x7},
    {"USB", 0xF},
};

std::string hex(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}

// ARM encodings for the small pieces of code the tests place in RAM.
constexpr std::uint32_t kBSelf = 0xEAFFFFFE;     // b .
constexpr std::uint32_t kBxLr = 0xE12FFF1E;      // bx lr
constexpr std::uint32_t kSvc = 0xEF000012;       // svc #0x12
constexpr std::uint32_t kUdf = 0xE7F000F0;       // permanently undefined
constexpr std::uint32_t kLdrR0R0 = 0xE5900000;   // ldr r0, [r0]
constexpr std::uint32_t kFlagsAll = 0xE328F20F;  // msr cpsr_f, #0xf0000000
constexpr std::uint32_t kSvcIrqOn = 0xE321F053;  // msr cpsr_c, #0x53: SVC, IRQ on, FIQ off
constexpr std::uint32_t kSvcNoInt = 0xE321F0D3;  // msr cpsr_c, #0xd3: SVC, IRQ and FIQ off
constexpr std::uint32_t kSvcAllOn = 0xE321F013;  // msr cpsr_c, #0x13: SVC, IRQ and FIQ on
constexpr std::uint32_t kMrsSpsr = 0xE14F0000;   // mrs r0, spsr
constexpr std::uint32_t kMrsCpsr = 0xE10F0000;   // mrs r0, cpsr
std::uint32_t mov_imm(int rd, std::uint32_t imm8) {
  return 0xE3A00000u | (static_cast<std::uint32_t>(rd) << 12) | imm8;
}
std::uint32_t str_pc(int rt, std::uint32_t off) {
  return 0xE58F0000u | (static_cast<std::uint32_t>(rt) << 12) | off;
}
std::uint32_t ldr_pc(int rt, std::uint32_t off) {
  return 0xE59F0000u | (static_cast<std::uint32_t>(rt) << 12) | off;
}

class SystemTest : public FirmwareTest {
 protected:
  std::uint32_t mclk() { return board.read32(addr("mclk")); }

  // Parks the core in a wait loop and lets the console send what is still in its FIFO.
  void drain_console() {
    board.write32(kPark, kBSelf);
    board.cpu().invalidate(kPark, 4);
    board.cpu().set_pc(kPark);
    board.run_for(5 * sim::kPsPerMs);
  }
  static constexpr std::uint32_t kPark = kScratch + 0x8000;

  void put_code(std::uint32_t at, const std::vector<std::uint32_t>& words) {
    for (std::size_t i = 0; i < words.size(); ++i)
      board.write32(at + static_cast<std::uint32_t>(4 * i), words[i]);
    board.cpu().invalidate(at, static_cast<std::uint32_t>(4 * words.size()));
  }

  // Starts the core at `address` (arguments in r0..r3) and runs it into the fatal stop, in one
  // run that ends once the stop loop has shown its code with both LEDs lit and then the blank
  // digit with both LEDs dark (or when `limit` passes). Records every panel state it shows.
  void run_into_stop(std::uint32_t address, const std::vector<std::uint32_t>& args = {},
                     int code = 0, sim::Picos limit = 500 * sim::kPsPerMs) {
    for (std::size_t i = 0; i < args.size(); ++i) board.cpu().set_reg(static_cast<int>(i), args[i]);
    board.cpu().set_reg(14, kScratch + 0x7000);
    board.cpu().set_pc(address);
    seen_.clear();
    const std::tuple<int, bool, bool> lit{code, true, true}, dark{-1, false, false};
    bool lit_seen = false;
    board.run_while_not(
        [&] {
          const std::tuple<int, bool, bool> now{board.get<sim::Segs>().digit(),
                                                board.get<sim::Leds>().left_on(),
                                                board.get<sim::Leds>().right_on()};
          seen_.insert(now);
          if (now == lit) lit_seen = true;
          return lit_seen && now == dark;
        },
        limit);
  }

  // The fatal report that must end the console.
  static std::string report(const std::string& placeholder, std::uint32_t address) {
    return "\n\n*** ERROR FATAL: ejecutando " + placeholder + "\n*** DIRECCION: 0x" + hex(address);
  }
  bool console_ends_with(const std::string& tail) {
    const std::string& c = console();
    return c.size() >= tail.size() && c.compare(c.size() - tail.size(), tail.size(), tail) == 0;
  }

  // After run_into_stop: the report had gone out before the panel started blinking, and the
  // stop loop showed nothing but its two states once the report began.
  void expect_stop(const std::string& placeholder, std::uint32_t address, int code) {
    EXPECT_TRUE(console_ends_with(report(placeholder, address))) << console();
    std::string shown;
    for (const auto& [digit, l, r] : seen_)
      shown += " (" + std::to_string(digit) + (l ? ",lit" : ",dark") + (r ? ",lit)" : ",dark)");
    SCOPED_TRACE("panel showed" + shown);
    EXPECT_TRUE(seen_.count({code, true, true})) << "code " << code << " with both LEDs lit";
    EXPECT_TRUE(seen_.count({-1, false, false})) << "digit blank with both LEDs dark";
  }

  std::set<std::tuple<int, bool, bool>> seen_;
};

// ---- State after sys_init ---------------------------------------------------------------------

TEST_F(SystemTest, WatchdogRunsUntilSysInitStopsIt) {
  EXPECT_NE(reg(kWTCON) & (1u << 5), 0u) << "the loader leaves the watchdog as reset starts it";
  call("sys_init");
  EXPECT_EQ(reg(kWTCON), 0u);
}

TEST_F(SystemTest, RegistersAfterSysInit) {
  call("sys_init");
  const struct {
    std::uint32_t addr;
    const char* name;
    std::uint32_t mask;
    std::uint32_t value;
  } expected[] = {
      {kINTMSK, "INTMSK", 0x07FFFFFF, 0x07FFFFFF},
      {kLOCKTIME, "LOCKTIME", 0xFFF, 0xFFF},
      {kPLLCON, "PLLCON", 0xFFFFF, 0x38021},
      {kCLKSLOW, "CLKSLOW", 0x3F, 8},
      {kCLKCON, "CLKCON", 0x7FFF, 0x7FF8},
      {kSBUSCON, "SBUSCON", 0xFFFFFFFF, 0x8000001B},
      {kSYSCFG, "SYSCFG", 0xFF, 0},
      {kI_PMST, "I_PMST", 0x1FFF, 0x1F1B},
      {kI_PSLV, "I_PSLV", 0xFFFFFFFF, 0x1B1B1B1B},
      {kINTMOD, "INTMOD", 0x03FFFFFF, 0},
      {kINTCON, "INTCON", 0x7, 1},
      {kINTPND, "INTPND", 0x03FFFF33, 0},  // the UARTs request as they send
      {kI_ISPR, "I_ISPR", 0x03FFFFFF, 0},
      {kEXTINTPND, "EXTINTPND", 0xF, 0},
      // The board's working port configuration (second pass of port_init).
      {0x01D20000, "PCONA", 0x3FF, 0xFE},
      {0x01D20008, "PCONB", 0x7FF, 0x14F},
      {0x01D20010, "PCONC", 0xFFFFFFFF, 0x5FF555FF},
      {0x01D20018, "PUPC", 0xFFFF, 0x94FB},
      {0x01D2001C, "PCOND", 0xFFFF, 0xAAAA},
      {0x01D20024, "PUPD", 0xFF, 0xFF},
      {0x01D20028, "PCONE", 0x3FFFF, 0x255A9},
      {0x01D20030, "PUPE", 0x1FF, 0x1FF},  // 0x1FB, then the console's pins
      {0x01D20034, "PCONF", 0x3FFFFF, 0x251A},
      {0x01D2003C, "PUPF", 0x1FF, 0x74},
      {0x01D20040, "PCONG", 0xFFFF, 0xF5FF},
      {0x01D20048, "PUPG", 0xFF, 0x30},
      {0x01D2004C, "SPUCR", 0x7, 7},
      {0x01D20050, "EXTINT", 0x77777777, 0x22000220},
  };
  for (const auto& e : expected) EXPECT_EQ(reg(e.addr) & e.mask, e.value) << e.name;

  // Port B drives both LEDs dark; the digit is blank and its driver knows it.
  EXPECT_FALSE(board.get<sim::Leds>().left_on());
  EXPECT_FALSE(board.get<sim::Leds>().right_on());
  EXPECT_TRUE(board.get<sim::Segs>().blank());
  EXPECT_EQ(call("segs_status"), 0xFFu);
}

TEST_F(SystemTest, CoreInSupervisorModeWithIrqOnAndFiqOff) {
  call("sys_init");
  const std::uint32_t cpsr = board.cpu().cpsr();
  EXPECT_EQ(cpsr & 0x1F, 0x13u);
  EXPECT_EQ(cpsr & (1u << 7), 0u) << "I clear";
  EXPECT_NE(cpsr & (1u << 6), 0u) << "F set";
  EXPECT_EQ(cpsr & (1u << 5), 0u) << "ARM state";
}

TEST_F(SystemTest, MasterClockFollowsThePll) {
  EXPECT_EQ(mclk(), 8000000u) << "value at load";
  call("sys_init");
  EXPECT_EQ(mclk(), 64000000u);
  EXPECT_EQ(board.clock().mclk_hz(), 64000000u) << "as the clock model runs";
}

TEST_F(SystemTest, EverySlotHoldsItsPlaceholder) {
  constexpr std::uint32_t kLoaderValue = 0xA5A5A5A5;
  for (std::uint32_t a = kIsrTable; a <= 0x0C7FFF84; a += 4) board.write32(a, kLoaderValue);
  call("sys_init");
  for (const Slot& s : kSlots)
    EXPECT_EQ(board.read32(s.addr), addr(s.placeholder)) << s.placeholder;
  EXPECT_EQ(board.read32(0x0C7FFF00), kLoaderValue) << "the reset slot is never written";
  EXPECT_EQ(board.read32(0x0C7FFF14), kLoaderValue) << "the unnamed word is never written";
}

// ---- Clock gating -----------------------------------------------------------------------------

TEST_F(SystemTest, EveryDeviceClockedAfterSysInit) {
  call("sys_init");
  for (std::uint32_t n = 3; n <= 14; ++n) EXPECT_EQ(call("power_status", {n}), 1u) << n;
}

TEST_F(SystemTest, PowerOnAndOff) {
  enum Op { On, Off };
  const struct {
    Op op;
    std::uint32_t device;
    std::uint32_t before;
    std::uint32_t after;
  } cases[] = {
      {On, 3, 0, 0x488},        // TIMER: with the bridge and the ports
      {On, 8, 0, 0x580},        // UART0
      {On, 9, 0, 0x680},        // UART1
      {On, 14, 0, 0x4480},      // IIS
      {On, 11, 0, 0x880},       // RTC: with the bridge only
      {On, 10, 0, 0x480},       // GPIO
      {On, 4, 0, 0x10},         // ZDMA alone
      {On, 7, 0, 0x80},         // BDMA alone
      {On, 0, 0x5A08, 0x5A08},  // not devices
      {On, 2, 0x5A08, 0x5A08},   {On, 15, 0x5A08, 0x5A08},
      {On, 8, 0x5A08, 0x5F88},   // OR into what runs
      {Off, 8, 0x180, 0},        // the bridge goes with the last device that needs it
      {Off, 8, 0x188, 0x88},     // TIMER still needs it
      {Off, 10, 0x480, 0},       // GPIO itself
      {Off, 8, 0x580, 0x480},    // GPIO is never stopped on behalf of another device
      {Off, 4, 0x7FF8, 0x7FE8},  // ZDMA: its own bit only
      {Off, 7, 0x7FF8, 0x7F78},  // BDMA: its own bit only, whoever needs it
      {Off, 3, 0x7FF8, 0x7FF0},  {Off, 0, 0x7FF8, 0x7FF8},
      {Off, 15, 0x7FF8, 0x7FF8},
  };
  for (const auto& c : cases) {
    board.write32(kCLKCON, c.before);
    call(c.op == On ? "power_on" : "power_off", {c.device});
    EXPECT_EQ(reg(kCLKCON), c.after)
        << (c.op == On ? "power_on(" : "power_off(") << c.device << ") on 0x" << hex(c.before);
  }
}

TEST_F(SystemTest, PowerStatusReadsTheDeviceBit) {
  board.write32(kCLKCON, 0x2A48);  // bits 3, 6, 9, 11, 13
  for (std::uint32_t n = 3; n <= 14; ++n)
    EXPECT_EQ(call("power_status", {n}), (0x2A48u >> n) & 1u) << n;
}

// ---- Start-up report --------------------------------------------------------------------------

// The variable lines of the report: build date and time, compiler version.
bool is_build_date(const std::string& d) {  // "Mmm dd yyyy", day right-aligned
  static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (d.size() != 11 || d[3] != ' ' || d[6] != ' ') return false;
  const auto m = months.find(d.substr(0, 3));
  if (m == std::string::npos || m % 3 != 0) return false;
  if (!(d[4] == ' ' || std::isdigit(static_cast<unsigned char>(d[4]))) ||
      !std::isdigit(static_cast<unsigned char>(d[5])))
    return false;
  for (int i = 7; i < 11; ++i)
    if (!std::isdigit(static_cast<unsigned char>(d[i]))) return false;
  return true;
}
bool is_build_time(const std::string& t) {  // "hh:mm:ss"
  if (t.size() != 8 || t[2] != ':' || t[5] != ':') return false;
  for (int i : {0, 1, 3, 4, 6, 7})
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
  return true;
}
bool is_version(const std::string& v) {  // "12.2.1"
  int dots = 0;
  for (char c : v) {
    if (c == '.')
      ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c)))
      return false;
  }
  return dots == 2 && v.front() != '.' && v.back() != '.';
}

TEST_F(SystemTest, StartUpReportByteForByte) {
  call("sys_init");
  drain_console();
  const auto sym = [&](const char* n) { return addr(n); };
  const std::uint32_t code_start = sym("_code_start"), code_end = sym("_code_end");
  const std::uint32_t code_size = sym("_code_size"), data_size = sym("_data_size");
  const std::uint32_t data_start = sym("_data_start"), data_end = sym("_data_end");
  const std::uint32_t total = sym("_total_size");
  EXPECT_EQ(code_start, 0x0C100000u);
  EXPECT_EQ(code_size, code_end - code_start);
  EXPECT_EQ(data_start, code_end);
  EXPECT_EQ(total, code_size + data_size);
  EXPECT_EQ(sym("_image_end"), data_end);
  EXPECT_EQ(data_end - data_start, data_size + 38400) << "only the frame buffer is not counted";

  const auto kb = [](std::uint32_t n) {
    return std::to_string(n / 1024) + "KB (" + std::to_string(n) + " B";
  };
  const std::string head = "*******************************************\n\nVorn Firmware 0.01\n";
  const std::string fixed =
      "\n- Plataforma ......... Embest S3CEV40"
      "\n- Procesador ......... S3C44B0X (ARM7TDMI)"
      "\n    Estado ........... ARM"
      "\n    Modo ............. SVC"
      "\n    Int. IRQ ......... Habilitadas"
      "\n    Int. FIQ ......... Deshabilitadas"
      "\n- Frecuencia ......... 64 MHz"
      "\n- Memoria Cache ...... desactivada"
      "\n- Memoria ROM ........ 2 MB"
      "\n- Memoria RAM ........ 8 MB"
      "\n- Consola ............ UART0 (por pooling)\n"
      "\nMemoria total usada: " +
      kb(total) + ", " + std::to_string(100ull * total / (8u << 20)) + "%)" +
      "\n- Programa ........... " + kb(code_size) + ")" + "\n    Dir. de inicio ... 0x" +
      hex(code_start) + "\n    Dir. de fin ...... 0x" + hex(code_end - 1) +
      "\n- Datos globales ..... " + kb(data_size) + ")" + "\n    Dir. de inicio ... 0x" +
      hex(data_start) + "\n    Dir. de fin ...... 0x" + hex(data_end - 1) +
      "\n\n*******************************************\n";
  // head, the attribution line, the build line, the compiler line, then the fixed rest.
  const std::string& c = console();
  ASSERT_EQ(c.compare(0, head.size(), head), 0) << c;
  std::size_t at = head.size();
  const std::size_t attribution_end = c.find('\n', at);
  ASSERT_NE(attribution_end, std::string::npos);
  EXPECT_GT(attribution_end, at) << "an attribution line";
  at = attribution_end + 1;
  const std::string build = "\nCompilado: ";
  ASSERT_EQ(c.compare(at, build.size(), build), 0) << c.substr(at);
  at += build.size();
  EXPECT_TRUE(is_build_date(c.substr(at, 11))) << c.substr(at, 11);
  EXPECT_EQ(c.substr(at + 11, 2), " (");
  EXPECT_TRUE(is_build_time(c.substr(at + 13, 8))) << c.substr(at + 13, 8);
  EXPECT_EQ(c.substr(at + 21, 1), ")");
  at += 22;
  const std::string compiler = "\n- Compilador ......... arm-none-eabi-g++ ";
  ASSERT_EQ(c.compare(at, compiler.size(), compiler), 0) << c.substr(at);
  at += compiler.size();
  const std::size_t version_end = c.find('\n', at);
  ASSERT_NE(version_end, std::string::npos);
  EXPECT_TRUE(is_version(c.substr(at, version_end - at))) << c.substr(at, version_end - at);
  EXPECT_EQ(c.substr(version_end), fixed);
}

TEST_F(SystemTest, CacheLineFollowsSyscfg) {
  call("sys_init");
  const struct {
    std::uint32_t syscfg;
    const char* line;
  } cases[] = {
      {0 << 1, "\n- Memoria Cache ...... desactivada\n"},
      {1 << 1, "\n- Memoria Cache ...... 4 KB\n"},
      {2 << 1, "\n- Memoria Cache ...... \n"},  // no mode: the label alone
      {3 << 1, "\n- Memoria Cache ...... 8 KB\n"},
  };
  for (const auto& c : cases) {
    board.write32(kSYSCFG, c.syscfg);
    board.clear_console();
    call("show_sys_info");
    drain_console();
    EXPECT_NE(console().find(c.line), std::string::npos) << "SYSCFG 0x" << hex(c.syscfg);
  }
}

// ---- Fatal stop -------------------------------------------------------------------------------

// Every interrupt source reaches its own placeholder through the loader, in vectored and in
// non-vectored mode: the report names it, gives the interrupted instruction, and the stop loop
// blinks its code with both LEDs.
class SourcePlaceholderTest : public SystemTest,
                              public ::testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(SourcePlaceholderTest, ReportsAndBlinks) {
  const auto [k, vectored] = GetParam();
  call("sys_init");
  board.write32(kINTCON, vectored ? 1 : 5);
  board.write32(kINTMSK, 0x07FFFFFFu & ~((1u << k) | kGlobalBit));
  board.clear_console();
  put_code(kScratch, {kBSelf});
  board.get<sim::Intc>().request(k);
  run_into_stop(kScratch, {}, kSources[k].code);
  expect_stop(std::string("isr_") + kSources[k].name + "_dummy", kScratch, kSources[k].code);
}

INSTANTIATE_TEST_SUITE_P(AllSources, SourcePlaceholderTest,
                         ::testing::Combine(::testing::Range(0, 26), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(kSources[std::get<0>(info.param)].name) +
                                  (std::get<1>(info.param) ? "_vectored" : "_nonvectored");
                         });

TEST_F(SystemTest, PushButtonEndsInItsPlaceholder) {
  call("sys_init");
  board.write32(kINTMSK, 0x07FFFFFFu & ~((1u << 21) | kGlobalBit));  // BIT_EINT4567
  board.clear_console();
  put_code(kScratch, {kBSelf});
  board.get<sim::Buttons>().press(sim::Buttons::Button::Left);
  run_into_stop(kScratch, {}, 6);
  expect_stop("isr_PB_dummy", kScratch, 6);
  EXPECT_EQ(call("segs_status"), 6u) << "the driver still remembers the code, not the blank";
}

// An IRQ with no source in service (the request went away before the loader looked): the
// non-vectored dispatch finds I_ISPR 0 and goes through the IRQ slot. The core is put in the
// state of that IRQ entry: IRQ mode, the supervisor state in SPSR, at the IRQ vector.
TEST_F(SystemTest, IrqWithNoSourceInServiceEndsInTheIrqPlaceholder) {
  call("sys_init");
  board.write32(kINTCON, 5);  // non-vectored
  board.clear_console();
  board.cpu().set_cpsr(0xD2);
  board.cpu().core().set_spsr(0x53);
  // run_into_stop sets LR (here LR_irq) to kScratch + 0x7000: the interrupted instruction is
  // then the one before it.
  run_into_stop(0x18, {}, 2);
  expect_stop("isr_IRQ_dummy", kScratch + 0x7000 - 4, 2);
}

// Exceptions: the address each placeholder reports and the code it shows.
struct ExceptionCase {
  const char* what;
  std::vector<std::uint32_t> code;  // placed at kScratch
  std::uint32_t start;              // where the core starts
  std::vector<std::uint32_t> args;
  const char* placeholder;
  std::uint32_t reported;
  int digit;
};
const ExceptionCase kExceptionCases[] = {
    {"SoftwareInterrupt", {kSvc, kBxLr}, kCodeArea, {}, "isr_SWI_dummy", kCodeArea + 4, 0},
    {"UndefinedInstruction", {kUdf, kBxLr}, kCodeArea, {}, "isr_UNDEF_dummy", kCodeArea + 4, 1},
    {"DataAbort", {kLdrR0R0, kBxLr}, kCodeArea, {kUnmapped}, "isr_DABORT_dummy", kCodeArea, 5},
    {"PrefetchAbort", {}, kUnmapped, {}, "isr_PABORT_dummy", kUnmapped, 4},
    {"Fiq", {kSvcAllOn, kBSelf}, kCodeArea, {}, "isr_FIQ_dummy", kCodeArea + 4, 3},
};

void PrintTo(const ExceptionCase& c, std::ostream* os) {
  *os << c.what;
}

class ExceptionPlaceholderTest : public SystemTest,
                                 public ::testing::WithParamInterface<ExceptionCase> {};

TEST_P(ExceptionPlaceholderTest, ReportsAndBlinks) {
  const ExceptionCase& c = GetParam();
  call("sys_init");
  if (std::string(c.what) == "Fiq") {  // TIMER0 as an FIQ source, FIQ line on
    board.write32(kINTMOD, 1u << 13);
    board.write32(kINTCON, 0);
    board.write32(kINTMSK, 0x07FFFFFFu & ~((1u << 13) | kGlobalBit));
    board.get<sim::Intc>().request(13);
  }
  put_code(kScratch, c.code);
  board.clear_console();
  run_into_stop(c.start, c.args, c.digit);
  expect_stop(c.placeholder, c.reported, c.digit);
}

INSTANTIATE_TEST_SUITE_P(Exceptions, ExceptionPlaceholderTest, ::testing::ValuesIn(kExceptionCases),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- The loader's dispatch keeps the exception-entry state ------------------------------------

// A handler placed in RAM records r0-r14, the SPSR and the CPSR as it finds them on entry, then
// waits. The interrupted code loads known values into r0-r12 and the condition flags first.
class DispatchStateTest : public SystemTest {
 protected:
  static constexpr std::uint32_t kCode = kScratch;
  static constexpr std::uint32_t kHandler = kScratch + 0x1F00;
  static constexpr std::uint32_t kRecord =
      kScratch + 0x2000;  // a page of its own: no stores next to code

  void install_recorder(std::uint32_t slot) {
    std::vector<std::uint32_t> h;
    const auto here = [&] { return kHandler + static_cast<std::uint32_t>(4 * h.size()); };
    for (int r = 0; r <= 14; ++r)
      h.push_back(str_pc(r, kRecord + static_cast<std::uint32_t>(4 * r) - (here() + 8)));
    h.push_back(kMrsSpsr);
    h.push_back(str_pc(0, kRecord + 60 - (here() + 8)));
    h.push_back(kMrsCpsr);
    h.push_back(str_pc(0, kRecord + 64 - (here() + 8)));
    h.push_back(ldr_pc(0, kRecord - (here() + 8)));
    h.push_back(kBSelf);
    put_code(kHandler, h);
    board.write32(slot, kHandler);
  }
  // Interrupted code: with interrupts refused, r0-r12 = 0x10 + n and NZCV all set, then `last`
  // (the instruction that raises the exception, or the one that lets an IRQ in) and a wait.
  // Returns the address of `last`.
  std::uint32_t put_interrupted(std::uint32_t last) {
    std::vector<std::uint32_t> c;
    c.push_back(kSvcNoInt);
    for (int r = 0; r <= 12; ++r) c.push_back(mov_imm(r, 0x10 + static_cast<std::uint32_t>(r)));
    c.push_back(kFlagsAll);
    c.push_back(last);
    c.push_back(kBSelf);
    put_code(kCode, c);
    return kCode + static_cast<std::uint32_t>(4 * (c.size() - 2));
  }
  // Runs the interrupted code until the handler has recorded the entry state.
  void run_to_handler() {
    board.write32(kRecord + 64, 0);
    board.cpu().set_cpsr(board.cpu().cpsr() | 0xC0);  // nothing gets in before the code runs
    board.cpu().set_pc(kCode);
    EXPECT_TRUE(
        board.run_while_not([&] { return board.read32(kRecord + 64) != 0; }, 50 * sim::kPsPerMs));
  }
  std::uint32_t recorded(int index) {
    return board.read32(kRecord + 4u * static_cast<std::uint32_t>(index));
  }

  void expect_entry_state(std::uint32_t mode, std::uint32_t lr, std::uint32_t interrupted_mode) {
    for (int r = 0; r <= 12; ++r)
      EXPECT_EQ(recorded(r), 0x10u + static_cast<std::uint32_t>(r)) << "r" << r;
    EXPECT_EQ(recorded(14), lr) << "lr";
    const std::uint32_t spsr = recorded(15), cpsr = recorded(16);
    EXPECT_EQ(spsr >> 28, 0xFu) << "interrupted flags in the SPSR";
    EXPECT_EQ(spsr & 0x1F, interrupted_mode) << "interrupted mode in the SPSR";
    EXPECT_EQ(cpsr & 0x1F, mode) << "handler runs in the exception's mode";
    EXPECT_NE(cpsr & (1u << 7), 0u) << "IRQ refused on entry";
    EXPECT_EQ(cpsr >> 28, 0xFu) << "condition flags as at entry";
  }
};

TEST_F(DispatchStateTest, SoftwareInterrupt) {
  call("sys_init");
  install_recorder(0x0C7FFF08);
  const std::uint32_t at = put_interrupted(kSvc);
  run_to_handler();
  expect_entry_state(0x13, at + 4, 0x13);
}

TEST_F(DispatchStateTest, UndefinedInstruction) {
  call("sys_init");
  install_recorder(0x0C7FFF04);
  const std::uint32_t at = put_interrupted(kUdf);
  run_to_handler();
  expect_entry_state(0x1B, at + 4, 0x13);
}

class InterruptDispatchTest : public DispatchStateTest,
                              public ::testing::WithParamInterface<bool> {};

TEST_P(InterruptDispatchTest, KeepsTheEntryState) {
  const bool vectored = GetParam();
  call("sys_init");
  board.write32(kINTCON, vectored ? 1 : 5);
  board.write32(kINTMSK, 0x07FFFFFFu & ~((1u << 10) | kGlobalBit));  // TIMER3
  install_recorder(0x0C7FFF48);
  const std::uint32_t at = put_interrupted(kSvcIrqOn);
  board.get<sim::Intc>().request(10);
  run_to_handler();
  expect_entry_state(0x12, at + 8, 0x13);  // interrupted at the wait after `at`
  EXPECT_EQ(reg(kI_ISPR), 1u << 10) << "serviced, not yet cleared";
}

INSTANTIATE_TEST_SUITE_P(Modes, InterruptDispatchTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Vectored" : "NonVectored"; });

// ---- Memory pool ------------------------------------------------------------------------------

class GetmemTest : public SystemTest {
 protected:
  std::uint32_t heap() { return board.read32(addr("heap_base")); }
  void set_heap(std::uint32_t v) { board.write32(addr("heap_base"), v); }
  std::uint32_t getmem(std::uint32_t n) { return call("getmem", {n}); }
};

TEST_F(GetmemTest, PoolStartsAtTheImageEnd) {
  EXPECT_EQ(heap(), addr("_image_end"));
}

TEST_F(GetmemTest, BlocksAreAlignedAndNeverOverlap) {
  const std::uint32_t base = (addr("_image_end") + 3) & ~3u;
  set_heap(base + 2);
  const std::uint32_t a = getmem(10);
  EXPECT_EQ(a, base + 4);
  const std::uint32_t b = getmem(1);
  EXPECT_EQ(b, a + 12);
  EXPECT_EQ(getmem(0), b + 4);
  EXPECT_EQ(getmem(0), b + 4) << "an empty request leaves the pool where it is";
}

TEST_F(GetmemTest, PoolEndsBelowTheMedia) {
  const std::uint32_t base = (addr("_image_end") + 3) & ~3u;
  set_heap(base);
  const std::uint32_t room = kMediaStart - base;
  EXPECT_EQ(getmem(room + 1), 0u) << "one byte too many";
  EXPECT_EQ(heap(), base) << "a refused request leaves the pool as it was";
  EXPECT_EQ(getmem(0xFFFFFFFF), 0u) << "no wrap-around";
  EXPECT_EQ(getmem(room - 8), base);
  EXPECT_EQ(getmem(8), kMediaStart - 8) << "the last bytes below the media";
  EXPECT_EQ(getmem(0), kMediaStart) << "nothing left, but nothing asked";
  EXPECT_EQ(getmem(1), 0u);
  EXPECT_EQ(heap(), kMediaStart);
}

}  // namespace

// Boards share nothing: two of them, each on its own thread, run the start-up alike, cycle for
// cycle, while a third runs alone for comparison.
TEST(SeveralBoards, RunAlikeOnTheirOwnThreads) {
  struct Run {
    std::string console;
    std::uint64_t cycles = 0;
    sim::Picos now = 0;
  };
  auto start_up = [] {
    sim::Board board;
    board.log().set_echo(nullptr);
    board.load_elf(fwtest::artefact("S3CEV40_FIRMWARE", S3CEV40_DEFAULT_FIRMWARE));
    board.load_rom(fwtest::artefact("S3CEV40_ROM", S3CEV40_DEFAULT_ROM));
    board.reset();
    board.run_for(1500 * sim::kPsPerMs);
    return Run{board.console(), board.cpu().cycles(), board.now()};
  };
  const Run alone = start_up();
  Run a, b;
  std::thread ta([&] { a = start_up(); });
  std::thread tb([&] { b = start_up(); });
  ta.join();
  tb.join();
  ASSERT_NE(alone.console.find("Introduzca fecha"), std::string::npos) << alone.console;
  for (const Run* r : {&a, &b}) {
    EXPECT_EQ(r->console, alone.console);
    EXPECT_EQ(r->cycles, alone.cycles);
    EXPECT_EQ(r->now, alone.now);
  }
}
