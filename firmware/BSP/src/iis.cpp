// IIS driver: polling and DMA modes, WAV playback.
//
// Polling: the FIFO room check and the two writes of a frame run with interrupts refused, so a
// play started by an interrupt handler (the closing-time warning) never comes between them; it
// runs to its end between two frames of the interrupted play, which then goes on where it was.

#include "iis.h"

#include "dma.h"
#include "power.h"
#include "s3c44b0x.h"
#include "system.h"

namespace {

// IISCON
constexpr uint32 IISCON_ENABLE = 1u << 0;
constexpr uint32 IISCON_PRESCALER = 1u << 1;
constexpr uint32 IISCON_RX_DMA = 1u << 4;
constexpr uint32 IISCON_TX_DMA = 1u << 5;
// IISMOD: master, left on LRCK low, IIS format, 16 bits, 256 fs, 32 fs bit clock.
constexpr uint32 IISMOD_BASE = 0x09;
constexpr uint32 IISMOD_XFER = 0xC0;
constexpr uint32 IISMOD_RX = 0x40;
constexpr uint32 IISMOD_TX = 0x80;
constexpr uint32 IISMOD_TXRX = 0xC0;
// IISFCON
constexpr uint32 IISFCON_RX_COUNT = 0x0F;
constexpr uint32 IISFCON_TX_COUNT = 0xF0;
constexpr uint32 IISFCON_RX_ON = 1u << 8;
constexpr uint32 IISFCON_TX_ON = 1u << 9;
constexpr uint32 IISFCON_RX_DMA = 1u << 10;
constexpr uint32 IISFCON_TX_DMA = 1u << 11;
constexpr uint32 IISPSR_8MHZ = 0x77;  // MCLK / 8 for the interface and the codec clock
// BDMA0 words
constexpr uint32 BDISRC_HALFWORD_INC = 0x50000000;
constexpr uint32 BDIDES_M2IO_FIXED = 0x70000000;
constexpr uint32 BDISRC_HALFWORD_FIXED = 0x70000000;
constexpr uint32 BDIDES_IO2M_INC = 0x90000000;
constexpr uint32 IISFIF_ADDRESS = 0x01D18010;
constexpr uint32 BDICNT_IIS_END_INT = 0x44C00000;  // IIS requests, interrupt at the end
constexpr uint32 BDICNT_IIS_RELOAD = 0x44200000;   // IIS requests, no interrupt, auto-reload
constexpr uint32 BDICNT_ENABLE = 0x100000;
constexpr uint32 BDICNT_COUNT = 0xFFFFF;
static_assert((BDIDES_M2IO_FIXED | IISFIF_ADDRESS) == 0x71D18010, "IISFIF as DMA destination");
static_assert((IISCON_TX_DMA | IISCON_PRESCALER | IISCON_ENABLE) == 0x23, "play by DMA");
static_assert((IISCON_RX_DMA | IISCON_PRESCALER | IISCON_ENABLE) == 0x13, "record by DMA");
static_assert((IISFCON_TX_ON | IISFCON_TX_DMA) == 0xA00 &&
                  (IISFCON_RX_ON | IISFCON_RX_DMA) == 0x500,
              "FIFOs by DMA");

constexpr uint32 FIFO_ROOM_LIMIT = 6;  // a frame goes in while the FIFO holds at most this

volatile uint8 flag;  // 1 while a DMA transfer is in progress
uint8 iomode;         // the mode given to iis_init

void isr_bdma0(void) __attribute__((interrupt("IRQ")));

void isr_bdma0(void) {
  IISCON = IISCON & ~IISCON_ENABLE;
  flag = 0;
  I_ISPC = BIT_BDMA0;
}

// Starts BDMA0 and the interface for one transfer; `count` is in bytes, non-zero and even.
void dma_start(uint32 isrc, uint32 ides, uint32 icnt, uint32 xfer, uint32 fcon, uint32 con) {
  while (flag) {
  }
  flag = 1;  // before the enable, so that the end interrupt cannot come first
  BDISRC0 = isrc;
  BDIDES0 = ides;
  BDCON0 = 0;
  BDICNT0 = icnt;
  BDICNT0 = BDICNT0 | BDICNT_ENABLE;
  IISMOD = (IISMOD & ~IISMOD_XFER) | xfer;
  IISFCON = fcon;
  IISCON = con;
}

// DMA count of a transfer: the low 20 bits of the length, in whole samples.
constexpr uint32 dma_count(uint32 length) {
  return length & BDICNT_COUNT & ~1u;
}
static_assert(dma_count(0x100004) == 4 && dma_count(3) == 2, "DMA count");

}  // namespace

