// The UDA1341TS audio codec, configured over the L3 bus. Nothing is read back from the codec:
// the driver answers volume and converter-power queries from its own copy of what it sent.
#ifndef UDA1341TS_H
#define UDA1341TS_H

#include "common_types.h"

// Converter selectors (bit masks; both may be ORed).
constexpr uint8 UDA_DAC = 1;  // digital-to-analogue: playback
constexpr uint8 UDA_ADC = 2;  // analogue-to-digital: recording

// Volume scale of uda1341ts_setvol, quietest to loudest.
constexpr uint8 VOL_MIN = 0x0;
constexpr uint8 VOL_MED = 0x20;
constexpr uint8 VOL_MAX = 0x3F;

constexpr uint8 MUTE_OFF = 0;
constexpr uint8 MUTE_ON = 1;

// L3 bus up; codec reset and set to 256 fs, I2S, input channel 1; full volume; both converters on.
void uda1341ts_init(void);
// Any non-zero `on` mutes the output, 0 unmutes it.
void uda1341ts_mute(uint8 on);
void uda1341ts_on(uint8 converter);
void uda1341ts_off(uint8 converter);
// 1 if the converter is on, else 0.
uint8 uda1341ts_status(uint8 converter);
// Volume VOL_MIN..VOL_MAX; only the low six bits of `vol` are taken.
void uda1341ts_setvol(uint8 vol);
uint8 uda1341ts_getvol(void);

#endif
