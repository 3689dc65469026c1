// The board's UDA1341TS audio codec: its L3 control registers and what they do to the sound.
//
// Models: device address 000101 with the data types DATA0 (direct control: volume, bass/treble,
// mode with de-emphasis and mute, extended-register access through EA/ED byte pairs) and STATUS
// (status 0: reset, system clock, input format, DC filter; status 1: output and input gain
// switches, ADC and DAC polarity, double speed, power control); the playback path (DAC on, not in
// reset, not muted: each sample scaled by the volume attenuation and the output gain switch, its
// polarity inverted when asked, saturated to 16 bits); the recording path (ADC on, not in reset:
// the input of channel 1 through the input gain switch and the ADC polarity); the check that the
// serial interface feeding it runs at the system clock and data format it was given.
// Power-on values as modelled: every register field 0 (512 fs, I2S, both converters off, 0 dB,
// not muted, flat). Volume table as modelled: codes 0 and 1 are 0 dB, 2 to 51 are -1 dB to -50 dB
// in 1 dB steps, 52 to 56 are -52, -54, -57, -60 and -66 dB, 57 to 63 silence.
// Not modelled (a guest error when used): the DATA1 read-back channel, de-emphasis, the tone
// modes (bass boost and treble), double speed, the digital mixer and AGC of the extended
// registers, the DC filter. The codec has no register window on the processor's bus.
// What it plays is handed to a sink as it plays and kept in memory only when asked for.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/device.hpp"

namespace sim {

class Uda1341 : public Device {
 public:
  static constexpr std::uint8_t kDeviceAddress = 0x05;
  enum DataType : std::uint8_t { kData0 = 0, kData1 = 1, kStatus = 2 };
  static constexpr unsigned kDefaultRate = 31250;

  explicit Uda1341(DeviceContext& ctx, std::string_view name);
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;

  // --- L3 side (the bus decoder calls these for each complete byte)
  void l3_address(std::uint8_t byte);
  void l3_data(std::uint8_t byte);

  // --- Serial-interface side
  // What the interface feeding the codec has configured: the codec clock as a multiple of the
  // frame rate (256, 384, 512 ...; 0 when it is not an integer multiple) and the data format.
  struct Link {
    unsigned clock_ratio = 256;
    bool msb_justified = false;
  };
  void set_link(const Link& link);
  // The interface brings its frames up to date and tells whether it is clocking the codec now
  // (the codec then produces nothing by itself). Called before any register change and when
  // the audio is read.
  void set_source(std::function<bool()> sync) { sync_ = std::move(sync); }
  // Frames received from the interface, left and right interleaved, the first one starting at
  // `start`, one every `frame_ps`.
  void play(std::span<const std::int16_t> interleaved, Picos start, Picos frame_ps);
  void play_silence(std::size_t frames, Picos start, Picos frame_ps);
  // One sample of the analogue input (`input`) as the ADC delivers it to the interface.
  std::int16_t record(std::int16_t input) const;

  // --- What tests, traces and the front ends see
  // What the codec plays, stereo frames interleaved (left, right) at the IIS frame rate, with
  // silence where nothing was played, goes to the sink as it is played (pieces of any length,
  // whole frames) and is kept for audio() only while asked for; nothing is kept otherwise.
  // Several sinks may listen (an audio file and the front panel).
  using AudioSink = std::function<void(std::span<const std::int16_t>)>;
  std::size_t add_audio_sink(AudioSink sink) {
    sinks_.push_back(std::move(sink));
    return sinks_.size() - 1;
  }
  void remove_audio_sink(std::size_t id) {
    if (id < sinks_.size()) sinks_[id] = nullptr;
  }
  // While muted, what is played reaches neither the sinks nor audio() (a run gone over again
  // after a debugger took the board back: it was heard the first time).
  void mute_sinks(bool muted) { muted_ = muted; }
  // From now on (what was played up to now is not kept).
  void keep_audio(bool keep) {
    sync();
    keep_ = keep;
  }
  // Everything played while keep_audio(true) was in force.
  const std::vector<std::int16_t>& audio() const;
  // Brings the output up to the current time (for the sink; audio() does it too).
  void flush() const { sync(); }
  // Frames played since power-on, kept or not.
  std::uint64_t frames_played() const { return frames_played_; }
  unsigned frame_rate() const;

  struct Registers {
    std::uint8_t status0 = 0;      // bits 6..0: RST, SC(2), IF(3), DC
    std::uint8_t status1 = 0;      // bits 6..0: OGS, IGS, PAD, PDA, DS, PC(2)
    std::uint8_t volume = 0;       // VC, 6 bits: attenuation code
    std::uint8_t bass_treble = 0;  // BB(4), TR(2)
    std::uint8_t mode = 0;         // DE(2), MT, M(2)
    std::array<std::uint8_t, 8> ext{};
  };
  const Registers& registers() const { return regs_; }
  bool in_reset() const { return regs_.status0 & 0x40; }
  unsigned system_clock_ratio() const;  // 512, 384, 256, or 0 for the reserved code
  bool dac_on() const { return regs_.status1 & 0x01; }
  bool adc_on() const { return regs_.status1 & 0x02; }
  bool muted() const { return regs_.mode & 0x04; }
  // Attenuation of the volume setting in dB; negative infinity is returned as -1000.
  int volume_db() const;

 private:
  bool describe(StateList& s) override;
  void loaded() override { update_gain(); }
  void sync() const;
  void set_register(std::uint8_t& reg, std::uint8_t value, const char* what);
  void update_gain();
  void fill_silence_to(Picos t) const;
  void emit(std::span<const std::int16_t> interleaved) const;
  void emit_silence(std::uint64_t frames) const;
  std::int16_t dac(std::int16_t s) const;

  Registers regs_;
  DataType type_ = kData0;
  bool selected_ = false;
  int ext_addr_ = -1;  // extended register selected by EA, until its ED byte
  Link link_;
  bool link_reported_ = false;
  std::int32_t gain_q16_ = 0;  // DAC gain in 1/65536, 0 when silent
  std::function<bool()> sync_;

  // The output timeline (lazily extended with silence up to the time it is looked at).
  std::vector<AudioSink> sinks_;
  bool keep_ = false;
  bool muted_ = false;
  mutable std::vector<std::int16_t> audio_;
  mutable std::uint64_t frames_played_ = 0;
  mutable Picos covered_until_ = 0;
  mutable Picos frame_ps_ = kPsPerSec / kDefaultRate;
};

}  // namespace sim
