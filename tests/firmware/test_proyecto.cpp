// The checkout-queue application on the real image: the register table and its time arithmetic,
// the event handlers with their texts and pictures, the customer assignment with its voice
// announcement, the closing-time warning, and the main program's start-up dialog and loop.

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "media_files.hpp"

namespace {

using fwtest::FirmwareTest;
using namespace fwtest::media;

// Layout of a `Caja` record in the image.
constexpr std::uint32_t kCajaSize = 52;
// The four stamps are packed at seven bytes each with no padding between them, so they end at byte
// 28. The six 32-bit fields that follow start there, and 28 + 6 * 4 gives the record size of 52.
constexpr std::uint32_t kTimeIn = 0, kTimeOut = 7, kTimeOpen = 14, kTimeClose = 21;
// Running totals in seconds with their counts. The OC pair sums the periods from opening to
// closing, the IO pair the services from timeIn to timeOut; the closing report divides one by the
// other.
constexpr std::uint32_t kSumaOC = 28, kNumOC = 32, kSumaIO = 36, kNumIO = 40;
// Both are 32-bit integers compared with exactly 1. A register can take a customer when both are
// 1; open and busy is abierto 1 with libre 0.
constexpr std::uint32_t kAbierto = 44, kLibre = 48;

// Event codes.
constexpr std::uint8_t kAbreCaja = 1, kCierraCaja = 2, kCajaLibre = 3, kClienteEspera = 4,
                       kSinClientes = 5;

// Media addresses.
constexpr std::uint32_t kInicio = 0x0C210000, kEspere = 0x0C220000, kCerrar = 0x0C240000;

// RAM between the end of the image and the first picture, used for arguments and results.
constexpr std::uint32_t kArgs = 0x0c200000;
// Same address as kInicio, kept under its own name as the upper limit of the argument area.
constexpr std::uint32_t kMediaStart = 0x0c210000;

// Clock registers.
constexpr std::uint32_t kRtcCon = 0x01D70040, kBcdSec = 0x01D70070, kBcdYear = 0x01D70088;

// A time of day (and date) as the image's `rtc_time_t` holds it: sec, min, hour, mday, wday,
// mon, year.
struct Stamp {
  // The members stand in reading order, so {10, 5, 3} means 10:05:03 on the default date. A longer
  // initialiser goes on with mday, mon, year and wday, which is neither the order in memory nor a
  // fully spelt date: wday comes last and counts from Sunday as 1.
  std::uint8_t hour, min, sec;
  std::uint8_t mday = 21, mon = 12, year = 18, wday = 6;
  // Puts the members into the image's order, with wday before mon. {10, 5, 3} gives 3, 5, 10, 21,
  // 6, 12, 18.
  std::array<std::uint8_t, 7> bytes() const { return {sec, min, hour, mday, wday, mon, year}; }
  // The record as the two words it occupies when passed by value.
  std::uint32_t word0() const { return sec | min << 8 | hour << 16 | std::uint32_t{mday} << 24; }
  // Three bytes are left for the second word, so its top byte is 0. On the default date word1 is
  // 0x00120C06, and 10:01:30 makes word0 0x150A011E.
  std::uint32_t word1() const { return wday | mon << 8 | year << 16; }
};

// Works on the image's own globals by address and calls its functions one at a time, without the
// main program. What the helpers read and write depends on the layout constants above, so a change
// to the record in the image has to be followed there.
class Proyecto : public FirmwareTest {
 protected:
  // The index is not checked. The tests use caja(10) on purpose: it is the address just after the
  // ten records, where a write that runs too far would show.
  std::uint32_t caja(int i) { return addr("cajas") + kCajaSize * static_cast<std::uint32_t>(i); }
  std::int32_t field(int i, std::uint32_t off) {
    return static_cast<std::int32_t>(board.read32(caja(i) + off));
  }
  void set_field(int i, std::uint32_t off, std::int32_t v) {
    board.write32(caja(i) + off, static_cast<std::uint32_t>(v));
  }
  // Touches the two state words and nothing else, so stamps and totals from an earlier step stay
  // as they were.
  void set_state(int i, int abierto, int libre) {
    set_field(i, kAbierto, abierto);
    set_field(i, kLibre, libre);
  }
  // Writes the date bytes as well as the time. `off` is one of the four kTime offsets.
  void set_stamp(int i, std::uint32_t off, const Stamp& t) {
    const auto b = t.bytes();
    board.write_bytes(caja(i) + off, {b.begin(), b.end()});
  }
  // Returns the raw bytes in memory order: index 0 is the second, 1 the minute, 2 the hour, then
  // mday, wday, mon and year.
  std::vector<std::uint8_t> stamp(int i, std::uint32_t off) {
    return board.read_bytes(caja(i) + off, 7);
  }
  // Reads a global of the image by its symbol name, as a signed 32-bit integer.
  std::int32_t flag(const char* name) {
    return static_cast<std::int32_t>(board.read32(addr(name)));
  }
  void set_flag(const char* name, std::int32_t v) {
    board.write32(addr(name), static_cast<std::uint32_t>(v));
  }

