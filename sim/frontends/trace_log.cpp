/*
 * Writes what a board does as JSON, one object per line. Device events arrive through the board's
 * trace callback and go out at once, except serial bytes, which are gathered into lines. A
 * repeating sample finds the rest by looking: settled LCD pictures, media clips recognised in the
 * codec's output, and movements of the firmware's event queue. Audio handed to take_audio waits in
 * a window until the next sample scans it. The constructor does not start the sampling; resume
 * does, afresh or from a saved state, which holds the comparison state so that the trace carries
 * on where it was.
 */
#include "frontends/trace_log.hpp"

#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "board/cpu.hpp"
#include "frontends/app_view.hpp"
#include "frontends/latin1.hpp"

namespace sim {
namespace {

// The media image's pictures and sounds, where the loader's RAM image holds them.
struct Media {
  const char* name;
  std::uint32_t addr;
};
constexpr Media kPictures[] = {{"INICIO", 0x0c210000},
                               {"ESPERE", 0x0c220000},
                               {"ABRIR", 0x0c230000},
                               {"CERRAR", 0x0c240000},
                               {"PASE", 0x0c250000}};
constexpr Media kClips[] = {
    {"CERO", 0x0c400000},       {"UNO", 0x0c420000},        {"DOS", 0x0c440000},
    {"TRES", 0x0c460000},       {"CUATRO", 0x0c480000},     {"CINCO", 0x0c4a0000},
    {"SEIS", 0x0c4d0000},       {"SIETE", 0x0c4f0000},      {"OCHO", 0x0c510000},
    {"NUEVE", 0x0c540000},      {"CAJANUMERO", 0x0c560000}, {"CERRAR2", 0x0c5b0000},
    {"HILOMUSICAL", 0x0c630000}};
constexpr int kWidth = LcdController::kWidth, kHeight = LcdController::kHeight;
constexpr std::size_t kPrefix = 8;  // frames that must match for a clip to be a candidate

// The caller must make sure that four bytes exist from `at` on. The top byte is widened before its
// shift because 0x80 or more shifted by 24 does not fit an int.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::string seconds(Picos t) {
  char s[40];
  // Picoseconds below a whole nanosecond are cut off, not rounded: 1500000000999 ps prints as
  // 1.500000000.
  const unsigned long long ns = t / 1000;
  std::snprintf(s, sizeof s, "%llu.%09llu", ns / 1000000000ULL, ns % 1000000000ULL);
  return s;
}

// A 4-bit bottom-up BMP in RAM as panel levels, or empty when there is none.
std::vector<std::uint8_t> read_picture(Board& b, std::uint32_t addr) {
  const auto head = ram_bytes(b, addr, 54);
  if (!head) return {};
  const std::vector<std::uint8_t> h(head->begin(), head->end());
  if (h[0] != 'B' || h[1] != 'M' || le32(h, 18) != kWidth || le32(h, 22) != kHeight) return {};
  const auto px = ram_bytes(b, addr + le32(h, 10), kWidth * kHeight / 2);
  if (!px) return {};
  std::vector<std::uint8_t> levels(kWidth * kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      // Panel row 0 is the last row in the file. Each byte holds two pixels, the even x in its
      // high half, and the rows are taken as packed without padding.
      const std::uint8_t byte = (*px)[((kHeight - 1 - y) * kWidth + x) / 2];
      // The file's scale runs the other way from the panel's: a stored 0 becomes level 15 and a
      // stored 15 becomes 0.
      levels[y * kWidth + x] = static_cast<std::uint8_t>(15 - (x % 2 ? byte & 15 : byte >> 4));
    }
  return levels;
}

// The samples of a WAV file's first data chunk in RAM, or empty.
std::vector<std::int16_t> read_clip(Board& b, std::uint32_t addr) {
  const auto riff = ram_bytes(b, addr, 12);
  if (!riff || std::memcmp(riff->data(), "RIFF", 4) != 0) return {};
  std::uint32_t at = addr + 12;
  // The limit on chunks ends the search when the bytes after the header do not form a proper chunk
  // list.
  for (int chunk = 0; chunk < 16; ++chunk) {
    const auto h = ram_bytes(b, at, 8);
    if (!h) return {};
    std::uint32_t n;
    std::memcpy(&n, h->data() + 4, 4);
    if (std::memcmp(h->data(), "data", 4) == 0) {
      // Rounds down to whole stereo frames of four bytes, so later code can read samples in pairs.
      const auto d = ram_bytes(b, at + 8, n & ~3u);
      if (!d) return {};
      std::vector<std::int16_t> s(d->size() / 2);
      std::memcpy(s.data(), d->data(), s.size() * 2);
      return s;
    }
    // Chunks are padded to an even length: one with 5 bytes of data takes 8 + 5 + 1 = 14.
    at += 8 + n + (n & 1);
  }
  return {};
}

}  // namespace

