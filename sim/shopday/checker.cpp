// The checks of the firmware: its console cut into the units an event or an assignment prints,
// the keypad source against the slots the firmware filled, the register table in RAM against a
// reference fed by the handled events, the event queue's shape, the stacks painted at main.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "board/cpu.hpp"
#include "shopday/day.hpp"

namespace sim::shopday {

// ---- Console ---------------------------------------------------------------------------------

void ShopDay::on_byte(std::uint8_t byte) {
  raw_.push_back(static_cast<char>(byte));
  if (console_log_) console_log_.put(static_cast<char>(byte));
  if (pend_.empty()) {
    pend_at_ = b_.now();
    pend_sod_ = rtc_sod();
  }
  last_byte_ = b_.now();
  pend_.push_back(static_cast<char>(byte));
  if (pend_.size() >= kWarning.size() &&
      pend_.compare(pend_.size() - kWarning.size(), kWarning.size(), kWarning) == 0) {
    pend_.resize(pend_.size() - kWarning.size());
    warnings_.push_back(b_.now());
    warning_sods_.push_back(rtc_sod());
    if (timeline_)
      timeline_ << hms(rtc_sod()) << "  " << std::string(48, ' ')
                << "| [closing-time warning: console text, picture, sound]\n";
    // The operator hears it and opens one more register for the last customers, pressing the
    // keys while the warning still holds the firmware.
    for (int i = 0; i < kRegisters; ++i)
      if (started_ && !model_[i].abierto && !opening_[i]) {
        opening_[i] = true;
        intents_.push_front({Intent::Open, i, "", b_.now() + secs(rng_.uniform(0.3, 1.5)),
                             "the warning: one more for the last customers"});
        break;
      }
  }
  take_lines(false);
}

// Cuts complete lines out of pend_, holding back a tail that may be the start of the warning
// (which the tick interrupt can print in the middle of any line); `flush` releases it.
void ShopDay::take_lines(bool flush) {
  std::size_t keep = 0;
  if (!flush) {
    for (std::size_t k = std::min(pend_.size(), kWarning.size() - 1); k > 0; --k)
      if (pend_.compare(pend_.size() - k, k, kWarning, 0, k) == 0) {
        keep = k;
        break;
      }
  }
  const std::size_t usable = pend_.size() - keep;
  std::size_t start = 0;
  for (std::size_t i = 0; i < usable; ++i) {
    if (pend_[i] != '\n') continue;
    lines_.push_back({pend_.substr(start, i - start), pend_at_, pend_sod_});
    start = i + 1;
    pend_at_ = b_.now();
    pend_sod_ = rtc_sod();
  }
  pend_.erase(0, start);
  if (start) process_lines();
}

void ShopDay::process_lines() {
  if (!started_) {
    lines_.clear();
    return;
  }
  while (!lines_.empty() && parse_unit()) {
  }
}

bool parse_int(std::string_view s, int& v) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  v = std::stoi(std::string(s));
  return true;
}

// "H horas M mins S segs " -> seconds.
bool parse_hms_words(const std::string& s, int& secs_out, std::array<int, 3>& f) {
  int h, m, sec;
  char tail[8];
  if (std::sscanf(s.c_str(), "%d horas %d mins %d segs%7s", &h, &m, &sec, tail) != 3) return false;
  if (s !=
      std::to_string(h) + " horas " + std::to_string(m) + " mins " + std::to_string(sec) + " segs ")
    return false;
  f = {h, m, sec};
  secs_out = h * 3600 + m * 60 + sec;
  return true;
}

