// Start of the image while the checkout-queue application is not part of it yet: the board is
// brought up (start-up report on the console) and the core then idles for good.

#include "system.h"

int main(void) {
  sys_init();
  for (;;) sleep();  // no source is unmasked: nothing ever ends the wait
}