MediaPictures::MediaPictures(Board& board) {
  // An unreadable picture is kept as an empty entry, because match uses the index in pictures_ to
  // find the name in kPictures.
  for (const auto& p : kPictures) pictures_.push_back(read_picture(board, p.addr));
}

// Counts the differing pixels against each picture of the same size and keeps the lowest count,
// the earlier picture on a tie. nearest stays null when no picture has that size.
MediaPictures::Match MediaPictures::match(const std::vector<std::uint8_t>& levels) const {
  Match m;
  // One more than the largest possible count, so even a picture that differs in every pixel can
  // become the nearest.
  std::size_t best_diff = levels.size() + 1;
  for (std::size_t p = 0; p < pictures_.size(); ++p) {
    if (pictures_[p].size() != levels.size()) continue;
    std::size_t d = 0;
    for (std::size_t i = 0; i < levels.size(); ++i) d += pictures_[p][i] != levels[i];
    if (d < best_diff) best_diff = d, m.nearest = kPictures[p].name;
  }
  if (!m.nearest) return m;
  m.differs = best_diff;
  // Near means at most a twentieth of the pixels differ: 50 of 1000 still pass, 51 do not.
  m.near = best_diff <= levels.size() / 20;
  return m;
}

// The board and the stream are held by reference and must outlive this object, since the
// destructor of TraceLog still writes lines and unhooks the callback.
struct TraceLog::Impl {
  Board& board;
  std::ostream& out;

  struct Line {
    std::string bytes;
    Picos last = 0;  // when its last byte came
  };
  std::map<std::string, Line> sent, typed;  // by device

  // The LCD.
  MediaPictures pictures;
  // last_seen is the panel at the previous sample; shown is the last one that held still for two
  // samples.
  std::vector<std::uint8_t> shown, last_seen;
  bool changing = false;

  // The codec's output against the media clips.
  struct Clip {
    const char* name;
    std::vector<std::int16_t> samples;  // interleaved stereo
    std::size_t lead = 0;               // silent frames it begins with
  };
  std::vector<Clip> clips;
  std::vector<std::int16_t> window;  // the output from frame `base` on, not yet looked at
  std::size_t base = 0;
  std::size_t scanned = 0;  // frames of the output looked at
  struct Candidate {
    std::size_t clip;
    std::size_t start;  // output frame where the clip's frame 0 went out
  };
  std::vector<Candidate> candidates;
  std::optional<Candidate> playing;

  // The firmware's event queue.
  AppView app;
  // The queue's counts at the last sample, from which the next one works out what moved.
  unsigned head = 0, tail = 0;
  bool out_of_shape = false;

  Clock::EventId sample_event = 0;

  Impl(Board& b, std::ostream& o) : board(b), out(o), pictures(b), app(b) {}

  void write(nlohmann::ordered_json j) {
    // Bytes that are not valid UTF-8 are replaced in the output; the default handler would throw
    // instead.
    out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }

  nlohmann::ordered_json head_of(std::string_view dev, std::string_view ev) {
    nlohmann::ordered_json j;
    j["time"] = seconds(board.now());
    j["cycle"] = board.cpu().cycles();
    j["dev"] = dev;
    j["ev"] = ev;
    return j;
  }

  void emit(std::string_view dev, std::string_view ev, const nlohmann::json& fields = {}) {
    auto j = head_of(dev, ev);
    if (fields.is_object())
      for (const auto& [k, v] : fields.items()) j[k] = v;
    write(std::move(j));
  }

  // An empty line makes no event. Clearing the bytes afterwards means that text sent after a
  // partial flush starts a new line event.
  void flush_line(const std::string& dev, Line& l, const char* ev, bool partial) {
    if (l.bytes.empty()) return;
    nlohmann::json f = {{"text", latin1_to_utf8(l.bytes)}};
    if (partial) f["partial"] = true;
    emit(dev, ev, f);
    l.bytes.clear();
  }