// Takes one unit (an event's lines, or an assignment's line) off the front of lines_; false
// when it is not complete yet.
bool ShopDay::parse_unit() {
  const Line first = lines_.front();  // a copy: the queue changes below
  const std::string& t = first.text;
  if (t.empty()) {
    lines_.pop_front();
    return true;
  }
  if (t.rfind("Pase a caja ", 0) == 0) {
    int n;
    const Line l = first;
    lines_.pop_front();
    fw(l);
    if (!parse_int(std::string_view(t).substr(12), n) || n >= kRegisters)
      fail("unexpected console line \"" + printable(l.text) + "\"");
    else
      assigned(n, l);
    return true;
  }
  if (t.rfind("\n\n*** ERROR FATAL", 0) == 0 || t.rfind("*** ERROR FATAL", 0) == 0 ||
      t.rfind("*** DIRECCION", 0) == 0) {
    fw(first);
    fail("fatal stop: " + printable(t));
    lines_.pop_front();
    return true;
  }
  if (t[0] != '(') {
    fw(first);
    fail("unexpected console line \"" + printable(t) + "\"");
    lines_.pop_front();
    return true;
  }
  const std::size_t close = t.find(')');
  if (close == std::string::npos) {
    fw(first);
    fail("unexpected console line \"" + printable(t) + "\"");
    lines_.pop_front();
    return true;
  }
  const std::string rest = t.substr(close + 1);
  // Lines that belong to this event after the echo line.
  std::size_t need = 0;
  if (rest.rfind(" Cierra la caja n\xFAmero ", 0) == 0) need = 8;
  if (rest.rfind(" Est\xE1 libre la caja n\xFAmero ", 0) == 0) need = 1;
  if (lines_.size() < need + 1) return false;
  const Line echo = first;
  std::vector<Line> more(lines_.begin() + 1, lines_.begin() + 1 + static_cast<long>(need));
  lines_.erase(lines_.begin(), lines_.begin() + 1 + static_cast<long>(need));
  fw(echo);
  for (const Line& l : more) fw(l);
  if (queued_.empty()) {
    fail("an event was handled that the keypad never queued: \"" + printable(echo.text) + "\"");
    return true;
  }
  const Event e = queued_.front();
  queued_.pop_front();
  ++events_handled_;
  handled(e, echo, more);
  return true;
}

// ---- The reference table ------------------------------------------------------------------

// How far a stamp the firmware took may lie from the moment its text came out: within the
// second, unless the closing-time warning (which holds the main loop for seconds) began lately
// and may have come between the stamp and the text.
int ShopDay::slack() const {
  for (const Picos w : warnings_)
    if (w + 30 * kPsPerSec > b_.now()) return 20;
  return 1;
}

int first_free(const std::array<Caja, kRegisters>& t) {
  for (int i = 0; i < kRegisters; ++i)
    if (t[i].abierto == 1 && t[i].libre == 1) return i;
  return -1;
}

void ShopDay::check_table(const char* when) {
  ++table_checks_;
  const auto fwt = read_table();
  const int hay = *view_.waiting();
  if (hay != hay_clientes_)
    fail(std::string("after ") + when + ": hay_clientes is " + std::to_string(hay) +
         ", the handled events make it " + std::to_string(hay_clientes_));
  for (int i = 0; i < kRegisters; ++i) {
    Caja f = fwt[i], m = model_[i];
    f.timeIn = m.timeIn = {};
    // The assignment of the next pass may already have taken the lowest free register: its
    // "Pase a caja" line is then still to come.
    if (f != m && f.libre == 0 && m.libre == 1 && hay_clientes_ && i == first_free(model_) &&
        (pending_assign_ < 0 || pending_assign_ == i)) {
      f.libre = 1;
      pending_assign_ = i;
    }
    if (f == m) continue;
    char b[256];
    std::snprintf(b, sizeof b,
                  "after %s: register %d in RAM is open %d free %d, %d services %d s, %d "
                  "openings %d s; the handled events make it open %d free %d, %d services %d s, "
                  "%d openings %d s",
                  when, i, fwt[i].abierto, fwt[i].libre, fwt[i].numIO, fwt[i].sumaIO, fwt[i].numOC,
                  fwt[i].sumaOC, m.abierto, m.libre, m.numIO, m.sumaIO, m.numOC, m.sumaOC);
    fail(b);
    model_[i] = fwt[i];  // follow the firmware from here, so that one fault is reported once
  }
}