  // Each stamp is passed by value as two words, so the pair fills four argument words. The result
  // has to be read as signed, because it is negative when b is earlier in the day than a.
  std::int32_t resta_en_seg(const Stamp& a, const Stamp& b) {
    return static_cast<std::int32_t>(
        call("resta_en_seg", {a.word0(), a.word1(), b.word0(), b.word1()}));
  }
  // resta's record comes back through memory whose address is the hidden first argument.
  std::vector<std::uint8_t> resta(const Stamp& a, const Stamp& b) {
    // The filler makes an unwritten byte visible: the tests expect 0 in the date fields, which has
    // to come from the function itself.
    board.write_bytes(kArgs, std::vector<std::uint8_t>(7, 0xEE));
    // The result address takes the first argument word and moves the stamps along by one, so b's
    // second word becomes the fifth argument, beyond the four that the ARM calling convention
    // passes in registers.
    call("resta", {kArgs, a.word0(), a.word1(), b.word0(), b.word1()});
    return board.read_bytes(kArgs, 7);
  }
};

// ---------------------------------------------------------------------------------------------
// Register table and time arithmetic
// ---------------------------------------------------------------------------------------------

TEST_F(Proyecto, ArgumentAreaIsFreeRam) {
  // The helpers write event records, stamps and results at kArgs. If the image grew past that
  // address they would overwrite its data, and the 4 KB above it must end before the first
  // picture.
  EXPECT_LE(addr("_image_end"), kArgs);
  EXPECT_LT(kArgs + 0x1000, kMediaStart);
}

// Starts from a table full of non-zero bytes, so a field found at 0 was really cleared and a byte
// still at 0x5A was really left alone.
TEST_F(Proyecto, CajasInitClosesEveryRegisterAndClearsItsStampsAndStatistics) {
  // The table and the word after it.
  const std::uint32_t after = board.read32(caja(10));
  // Ten records of 52 bytes plus one guard word make 524 bytes. The guard lies outside the table,
  // which is why its value is saved first and put back at the end.
  board.write_bytes(caja(0), std::vector<std::uint8_t>(10 * kCajaSize + 4, 0x5A));
  call("cajas_init", {caja(0)});
  for (int i = 0; i < 10; i++) {
    SCOPED_TRACE(i);
    for (std::uint32_t off : {kSumaOC, kNumOC, kSumaIO, kNumIO, kAbierto, kLibre})
      EXPECT_EQ(field(i, off), 0) << off;
    for (std::uint32_t off : {kTimeIn, kTimeOut, kTimeOpen, kTimeClose}) {
      // sec, min and hour cleared; the date fields are left alone.
      EXPECT_EQ(stamp(i, off), (std::vector<std::uint8_t>{0, 0, 0, 0x5A, 0x5A, 0x5A, 0x5A}));
    }
  }
  // With the whole table closed the search has nothing to return, and -1 is its answer for that.
  EXPECT_EQ(static_cast<std::int32_t>(call("primera_libre", {caja(0)})), -1);
  // Nothing past the tenth record.
  EXPECT_EQ(board.read32(caja(10)), 0x5A5A5A5Au);
  board.write32(caja(10), after);
}

// Unlike cajas_init, this one must leave totals and state words alone; they keep the filler
// 0x11111111 while the first three bytes of each stamp go to 0.
TEST_F(Proyecto, TiempoInitClearsOnlyTheTimesOfDay) {
  const std::uint32_t after = board.read32(caja(10));
  board.write_bytes(caja(0), std::vector<std::uint8_t>(10 * kCajaSize + 4, 0x11));
  call("tiempo_init", {caja(0)});
  for (int i = 0; i < 10; i++) {
    for (std::uint32_t off : {kTimeIn, kTimeOut, kTimeOpen, kTimeClose})
      EXPECT_EQ(stamp(i, off), (std::vector<std::uint8_t>{0, 0, 0, 0x11, 0x11, 0x11, 0x11}));
    EXPECT_EQ(field(i, kSumaOC), 0x11111111);
    EXPECT_EQ(field(i, kLibre), 0x11111111);
  }
  EXPECT_EQ(board.read32(caja(10)), 0x11111111u);
  board.write32(caja(10), after);
}

// The search goes by the lowest index, not by the order in which registers became free, and tests
// both state words for the value 1. A register with abierto 2 or libre 2 is passed over although
// the word is not zero.
TEST_F(Proyecto, PrimeraLibreFindsTheLowestOpenAndFreeRegister) {
  struct Case {
    const char* what;
    std::vector<std::array<int, 3>> states;  // register, abierto, libre
    int expected;
  };
  const Case cases[] = {
      {"2, 5 and 7 free", {{2, 1, 1}, {5, 1, 1}, {7, 1, 1}}, 2},
      {"2 busy, 5 and 7 free", {{2, 1, 0}, {5, 1, 1}, {7, 1, 1}}, 5},
      {"only the last", {{9, 1, 1}}, 9},
      {"only the first", {{0, 1, 1}, {1, 1, 1}}, 0},
      {"libre without abierto is not free", {{1, 0, 1}, {6, 1, 1}}, 6},
      {"values other than 1 do not count", {{1, 2, 1}, {2, 1, 2}, {3, 1, 1}}, 3},
      {"all busy", {{0, 1, 0}, {4, 1, 0}}, -1},
      {"none open", {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Closes the whole table first, so a case needs to list just the registers that differ from
    // closed and busy.
    call("cajas_init", {caja(0)});
    for (const auto& s : c.states) set_state(s[0], s[1], s[2]);
    EXPECT_EQ(static_cast<std::int32_t>(call("primera_libre", {caja(0)})), c.expected);
  }
}

// The order is end minus start: the second argument is the later time of a normal period. From
// 10:50:20 to 11:10:05 is 40205 - 39020 = 1185. A day is not added when the result is negative, so
// 23:55:00 to 0:05:00 gives 300 - 86100 = -85800.
TEST_F(Proyecto, RestaEnSegIsTheSecondTimeOfDayMinusTheFirst) {
  struct Case {
    Stamp a, b;
    std::int32_t expected;
  };
  const Case cases[] = {
      {{10, 0, 0}, {10, 1, 30}, 90},
      {{10, 1, 30}, {10, 0, 0}, -90},
      {{10, 50, 20}, {11, 10, 5}, 1185},
      {{0, 0, 0}, {23, 59, 59}, 86399},
      {{7, 7, 7}, {7, 7, 7}, 0},
      // Only the time of day counts: another date changes nothing.
      {{9, 0, 0, 1, 1, 13, 3}, {9, 0, 10, 31, 12, 99, 1}, 10},
      // Across midnight only the times of day count: a period past midnight comes out
      // negative, and the same stamps swapped give the positive difference.
      {{23, 55, 0}, {0, 5, 0}, -85800},
      {{0, 5, 0}, {23, 55, 0}, 85800},
      {{23, 59, 5, 31, 12, 99, 6}, {0, 0, 0, 1, 1, 0, 7}, -86345},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << int(c.a.hour) << ":" << int(c.a.min) << ":" << int(c.a.sec) << " to "
                 << int(c.b.hour) << ":" << int(c.b.min) << ":" << int(c.b.sec));
    EXPECT_EQ(resta_en_seg(c.a, c.b), c.expected);
  }
}

// The argument order is the reverse of resta_en_seg: here the later time comes first. A negative
// difference wraps by one day, so 0:05:00 minus 23:55:00 is 300 - 86100 + 86400 = 600 s, or
// 0:10:00. Equal times give 0, so a period of exactly 24 hours cannot be told from an empty one.
TEST_F(Proyecto, RestaGivesHoursMinutesAndSecondsOfTheFirstMinusTheSecond) {
  struct Case {
    Stamp a, b;
    std::uint8_t h, m, s;
  };
  const Case cases[] = {
      {{11, 10, 5}, {10, 50, 20}, 0, 19, 45},
      {{12, 0, 0}, {12, 0, 0}, 0, 0, 0},
      {{12, 0, 0}, {11, 59, 59}, 0, 0, 1},
      {{11, 2, 5}, {10, 0, 0}, 1, 2, 5},
      {{23, 59, 59}, {0, 0, 0}, 23, 59, 59},
      {{10, 9, 15}, {10, 5, 3, 1, 1, 13, 3}, 0, 4, 12},
      // A first stamp earlier in the day than the second: the period went past midnight.
      {{0, 5, 0}, {23, 55, 0}, 0, 10, 0},
      {{0, 0, 0, 1, 1, 0, 7}, {23, 59, 5, 31, 12, 99, 6}, 0, 0, 55},
      {{0, 0, 0}, {0, 0, 1}, 23, 59, 59},
      {{23, 0, 0}, {23, 0, 1}, 23, 59, 59},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << int(c.a.hour) << ":" << int(c.a.min) << ":" << int(c.a.sec) << " minus "
                 << int(c.b.hour) << ":" << int(c.b.min) << ":" << int(c.b.sec));
    // sec, min, hour; the date fields of the result are 0.
    EXPECT_EQ(resta(c.a, c.b), (std::vector<std::uint8_t>{c.s, c.m, c.h, 0, 0, 0, 0}));
  }
}

TEST_F(Proyecto, TimeResetClearsOnlyTheServiceStampsOfItsOwnRegister) {
  call("cajas_init", {caja(0)});
  // Register 4 gets the same contents as a control. Its timeIn is the first field after record 3,
  // so a clear that ran past the end of that record would hit it.
  for (int i : {3, 4}) {
    set_state(i, 1, 0);
    set_stamp(i, kTimeIn, {10, 1, 2});
    set_stamp(i, kTimeOut, {10, 3, 4});
    set_stamp(i, kTimeOpen, {9, 0, 1});
    set_stamp(i, kTimeClose, {8, 0, 2});
    set_field(i, kSumaOC, 100);
    set_field(i, kNumOC, 2);
    set_field(i, kSumaIO, 50);
    set_field(i, kNumIO, 5);
  }
  // Takes the address of the single record, not the table with an index as the event handlers do.
  call("time_reset", {caja(3)});
  // Hour, minute and second go to 0 while the date bytes keep 21, 6, 12, 18; the opening and
  // closing stamps are still needed for the report and must survive.
  EXPECT_EQ(stamp(3, kTimeIn), (std::vector<std::uint8_t>{0, 0, 0, 21, 6, 12, 18}));
  EXPECT_EQ(stamp(3, kTimeOut), (std::vector<std::uint8_t>{0, 0, 0, 21, 6, 12, 18}));
  EXPECT_EQ(stamp(3, kTimeOpen), (std::vector<std::uint8_t>{1, 0, 9, 21, 6, 12, 18}));
  EXPECT_EQ(stamp(3, kTimeClose), (std::vector<std::uint8_t>{2, 0, 8, 21, 6, 12, 18}));
  EXPECT_EQ(field(3, kSumaOC), 100);
  EXPECT_EQ(field(3, kNumOC), 2);
  EXPECT_EQ(field(3, kSumaIO), 50);
  EXPECT_EQ(field(3, kNumIO), 5);
  EXPECT_EQ(field(3, kAbierto), 1);
  EXPECT_EQ(field(3, kLibre), 0);
  EXPECT_EQ(stamp(4, kTimeIn), (std::vector<std::uint8_t>{2, 1, 10, 21, 6, 12, 18}));
}

// ---------------------------------------------------------------------------------------------
// The devices up as the main program brings them up, for the handlers and the assignment
// ---------------------------------------------------------------------------------------------

class ProyectoEnMarcha : public Proyecto {
 protected:
  // The tests call the handlers directly, so the devices they print, draw, play and read the time
  // with have to be brought up here. The console is cleared last because several tests compare its
  // whole contents, and start-up text would spoil them.
  void SetUp() override {
    Proyecto::SetUp();
    call("sys_init");
    call("uart0_init");
    call("rtc_init");
    call("lcd_init");
    call("timers_init");
    call("uda1341ts_init");
    call("iis_init", {2});
    call("cajas_init", {caja(0)});
    // This flag is a global of its own, not a field of the table, so it is set separately from
    // cajas_init.
    set_flag("hay_clientes", 0);
    call("lcd_on");
    board.clear_console();
  }

