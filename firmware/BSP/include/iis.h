// IIS interface to the codec: 16-bit stereo frames at 31250 frames per second (MCLK 64 MHz,
// IISPSR 0x77, 256 fs), played and recorded by the processor (IIS_POLLING) or by bridge DMA
// channel 0 (IIS_DMA). Buffers hold frames of two int16 samples, ch0 first; lengths are in bytes.
#ifndef IIS_H
#define IIS_H

#include "common_types.h"

constexpr uint8 IIS_DMA = 1;
constexpr uint8 IIS_POLLING = 2;

// Powers the interface, sets up its pins and prepares `mode`. Any other mode leaves the
// interface registers alone, and the play and record calls then do nothing.
void iis_init(uint8 mode);

// Polling mode: one frame out (waits for room) or in (waits for a frame).
void iis_putSample(int16 ch0, int16 ch1);
void iis_getSample(int16* ch0, int16* ch1);

// Polling mode: returns once the whole buffer is in the FIFO (play) or filled (rec). An odd
// last sample is played with a ch1 of 0; when recording, the ch1 of an odd last frame is
// dropped. Nothing beyond `length` bytes is read or written.
// DMA mode: waits for a transfer in progress to end, starts this one and returns. The count is
// the low 20 bits of `length` in whole samples; a count of 0 is refused (nothing happens).
// `loop` non-zero repeats the buffer until iis_pause.
void iis_play(int16* buffer, uint32 length, uint8 loop);
void iis_rec(int16* buffer, uint32 length);

// Stops the interface (the FIFOs keep their contents) and clears the busy flag.
void iis_pause(void);
// Restarts the interface; in DMA mode the busy flag is set again only if a transfer is still
// pending (the channel has not reached its end).
void iis_continue(void);
// 1 while a DMA transfer runs, else 0.
uint8 iis_status(void);

// The largest room a sound has in RAM: the background music's, from 0x0C630000 to the handler
// table at the top of RAM.
constexpr uint32 IIS_WAV_MAX_BYTES = 0x0C7FFF00 - 0x0C630000;

// Plays the WAV image at `fileAddr` once: the samples after the first "data" tag, as many bytes
// as the size after the tag says. The tag is looked for, and samples are played, only within
// the `room` bytes from `fileAddr` (at most IIS_WAV_MAX_BYTES); without a tag nothing is played.
void iis_playwawFile(uint8* fileAddr, uint32 room = IIS_WAV_MAX_BYTES);

#endif
