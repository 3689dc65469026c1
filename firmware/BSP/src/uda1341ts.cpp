// UDA1341TS codec control: every operation is one L3 address byte and its data byte(s).

#include "uda1341ts.h"

#include "l3.h"

namespace {

constexpr uint8 ADDRESS = 0x05;  // device address, bits 7..2 of an address byte
constexpr uint8 DATA0 = 0x0;     // data type: direct control registers
constexpr uint8 DATA1 = 0x1;     // data type: read-back channel (unused)
constexpr uint8 STATUS = 0x2;    // data type: status registers
constexpr uint8 EA = 0x18 << 3;  // data byte prefix: extended register address
constexpr uint8 ED = 0x7 << 5;   // data byte prefix: extended register data
static_assert(EA == 0xC0 && ED == 0xE0, "extended access prefixes");
static_assert(DATA1 == 1, "data types");

constexpr uint8 ADDR_STATUS = ADDRESS << 2 | STATUS;
constexpr uint8 ADDR_DATA0 = ADDRESS << 2 | DATA0;
static_assert(ADDR_STATUS == 0x16 && ADDR_DATA0 == 0x14, "address bytes");

// Register bytes.
constexpr uint8 STAT0_RESET = 0x60;    // status 0: reset, 256 fs, I2S, no DC filter
constexpr uint8 STAT0_RUN = 0x20;      // status 0: the same with the reset released
constexpr uint8 STAT1 = 0xA0;          // status 1: input gain on, output gain off; power bits 1..0
constexpr uint8 MODE_UNMUTED = 0x80;   // mode: flat, no de-emphasis, not muted
constexpr uint8 MODE_MUTED = 0x84;     // mode: the same, muted
constexpr uint8 EXT_MIXER = 2;         // extended register: mic sensitivity and mixer mode
constexpr uint8 EXT_MIXER_INPUT1 = 1;  // mic sensitivity 0, mixer mode: input channel 1

uint8 volume;  // 0..63, last given to uda1341ts_setvol
uint8 state;   // converter power: UDA_DAC bit 0, UDA_ADC bit 1

void send_status1(void) {
  L3_putByte(ADDR_STATUS, L3_ADDR_MODE);
  L3_putByte(STAT1 | state, L3_DATA_MODE);
}

}  // namespace

void uda1341ts_init(void) {
  L3_init();
  L3_putByte(ADDR_STATUS, L3_ADDR_MODE);
  L3_putByte(STAT0_RESET, L3_DATA_MODE);
  L3_putByte(STAT0_RUN, L3_DATA_MODE);
  L3_putByte(ADDR_DATA0, L3_ADDR_MODE);
  L3_putByte(EA | EXT_MIXER, L3_DATA_MODE);
  L3_putByte(ED | EXT_MIXER_INPUT1, L3_DATA_MODE);
  uda1341ts_setvol(VOL_MAX);
  uda1341ts_on(UDA_DAC);
  uda1341ts_on(UDA_ADC);
}

void uda1341ts_mute(uint8 on) {
  L3_putByte(ADDR_DATA0, L3_ADDR_MODE);
  L3_putByte(on ? MODE_MUTED : MODE_UNMUTED, L3_DATA_MODE);
}

void uda1341ts_on(uint8 converter) {
  state = state | converter;
  send_status1();
}

void uda1341ts_off(uint8 converter) {
  state = state & static_cast<uint8>(~converter);
  send_status1();
}

uint8 uda1341ts_status(uint8 converter) {
  const uint8 s = converter == UDA_ADC ? 1 : 0;
  return (state & converter) >> s;
}

void uda1341ts_setvol(uint8 vol) {
  volume = vol & VOL_MAX;
  L3_putByte(ADDR_DATA0, L3_ADDR_MODE);
  L3_putByte(VOL_MAX - volume, L3_DATA_MODE);  // the codec's field is an attenuation
}

uint8 uda1341ts_getvol(void) {
  return volume;
}