  // Goes through the image's own routine, which takes a pointer. The stamp lies 0x100 above kArgs,
  // clear of the nine-byte event record that handle() puts there.
  void set_clock(const Stamp& t) {
    const auto b = t.bytes();
    board.write_bytes(kArgs + 0x100, {b.begin(), b.end()});
    call("rtc_puttime", {kArgs + 0x100});
  }
  // Gives the display a known starting picture, so that a later comparison tells whether the code
  // under test has drawn anything.
  void show(std::uint32_t picture) { call("lcd_putWallpaper", {picture}); }
  std::vector<std::uint8_t> frame() { return board.read_bytes(addr("lcd_buffer"), kFrameBytes); }
  // Runs the main loop's handling of one event.
  void handle(std::uint8_t id, std::uint8_t arg, const Stamp& when = {10, 5, 3}) {
    // An event is nine bytes: the seven of its stamp, then the code, then the argument, which is
    // the register number for the codes that concern one register. The stamp is what the echo
    // prints; the periods are measured with the clock instead.
    std::vector<std::uint8_t> ev(9);
    const auto b = when.bytes();
    std::copy(b.begin(), b.end(), ev.begin());
    ev[7] = id;
    ev[8] = arg;
    board.write_bytes(kArgs, ev);
    call("atenderEvento", {caja(0), kArgs});
    drain();
  }
  // Lets the console send what is still in its transmit FIFO (16 bytes at most).
  void drain() { call("sw_delay_ms", {3}); }
  // The recording keeps growing while the board runs. Tests therefore note its size before a call
  // and search from that index; an iterator kept across a run could be invalidated when the vector
  // grows.
  const std::vector<std::int16_t>& audio() { return board.get<sim::Uda1341>().audio(); }
};

// Runs each event code against the register states that matter to it. Register 3 is the one acted
// on, and the expected values cover the console text, both state words, the waiting flag and the
// display.
TEST_F(ProyectoEnMarcha, EachHandlerWritesItsTextMovesTheRegisterAndLeavesItsPicture) {
  // kUntouched means that the CERRAR picture shown before the event is still there, while kBlank
  // means a cleared display with nothing drawn on it.
  enum Pic { kBlank, kUntouched, kInicioPic, kAbrirPic };
  struct Case {
    const char* what;
    int abierto, libre, hay;
    std::uint8_t id;
    std::string text;  // after the echo, before the final line feed
    int abierto_after, libre_after, hay_after;
    Pic pic;
  };
  // The figures are 0 because the register was opened at the very time the clock shows. No service
  // has been counted either, and the report must print 0 for that average instead of dividing by a
  // count of 0. The accented letters are single Latin-1 bytes; a hex escape swallows any hex digit
  // after it, so a text with one there has to be split.
  const std::string cierre_report =
      " Cierra la caja n\xFAmero 3\n"
      "********** ESTAD\xCDSTICAS DE LA CAJA **********\n"
      "-- TIEMPOS --\n"
      " ABIERTA POR \xDALTIMA VEZ : \n"
      "0 horas 0 mins 0 segs \n"
      " ABIERTA UNA MEDIA DE : \n"
      "0 horas 0 mins 0 segs \n"
      " ATENIENDO UNA MEDIA DE : \n"
      "0 horas 0 mins 0 segs \n";
  const Case cases[] = {
      {"open a closed one, nobody waiting", 0, 0, 0, kAbreCaja, " Abre la caja n\xFAmero 3", 1, 1,
       0, kInicioPic},
      {"open a closed one, customers waiting", 0, 0, 1, kAbreCaja, " Abre la caja n\xFAmero 3", 1,
       1, 1, kAbrirPic},
      {"open an open and free one", 1, 1, 0, kAbreCaja, " La caja 3 ya esta LIBRE. \n", 1, 1, 0,
       kBlank},
      {"open an open and busy one", 1, 0, 1, kAbreCaja, " La caja 3 ya esta ABIERTA. \n", 1, 0, 1,
       kBlank},
      {"close a closed one", 0, 0, 0, kCierraCaja, " La caja ya esta cerrada ", 0, 0, 0,
       kUntouched},
      {"close an open and free one", 1, 1, 0, kCierraCaja, cierre_report, 0, 0, 0, kUntouched},
      {"close an open and busy one", 1, 0, 1, kCierraCaja, cierre_report, 0, 0, 1, kUntouched},
      {"free a closed one", 0, 0, 0, kCajaLibre, " La caja 3 esta CERRADA. \n", 0, 0, 0,
       kUntouched},
      {"free an open and free one", 1, 1, 0, kCajaLibre, " La caja 3 ya esta LIBRE. \n", 1, 1, 0,
       kUntouched},
      {"free an open and busy one", 1, 0, 0, kCajaLibre,
       " Est\xE1 libre la caja n\xFAmero 3. \n Ha estado ocupada durante  0:0:0\n", 1, 1, 0,
       kUntouched},
      {"customers waiting, no register free", 1, 0, 0, kClienteEspera,
       " Al menos hay un cliente esperando", 1, 0, 1, kAbrirPic},
      {"customers waiting, a register free", 1, 1, 0, kClienteEspera,
       " Al menos hay un cliente esperando", 1, 1, 1, kUntouched},
      {"no more customers", 1, 1, 1, kSinClientes, " No hay clientes esperando", 1, 1, 0,
       kInicioPic},
      {"unknown code 0", 1, 0, 1, 0, "", 1, 0, 1, kUntouched},
      {"unknown code 6", 0, 0, 0, 6, "", 0, 0, 0, kUntouched},
      {"unknown code 255", 1, 1, 0, 255, "", 1, 1, 0, kUntouched},
  };
  // The expected frames are prepared once, before the loop, since they are the same for each case.
  const auto cerrar = picture_frame("CERRAR");
  const auto inicio = picture_frame("INICIO");
  const auto abrir = picture_frame("ABRIR");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    call("cajas_init", {caja(0)});
    set_state(3, c.abierto, c.libre);
    // Both stamps equal the time the clock is set to below, which makes the open period and the
    // service come out as 0:0:0.
    set_stamp(3, kTimeOpen, {10, 6, 0});
    set_stamp(3, kTimeIn, {10, 6, 0});
    set_flag("hay_clientes", c.hay);
    show(kCerrar);
    // The clock's seconds carry on whole seconds of board time: start just after one, so that
    // the handler reads the second it was set to.
    board.clock().advance_to((board.now() / sim::kPsPerSec + 1) * sim::kPsPerSec);
    // The event's own stamp is 10:05:03, earlier than this. A handler that measured with it would
    // get 10:05:03 - 10:06:00, which wraps to 23:59:03, and the expected zeros would not match.
    set_clock({10, 6, 0});
    board.clear_console();
    handle(c.id, 3);
    // An unknown code still produces the echo and the final line feed; with an empty text that is
    // the complete output.
    EXPECT_EQ(console(), "\n(21/12/18 10:5:3)" + c.text + "\n");
    EXPECT_EQ(field(3, kAbierto), c.abierto_after);
    EXPECT_EQ(field(3, kLibre), c.libre_after);
    EXPECT_EQ(flag("hay_clientes"), c.hay_after);
    // A sample of the other registers, including both ends of the table, to catch a handler that
    // writes to the wrong record.
    for (int other : {0, 2, 4, 9}) EXPECT_EQ(field(other, kAbierto), 0);
    const auto f = frame();
    // Frames are compared inside EXPECT_TRUE, so a mismatch reports a plain false and does not
    // print a whole frame of bytes.
    switch (c.pic) {
      case kBlank:
        EXPECT_TRUE(std::all_of(f.begin(), f.end(), [](std::uint8_t b) { return b == 0; }));
        break;
      case kUntouched:
        EXPECT_TRUE(f == cerrar);
        break;
      case kInicioPic:
        EXPECT_TRUE(f == inicio);
        break;
      case kAbrirPic:
        EXPECT_TRUE(f == abrir);
        break;
    }
  }
}

