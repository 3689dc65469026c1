/*
 * Scans a 4-bit grey picture out of guest memory, one whole frame per clock event. A register
 * write that turns the output on leads through check_settings() to schedule_frame(); when the
 * event fires at the end of the frame time, scan_frame() copies memory into frame_ and
 * check_settings() arms the next frame. panel() unpacks the last copy, while read() derives the
 * line counter from frame_start_ and line_period_ instead of counting lines. Settings that cannot
 * be scanned stop the events and are reported once, until they become valid or the output goes
 * off.
 */
#include "lcd.hpp"

#include <algorithm>
#include <cstring>

#include "core/bus.hpp"

namespace sim {
namespace {

constexpr std::uint32_t kHalfwordMask = (1u << 21) - 1;  // counter within a 4 MB bank
// WLH and WDLY: 4, 8, 12 or 16 MCLKs.
unsigned wait_cycles(unsigned code) {
  return 4 * (code + 1);
}
constexpr unsigned kModeGrey16 = 2;
constexpr unsigned kDisplay4BitSingle = 1;
constexpr std::uint32_t kBankBytes = 4u << 20;

}  // namespace

using namespace lcd;

LcdController::LcdController(DeviceContext& ctx, std::string_view name) : Device(ctx, name, kRegs) {
  reset();
}

void LcdController::reset() {
  reset_state();
  frame_.assign(kFrameBytes, 0);
}

bool LcdController::describe(StateList& s) {
  s.queue(frame_);
  s.value(lit_, false);
  s.value(frames_, std::uint64_t{0});
  s.value(frame_start_, Picos{0});
  s.value(line_period_, Picos{0});
  s.event(frame_event_, [this](Picos when) { arm_frame(when); });
  s.value(reported_settings_, false);
  s.value(reported_fetch_, false);
  return true;
}

void LcdController::arm_frame(Picos when) {
  frame_event_ = ctx_.clock.schedule_at(when, "lcd frame", [this] {
    // The handle is cleared first, so that check_settings() finds no frame pending and starts the
    // next one at this same instant, with no gap between frames.
    frame_event_ = 0;
    scan_frame();
    check_settings();
  });
}

// Gives the first reason the settings cannot be scanned, or an empty string if they can. Callers
// use it as the gate for scheduling, so the arithmetic in scan_frame() may rely on what it
// refuses.
std::string LcdController::unmodelled() const {
  const std::uint32_t con1 = this->con1();
  const std::uint32_t con2 = this->con2();
  if (SADDR1_MODESEL(saddr(1)) != kModeGrey16)
    return "MODESEL " + std::to_string(SADDR1_MODESEL(saddr(1))) +
           " not modelled (only 16-level grey, 2)";
  if (CON1_DISMODE(con1) != kDisplay4BitSingle)
    return "DISMODE " + std::to_string(CON1_DISMODE(con1)) +
           " not modelled (only 4-bit single scan, 1)";
  if (CON2_HOZVAL(con2) + 1 != kWidth / 4 || CON2_LINEVAL(con2) + 1 != kHeight)
    return "HOZVAL " + std::to_string(CON2_HOZVAL(con2)) + ", LINEVAL " +
           std::to_string(CON2_LINEVAL(con2)) + " do not drive the 320x240 panel (79, 239)";
  if (CON1_CLKVAL(con1) < 2) return "CLKVAL " + std::to_string(CON1_CLKVAL(con1)) + " below 2";
  if (SADDR3_PAGEWIDTH(saddr(3)) == 0) return "PAGEWIDTH 0: nothing to fetch";
  return {};
}

// Example: HOZVAL 79, CLKVAL 10, WLH and WDLY codes 0 and LINEBLANK 10 give 80 * 2 * 10 + 4 + 4 +
// 10 = 1618 cycles a line; frame_period() multiplies the line time by LINEVAL + 1, here 240.
std::uint64_t LcdController::line_cycles() const {
  const std::uint32_t con1 = this->con1();
  const std::uint32_t con2 = this->con2();
  return std::uint64_t{CON2_HOZVAL(con2) + 1} * 2 * CON1_CLKVAL(con1) +
         wait_cycles(CON1_WLH(con1)) + wait_cycles(CON1_WDLY(con1)) + CON2_LINEBLANK(con2);
}

Picos LcdController::frame_period() const {
  if (!enabled() || !unmodelled().empty()) return 0;
  return ctx_.clock.cycles(line_cycles()) * (CON2_LINEVAL(con2()) + 1);
}

// The start and line time are stored, not recomputed later, so the line counter keeps to the
// timing the frame began with even if the guest changes the registers halfway.
void LcdController::schedule_frame() {
  frame_start_ = ctx_.clock.now();
  line_period_ = ctx_.clock.cycles(line_cycles());
  const Picos period = line_period_ * (CON2_LINEVAL(con2()) + 1);
  arm_frame(ctx_.clock.now() + period);
}

void LcdController::start_scan() {
  trace("output", {{"on", true}});
  check_settings();
}

void LcdController::stop_scan() {
  trace("output", {{"on", false}});
  ctx_.clock.cancel(frame_event_);
  frame_event_ = 0;
  // frame_ keeps its bytes, but panel() gives the unlit level until another whole frame has been
  // scanned.
  lit_ = false;
  reported_settings_ = false;
}

// Keeps one frame event pending while the output is on and the settings can be scanned out.
// A change of timing takes effect from the next frame.
void LcdController::check_settings() {
  if (!enabled()) return;
  const std::string why = unmodelled();
  if (!why.empty()) {
    // lit_ is left alone here, so panel() goes on giving the last frame scanned.
    ctx_.clock.cancel(frame_event_);
    frame_event_ = 0;
    if (!reported_settings_) guest_error(why);
    reported_settings_ = true;
    return;
  }
  reported_settings_ = false;
  if (!ctx_.clock.pending(frame_event_)) schedule_frame();
}

// Copies n fetched bytes from `in_bank` on into the frame: each 32-bit word's bytes in the order
// `swap` gives (3: the byte at +3 first, 0: address order), inverted by `invert`. From a word
// boundary, the usual case, four bytes go at a time (reversing a word's bytes between load and
// store is the same on any host).
void LcdController::copy_page(std::uint8_t* to, const std::uint8_t* bank, std::uint32_t in_bank,
                              std::uint32_t n, std::uint32_t swap, std::uint8_t invert) {
  std::uint32_t k = 0;
  if (in_bank % 4 == 0) {
    const std::uint32_t mask = invert * 0x01010101u;
    for (; k + 4 <= n; k += 4) {
      std::uint32_t w;
      std::memcpy(&w, bank + in_bank + k, 4);
      if (swap == 3) w = __builtin_bswap32(w);
      w ^= mask;
      std::memcpy(to + k, &w, 4);
    }
  }
  // Takes the one to three bytes left over, or the whole page when it starts off a word boundary.
  // With swap 3 the index may pass in_bank + n, but it stays within the same 32-bit word and so
  // within the bank.
  for (; k < n; ++k) to[k] = bank[(in_bank + k) ^ swap] ^ invert;
}

void LcdController::scan_frame() {
  const std::uint32_t sa1 = saddr(1);
  const std::uint32_t sa2 = saddr(2);
  const std::uint32_t sa3 = saddr(3);
  const std::uint32_t bank_addr = SADDR1_BANK(sa1) << 22;
  const std::uint32_t start = SADDR1_BASEU(sa1);
  // Half-words before the limit.
  const std::uint32_t room = (SADDR2_BASEL(sa2) - start) & kHalfwordMask;
  const std::uint32_t page_bytes = 2 * SADDR3_PAGEWIDTH(sa3);
  const std::uint32_t stride = SADDR3_PAGEWIDTH(sa3) + SADDR3_OFFSIZE(sa3);
  // Used as an XOR on the byte address: 3 turns offsets 0, 1, 2, 3 of a word into 3, 2, 1, 0.
  const std::uint32_t swap = SADDR2_BSWP(sa2) ? 0 : 3;
  const std::uint8_t invert = CON1_INVVD(con1()) ? 0xFF : 0x00;
  std::uint8_t* whole_bank = ctx_.bus.host(bank_addr, kBankBytes);

  bool cut = false;
  bool outside = false;
  // The panel takes the fetched pages as one stream: page j starts `stride` half-words after
  // page j - 1 and gives 2 x PAGEWIDTH bytes.
  for (std::uint32_t p = 0, page = 0; p < kFrameBytes; ++page) {
    // A page of 0 bytes would keep this loop from ending. unmodelled() refuses PAGEWIDTH 0, and a
    // write of LCDSADDR3 with the output on runs check_settings(), which cancels the pending
    // frame. The min() trims a last page that would overrun frame_.
    const std::uint32_t n = std::min(page_bytes, kFrameBytes - p);
    const std::uint32_t first = page * stride;  // half-words from the start
    const std::uint32_t in_bank = ((start + first) & kHalfwordMask) << 1;
    // The fast copy needs the page to lie wholly before the limit and not wrap at the end of the
    // bank. With PAGEWIDTH 80, OFFSIZE 0 and room 19200, page 239 starts at half-word 19120 and
    // just fits; one half-word less of room sends it through the byte loop.
    if (whole_bank && first + (n + 1) / 2 <= room && in_bank + n <= kBankBytes) {
      copy_page(frame_.data() + p, whole_bank, in_bank, n, swap, invert);
    } else {
      for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t distance = first + k / 2;
        const std::uint32_t byte_in_bank =
            ((((start + distance) & kHalfwordMask) << 1) | (k & 1)) ^ swap;
        // Bytes past the limit or outside memory stay 0 even when INVVD is set, since the
        // inversion is applied to fetched bytes alone.
        std::uint8_t value = 0;
        if (distance >= room) {
          cut = true;
        } else if (whole_bank) {
          value = whole_bank[byte_in_bank] ^ invert;
        } else if (const std::uint8_t* b = ctx_.bus.host(bank_addr | byte_in_bank, 1)) {
          value = *b ^ invert;
        } else {
          outside = true;
        }
        frame_[p + k] = value;
      }
    }
    p += n;
  }
  if ((cut || outside) && !reported_fetch_) {
    guest_error(cut ? "frame runs past LCDBASEL; the rest of the frame is not driven"
                    : "frame reads outside RAM at bank " + hex(bank_addr) +
                          "; those pixels are not driven");
    // Holds back the same report on each following frame; a write to one of the three address
    // registers allows it again.
    reported_fetch_ = true;
  }
  lit_ = true;
  ++frames_;
}