  // The board's own "t" is dropped from forwarded events, as head_of already stamps them with time
  // and cycle.
  void on_event(const nlohmann::json& j) {
    const std::string dev = j.value("dev", "");
    const std::string ev = j.value("ev", "");
    if ((ev == "tx" || ev == "rx") && j.contains("byte")) {
      const auto byte = static_cast<char>(j["byte"].get<int>());
      Line& l = (ev == "tx" ? sent : typed)[dev];
      // sample uses this time to tell a prompt that has gone quiet from a line still being sent.
      l.last = board.now();
      if (byte == '\n')
        flush_line(dev, l, ev == "tx" ? "line" : "typed", false);
      else
        l.bytes += byte;
      return;
    }
    auto out_j = head_of(dev, ev);
    for (const auto& [k, v] : j.items())
      if (k != "t" && k != "dev" && k != "ev") out_j[k] = v;
    if (dev == "keypad" && j.contains("key") && j["key"].is_number_integer()) {
      const int key = j["key"].get<int>();
      // Only numbers that name a key become labels; any other value stays a number.
      if (key >= 0 && key < kKeys) out_j["key"] = std::string(1, key_label(key));
    }
    write(std::move(out_j));
    if (dev == "board" && ev == "reset") arm(board.now() + kSample);
  }

  // Each sample arms the next one kSample later, so a single call keeps the sampling going. The
  // callback holds `this`, which stays put because TraceLog owns the Impl through a pointer.
  void arm(Picos when) {
    sample_event = board.clock().schedule_output_at(when, "trace sample", [this] {
      sample();
      arm(board.now() + kSample);
    });
  }

  // What the sampling has seen and when it samples next, so that a loaded board's trace goes
  // on as the saved one's would have.
  void save(StateWriter& w) const {
    // load reads these values back in exactly this order, so a change here needs the same change
    // there. The clips are not saved, only their indices, so the loading side must have the same
    // clip list.
    w.u64(board.clock().due(sample_event));
    for (const auto* lines : {&sent, &typed}) {
      w.u32(static_cast<std::uint32_t>(lines->size()));
      for (const auto& [dev, l] : *lines) {
        w.str(dev);
        w.str(l.bytes);
        w.u64(l.last);
      }
    }
    w.bytes(shown);
    w.bytes(last_seen);
    w.boolean(changing);
    w.u32(static_cast<std::uint32_t>(window.size()));
    for (std::int16_t v : window) w.u16(static_cast<std::uint16_t>(v));
    w.u64(base);
    w.u64(scanned);
    w.u32(static_cast<std::uint32_t>(candidates.size()));
    for (const Candidate& c : candidates) w.u64(c.clip), w.u64(c.start);
    w.boolean(playing.has_value());
    if (playing) w.u64(playing->clip), w.u64(playing->start);
    w.u32(head);
    w.u32(tail);
    w.boolean(out_of_shape);
  }

  void load(StateReader& r) {
    const Picos next = r.u64();
    for (auto* lines : {&sent, &typed}) {
      lines->clear();
      for (std::uint32_t n = r.u32(), i = 0; i < n; ++i) {
        std::string dev = r.str();
        Line& l = (*lines)[dev];
        l.bytes = r.str(1u << 20);
        l.last = r.u64();
      }
    }
    constexpr std::size_t kPanel = std::size_t{kWidth} * kHeight;
    for (auto* panel : {&shown, &last_seen}) {
      const auto b = r.bytes(kPanel);
      panel->assign(b.begin(), b.end());
    }
    changing = r.boolean();
    const std::uint32_t samples = r.u32();
    // Checked before the resize, as each sample takes two bytes of the state; a wrong count would
    // otherwise ask for a huge buffer.
    if (samples > r.left() / 2) r.fail("more samples than the state holds");
    window.resize(samples);
    for (std::int16_t& v : window) v = static_cast<std::int16_t>(r.u16());
    base = r.u64();
    scanned = r.u64();
    // frame_is subtracts base from a frame number and indexes the window with the result, so the
    // scan position must lie within the window.
    if (scanned < base || scanned - base > window.size() / 2) r.fail("audio scan out of place");
    auto candidate = [&] {
      // Braces evaluate their values from left to right, which keeps the clip read before the
      // start, as save wrote them.
      const Candidate c{r.u64(), r.u64()};
      if (c.clip >= clips.size()) r.fail("clip " + std::to_string(c.clip) + " unknown");
      return c;
    };
    candidates.clear();
    for (std::uint32_t n = r.u32(), i = 0; i < n; ++i) candidates.push_back(candidate());
    playing.reset();
    if (r.boolean()) playing = candidate();
    head = r.u32();
    tail = r.u32();
    out_of_shape = r.boolean();
    if (next == kForever || next < board.now()) r.fail("the next sample is out of place");
    arm(next);
  }

