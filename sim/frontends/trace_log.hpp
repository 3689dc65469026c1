// The trace a person reads (--trace FILE): one JSON object a line, in time order, each with
//   "time"   virtual time in seconds, "12.345678901" (nanoseconds exact)
//   "cycle"  the CPU's cycle count at that moment
//   "dev", "ev" and the event's own fields.
// On top of the devices' own events (bdma, iis, intc, lcd output, leds, segs, rtc, timers ...):
//   uart0 line    {"text": "..."}  the bytes the firmware sent, joined into one line (UTF-8,
//                 without its line feed; "partial": true for a prompt the firmware then waits on)
//   uart0 typed   {"text": "..."}  what reached the receiver, a line at a time
//   keypad contact-closed / contact-open {"key": "A"}  a key by its label
//   lcd picture   {"picture": "PASE" | null, "differs": pixels}  the panel settled on a new
//                 picture; the nearest of the media pictures and how many pixels differ from it
//   codec clip_started {"clip": "TRES", "started": "..."}  the codec's output began one of the
//                 media clips (named once it is told apart from clips that begin alike)
//   codec clip_ended   {"clip": "TRES", "interrupted": bool}
//   app event_queued / event_handled {"event": "ABRECAJA", "arg": 3, "stamp": "21/12/18 10:5:3"}
//                 the firmware's event queue (read from the image's `efifo`) took / gave one
//   app queue_out_of_shape {"size", "head", "tail", "slots"}  the queue's counts name no slot
//                 (told once; followed again once they do)
//   app not_shown {"why": "efifo: outside RAM: ..."}  at the start, a part of the application's
//                 state this image does not let the trace show
// The per-byte uart events (tx, rx) are folded into lines. The lcd, codec and app events are
// sampled every kSample of virtual time.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <vector>

#include "core/clock.hpp"
#include "core/state_io.hpp"

namespace sim {

class Board;

// The media image's pictures (INICIO, ESPERE, ABRIR, CERRAR, PASE), read from RAM where the
// loader's image put them, and which of them a panel image is.
class MediaPictures {
 public:
  explicit MediaPictures(Board& board);
  struct Match {
    const char* nearest = nullptr;  // none when the media holds no picture
    std::size_t differs = 0;        // pixels that differ from it
    bool near = false;              // at most a twentieth differs (a number drawn over it)
  };
  // `levels`: 320x240 panel levels, row by row.
  Match match(const std::vector<std::uint8_t>& levels) const;

 private:
  std::vector<std::vector<std::uint8_t>> pictures_;
};

class TraceLog {
 public:
  static constexpr Picos kSample = 20 * kPsPerMs;

  // Takes over the board's trace; call before the board's reset.
  TraceLog(Board& board, std::ostream& out);
  ~TraceLog();  // writes what is still pending (a partial line)
  // What the sampling has seen and its place in time, for a saved state.
  void save_state(StateWriter& out) const;
  // Goes on after a load, with what save_state() wrote (nullptr: saved without a trace, the
  // sampling starts afresh), taking the board's trace again (a session loading a state leaves
  // the reset before the load untraced).
  void resume(StateReader* saved);
  // What the codec played (its audio sink), interleaved stereo.
  void take_audio(std::span<const std::int16_t> samples);
  TraceLog(const TraceLog&) = delete;
  TraceLog& operator=(const TraceLog&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
