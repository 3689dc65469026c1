/*
 * Turns L3 control bytes into codec settings, and the frames of the serial interface into scaled
 * samples on one continuous output timeline. l3_address() chooses how l3_data() reads the bytes
 * that follow; set_register() stores a setting and recomputes gain_q16_, which play() applies
 * through dac() before emit() passes the samples on. covered_until_ tells how far the output
 * reaches, and gaps are filled with silence only when the timeline is next used. sync() has to run
 * before a setting changes, or earlier time would be played with the new one.
 */
#include "uda1341.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace sim {
namespace {

// Attenuation in dB of each volume code; kSilent stands for minus infinity.
constexpr int kSilent = -1000;
constexpr std::array<int, 64> kVolumeDb = [] {
  std::array<int, 64> t{};
  for (int vc = 0; vc < 64; ++vc) {
    if (vc <= 1)
      t[vc] = 0;
    else if (vc <= 51)
      t[vc] = -(vc - 1);
    else
      t[vc] = kSilent;
  }
  // These five codes replace kSilent from the loop, which leaves 57 to 63 silent.
  t[52] = -52;
  t[53] = -54;
  t[54] = -57;
  t[55] = -60;
  t[56] = -66;
  return t;
}();

std::string byte_hex(unsigned v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%02x", v);
  return b;
}

// Needed even at unity gain when the polarity is inverted: -32768 becomes 32768, which is held at
// 32767.
std::int16_t saturate(std::int64_t v) {
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767));
}

}  // namespace

Uda1341::Uda1341(DeviceContext& ctx, std::string_view name) : Device(ctx, name) {
  reset();
}

void Uda1341::reset() {
  // Brings the output up to now under the old settings. On the call from the constructor sync_ is
  // still empty, which sync() allows for.
  sync();
  reset_state();
  update_gain();
}

// The link is what the interface configured, and the output timeline runs on since power-on:
// a reset keeps both. The gain follows from the registers.
bool Uda1341::describe(StateList& s) {
  for (std::uint8_t* r :
       {&regs_.status0, &regs_.status1, &regs_.volume, &regs_.bass_treble, &regs_.mode})
    s.value(*r, std::uint8_t{0});
  s.values(regs_.ext, 0);
  s.value(type_, kData0);
  s.value(selected_, false);
  s.value(ext_addr_, -1);
  s.kept(link_.clock_ratio);
  s.kept(link_.msb_justified);
  s.value(link_reported_, false);
  s.kept(frames_played_);
  s.kept(covered_until_);
  s.kept(frame_ps_);
  return true;
}

std::uint32_t Uda1341::read(std::uint32_t offset, unsigned) {
  guest_error("the codec has no bus registers (read at offset " + byte_hex(offset) + ")");
  return 0;
}

void Uda1341::write(std::uint32_t offset, std::uint32_t, unsigned) {
  guest_error("the codec has no bus registers (write at offset " + byte_hex(offset) + ")");
}

// ---------------------------------------------------------------------------------------------
// L3 registers

void Uda1341::l3_address(std::uint8_t byte) {
  // A new address byte drops a pending extended address, so its data byte must follow under the
  // same address.
  ext_addr_ = -1;
  // The upper six bits are the device and the lower two the data type: 0x14 is device 5 with
  // DATA0, 0x16 device 5 with STATUS.
  if ((byte >> 2) != kDeviceAddress) {
    selected_ = false;
    guest_error("L3 address byte " + byte_hex(byte) + " selects no device on the bus");
    return;
  }
  const unsigned type = byte & 3;
  // Deselecting makes the data bytes that follow be reported instead of landing in a register.
  if (type == kData1) {
    selected_ = false;
    guest_error("L3 data type DATA1 (read-back) not modelled");
    return;
  }
  if (type == 3) {
    selected_ = false;
    guest_error("L3 address byte " + byte_hex(byte) + " has the unused data type 3");
    return;
  }
  selected_ = true;
  type_ = static_cast<DataType>(type);
}

void Uda1341::set_register(std::uint8_t& reg, std::uint8_t value, const char* what) {
  sync();  // samples already played keep the settings they were played with
  reg = value;
  // Any register write allows a link mismatch to be reported once more.
  link_reported_ = false;
  update_gain();
  trace("register", {{"reg", what}, {"value", value}});
}

