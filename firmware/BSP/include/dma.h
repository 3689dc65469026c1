// Bridge DMA channel 0 (BDMA0), as the IIS driver uses it.
#ifndef DMA_H
#define DMA_H

#include "common_types.h"

// Clocks the bridge DMA and clears the channel's control, source, destination and count.
void bdma0_init(void);
// Installs `isr` (an IRQ handler that acknowledges BIT_BDMA0) and unmasks the BDMA0 interrupt.
void bdma0_open(void (*isr)(void));
// Masks the BDMA0 interrupt and puts the placeholder handler back.
void bdma0_close(void);

#endif