  void sample() {
    // A line the firmware left open and went quiet on (a prompt).
    for (auto& [dev, l] : sent)
      if (board.now() - l.last >= kSample) flush_line(dev, l, "line", true);
    sample_lcd();
    sample_audio();
    sample_queue();
  }

  // Reports a picture once two samples in a row agree, so a screen caught while being drawn is
  // usually passed over. A change that settles back to the picture already shown is not reported
  // again.
  void sample_lcd() {
    std::vector<std::uint8_t> now = board.get<LcdController>().panel();
    // A panel that is off is compared as all 0xFF, which no stored picture contains, so the same
    // picture counts as new when the output comes back on.
    if (!board.get<LcdController>().output_on()) std::fill(now.begin(), now.end(), 0xFF);
    if (now != last_seen) {
      changing = true;
      last_seen = std::move(now);
      return;
    }
    if (!changing || now == shown) {
      changing = false;
      return;
    }
    changing = false;
    shown = now;
    if (!board.get<LcdController>().output_on()) return;
    const MediaPictures::Match m = pictures.match(now);
    if (!m.nearest)
      emit("lcd", "picture", {{"picture", nullptr}});
    else if (m.near)
      emit("lcd", "picture", {{"picture", m.nearest}, {"differs", m.differs}});
    else
      emit("lcd", "picture",
           {{"picture", nullptr}, {"nearest", m.nearest}, {"differs", m.differs}});
  }

  // The frame must lie in the window and k within the clip; neither is checked here. With base
  // 100, frame 105 is found at samples 10 and 11.
  bool frame_is(std::size_t frame, const Clip& c, std::size_t k) const {
    const std::size_t i = 2 * (frame - base);
    return window[i] == c.samples[2 * k] && window[i + 1] == c.samples[2 * k + 1];
  }

  void take_audio(std::span<const std::int16_t> samples) {
    window.insert(window.end(), samples.begin(), samples.end());
  }

  void sample_audio() {
    board.get<Uda1341>().flush();
    scan_audio();
    // What was looked at is no longer needed.
    const std::size_t done = scanned - base;
    window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(2 * done));
    base = scanned;
  }

  void scan_audio() {
    const std::size_t frames = base + window.size() / 2;
    const double rate = board.get<Uda1341>().frame_rate();
    auto at = [&](std::size_t frame) {
      // Turns a frame number into time at the present frame rate, counting from frame 0 of the
      // output: at 8000 frames per second, frame 12000 is 1.5 s.
      return seconds(static_cast<Picos>(static_cast<double>(frame) / rate * kPsPerSec));
    };
    for (std::size_t f = scanned; f < frames; ++f) {
      // The clip playing goes on, ends or is cut off.
      if (playing) {
        const Clip& c = clips[playing->clip];
        const std::size_t k = f - playing->start;
        // Reaching the frame after the clip's last one means it played out; a differing frame
        // before that means it was cut off.
        if (k >= c.samples.size() / 2) {
          emit("codec", "clip_ended", {{"clip", c.name}, {"interrupted", false}});
          playing.reset();
        } else if (!frame_is(f, c, k)) {
          emit("codec", "clip_ended", {{"clip", c.name}, {"interrupted", true}});
          playing.reset();
        }
      }
      // Candidates drop out until one is left.
      std::erase_if(candidates, [&](const Candidate& cand) {
        const Clip& c = clips[cand.clip];
        const std::size_t k = f - cand.start;
        return k >= c.samples.size() / 2 || !frame_is(f, c, k);
      });
      // A start is told only when one candidate remains and has matched for 4 * kPrefix = 32
      // frames past its silence. Clips that begin alike stay undecided until they differ. The
      // "started" time is that of the clip's frame 0, so it lies before the event's own time.
      if (candidates.size() == 1 &&
          f - candidates[0].start >= clips[candidates[0].clip].lead + 4 * kPrefix) {
        const Candidate won = candidates[0];
        // The old clip can still match at this frame, for example in shared silence, so it is
        // closed here before the new one takes its place.
        if (playing)
          emit("codec", "clip_ended", {{"clip", clips[playing->clip].name}, {"interrupted", true}});
        playing = won;
        emit("codec", "clip_started", {{"clip", clips[won.clip].name}, {"started", at(won.start)}});
        candidates.clear();
      }
      // A clip's first sounding frames start candidates.
      if (f + kPrefix > frames) {
        // This frame is visited again at the next sample. The steps above can be repeated because
        // they only compare, and what they ended is already cleared.
        scanned = f;
        return;
      }
      for (std::size_t i = 0; i < clips.size(); ++i) {
        const Clip& c = clips[i];
        // The first test keeps f - c.lead from going below zero; the second skips clips with too
        // little sound to compare.
        if (f < c.lead || c.samples.size() / 2 < c.lead + kPrefix) continue;
        bool match = true;
        for (std::size_t k = 0; k < kPrefix && match; ++k) match = frame_is(f + k, c, c.lead + k);
        if (!match) continue;
        // Matching begins at the first sounding frame, since leading silence would match any quiet
        // stretch. With a lead of 200, a match at frame 1000 puts the clip's start at 800.
        const std::size_t start = f - c.lead;
        bool known = playing && playing->clip == i && playing->start == start;
        for (const auto& cand : candidates)
          known = known || (cand.clip == i && cand.start == start);
        if (!known) candidates.push_back({i, start});
      }
    }
    scanned = frames;
  }

  // The events the queue took and gave since the last sample. Counts that name no slot are told
  // once; the queue is followed again from where they are once they do.
  void sample_queue() {
    const std::optional<QueueCounts> q = app.counts();
    if (!q) return;
    if (!app.in_shape(*q)) {
      if (!out_of_shape)
        emit("app", "queue_out_of_shape",
             {{"size", q->size}, {"head", q->head}, {"tail", q->tail}, {"slots", app.slots()}});
      out_of_shape = true;
      return;
    }
    // Picking up the present counts means that nothing is reported for the time the queue was out
    // of shape.
    if (out_of_shape) head = q->head, tail = q->tail;
    out_of_shape = false;
    auto report = [&](const char* ev, unsigned from, unsigned to) {
      for (const QueuedEvent& e : app.between(from, to)) {
        char stamp[40];
        std::snprintf(stamp, sizeof stamp, "%d/%d/%d %d:%d:%d", e.time[3], e.time[5], e.time[6],
                      e.time[2], e.time[1], e.time[0]);
        emit("app", ev, {{"event", AppView::event_name(e.id)}, {"arg", e.arg}, {"stamp", stamp}});
      }
    };
    // Queued goes before handled, so an event that came and went between two samples still appears
    // in its natural order.
    report("event_queued", tail, q->tail);
    report("event_handled", head, q->head);
    head = q->head;
    tail = q->tail;
  }
};