void Uda1341::l3_data(std::uint8_t byte) {
  if (!selected_) {
    guest_error("L3 data byte " + byte_hex(byte) + " with no codec address before it");
    return;
  }
  if (type_ == kStatus) {
    // Bit 7 only picks the register and is not stored: 0x81 sets status1 to 0x01, which turns the
    // DAC on.
    if (byte & 0x80) {
      set_register(regs_.status1, byte & 0x7F, "status1");
      if (byte & 0x04) guest_error("double speed not modelled");
    } else {
      set_register(regs_.status0, byte & 0x7F, "status0");
      if (byte & 0x01) guest_error("DC filter not modelled");
      if (((byte >> 4) & 3) == 3) guest_error("reserved system clock code 3");
    }
    return;
  }
  // DATA0: direct control registers and extended-register access.
  switch (byte >> 6) {
    case 0:
      set_register(regs_.volume, byte & 0x3F, "volume");
      break;
    case 1:
      set_register(regs_.bass_treble, byte & 0x3F, "bass_treble");
      // Tone settings matter only when the mode bits are not 0 (flat). The mode write below makes
      // the same test, so either order of writes is reported.
      if ((byte & 0x3F) && (regs_.mode & 3)) guest_error("bass boost and treble not modelled");
      break;
    case 2:
      set_register(regs_.mode, byte & 0x3F, "mode");
      if (byte & 0x18) guest_error("de-emphasis not modelled");
      if ((byte & 3) && regs_.bass_treble) guest_error("bass boost and treble not modelled");
      break;
    default:
      if ((byte & 0xF8) == 0xC0) {  // EA: selects an extended register
        // For example, 0xC2 followed by 0xE1 stores 1 in ext[2].
        ext_addr_ = byte & 7;
      } else if ((byte & 0xE0) == 0xE0) {  // ED: data for the selected extended register
        if (ext_addr_ < 0) {
          guest_error("L3 extended data " + byte_hex(byte) + " with no extended address before it");
          return;
        }
        const int reg = ext_addr_;
        // Each address serves one data byte; a second one without a new address is reported.
        ext_addr_ = -1;
        static constexpr const char* kNames[8] = {"ext0", "ext1", "ext2", "ext3",
                                                  "ext4", "ext5", "ext6", "ext7"};
        set_register(regs_.ext[reg], byte & 0x1F, kNames[reg]);
        if (reg == 2 && (byte & 3) == 3) guest_error("digital mixer not modelled");
        if (reg == 4 && (byte & 0x10)) guest_error("automatic gain control not modelled");
      } else {
        // Reached by 0xC8 to 0xDF. A pending extended address stays in force.
        guest_error("L3 data byte " + byte_hex(byte) + " is no register of the codec");
      }
      break;
  }
}

unsigned Uda1341::system_clock_ratio() const {
  switch ((regs_.status0 >> 4) & 3) {
    case 0:
      return 512;
    case 1:
      return 384;
    case 2:
      return 256;
    default:
      return 0;
  }
}

int Uda1341::volume_db() const {
  return kVolumeDb[regs_.volume & 0x3F];
}

void Uda1341::update_gain() {
  const int db = volume_db();
  // Zero also serves as the mark for silence that play() tests. The quietest audible code, -66 dB,
  // gives 33, so rounding never produces 0 by accident.
  if (db == kSilent || muted() || !dac_on() || in_reset()) {
    gain_q16_ = 0;
    return;
  }
  double g = std::pow(10.0, db / 20.0);
  if (regs_.status1 & 0x40) g *= 2.0;  // output gain switch: +6 dB
  // At -6 dB, g is about 0.5012 and the stored gain 32846.
  gain_q16_ = static_cast<std::int32_t>(std::lround(g * 65536.0));
  if (regs_.status1 & 0x08) gain_q16_ = -gain_q16_;  // DAC polarity inverted
}

// ---------------------------------------------------------------------------------------------
// Samples

void Uda1341::set_link(const Link& link) {
  // Setting the same link again must not clear link_reported_, or the same mismatch would be
  // reported over and over.
  if (link.clock_ratio == link_.clock_ratio && link.msb_justified == link_.msb_justified) return;
  link_ = link;
  link_reported_ = false;
}

std::int16_t Uda1341::dac(std::int16_t s) const {
  if (gain_q16_ == 65536) return s;
  // Adding 0x8000 rounds to nearest. A sample of 1000 at gain 32846 gives 32878768 >> 16 = 501.
  return saturate((std::int64_t{s} * gain_q16_ + 0x8000) >> 16);
}