void ShopDay::check_invariants() {
  ++invariant_checks_;
  const auto t = read_table();
  for (int i = 0; i < kRegisters; ++i) {
    const Caja& c = t[i];
    if ((c.abierto != 0 && c.abierto != 1) || (c.libre != 0 && c.libre != 1) ||
        (c.libre == 1 && c.abierto != 1))
      fail("register " + std::to_string(i) + " is open " + std::to_string(c.abierto) +
           " and free " + std::to_string(c.libre) + ": free only while open, each 0 or 1");
    if (c.numIO < last_seen_[i].numIO || c.numOC < last_seen_[i].numOC || c.numIO < 0 ||
        c.numOC < 0)
      fail("register " + std::to_string(i) + ": a count went down");
  }
  last_seen_ = t;
  const Queue q = read_queue();
  const unsigned held = (q.tail + slots_ - q.head) % slots_;
  if (q.size > full_ || !view_.in_shape(q) ||
      (held != q.size && held != q.size + 1 && held + 1 != q.size))
    fail("event queue out of shape: size " + std::to_string(q.size) + " head " +
         std::to_string(q.head) + " tail " + std::to_string(q.tail));
  max_queue_ = std::max(max_queue_, q.size);
  // While no handler runs (the firmware has taken no event beyond those whose texts came out)
  // the table and the flag must be what the handled events made them.
  if (started_ && q.head == (head0_ + static_cast<unsigned>(events_handled_)) % slots_)
    check_table("the check of the second");
  if (b_.stop_reason() == Board::Stop::Halted) fail("the core stopped: " + b_.stop_message());
}

void ShopDay::assigned(int n, const Line& l) {
  ++text_checks_;
  const int want = first_free(model_);
  if (!hay_clientes_)
    fail("\"Pase a caja " + std::to_string(n) + "\" while no customers are reported waiting");
  else if (n != want)
    fail("\"Pase a caja " + std::to_string(n) + "\": the lowest open and free register is " +
         std::to_string(want));
  if (pending_assign_ >= 0 && pending_assign_ != n)
    fail("register " + std::to_string(pending_assign_) + " was taken, \"Pase a caja " +
         std::to_string(n) + "\" printed");
  pending_assign_ = -1;
  model_[n].libre = 0;
  pase_sod_[n] = l.sod;
  check_table("Pase a caja");
  send_customer(n);
}

void ShopDay::handled(const Event& e, const Line& echo, const std::vector<Line>& more) {
  ++text_checks_;
  const std::string want_stamp = stamp_text(e.time);
  const std::size_t close = echo.text.find(')');
  if (echo.text.substr(0, close + 1) != want_stamp)
    fail("event " + std::string(event_name(e.id)) + " " + std::to_string(e.arg) + " queued as " +
         want_stamp + " was echoed as " + echo.text.substr(0, close + 1));
  const Handled h{e, echo, echo.text.substr(close + 1), more};
  const int n = e.arg;
  Caja* c = n < kRegisters ? &model_[n] : nullptr;
  const std::string num = std::to_string(n);
  switch (e.id) {
    case ABRE:
      if (c->abierto == 0) {
        if (expect(h, " Abre la caja n\xFAmero " + num)) {
          c->abierto = c->libre = 1;
          open_sod_[n] = echo.sod;
        }
      } else {
        expect(h, " La caja " + num + (c->libre ? " ya esta LIBRE. " : " ya esta ABIERTA. "));
      }
      break;
    case CIERRA:
      if (c->abierto == 1) {
        if (expect(h, " Cierra la caja n\xFAmero " + num)) closed(h);
      } else {
        expect(h, " La caja ya esta cerrada ");
      }
      break;
    case LIBRE:
      if (c->abierto == 1 && c->libre == 0) {
        if (expect(h, " Est\xE1 libre la caja n\xFAmero " + num + ". ")) freed(h);
      } else {
        expect(h, " La caja " + num + (c->abierto ? " ya esta LIBRE. " : " esta CERRADA. "));
      }
      break;
    case ESPERA:
      expect(h, " Al menos hay un cliente esperando");
      hay_clientes_ = 1;
      break;
    case SIN:
      expect(h, " No hay clientes esperando");
      hay_clientes_ = 0;
      break;
    default:
      expect(h, "");
  }
  if (e.id == ABRE || e.id == CIERRA) opening_[n] = closing_[n] = false;
  check_table(event_name(e.id));
}

