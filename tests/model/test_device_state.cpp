// A model saved in the middle of its work and loaded into a fresh one goes on exactly as the
// original does: the same trace (what it sent, when it interrupted), the same registers and
// interrupt requests; and a reset after that gives what a reset of the original gives.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/state_io.hpp"
#include "devices/bdma.hpp"
#include "devices/iis.hpp"
#include "devices/lcd.hpp"
#include "devices/rtc.hpp"
#include "devices/timers.hpp"
#include "devices/uart.hpp"
#include "devices/uda1341.hpp"
#include "devices/watchdog.hpp"
#include "rig.hpp"

namespace sim {
namespace {

// Models (with what they are linked to) on a rig of their own.
struct Bench : ModelRig {
  std::vector<std::unique_ptr<Device>> devices;  // saved and loaded in this order
  std::vector<std::string> events;
  Bench() {
    clock.set_mclk_hz(64'000'000);
    trace.enable([this](const nlohmann::json& j) { events.push_back(j.dump()); });
  }
  ~Bench() {
    while (!devices.empty()) devices.pop_back();  // the IIS goes before the codec it is linked to
  }
  void advance_to(Picos t) {
    clock.advance_to(t);
    for (auto& d : devices)  // what the codec has played so far, to the sink
      if (auto* codec = dynamic_cast<Uda1341*>(d.get())) codec->flush();
  }
  // Trace lines and outputs since the last clear, and frames scanned out: read without effect.
  std::size_t work_done() const {
    std::size_t n = events.size();
    for (const auto& d : devices)
      if (auto* lcd = dynamic_cast<const LcdController*>(d.get())) n += lcd->frames();
    return n;
  }
  // Every readable register of every model, read as the guest would, the requests, and what a
  // panel shows.
  std::vector<std::uint32_t> registers() {
    std::vector<std::uint32_t> v;
    for (auto& d : devices) {
      for (const Reg& r : d->registers())
        if (r.readable()) v.push_back(d->read(r.offset, 4));
      if (auto* lcd = dynamic_cast<LcdController*>(d.get())) {
        v.push_back(static_cast<std::uint32_t>(lcd->frames()));
        for (std::uint8_t px : lcd->panel()) v.push_back(px);
      }
    }
    v.push_back(intc.pending());
    return v;
  }
};

struct Case {
  const char* name;
  std::function<void(Bench&)> build;  // the models fresh from reset
  std::function<void(Bench&)> start;  // set to work
  Picos save_at, end_at;
};

void uart(Bench& b) {
  auto u = std::make_unique<Uart>(b.ctx, "uart0", b.intc.line(kIntURXD0), b.intc.line(kIntUTXD0),
                                  b.intc.line(kIntUERR01));
  u->set_tx_sink([&b](std::uint8_t byte) { b.events.push_back(std::to_string(byte)); });
  b.devices.push_back(std::move(u));
}
void uart_start(Bench& b) {
  Device& u = *b.devices[0];
  u.write(uart::UFCON, 0x01, 4);
  u.write(uart::ULCON, 0x03, 4);
  u.write(uart::UBRDIV, 33, 4);
  u.write(uart::UCON, 0x385, 4);  // level-type interrupts, receive time-out
  for (std::uint8_t c : {'h', 'o', 'l', 'a', ' ', 'c', 'a', 'j', 'a'}) u.write(uart::UTXH, c, 1);
  const std::vector<std::uint8_t> in = {'1', '2', '3', '4', '5', '6', '7'};
  static_cast<Uart&>(u).host_send(in);
}

void timers(Bench& b) {
  std::array<IrqLine, 6> lines;
  for (int n = 0; n < 6; ++n) lines[n] = b.intc.line(kIntTIMER0 - n);
  b.devices.push_back(std::make_unique<PwmTimers>(b.ctx, "timers", lines));
}
void timers_start(Bench& b) {
  Device& t = *b.devices[0];
  t.write(timers::TCFG0, 0x0203, 4);
  t.write(timers::TCFG1, 0x0021, 4);
  t.write(timers::tcntb(0), 700, 4);
  t.write(timers::tcntb(2), 5000, 4);
  t.write(timers::TCON, 0x0202, 4);  // manual update of 0 and 2
  t.write(timers::TCON, 0x0109, 4);  // 0 auto-reload, 2 one-shot, both started
}

void watchdog(Bench& b) {
  b.devices.push_back(std::make_unique<Watchdog>(b.ctx, "watchdog", b.intc.line(kIntWDT),
                                                 [&b] { b.events.push_back("board reset"); }));
}
void watchdog_start(Bench& b) {
  b.devices[0]->write(watchdog::WTDAT, 300, 4);
  b.devices[0]->write(watchdog::WTCNT, 300, 4);
  b.devices[0]->write(watchdog::WTCON, 0x0125, 4);  // prescaler 1, enabled, interrupt, reset
}

void rtc(Bench& b) {
  auto r = std::make_unique<Rtc>(b.ctx, "rtc", b.intc.line(kIntTICK), b.intc.line(kIntRTC));
  r->set_power_on_time({27, 1, 2, 7, 23, 59, 58});
  b.devices.push_back(std::move(r));
}
void rtc_start(Bench& b) {
  b.devices[0]->write(rtc::TICNT, 0x80 | 9, 1);
  b.devices[0]->write(rtc::ALMSEC, 0x03, 1);
  b.devices[0]->write(rtc::RTCALM, 0x41, 1);  // alarm at second 03
}

void lcd(Bench& b) {
  b.devices.push_back(std::make_unique<LcdController>(b.ctx, "lcd"));
}
void lcd_start(Bench& b) {
  Device& l = *b.devices[0];
  const std::uint32_t buf = 0x0c1f0000;
  for (std::uint32_t i = 0; i < 38400; i += 4) b.bus.write(buf + i, i * 2654435761u, 4);
  l.write(lcd::LCDCON2, 0x13cef, 4);
  l.write(lcd::LCDSADDR1, 0x10000000 | (buf >> 1), 4);
  l.write(lcd::LCDSADDR2, ((buf + 38400) & 0x3FFFFF) >> 1, 4);
  l.write(lcd::LCDSADDR3, 0x50, 4);
  l.write(lcd::LCDCON1, 0x1c021, 4);
}

void iis(Bench& b) {
  auto codec = std::make_unique<Uda1341>(b.ctx, "uda1341");
  auto bdma = std::make_unique<Bdma>(b.ctx, "bdma", b.intc.line(kIntBDMA0), b.intc.line(kIntBDMA1));
  auto i = std::make_unique<Iis>(b.ctx, "iis", *codec, *bdma);
  codec->add_audio_sink([&b](std::span<const std::int16_t> s) {
    for (std::int16_t v : s) b.events.push_back(std::to_string(v));
  });
  b.devices.push_back(std::move(codec));
  b.devices.push_back(std::move(bdma));
  b.devices.push_back(std::move(i));
}
void iis_start(Bench& b) {
  auto& codec = static_cast<Uda1341&>(*b.devices[0]);
  codec.l3_address(0x16);
  for (std::uint8_t v : {0x60, 0x20, 0x83}) codec.l3_data(v);
  auto& i = static_cast<Iis&>(*b.devices[2]);
  i.set_record_source({100, -100, 200, -200, 300, -300, 400, -400});
  i.write(iis::IISPSR, 0x77, 4);
  i.write(iis::IISMOD, 0xC9, 4);
  i.write(iis::IISFCON, 0x300, 4);
  i.write(iis::IISCON, 0x03, 4);
  for (int k = 0; k < 8; ++k) i.write(iis::IISFIF, static_cast<std::uint32_t>(1000 * k), 4);
}

const Case kCases[] = {
    {"uart", uart, uart_start, 300 * kPsPerUs, 3 * kPsPerMs},
    {"timers", timers, timers_start, 260 * kPsPerUs, 5 * kPsPerMs},
    {"watchdog", watchdog, watchdog_start, 90 * kPsPerUs, 400 * kPsPerUs},
    {"rtc", rtc, rtc_start, 1500 * kPsPerMs, 6 * kPsPerSec},
    {"lcd", lcd, lcd_start, 25 * kPsPerMs, 80 * kPsPerMs},
    {"iis", iis, iis_start, 100 * kPsPerUs, 2 * kPsPerMs},
};

TEST(DeviceState, ALoadedModelGoesOnAsTheSavedOneDoes) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Bench original, copy;
    c.build(original);
    c.build(copy);
    c.start(original);
    original.clock.advance_to(c.save_at);
    StateWriter out;
    original.intc.save_state(out);
    for (auto& d : original.devices) d->save_state(out);

    copy.clock.advance_to(c.save_at);
    std::copy(original.bus.ram().begin(), original.bus.ram().end(), copy.bus.ram().begin());
    StateReader in(out.data());
    copy.intc.load_state(in);
    for (auto& d : copy.devices) d->load_state(in);
    EXPECT_TRUE(in.at_end());

    original.events.clear();
    copy.events.clear();
    const std::size_t done_at_save = original.work_done();
    original.advance_to(c.end_at);
    copy.advance_to(c.end_at);
    EXPECT_GT(original.work_done(), done_at_save) << "nothing happened after the save";
    EXPECT_EQ(copy.events, original.events);
    EXPECT_EQ(copy.registers(), original.registers());

    for (Bench* b : {&original, &copy})
      for (auto& d : b->devices) d->reset();
    EXPECT_EQ(copy.registers(), original.registers());
  }
}

TEST(DeviceState, TheStateOfAnotherModelIsRefused) {
  Bench a, b;
  timers(a);
  uart(b);
  StateWriter out;
  a.devices[0]->save_state(out);
  StateReader in(out.data());
  EXPECT_THROW(b.devices[0]->load_state(in), StateError);
}

}  // namespace
}  // namespace sim