void Uda1341::emit(std::span<const std::int16_t> interleaved) const {
  // Counted before the mute test, so the frame count does not depend on muting.
  frames_played_ += interleaved.size() / 2;
  if (muted_) return;
  for (const AudioSink& sink : sinks_)
    if (sink) sink(interleaved);
  if (keep_) audio_.insert(audio_.end(), interleaved.begin(), interleaved.end());
}

void Uda1341::emit_silence(std::uint64_t frames) const {
  static constexpr std::array<std::int16_t, 2048> kZeros{};
  while (frames) {
    // 2048 zeros are 1024 frames, so 3000 frames go out as 1024, 1024 and 952.
    const std::uint64_t n = std::min<std::uint64_t>(frames, kZeros.size() / 2);
    emit(std::span(kZeros).first(2 * n));
    frames -= n;
  }
}

void Uda1341::fill_silence_to(Picos t) const {
  if (t <= covered_until_) return;
  // Rounds to the nearest whole frame: at 32000000 ps per frame, a gap of 80000000 ps becomes 3
  // frames.
  const Picos frames = (t - covered_until_ + frame_ps_ / 2) / frame_ps_;
  emit_silence(frames);
  // Advances by the frames emitted, not to t, so the rounding error carries into the next gap
  // instead of adding up.
  covered_until_ += frames * frame_ps_;
}

void Uda1341::play(std::span<const std::int16_t> interleaved, Picos start, Picos frame_ps) {
  // The gap before `start` is filled at the old frame length, so this comes before frame_ps_
  // changes.
  fill_silence_to(start);
  frame_ps_ = frame_ps;
  const std::size_t frames = interleaved.size() / 2;
  // Rounding may have taken the silence slightly past `start`; the maximum keeps the timeline from
  // running backwards.
  covered_until_ = std::max(covered_until_, start + frames * frame_ps);
  bool audible = gain_q16_ != 0;
  if (audible) {
    const unsigned want = system_clock_ratio();
    // Format code 4 is expected for an MSB-justified link and code 0 otherwise; any other code is
    // a mismatch.
    const bool format_ok = ((regs_.status0 >> 1) & 7) == (link_.msb_justified ? 4u : 0u);
    if (want != link_.clock_ratio || !format_ok) {
      audible = false;
      if (!link_reported_) {
        link_reported_ = true;
        guest_error(!format_ok ? "serial data format differs from the codec's input format"
                               : "codec clock is " + std::to_string(link_.clock_ratio) +
                                     " fs, the codec expects " + std::to_string(want) + " fs");
      }
    }
  }
  if (!audible) {
    // Frames that cannot be heard still take their place as zeros, so the output keeps its length.
    emit_silence(frames);
    return;
  }
  // An even size, so each piece handed to the sinks holds whole frames.
  std::array<std::int16_t, 1024> out;
  for (std::size_t i = 0; i < 2 * frames; i += out.size()) {
    const std::size_t n = std::min(out.size(), 2 * frames - i);
    for (std::size_t k = 0; k < n; ++k) out[k] = dac(interleaved[i + k]);
    emit(std::span(out).first(n));
  }
}

void Uda1341::play_silence(std::size_t frames, Picos start, Picos frame_ps) {
  fill_silence_to(start);
  frame_ps_ = frame_ps;
  emit_silence(frames);
  covered_until_ = std::max(covered_until_, start + frames * frame_ps);
}

std::int16_t Uda1341::record(std::int16_t input) const {
  if (!adc_on() || in_reset()) return 0;
  if ((regs_.ext[2] & 3) == 2) return 0;  // input channel 2 selected: nothing connected there
  std::int64_t v = input;
  if (regs_.status1 & 0x20) v *= 2;  // input gain switch: +6 dB
  if (regs_.status1 & 0x10) v = -v;  // ADC polarity inverted
  // Doubling 20000 gives 40000, which is held at 32767.
  return saturate(v);
}

void Uda1341::sync() const {
  // The source may deliver its own frames during this call. Silence is added only when it is not
  // clocking the codec, or when there is no source.
  const bool clocked = sync_ ? sync_() : false;
  if (!clocked) fill_silence_to(ctx_.clock.now());
}

const std::vector<std::int16_t>& Uda1341::audio() const {
  sync();
  return audio_;
}

unsigned Uda1341::frame_rate() const {
  // Rounded to nearest: a frame of 22675737 ps reads as 44100, where truncation would give 44099.
  return static_cast<unsigned>((kPsPerSec + frame_ps_ / 2) / frame_ps_);
}

}  // namespace sim