bool ShopDay::expect(const Handled& h, const std::string& want) {
  if (h.rest != want)
    fail(std::string(event_name(h.e.id)) + " " + std::to_string(h.e.arg) + ": printed \"" +
         printable(h.rest) + "\", the register's state calls for \"" + printable(want) + "\"");
  return h.rest == want;
}

// A register closed: its report's form, and the opening period it printed and added against the
// board's clock and the reference sums.
void ShopDay::closed(const Handled& h) {
  const int n = h.e.arg;
  const std::string num = std::to_string(n);
  const std::vector<Line>& more = h.more;
  Caja* c = &model_[n];
  const char* fixed[] = {"********** ESTAD\xCDSTICAS DE LA CAJA **********",
                         "-- TIEMPOS --",
                         " ABIERTA POR \xDALTIMA VEZ : ",
                         nullptr,
                         " ABIERTA UNA MEDIA DE : ",
                         nullptr,
                         " ATENIENDO UNA MEDIA DE : ",
                         nullptr};
  std::array<int, 3> last{}, avg_open{}, avg_serv{};
  int last_s = 0, tmp = 0;
  bool ok = true;
  for (std::size_t k = 0; k < 8; ++k) {
    if (fixed[k]) {
      if (more[k].text != fixed[k]) ok = false;
    } else {
      std::array<int, 3>& f = k == 3 ? last : k == 5 ? avg_open : avg_serv;
      if (!parse_hms_words(more[k].text, k == 3 ? last_s : tmp, f)) ok = false;
    }
  }
  if (!ok) {
    fail("register " + num + "'s closing report is not in its form");
    return;
  }
  ++stat_checks_;
  c->abierto = c->libre = 0;
  c->numOC += 1;
  // What the firmware added: the period in seconds of the day (negative across midnight).
  const int added = read_table()[static_cast<std::size_t>(n)].sumaOC - c->sumaOC;
  const int observed = h.echo.sod - open_sod_[n];
  const int wrapped_added = ((added % kDaySeconds) + kDaySeconds) % kDaySeconds;
  if (wrapped_added != last_s)
    fail("register " + num + " closed: \"ABIERTA POR ÚLTIMA VEZ\" " + std::to_string(last_s) +
         " s but " + std::to_string(added) + " s added to its sum");
  if (std::abs(wrapped_added - ((observed % kDaySeconds) + kDaySeconds) % kDaySeconds) > slack())
    fail("register " + num + " closed: open for " + std::to_string(last_s) +
         " s by the firmware, " + std::to_string(observed) + " s by the board's clock");
  if (h.echo.sod / kDaySeconds != open_sod_[n] / kDaySeconds) {
    const bool right = std::abs(added - observed) <= slack();
    const std::string what = "register " + num + " open from " + hms(open_sod_[n]) + " to " +
                             hms(h.echo.sod) + " (" + std::to_string(observed) +
                             " s): printed as " + more[3].text + "and " + std::to_string(added) +
                             " s added to the sum of openings (" + (right ? "right" : "wrong") +
                             "); average printed " + more[5].text;
    truth(what);
    midnight_.push_back(what);
  }
  c->sumaOC += added;
  auto split = [](std::int32_t suma, std::int32_t count) {
    const std::int32_t a = count ? suma / count : 0;
    std::int32_t m = a / 60;
    const std::int32_t s = a % 60;
    const std::int32_t hours = m / 60;
    m = m % 60;
    return std::array<int, 3>{hours, m, s};
  };
  if (split(c->sumaOC, c->numOC) != avg_open)
    fail("register " + num + " closed: average opening printed " + more[5].text + " for " +
         std::to_string(c->sumaOC) + " s over " + std::to_string(c->numOC));
  if (split(c->sumaIO, c->numIO) != avg_serv)
    fail("register " + num + " closed: average service printed " + more[7].text + " for " +
         std::to_string(c->sumaIO) + " s over " + std::to_string(c->numIO));
}