TEST_F(ProyectoEnMarcha, TheEchoShowsTheEventsOwnStampWithoutLeadingZeros) {
  set_clock({12, 0, 0});
  handle(kSinClientes, 0, {10, 5, 3, 2, 1, 9, 5});
  // Sixteen characters cover the line feed, the bracketed stamp and the space after it, so the
  // check stops before the handler's own text. Year 9 appears as 9, not 09.
  EXPECT_EQ(console().substr(0, 16), "\n(2/1/9 10:5:3) ");
  board.clear_console();
  // Code 99 has no handler, which leaves the echo alone on the console. Year 0 and midnight must
  // still print a digit each.
  handle(99, 0, {0, 0, 0, 31, 12, 0, 1});
  EXPECT_EQ(console(), "\n(31/12/0 0:0:0)\n");
}

// The clock and the event's stamp are set apart on purpose throughout, so each recorded time shows
// which of the two it was taken from.
TEST_F(ProyectoEnMarcha, StampsComeFromTheClockWhenTheHandlerRuns) {
  set_clock({10, 5, 30});
  handle(kAbreCaja, 6, {10, 5, 3});
  // Second 30 is the clock's; the event carried second 3.
  EXPECT_EQ(stamp(6, kTimeOpen), (std::vector<std::uint8_t>{30, 5, 10, 21, 6, 12, 18}));
  // Stands in for the customer assignment, which would record timeIn and set libre to 0. Without
  // the busy state the next event would be answered as already free and count nothing.
  set_stamp(6, kTimeIn, {10, 10, 0});
  set_state(6, 1, 0);
  set_clock({10, 14, 12});
  board.clear_console();
  // 10:14:12 minus 10:10:00 is 4:12, or 252 s. Taking the event's 10:11:00 as the end would give
  // one minute.
  handle(kCajaLibre, 6, {10, 11, 0});
  EXPECT_NE(console().find("durante  0:4:12\n"), std::string::npos) << console();
  EXPECT_EQ(field(6, kNumIO), 1);
  EXPECT_EQ(field(6, kSumaIO), 252);
  // The service stamps are cleared once counted.
  EXPECT_EQ(stamp(6, kTimeIn)[2], 0);
  EXPECT_EQ(stamp(6, kTimeOut)[1], 0);
  set_clock({11, 0, 0});
  board.clear_console();
  handle(kCierraCaja, 6);
  EXPECT_EQ(stamp(6, kTimeClose), (std::vector<std::uint8_t>{0, 0, 11, 21, 6, 12, 18}));
  EXPECT_EQ(field(6, kNumOC), 1);
  // The opening at 10:05:30 and the closing at 11:00:00 are 54 min 30 s apart, which is 3270 s.
  EXPECT_EQ(field(6, kSumaOC), 3270);
  EXPECT_NE(console().find(" : \n0 horas 54 mins 30 segs \n"), std::string::npos) << console();
}

