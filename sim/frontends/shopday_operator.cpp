// The shop day's operator: the start-up dialog, the presses and what they are meant to do.
#include "frontends/shopday_day.hpp"

namespace sim::shopday_detail {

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
  bool in_warning = b_.read32(cierre_) != 0;
  if (b_.get<Iis>().running()) ++ps_.during_sound;
  const bool armed = eint1_mode() == kEint1Falling;
  b_.get<Keypad>().set_bounce(chatter);
  b_.get<Keypad>().set_key(key, true);
  const Picos up_at = b_.now() + hold;
  bool flipped = false;
  const Picos step = 2 * kPsPerMs;
  while (b_.now() < up_at) {
    run_board_to(std::min(up_at, b_.now() + step));
    in_warning = in_warning || b_.read32(cierre_) != 0;
    if (armed && !flipped && eint1_mode() == kEint1Rising) {
      flipped = true;
      break;
    }
  }
  const bool taken = flipped && !b_.get<Segs>().blank() && b_.get<Segs>().digit() == key;
  if (taken) key_taken(key);
  run_board_to(up_at);
  b_.get<Keypad>().set_key(key, false);
  if (in_warning) ++ps_.during_warning;
  return taken;
}

// Events queued since the last key the operator saw taken: a contact that bounced on its release
// for longer than the press debounce is read as a second press of that key.
void ShopDay::settle() {
  if (last_key_ < 0) return;
  while (read_queue().tail != queue_tail_) {
    ++ps_.release_bounces;
    truth(std::string("the release of key ") + "0123456789ABCDEF"[last_key_] +
          " bounced long enough to be read as a press");
    const long before = events_queued_;
    key_taken(last_key_, true);
    if (events_queued_ == before) break;  // reported
  }
}

// The keypad source as it must work: the event the taken key makes, checked against the slot
// the firmware filled.
void ShopDay::key_taken(int key, bool late) {
  ++ps_.taken;
  std::optional<Event> want;
  if (!arg_needed_) {
    if (key <= 9) {
      want = Event{{}, LIBRE, static_cast<std::uint8_t>(key)};
    } else if (key == 0xA || key == 0xC) {
      pending_id_ = key == 0xA ? ABRE : CIERRA;
      arg_needed_ = true;
    } else if (key == 0xE) {
      want = Event{{}, static_cast<std::uint8_t>(clients_waiting_ ? SIN : ESPERA), 0};
      clients_waiting_ = !clients_waiting_;
    }
  } else if (key <= 9) {
    want = Event{{}, pending_id_, static_cast<std::uint8_t>(key)};
    arg_needed_ = false;
  }
  if (b_.get<Leds>().left_on() != clients_waiting_ || b_.get<Leds>().right_on() != clients_waiting_)
    fail("after key " + std::string(1, "0123456789ABCDEF"[key]) + " the LEDs are " +
         (b_.get<Leds>().left_on() ? "on" : "off") + "/" +
         (b_.get<Leds>().right_on() ? "on" : "off") + ", customers waiting is " +
         (clients_waiting_ ? "on" : "off"));
  const Queue q = read_queue();
  const unsigned added = (q.tail + kQueueSlots - queue_tail_) % kQueueSlots;
  if (!want) {
    if (added) fail("key " + std::string(1, "0123456789ABCDEF"[key]) + " queued an event");
    queue_tail_ = q.tail;
    return;
  }
  if (added == 0) {
    if (q.size == kQueueFull) {
      ++ps_.dropped_full;
      truth("the queue is full: the event is dropped");
    } else {
      fail(std::string("key ") + "0123456789ABCDEF"[key] + " was taken but no " +
           event_name(want->id) + " was queued (queue holds " + std::to_string(q.size) + ")");
    }
    return;
  }
  if (added > 1 && !late) fail("one key press queued " + std::to_string(added) + " events");
  Event got = read_slot(queue_tail_);
  got.bounce = late;
  queue_tail_ = (queue_tail_ + 1) % kQueueSlots;
  const Rtc::Calendar now = b_.get<Rtc>().now();
  const std::array<std::uint8_t, 7> t{
      static_cast<std::uint8_t>(now.sec),  static_cast<std::uint8_t>(now.min),
      static_cast<std::uint8_t>(now.hour), static_cast<std::uint8_t>(now.mday),
      static_cast<std::uint8_t>(now.wday), static_cast<std::uint8_t>(now.mon),
      static_cast<std::uint8_t>(now.year)};
  const int got_s = got.time[2] * 3600 + got.time[1] * 60 + got.time[0];
  const int now_s = now.hour * 3600 + now.min * 60 + now.sec;
  if (got.id != want->id || got.arg != want->arg)
    fail(std::string("key ") + "0123456789ABCDEF"[key] + " queued " + event_name(got.id) + " " +
         std::to_string(got.arg) + ", it makes " + event_name(want->id) + " " +
         std::to_string(want->arg));
  else if (got.time[3] != t[3] || got.time[5] != t[5] || got.time[6] != t[6] ||
           (now_s - got_s + kDaySeconds) % kDaySeconds > (late ? 5 : 1))
    fail(std::string("event ") + event_name(got.id) + " stamped " + stamp_text(got.time) + " at " +
         stamp_text(t));
  ++events_queued_;
  queued_.push_back(got);
  truth(std::string("queued ") + event_name(got.id) +
        (got.id <= LIBRE ? " " + std::to_string(got.arg) : "") + " " + stamp_text(got.time));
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
  fail(std::string("key ") + "0123456789ABCDEF"[key] + " was not taken in 400 presses");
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
      for (const char k : in.keys) press(k <= '9' ? k - '0' : k - 'A' + 10);
      break;
  }
}

// ---- The world ------------------------------------------------------------------------------

int ShopDay::hour_at(Picos t) const {
  const long sod = sod0_ + static_cast<long>((t - t0_) / kPsPerSec);
  return static_cast<int>((sod / 3600) % 24);
}

double ShopDay::rate_at(Picos t) const {
  return kArrivals[static_cast<std::size_t>(hour_at(t))] / 3600.0;
}

}  // namespace sim::shopday_detail