// A register freed: the busy time it printed and added against the board's clock, and against
// the ground truth of the customer served there.
void ShopDay::freed(const Handled& h) {
  const int n = h.e.arg;
  const std::string num = std::to_string(n);
  Caja* c = &model_[n];
  int hh, m, s;
  char extra;
  const std::string& d = h.more[0].text;
  if (std::sscanf(d.c_str(), " Ha estado ocupada durante  %d:%d:%d%c", &hh, &m, &s, &extra) != 3 ||
      d != " Ha estado ocupada durante  " + std::to_string(hh) + ":" + std::to_string(m) + ":" +
               std::to_string(s)) {
    fail("register " + num + " freed: \"" + printable(d) + "\" is not a duration");
    return;
  }
  ++stat_checks_;
  const int printed = hh * 3600 + m * 60 + s;
  const int added = read_table()[static_cast<std::size_t>(n)].sumaIO - c->sumaIO;
  const int observed = h.echo.sod - pase_sod_[n];
  const int wrapped_added = ((added % kDaySeconds) + kDaySeconds) % kDaySeconds;
  if (wrapped_added != printed)
    fail("register " + num + " freed: printed " + std::to_string(printed) + " s but " +
         std::to_string(added) + " s added to its sum");
  if (std::abs(printed - ((observed % kDaySeconds) + kDaySeconds) % kDaySeconds) > slack())
    fail("register " + num + " freed: busy " + std::to_string(printed) + " s by the firmware, " +
         std::to_string(observed) + " s by the board's clock");
  c->libre = 1;
  c->numIO += 1;
  c->sumaIO += added;
  const int si = service_of_[n];
  if (si >= 0 && static_cast<std::size_t>(si) < services_.size()) {
    Service& sv = services_[static_cast<std::size_t>(si)];
    sv.fw_s = printed;
    // Against the ground truth: the register was busy from the call until the customer left,
    // and the firmware hears of it later still (the operator, the queue). Freed before its
    // customer left (a bounce, a slip): not one customer's service.
    if (h.e.bounce ||
        (sv.customer >= 0 && (customers_[static_cast<std::size_t>(sv.customer)].left == 0 ||
                              customers_[static_cast<std::size_t>(sv.customer)].left > b_.now())))
      sv.disturbed = true;
    if (sv.customer >= 0 && !sv.disturbed) {
      const Customer& cu = customers_[static_cast<std::size_t>(sv.customer)];
      const double busy = to_secs(cu.left - cu.called);
      ++stat_checks_;
      if (printed + 1 < busy)
        fail("register " + num + " freed: the firmware measured " + std::to_string(printed) +
             " s, customer " + std::to_string(sv.customer) + " was there " +
             std::to_string(static_cast<int>(busy)) + " s");
      sv.late_s = printed - busy;
    }
  }
  service_of_[n] = -1;
}

// ---- Stacks ---------------------------------------------------------------------------------