TEST_F(ProyectoEnMarcha, ClosingReportAveragesServicesAndOpenings) {
  // Two services of 60 s and 120 s, one opening of 3725 s.
  set_clock({9, 0, 0});
  handle(kAbreCaja, 5);
  struct Service {
    Stamp in, out;
  };
  for (const Service& s : {Service{{9, 10, 0}, {9, 11, 0}}, Service{{9, 20, 30}, {9, 22, 30}}}) {
    // Freeing a register counts a service only if it was busy, and the first pass leaves it free,
    // so it has to be made busy again for the second.
    set_state(5, 1, 0);
    set_stamp(5, kTimeIn, s.in);
    set_clock(s.out);
    handle(kCajaLibre, 5);
  }
  EXPECT_EQ(field(5, kSumaIO), 180);
  // Closing 1 h 2 min 5 s after the opening makes 3725 s. With one opening the last period and the
  // average are equal, and the services average (60 + 120) / 2 = 90 s.
  set_clock({10, 2, 5});
  board.clear_console();
  handle(kCierraCaja, 5, {10, 2, 5});
  EXPECT_EQ(console(),
            "\n(21/12/18 10:2:5) Cierra la caja n\xFAmero 5\n"
            "********** ESTAD\xCDSTICAS DE LA CAJA **********\n"
            "-- TIEMPOS --\n"
            " ABIERTA POR \xDALTIMA VEZ : \n"
            "1 horas 2 mins 5 segs \n"
            " ABIERTA UNA MEDIA DE : \n"
            "1 horas 2 mins 5 segs \n"
            " ATENIENDO UNA MEDIA DE : \n"
            "0 horas 1 mins 30 segs \n"
            "\n");
  // A second opening of 25 s: the averages are cumulative.
  set_clock({11, 0, 0});
  // Opening again must not reset the totals. The average becomes (3725 + 25) / 2 = 1875 s, or 31
  // min 15 s, while the service average stays at 90 s because no service was added.
  handle(kAbreCaja, 5);
  set_clock({11, 0, 25});
  board.clear_console();
  handle(kCierraCaja, 5);
  EXPECT_NE(console().find(" VEZ : \n0 horas 0 mins 25 segs \n ABIERTA UNA MEDIA DE : \n"),
            std::string::npos)
      << console();
  EXPECT_NE(console().find(" ABIERTA UNA MEDIA DE : \n0 horas 31 mins 15 segs \n"),
            std::string::npos)
      << console();
  EXPECT_NE(console().find(" ATENIENDO UNA MEDIA DE : \n0 horas 1 mins 30 segs \n"),
            std::string::npos);
  EXPECT_EQ(field(5, kNumOC), 2);
}