void iis_init(uint8 mode) {
  power_on(IIS);
  PCONC = PCONC | 0xFF;                   // PC0..PC3: LRCK, SDO, SDI, SCLK
  PUPC = (PUPC & ~0xFu) | 0xB;            // pull-ups off but on serial data in (PC2)
  PCONE = (PCONE & ~0x30000u) | 0x20000;  // PE8: codec clock
  PUPE = PUPE | 0x100;                    // pull-up of PE8 off
  if (mode == IIS_DMA) {
    IISPSR = IISPSR_8MHZ;
    IISMOD = IISMOD_BASE;
    IISFCON = 0;
    IISCON = 0;
    bdma0_init();
    bdma0_open(isr_bdma0);
    flag = 0;
  } else if (mode == IIS_POLLING) {
    IISPSR = IISPSR_8MHZ;
    IISMOD = IISMOD_BASE | IISMOD_TXRX;
    IISFCON = IISFCON_TX_ON | IISFCON_RX_ON;
    IISCON = IISCON_PRESCALER | IISCON_ENABLE;
  }
  iomode = mode;
}

// Each waits with interrupts accepted, then checks again and moves the frame with interrupts
// refused: a handler that played in between may have taken the room (or the frame) it found.
void iis_putSample(int16 ch0, int16 ch1) {
  for (;;) {
    while (((IISFCON & IISFCON_TX_COUNT) >> 4) > FIFO_ROOM_LIMIT) {
    }
    boolean done = FALSE;
    INT_DISABLE;
    if (((IISFCON & IISFCON_TX_COUNT) >> 4) <= FIFO_ROOM_LIMIT) {
      IISFIF = static_cast<uint32>(static_cast<int32>(ch0));
      IISFIF = static_cast<uint32>(static_cast<int32>(ch1));
      done = TRUE;
    }
    INT_ENABLE;
    if (done) return;
  }
}

void iis_getSample(int16* ch0, int16* ch1) {
  for (;;) {
    while ((IISFCON & IISFCON_RX_COUNT) <= 1) {
    }
    boolean done = FALSE;
    INT_DISABLE;
    if ((IISFCON & IISFCON_RX_COUNT) > 1) {
      *ch0 = static_cast<int16>(IISFIF);
      *ch1 = static_cast<int16>(IISFIF);
      done = TRUE;
    }
    INT_ENABLE;
    if (done) return;
  }
}

void iis_play(int16* buffer, uint32 length, uint8 loop) {
  if (iomode == IIS_POLLING) {
    const uint32 n = length >> 1;
    uint32 i = 0;
    for (; i + 1 < n; i += 2) iis_putSample(buffer[i], buffer[i + 1]);
    if (i < n) iis_putSample(buffer[i], 0);
  } else if (iomode == IIS_DMA) {
    const uint32 count = dma_count(length);
    if (count == 0) return;
    dma_start(reinterpret_cast<uint32>(buffer) | BDISRC_HALFWORD_INC,
              BDIDES_M2IO_FIXED | IISFIF_ADDRESS,
              count | (loop ? BDICNT_IIS_RELOAD : BDICNT_IIS_END_INT), IISMOD_TX,
              IISFCON_TX_ON | IISFCON_TX_DMA, IISCON_TX_DMA | IISCON_PRESCALER | IISCON_ENABLE);
  }
}

void iis_rec(int16* buffer, uint32 length) {
  if (iomode == IIS_POLLING) {
    const uint32 n = length >> 1;
    uint32 i = 0;
    for (; i + 1 < n; i += 2) iis_getSample(&buffer[i], &buffer[i + 1]);
    if (i < n) {
      int16 last, dropped;
      iis_getSample(&last, &dropped);
      buffer[i] = last;
    }
  } else if (iomode == IIS_DMA) {
    const uint32 count = dma_count(length);
    if (count == 0) return;
    dma_start(BDISRC_HALFWORD_FIXED | IISFIF_ADDRESS,
              reinterpret_cast<uint32>(buffer) | BDIDES_IO2M_INC, count | BDICNT_IIS_END_INT,
              IISMOD_RX, IISFCON_RX_ON | IISFCON_RX_DMA,
              IISCON_RX_DMA | IISCON_PRESCALER | IISCON_ENABLE);
  }
}

void iis_pause(void) {
  IISCON = IISCON & ~IISCON_ENABLE;
  flag = 0;
}

void iis_continue(void) {
  // Only a transfer that has not reached its end (its channel still enabled) is busy again;
  // otherwise nothing would ever clear the flag.
  if (iomode == IIS_DMA && (BDICNT0 & BDICNT_ENABLE)) flag = 1;
  IISCON = IISCON | IISCON_ENABLE;
}

uint8 iis_status(void) {
  return flag;
}

void iis_playwawFile(uint8* fileAddr, uint32 room) {
  if (room > IIS_WAV_MAX_BYTES) room = IIS_WAV_MAX_BYTES;
  for (uint32 at = 0; at + 8 <= room; at++) {
    const uint8* p = fileAddr + at;
    if (p[0] != 'd' || p[1] != 'a' || p[2] != 't' || p[3] != 'a') continue;
    uint32 size = static_cast<uint32>(p[4]) | static_cast<uint32>(p[5]) << 8 |
                  static_cast<uint32>(p[6]) << 16 | static_cast<uint32>(p[7]) << 24;
    const uint32 left = room - (at + 8);
    if (size > left) size = left;
    iis_play(reinterpret_cast<int16*>(fileAddr + at + 8), size, FALSE);
    return;
  }
}