std::vector<std::uint8_t> LcdController::panel() const {
  std::vector<std::uint8_t> levels(kWidth * kHeight, kUnlitLevel);
  if (!lit_) return levels;
  for (std::size_t i = 0; i < kFrameBytes; ++i) {
    // The high half of a byte is the left pixel: 0xA3 gives levels 10 and 3.
    levels[2 * i] = frame_[i] >> 4;
    levels[2 * i + 1] = frame_[i] & 0xF;
  }
  return levels;
}

// Tells until when a register reads the same if nothing is written. The line counter in the
// register at offset 0 is what moves with time, so the answer there is the next line boundary: 50
// us into a frame of 20 us lines, it is 60 us after the frame start.
Picos LcdController::stable_until(std::uint32_t offset) const {
  if (offset != 0x00 || !ctx_.clock.pending(frame_event_) || line_period_ == 0) return kForever;
  const Picos lines = (ctx_.clock.now() - frame_start_) / line_period_;
  return frame_start_ + (lines + 1) * line_period_;
}

std::uint32_t LcdController::read(std::uint32_t offset, unsigned size) {
  const Reg* r = decode(Dir::Read, offset, size);
  if (!r) return 0;
  if (r->offset != LCDCON1) return regs_[*r];
  std::uint32_t linecnt = 0;
  if (ctx_.clock.pending(frame_event_) && line_period_ != 0) {
    const Picos line = (ctx_.clock.now() - frame_start_) / line_period_;
    const Picos last = CON2_LINEVAL(con2());
    linecnt = static_cast<std::uint32_t>(line < last ? last - line : 0);
  }
  return con1() | CON1_LINECNT.bits(linecnt);
}

void LcdController::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Reg* r = decode(Dir::Write, offset, size);
  if (!r) return;
  // Taken before store(), which may change the enable bit; comparing the two states is what finds
  // the on and off edges.
  const bool was_on = enabled();
  store(*r, value);
  const std::uint32_t o = r->offset;
  if (o == LCDSADDR1 || o == LCDSADDR2 || o == LCDSADDR3) reported_fetch_ = false;
  if (was_on && !enabled()) {
    stop_scan();
  } else if (!was_on && enabled()) {
    start_scan();
  } else if (o == LCDCON1 || o == LCDCON2 || o == LCDSADDR1 || o == LCDSADDR3) {
    // LCDSADDR2 is not in the list because neither unmodelled() nor line_cycles() depends on it;
    // scan_frame() reads its new value at the end of the current frame.
    check_settings();
  }
}

}  // namespace sim