TEST_F(ProyectoEnMarcha, PeriodsPastMidnightCountTheirTrueLengthInTheAverages) {
  // Opened at 23:58:00, a service from 23:59:30 to 0:00:30, closed at 0:01:05.
  const Stamp abre{23, 58, 0, 31, 12, 99, 6}, libre{0, 0, 30, 1, 1, 0, 7},
      cierra{0, 1, 5, 1, 1, 0, 7};
  set_clock(abre);
  handle(kAbreCaja, 5, abre);
  // Makes the register busy by hand, with a timeIn before midnight, so that the service ends on
  // the next day.
  set_state(5, 1, 0);
  set_stamp(5, kTimeIn, {23, 59, 30, 31, 12, 99, 6});
  set_clock(libre);
  board.clear_console();
  handle(kCajaLibre, 5, libre);
  EXPECT_NE(console().find("durante  0:1:0\n"), std::string::npos) << console();
  EXPECT_EQ(field(5, kSumaIO), 60);
  set_clock(cierra);
  board.clear_console();
  handle(kCierraCaja, 5, cierra);
  // From 23:58:00 to 0:01:05 is 120 + 65 = 185 s. The plain difference of the times of day would
  // be 86400 less, and adding that to the total would ruin later averages too.
  EXPECT_EQ(field(5, kSumaOC), 185);
  const std::string head =
      " Cierra la caja n\xFAmero 5\n"
      "********** ESTAD\xCDSTICAS DE LA CAJA **********\n"
      "-- TIEMPOS --\n"
      " ABIERTA POR \xDALTIMA VEZ : \n";
  EXPECT_EQ(console(), "\n(1/1/0 0:1:5)" + head +
                           "0 horas 3 mins 5 segs \n"
                           " ABIERTA UNA MEDIA DE : \n"
                           "0 horas 3 mins 5 segs \n"
                           " ATENIENDO UNA MEDIA DE : \n"
                           "0 horas 1 mins 0 segs \n"
                           "\n");
  // A second opening, of 2 min 5 s, after midnight: (185 + 125) / 2 = 155 s on average.
  const Stamp abre2{0, 10, 0, 1, 1, 0, 7}, cierra2{0, 12, 5, 1, 1, 0, 7};
  set_clock(abre2);
  handle(kAbreCaja, 5, abre2);
  set_clock(cierra2);
  board.clear_console();
  handle(kCierraCaja, 5, cierra2);
  // 0:10:00 to 0:12:05 adds 125 s to the 185. The report then shows 2 min 5 s for the last opening
  // but 310 / 2 = 155 s, or 2 min 35 s, for the average.
  EXPECT_EQ(field(5, kSumaOC), 310);
  EXPECT_EQ(console(), "\n(1/1/0 0:12:5)" + head +
                           "0 horas 2 mins 5 segs \n"
                           " ABIERTA UNA MEDIA DE : \n"
                           "0 horas 2 mins 35 segs \n"
                           " ATENIENDO UNA MEDIA DE : \n"
                           "0 horas 1 mins 0 segs \n"
                           "\n");
}

// ---------------------------------------------------------------------------------------------
// Customer assignment and voice announcement
// ---------------------------------------------------------------------------------------------

TEST_F(ProyectoEnMarcha, AssignmentSendsCustomersToTheLowestFreeRegisterOnePerPass) {
  // Two registers are free at once, so the first pass has a choice to make and must leave register
  // 7 for the next one.
  set_state(4, 1, 1);
  set_state(7, 1, 1);
  set_flag("hay_clientes", 1);
  set_clock({10, 0, 0});
  const std::size_t before = audio().size();
  call("actualizarCajas", {caja(0)});
  drain();
  EXPECT_EQ(console(), "Pase a caja 4\n");
  EXPECT_EQ(field(4, kLibre), 0);
  EXPECT_EQ(field(4, kAbierto), 1);
  EXPECT_EQ(field(7, kLibre), 1);
  EXPECT_TRUE(frame() == with_number(picture_frame("PASE"), 4));
  // The voice: "caja número" and then "cuatro".
  const std::size_t at = find_clip(audio(), clip_samples("CAJANUMERO"), before);
  ASSERT_NE(at, std::string::npos);
  const std::size_t digit = find_clip(audio(), clip_samples("CUATRO"), at);
  ASSERT_NE(digit, std::string::npos);
  // The digit has to follow within a tenth of a second of the end of the lead clip, so that the
  // two are heard as one sentence.
  EXPECT_LT(digit - at, clip_samples("CAJANUMERO").size() + kSamplesPerSec / 10);
  // timeIn is taken after the announcement (about 1.3 s of sound).
  EXPECT_EQ(stamp(4, kTimeIn)[2], 10);
  EXPECT_EQ(stamp(4, kTimeIn)[1], 0);
  // The clock was set to 10:00:00, so a stamp taken before the sound would still read second 0.
  // The customer's walk starts once the call has been heard.
  EXPECT_GE(stamp(4, kTimeIn)[0], 1);
  EXPECT_LE(stamp(4, kTimeIn)[0], 2);

  board.clear_console();
  // The waiting flag was not set again: an assignment does not use it up, and it stays 1 until an
  // event says that no customers are left.
  call("actualizarCajas", {caja(0)});
  drain();
  EXPECT_EQ(console(), "Pase a caja 7\n");
  EXPECT_TRUE(frame() == with_number(picture_frame("PASE"), 7));
  EXPECT_NE(find_clip(audio(), clip_samples("SIETE"), digit), std::string::npos);

  // No register free now: ESPERE, every pass, and nothing on the console.
  board.clear_console();
  const std::size_t quiet = audio().size();
  for (int pass = 0; pass < 2; pass++) {
    // Puts another picture up before each pass, so finding ESPERE afterwards proves that the pass
    // drew it again.
    show(kInicio);
    call("actualizarCajas", {caja(0)});
    EXPECT_TRUE(frame() == picture_frame("ESPERE"));
  }
  drain();
  EXPECT_EQ(console(), "");
  EXPECT_EQ(find_clip(audio(), clip_samples("CAJANUMERO"), quiet), std::string::npos);
}