TraceLog::TraceLog(Board& board, std::ostream& out) : impl_(std::make_unique<Impl>(board, out)) {
  Impl& im = *impl_;
  for (const auto& c : kClips) {
    Impl::Clip clip{c.name, read_clip(board, c.addr)};
    // Counts the frames that are zero in both channels. A wholly silent clip gets a lead equal to
    // its length, and scan_audio then skips it.
    while (2 * clip.lead + 1 < clip.samples.size() && clip.samples[2 * clip.lead] == 0 &&
           clip.samples[2 * clip.lead + 1] == 0)
      ++clip.lead;
    // Clips that could not be read are left out, which is why each one carries its own name
    // instead of relying on its place in kClips.
    if (!clip.samples.empty()) im.clips.push_back(std::move(clip));
  }
  for (const AppView::Missing& m : im.app.missing())
    im.emit("app", "not_shown", {{"why", m.text()}});
  board.trace().enable([&im](const nlohmann::json& j) { im.on_event(j); });
}

void TraceLog::save_state(StateWriter& out) const {
  out.section("trace", [&] { impl_->save(out); });
}

// Must run once the board is in the state to be traced, because load compares the saved sample
// time with the board's clock.
void TraceLog::resume(StateReader* saved) {
  Impl& im = *impl_;
  if (saved) {
    StateReader r = saved->section("trace");
    im.load(r);
    r.expect_end();
  } else {
    im.arm(im.board.now() + kSample);
  }
  im.board.trace().enable([&im](const nlohmann::json& j) { im.on_event(j); });
}

void TraceLog::take_audio(std::span<const std::int16_t> samples) {
  impl_->take_audio(samples);
}

// Text still waiting for its newline is written as partial. The callback is removed because it
// refers to the Impl that is about to go.
TraceLog::~TraceLog() {
  Impl& im = *impl_;
  for (auto& [dev, l] : im.sent) im.flush_line(dev, l, "line", true);
  for (auto& [dev, l] : im.typed) im.flush_line(dev, l, "typed", true);
  impl_->board.trace().enable(nullptr);
}

}  // namespace sim
