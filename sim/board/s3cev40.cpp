/*
 * Describes the board as a constant table and answers questions from it. Each row gives a device's
 * bus window and interrupt sources and a function that builds its model through a Wiring, which
 * supplies the interrupt lines and the devices built earlier. A row that uses another device must
 * therefore stand below it, as "leds" stands below "ports".
 */
#include "board/s3cev40.hpp"

#include "board/board.hpp"

namespace sim {
namespace {

// The callback captures the board itself and not `w`, so it does not depend on the Wiring
// outliving the construction.
std::unique_ptr<Device> watchdog(Wiring& w) {
  return w.make<Watchdog>(w.irq(0), [&board = w.board] { board.request_reset(); });
}

// clang-format off
const Slot kSlots[] = {
  // name        base         size      interrupt lines                        model
  {"rom",        kRomBase,    kRomSize, {},                                    nullptr},
  {"ram",        kRamBase,    kRamSize, {},                                    nullptr},
  {"intc",       0x01E00000,  0x40,     {},
   [](Wiring& w) { return w.make<Intc>(); }},
  {"clkpower",   0x01D80000,  0x10,     {},
   [](Wiring& w) { return w.make<ClockPower>(); }},
  {"watchdog",   0x01D30000,  0x0C,     {kIntWDT},                             watchdog},
  {"sysctl",     0x01C00000,  0x50000,  {},
   [](Wiring& w) { return w.make<SysCtl>(); }},
  {"memctl",     0x01C80000,  0x34,     {},
   [](Wiring& w) { return w.make<MemCtl>(); }},
  {"ports",      0x01D20000,  0x58,     {kIntEINT0, kIntEINT1, kIntEINT2, kIntEINT3, kIntEINT4567},
   [](Wiring& w) { return w.make<Ports>(w.irqs<5>()); }},
  {"uart0",      0x01D00000,  0x2C,     {kIntURXD0, kIntUTXD0, kIntUERR01},
   [](Wiring& w) { return w.make<Uart>(w.irq(0), w.irq(1), w.irq(2)); }},
  {"uart1",      0x01D04000,  0x2C,     {kIntURXD1, kIntUTXD1, kIntUERR01},
   [](Wiring& w) { return w.make<Uart>(w.irq(0), w.irq(1), w.irq(2)); }},
  {"leds",       0,           0,        {},
   [](Wiring& w) { return w.make<Leds>(w.get<Ports>("ports")); }},
  {"segs",       0x02140000,  0x1000,   {},
   [](Wiring& w) { return w.make<Segs>(); }},
  {"buttons",    0,           0,        {},
   [](Wiring& w) { return w.make<Buttons>(w.get<Ports>("ports")); }},
  {"timers",     0x01D50000,  0x50,     {kIntTIMER0, kIntTIMER1, kIntTIMER2, kIntTIMER3, kIntTIMER4, kIntTIMER5},
   [](Wiring& w) { return w.make<PwmTimers>(w.irqs<6>()); }},
  {"rtc",        0x01D70040,  0x50,     {kIntTICK, kIntRTC},
   [](Wiring& w) { return w.make<Rtc>(w.irq(0), w.irq(1)); }},
  {"keypad",     0x06000000,  0x1000,   {},
   [](Wiring& w) { return w.make<Keypad>(w.get<Ports>("ports")); }},
  {"lcd",        0x01F00000,  0x48,     {},
   [](Wiring& w) { return w.make<LcdController>(); }},
  {"uda1341",    0,           0,        {},
   [](Wiring& w) { return w.make<Uda1341>(); }},
  {"l3bus",      0,           0,        {},
   [](Wiring& w) { return w.make<L3Bus>(w.get<Ports>("ports"), w.get<Uda1341>("uda1341")); }},
  {"bdma",       0x01F80000,  0x40,     {kIntBDMA0, kIntBDMA1},
   [](Wiring& w) { return w.make<Bdma>(w.irq(0), w.irq(1)); }},
  {"iis",        0x01D18000,  0x14,     {},
   [](Wiring& w) { return w.make<Iis>(w.get<Uda1341>("uda1341"), w.get<Bdma>("bdma")); }},
};
// clang-format on

Region region(std::string_view name) {
  for (const Slot& s : kSlots)
    if (s.name == name) return {s.base, s.size};
  // An unknown name gives a default Region and no error, so renaming the "rom" or "ram" row means
  // changing s3cev40_memory() too.
  return {};
}

}  // namespace

// `i` counts within the row's own list: irq(2) is kIntUERR01 for "uart0" and "uart1" alike, so
// both share that source. The lookup needs "intc" above every row that asks for a line.
IrqLine Wiring::irq(std::size_t i) const {
  return board.get<Intc>("intc").line(irqs_[i]);
}

// The rows hold vectors and are built during static initialization, so other static initializers
// must not rely on them.
std::span<const Slot> s3cev40_slots() {
  return kSlots;
}

// The third region is no row but the range 0x01C00000-0x01FFFFFF, in which most register windows
// lie; "segs" and "keypad" have theirs outside it.
MemoryMap s3cev40_memory() {
  return {region("rom"), region("ram"), {kSfrBase, kSfrSize}};
}

}  // namespace sim
