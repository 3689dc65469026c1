// Bridge DMA channel 0: set-up and its interrupt.

#include "dma.h"

#include "power.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"

void bdma0_init(void) {
  power_on(BDMA);
  BDCON0 = 0;
  BDISRC0 = 0;
  BDIDES0 = 0;
  BDICNT0 = 0;
}

// The handler is installed and a stale request acknowledged before the unmasking, so no interrupt
// reaches the placeholder or comes from an earlier transfer.
void bdma0_open(void (*isr)(void)) {
  pISR_BDMA0 = ISR_ADDRESS(isr);
  I_ISPC = BIT_BDMA0;
  INT_DISABLE;
  INTMSK = INTMSK & ~(BIT_GLOBAL | BIT_BDMA0);
  INT_ENABLE;
}

void bdma0_close(void) {
  INT_DISABLE;
  INTMSK = INTMSK | BIT_BDMA0;
  INT_ENABLE;
  pISR_BDMA0 = ISR_ADDRESS(isr_BDMA0_dummy);
}
