// The operator: a person at the keypad and the console, who types the date and time at
// start-up, presses keys as people do and carries out what the world asks of the registers.

#include <string>
#include <vector>

#include "board/board.hpp"
#include "shopday/day.hpp"

namespace sim::shopday {

// ---- The operator at the keypad and the console -----------------------------------------------

bool ShopDay::wait_console(const std::string& text, Picos limit) {
  b_.run_while_not([&] { return raw_.find(text, wait_mark_) != std::string::npos; }, limit);
  const std::size_t at = raw_.find(text, wait_mark_);
  if (at == std::string::npos) return false;
  wait_mark_ = at + text.size();
  return true;
}

void ShopDay::type_line(const std::string& line) {
  std::vector<std::uint8_t> bytes(line.begin(), line.end());
  bytes.push_back('\n');
  b_.get<Uart>("uart0").host_send(bytes);
  b_.run_while_not([this] { return b_.get<Uart>("uart0").host_idle(); },
                   secs(5) + static_cast<Picos>(bytes.size()) * kPsPerMs);
}

// "  - Dia: " as "Dia: ".
std::string prompt_name(const char* prompt) {
  std::string p = printable(prompt);
  return p.substr(std::min(p.size(), p.find_first_not_of(" -")));
}

// A line that the dialog must refuse for a field of range [lo, hi].
std::string typo(Rng& r, int lo, int hi) {
  for (;;) {
    std::string s;
    switch (r.pick(7)) {
      case 0:
        s = std::to_string(hi + 1 + r.pick(80));
        break;
      case 1:
        s = "";
        break;
      case 2:
        s = "-" + std::to_string(1 + r.pick(9));
        break;
      case 3:
        s = std::string(1, static_cast<char>('a' + r.pick(26))) + std::to_string(r.pick(10));
        break;
      case 4:
        s = std::to_string(r.pick(10)) + " " + std::to_string(r.pick(10));
        break;
      case 5:  // a key held down: a long line
        s = std::string(static_cast<std::size_t>(200 + r.pick(400)),
                        static_cast<char>('0' + r.pick(10)));
        break;
      default:
        s = std::to_string(lo + r.pick(hi - lo + 1)) + "\x7f";
    }
    const std::int32_t v = console_number(s);
    if (v < lo || v > hi) return s;
  }
}

bool ShopDay::dialog() {
  const Rtc::Calendar& d = o_.start;
  struct Field {
    const char* prompt;
    int value, lo, hi;
  };
  const Field fields[] = {{"  - Dia: ", d.mday, 1, 31},
                          {"  - Mes: ", d.mon, 1, 12},
                          {"  - A\xF1o (2 digitos): ", d.year, 0, 99},
                          {"  - Hora: ", d.hour, 0, 23},
                          {"  - Minuto: ", d.min, 0, 59},
                          {"  - Segundo: ", d.sec, 0, 59}};
  int k = 0;
  for (const Field& f : fields) {
    if (!wait_console(f.prompt, secs(30))) {
      fail(std::string("the dialog did not ask \"") + printable(f.prompt) + "\"");
      return false;
    }
    // A person types what they mean, now and then after a slip or two.
    while (rng_.chance(0.3)) {
      const std::string bad = typo(rng_, f.lo, f.hi);
      dialog_log_.push_back(
          prompt_name(f.prompt) + "typed \"" + printable(bad.substr(0, 40)) +
          (bad.size() > 40 ? "...\" (" + std::to_string(bad.size()) + " bytes)" : "\"") +
          ": refused");
      type_line(bad);
      if (!wait_console("  Valor no v\xE1lido\n", secs(5)) || !wait_console(f.prompt, secs(5))) {
        fail("the dialog did not refuse \"" + printable(bad.substr(0, 40)) + "\" for " +
             printable(f.prompt));
        return false;
      }
    }
    std::string good = std::to_string(f.value);
    if (rng_.chance(0.2)) good += "\r";  // a terminal's line end
    if (rng_.chance(0.2)) good = "0" + good;
    dialog_log_.push_back(prompt_name(f.prompt) + "typed \"" + printable(good) + "\"");
    type_line(good);
    typed_[static_cast<std::size_t>(k++)] = f.value;
  }
  // The clock shows what was typed, give or take the seconds the dialog took since.
  b_.run_for(20 * kPsPerMs);
  const Rtc::Calendar now = b_.get<Rtc>().now();
  const int typed_sod = d.hour * 3600 + d.min * 60 + d.sec;
  const int shown_sod = now.hour * 3600 + now.min * 60 + now.sec;
  if (now.mday != d.mday || now.mon != d.mon || now.year != d.year || shown_sod - typed_sod < 0 ||
      shown_sod - typed_sod > 2)
    fail("after the dialog the clock shows " + std::to_string(now.mday) + "/" +
         std::to_string(now.mon) + "/" + std::to_string(now.year) + " " + hms(shown_sod) +
         ", typed " + std::to_string(d.mday) + "/" + std::to_string(d.mon) + "/" +
         std::to_string(d.year) + " " + hms(typed_sod));
  return true;
}

// The debounce chain took the key if EINT1 went from the press edge to the release edge while
// the key was held, and the digit shows the key.
bool ShopDay::press_once(int key, PressKind kind, Picos hold, Picos chatter) {
  ++ps_.presses;
  if (kind == PressKind::Short) ++ps_.short_;
  if (kind == PressKind::Long) ++ps_.long_;
  if (chatter) ++ps_.bouncing;
  settle();
  last_key_ = key;
  bool warned = in_warning();
  if (b_.get<Iis>().running()) ++ps_.during_sound;
  const bool armed = eint1_mode() == kEint1Falling;
  b_.get<Keypad>().set_bounce(chatter);
  const Picos up_at = b_.now() + hold;
  b_.presses().press(key, hold, 0);  // the operator keeps the gaps
  bool flipped = false;
  const Picos step = 2 * kPsPerMs;
  while (b_.now() < up_at) {
    run_board_to(std::min(up_at, b_.now() + step));
    warned = warned || in_warning();
    if (armed && !flipped && eint1_mode() == kEint1Rising) {
      flipped = true;
      break;
    }
  }
  const bool taken = flipped && !b_.get<Segs>().blank() && b_.get<Segs>().digit() == key;
  if (taken) key_taken(key);
  run_board_to(up_at);
  if (warned) ++ps_.during_warning;
  return taken;
}

// Events queued since the last key the operator saw taken: a contact that bounced on its release
// for longer than the press debounce is read as a second press of that key.
void ShopDay::settle() {
  if (last_key_ < 0) return;
  for (unsigned n = 0; n < slots_ && read_queue().tail != queue_tail_; ++n) {
    ++ps_.release_bounces;
    truth(std::string("the release of key ") + key_label(last_key_) +
          " bounced long enough to be read as a press");
    const long before = events_queued_;
    key_taken(last_key_, true);
    if (events_queued_ == before) break;  // reported
  }
}

// One key pressed until the keypad takes it, as a person who watches the digit and the LEDs.
void ShopDay::press(int key) {
  for (int attempt = 0; attempt < 400; ++attempt) {
    if (attempt) ++ps_.repeated;
    PressKind kind = PressKind::Normal;
    double hold_ms = std::clamp(rng_.lognormal(130, 0.35), 45.0, 600.0);
    const double roll = rng_.uniform();
    if (roll < 0.03) {
      kind = PressKind::Short;
      hold_ms = rng_.uniform(8, 26);
    } else if (roll < 0.06) {
      kind = PressKind::Long;
      hold_ms = rng_.uniform(900, 4000);
    }
    Picos chatter = 0;
    const double bounce = rng_.uniform();
    if (bounce < 0.25) chatter = secs(rng_.uniform(0.5, 6) / 1000);
    if (bounce < 0.01) chatter = secs(rng_.uniform(25, 40) / 1000);  // a worn contact
    const bool taken = press_once(key, kind, secs(hold_ms / 1000), chatter);
    // The gap to the next press: a person's, or a hurried one within the release debounce.
    double gap_ms = std::clamp(rng_.lognormal(380, 0.4), 150.0, 2000.0);
    if (rng_.chance(0.02)) {
      ++ps_.hurried;
      gap_ms = rng_.uniform(40, 95);
    }
    run_board_to(b_.now() + secs(gap_ms / 1000));
    if (taken) return;
    run_board_to(b_.now() + secs(rng_.uniform(0.3, 1.2)));  // looks, sees it was not taken
  }
  fail(std::string("key ") + key_label(key) + " was not taken in 400 presses");
}

void ShopDay::do_intent(const Intent& in) {
  const std::string n = std::to_string(in.reg);
  switch (in.kind) {
    case Intent::Open:
      truth("operator: open register " + n + " (" + in.why + ")");
      press(0xA);
      if (rng_.chance(0.01)) press(0xE);  // a stray E: ignored while the digit is awaited
      press(in.reg);
      break;
    case Intent::Close:
      truth("operator: close register " + n + " (" + in.why + ")");
      press(0xC);
      press(in.reg);
      break;
    case Intent::Free:
      truth("operator: register " + n + " is free (" + in.why + ")");
      press(in.reg);
      break;
    case Intent::Report:
      truth(std::string("operator: ") +
            (clients_waiting_ ? "no more customers waiting" : "customers waiting"));
      press(0xE);
      break;
    case Intent::Slip:
      truth("operator slips: keys " + in.keys + " (" + in.why + ")");
      for (const char k : in.keys) press(hex_digit(k));
      break;
  }
}

void ShopDay::operator_step() {
  settle();
  // Customers waiting or not, by the LEDs: the operator keeps them telling the truth.
  const bool want_waiting = !line_.empty();
  if (want_waiting != clients_waiting_) {
    Intent r{Intent::Report, 0, "", b_.now(), ""};
    do_intent(r);
    return;
  }
  for (auto it = intents_.begin(); it != intents_.end(); ++it) {
    if (it->due > b_.now()) continue;
    const Intent in = *it;
    intents_.erase(it);
    if (in.kind == Intent::Close && (!at_reg_[in.reg].empty() || !model_[in.reg].abierto)) {
      closing_[in.reg] = false;  // a customer came meanwhile: later
      return;
    }
    do_intent(in);
    return;
  }
}

}  // namespace sim::shopday