TEST_F(ProyectoEnMarcha, NothingIsAssignedWhileNoCustomerWaits) {
  // A register is free but hay_clientes is 0 from SetUp, so both conditions are needed before
  // anyone is called.
  set_state(2, 1, 1);
  show(kEspere);
  const std::size_t before = audio().size();
  call("actualizarCajas", {caja(0)});
  drain();
  EXPECT_EQ(console(), "");
  EXPECT_EQ(field(2, kLibre), 1);
  EXPECT_TRUE(frame() == picture_frame("ESPERE"));
  EXPECT_EQ(find_clip(audio(), clip_samples("CAJANUMERO"), before), std::string::npos);
}

TEST_F(ProyectoEnMarcha, AnnouncementPlaysTheDigitOfTheRegisterOrNothingMore) {
  const char* digits[] = {"CERO",  "UNO",  "DOS",   "TRES", "CUATRO",
                          "CINCO", "SEIS", "SIETE", "OCHO", "NUEVE"};
  const auto lead = clip_samples("CAJANUMERO");
  for (int n : {0, 5, 9}) {
    SCOPED_TRACE(n);
    const std::size_t before = audio().size();
    call("sonidoCajaAbierta", {static_cast<std::uint32_t>(n)});
    drain();  // the last samples leave the transmit FIFO
    const std::size_t at = find_clip(audio(), lead, before);
    ASSERT_NE(at, std::string::npos);
    // The search starts after the lead clip, which makes the order of the two clips part of the
    // check.
    EXPECT_NE(find_clip(audio(), clip_samples(digits[n]), at + lead.size()), std::string::npos);
  }
  // Out of range: "caja número" alone, about as long as the clip itself.
  for (std::uint32_t n : {10u, 0xFFFFFFFFu}) {
    const std::size_t before = audio().size();
    call("sonidoCajaAbierta", {n});
    drain();
    ASSERT_NE(find_clip(audio(), lead, before), std::string::npos);
    // Counting the samples sent bounds the whole announcement to the lead clip plus a quarter of a
    // second.
    const std::size_t played = audio().size() - before;
    EXPECT_LT(played, lead.size() + kSamplesPerSec / 4) << n;
  }
}

// ---------------------------------------------------------------------------------------------
// Closing-time warning
// ---------------------------------------------------------------------------------------------

TEST_F(ProyectoEnMarcha, ClosingWarningIsGivenOnceADayAt2040) {
  // The text ends in a space without a line feed, and the comparison below is exact.
  const std::string aviso =
      "\n \xA1\xA1\xA1\xA1\xA1 AVISO !!!!! \nEl establecimiento cerrar\xE1 dentro de 20 minutos. ";
  struct Case {
    Stamp now;
    int activado;
    bool warns;
    int activado_after;
  };
  // `activado` remembers that the warning was given. At 20:40 or 20:41 with 0 it warns and sets 1;
  // with 1 it stays quiet, so repeated passes within those two minutes do not repeat it. At 20:42
  // it returns to 0, ready for the next day. The hour is tested too: 19:40 and 21:40 do nothing.
  const Case cases[] = {
      {{20, 40, 0}, 0, true, 1},   {{20, 41, 30}, 0, true, 1},  {{20, 40, 1}, 1, false, 1},
      {{20, 41, 59}, 1, false, 1}, {{20, 42, 10}, 1, false, 0}, {{20, 42, 0}, 0, false, 0},
      {{20, 39, 59}, 0, false, 0}, {{19, 40, 0}, 0, false, 0},  {{20, 43, 0}, 0, false, 0},
      {{21, 40, 0}, 0, false, 0},
  };
  const auto cerrar = picture_frame("CERRAR");
  const auto cerrar2 = clip_samples("CERRAR2");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.now.hour) << ":" << int(c.now.min) << ":"
                                    << int(c.now.sec) << " activado " << c.activado);
    set_flag("activado", c.activado);
    set_flag("cierre", 0);
    set_clock(c.now);
    show(kInicio);
    board.clear_console();
    const std::size_t before = audio().size();
    call("horaCierre");
    drain();
    EXPECT_EQ(console(), c.warns ? aviso : "");
    EXPECT_EQ(flag("activado"), c.activado_after);
    EXPECT_EQ(flag("cierre"), 0);
    EXPECT_TRUE(frame() == (c.warns ? cerrar : picture_frame("INICIO")));
    // Compares whether the clip was found with whether it was expected, so an unwanted warning
    // fails as well as a missing one.
    EXPECT_EQ(find_clip(audio(), cerrar2, before) != std::string::npos, c.warns);
  }
}

// ---------------------------------------------------------------------------------------------
// The main program from its first instruction
// ---------------------------------------------------------------------------------------------