void ShopDay::paint_stacks() {
  // The stack pointer of every mode as the loader left it, read at the first instruction of
  // main; each stack has the room down to the next one below it, the lowest (supervisor) down
  // to the end of the media.
  Cpu& cpu = b_.cpu();
  const std::uint32_t cpsr = cpu.cpsr();
  const std::pair<const char*, CpuMode> modes[] = {
      {"undefined", CpuMode::Undef}, {"abort", CpuMode::Abort},   {"FIQ", CpuMode::Fiq},
      {"IRQ", CpuMode::Irq},         {"system", CpuMode::System}, {"supervisor", CpuMode::Svc}};
  for (const auto& [name, mode] : modes) {
    cpu.set_cpsr((cpsr & ~0x1Fu) | static_cast<std::uint32_t>(mode));
    stacks_.push_back({name, cpu.reg(13), 0});
  }
  cpu.set_cpsr(cpsr);
  std::sort(stacks_.begin(), stacks_.end(),
            [](const Stack& a, const Stack& b) { return a.top > b.top; });
  const std::uint32_t floor = (o_.media_end + 3) & ~3u;
  for (std::size_t i = 0; i < stacks_.size(); ++i) {
    stacks_[i].bottom = i + 1 < stacks_.size() ? stacks_[i + 1].top : floor;
    if (stacks_[i].bottom > stacks_[i].top || stacks_[i].top > kHandlerTable) {
      fail("the " + stacks_[i].mode + " stack has no room");
      stacks_[i].bottom = stacks_[i].top;
    }
    std::vector<std::uint8_t> paint(stacks_[i].top - stacks_[i].bottom);
    for (std::size_t k = 0; k + 4 <= paint.size(); k += 4) std::memcpy(&paint[k], &kPaint, 4);
    if (!paint.empty()) b_.write_bytes(stacks_[i].bottom, paint);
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
    fail("after key " + std::string(1, key_label(key)) + " the LEDs are " +
         (b_.get<Leds>().left_on() ? "on" : "off") + "/" +
         (b_.get<Leds>().right_on() ? "on" : "off") + ", customers waiting is " +
         (clients_waiting_ ? "on" : "off"));
  const Queue q = read_queue();
  if (!view_.in_shape(q)) {
    fail("after key " + std::string(1, key_label(key)) + " the event queue is out of shape");
    return;
  }
  const unsigned added = (q.tail + slots_ - queue_tail_) % slots_;
  if (!want) {
    if (added) fail("key " + std::string(1, key_label(key)) + " queued an event");
    queue_tail_ = q.tail;
    return;
  }
  if (added == 0) {
    if (q.size == full_) {
      ++ps_.dropped_full;
      truth("the queue is full: the event is dropped");
    } else {
      fail(std::string("key ") + key_label(key) + " was taken but no " + event_name(want->id) +
           " was queued (queue holds " + std::to_string(q.size) + ")");
    }
    return;
  }
  if (added > 1 && !late) fail("one key press queued " + std::to_string(added) + " events");
  const QueuedEvent slot = *view_.slot(queue_tail_);
  Event got{slot.time, slot.id, slot.arg, late};
  queue_tail_ = (queue_tail_ + 1) % slots_;
  const Rtc::Calendar now = b_.get<Rtc>().now();
  const std::array<std::uint8_t, 7> t{
      static_cast<std::uint8_t>(now.sec),  static_cast<std::uint8_t>(now.min),
      static_cast<std::uint8_t>(now.hour), static_cast<std::uint8_t>(now.mday),
      static_cast<std::uint8_t>(now.wday), static_cast<std::uint8_t>(now.mon),
      static_cast<std::uint8_t>(now.year)};
  const int got_s = got.time[2] * 3600 + got.time[1] * 60 + got.time[0];
  const int now_s = now.hour * 3600 + now.min * 60 + now.sec;
  if (got.id != want->id || got.arg != want->arg)
    fail(std::string("key ") + key_label(key) + " queued " + event_name(got.id) + " " +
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

}  // namespace sim::shopday