class ProgramaPrincipal : public Proyecto {
 protected:
  // Runs until the console, from `from` on, contains `text`.
  bool run_until_console(const std::string& text, std::size_t from = 0,
                         sim::Picos limit = 20 * sim::kPsPerSec) {
    // `from` keeps text that was already on the console from ending the wait. The limit is board
    // time, and false means that it ran out first.
    return board.run_while_not([&] { return console().find(text, from) != std::string::npos; },
                               limit);
  }
  void type(const std::string& line) {
    board.get<sim::Uart>("uart0").host_send(
        std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  }
  void answer(const std::string& question, const std::string& value) {
    // Only text printed after this point counts as the question. If it were already on the console
    // the wait would run to its limit, so this has to be called before the board reaches the
    // question.
    const std::size_t from = console().size();
    // A fatal assertion in a helper returns from the helper alone; the calling test carries on.
    ASSERT_TRUE(run_until_console(question, from)) << console();
    (void)from;
    type(value + "\n");
  }
  // Dialog with the given date and time.
  void start(const std::array<std::string, 6>& values) {
    // In the order in which the program asks, which is also the order of `values`: day, month,
    // year, hour, minute, second.
    const char* questions[] = {"  - Dia: ",  "  - Mes: ",    "  - A\xF1o (2 digitos): ",
                               "  - Hora: ", "  - Minuto: ", "  - Segundo: "};
    for (int i = 0; i < 6; i++) answer(questions[i], values[static_cast<std::size_t>(i)]);
  }
};

TEST_F(ProgramaPrincipal, DialogAsksAgainForAValueOutOfRange) {
  ASSERT_TRUE(run_until_console("\nIntroduzca fecha\n  - Dia: "));
  const std::size_t start = console().find("\nIntroduzca fecha\n");
  const char* bad = "  Valor no v\xE1lido\n";
  // The first question has already been waited for, so its value is typed directly; answer() would
  // wait for it to be printed a second time.
  type("32\n");
  // Each call waits for the reaction to the value typed before it and then types the next one.
  // Here the refusal of 32 is awaited and 0 is sent, whose refusal the following call awaits in
  // turn.
  answer(std::string(bad) + "  - Dia: ", "0");
  answer(std::string(bad) + "  - Dia: ", "21");
  answer("  - Mes: ", "13");
  answer(std::string(bad) + "  - Mes: ", "12");
  answer("  - A\xF1o (2 digitos): ", "100");
  answer(std::string(bad) + "  - A\xF1o (2 digitos): ", "-1");
  answer(std::string(bad) + "  - A\xF1o (2 digitos): ", "18");
  answer("Introduzca hora\n  - Hora: ", "24");
  answer(std::string(bad) + "  - Hora: ", "10");
  answer("  - Minuto: ", "60");
  answer(std::string(bad) + "  - Minuto: ", "4");
  answer("  - Segundo: ", "60");
  answer(std::string(bad) + "  - Segundo: ", "50");
  // Nothing more is asked after the last value, so the program gets a moment to take it and set
  // the clock before the registers are read.
  board.run_for(100 * sim::kPsPerMs);
  EXPECT_EQ(console().substr(start),
            std::string("\nIntroduzca fecha\n  - Dia: ") + bad + "  - Dia: " + bad +
                "  - Dia: " + "  - Mes: " + bad + "  - Mes: " + "  - A\xF1o (2 digitos): " + bad +
                "  - A\xF1o (2 digitos): " + bad + "  - A\xF1o (2 digitos): " +
                "Introduzca hora\n  - Hora: " + bad + "  - Hora: " + "  - Minuto: " + bad +
                "  - Minuto: " + "  - Segundo: " + bad + "  - Segundo: ");
  // The clock runs from the typed date and time. 21 December 2018 was a Friday: day 6 of the
  // week counting from Sunday.
  const std::uint32_t rtccon = board.read32(kRtcCon);
  // Set to 1 for the reading and put back afterwards, so the program finds the setting it left.
  board.write32(kRtcCon, 1);
  std::vector<std::uint32_t> bcd;
  // Seven registers four bytes apart, from second to year, in the same order as the stamp's bytes.
  // They hold BCD, so the typed 50 reads as 0x50.
  for (std::uint32_t r = kBcdSec; r <= kBcdYear; r += 4) bcd.push_back(board.read32(r) & 0xFF);
  board.write32(kRtcCon, rtccon);
  EXPECT_EQ(bcd, (std::vector<std::uint32_t>{0x50, 0x04, 0x10, 0x21, 0x06, 0x12, 0x18}));
}

TEST_F(ProgramaPrincipal, MusicPlaysInEveryPassAndTheWarningPlaysOverIt) {
  // Ten seconds before 20:40:00, so that the music has time to play before the warning cuts in.
  start({"21", "12", "18", "20", "39", "50"});
  const std::size_t from = console().size();
  ASSERT_TRUE(run_until_console("minutos. ", from, 30 * sim::kPsPerSec));
  // Long enough for the clip and the return of the music, yet still inside the two minutes in
  // which a warning is due. A second one in this time can be held back only by `activado`.
  board.run_for(20 * sim::kPsPerSec);
  const auto& played = board.get<sim::Uda1341>().audio();
  const auto music = clip_samples("HILOMUSICAL");
  const auto cerrar2 = clip_samples("CERRAR2");
  // The music began right after start-up ...
  const std::vector<std::int16_t> opening(music.begin(), music.begin() + 2000);
  // The first 2000 samples are enough to locate the start of the music; the whole clip could not
  // be found in one piece because the warning interrupts it.
  const std::size_t music_at = find_clip(played, opening);
  ASSERT_NE(music_at, std::string::npos);
  // ... and played on until the warning's clip came whole, at the tick of 20:40:00 ...
  const std::size_t warn_at = find_clip(played, cerrar2, music_at);
  ASSERT_NE(warn_at, std::string::npos);
  const auto first = played.begin() + static_cast<std::ptrdiff_t>(music_at);
  // The number of music samples that came out before the first difference, which is where the
  // music stopped.
  const std::size_t heard = static_cast<std::size_t>(
      std::mismatch(music.begin(), music.end(), first, played.end()).first - music.begin());
  // Ten seconds to the warning, less the start-up after the dialog (the delay calibrations).
  EXPECT_GT(heard, 7 * kSamplesPerSec);
  // Makes sure that 4000 samples remain after the break for the search further down.
  ASSERT_LT(heard + 4000, music.size());
  auto silent = [&](std::size_t from, std::size_t to) {
    return std::all_of(played.begin() + static_cast<std::ptrdiff_t>(from),
                       played.begin() + static_cast<std::ptrdiff_t>(to),
                       [](std::int16_t v) { return v == 0; });
  };
  // silent() needs its bounds in order, so this must hold before it is called. An empty range
  // counts as silent.
  ASSERT_LE(music_at + heard, warn_at);
  EXPECT_TRUE(silent(music_at + heard, warn_at));
  // ... and after the pause the music went on where it was.
  const std::vector<std::int16_t> rest(music.begin() + static_cast<std::ptrdiff_t>(heard),
                                       music.begin() + static_cast<std::ptrdiff_t>(heard) + 4000);
  const std::size_t warn_end = warn_at + cerrar2.size();
  // Looks for the samples that follow directly on the last one heard. Music begun again from its
  // start, or moved on during the warning, would not match here.
  const std::size_t resumed = find_clip(played, rest, warn_end);
  ASSERT_NE(resumed, std::string::npos);
  EXPECT_LT(resumed - warn_end, 2 * kSamplesPerSec);
  EXPECT_TRUE(silent(warn_end, resumed));
  // Once only.
  EXPECT_EQ(find_clip(played, cerrar2, warn_at + 1), std::string::npos);
  EXPECT_EQ(console().find("AVISO", console().find("AVISO") + 1), std::string::npos);
}

}  // namespace
