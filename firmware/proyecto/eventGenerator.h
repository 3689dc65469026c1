// The event generator: the operator's key presses as time-stamped events, carried from the
// keypad's interrupt handlers to the main loop through a circular queue.
#ifndef EVENTGENERATOR_H
#define EVENTGENERATOR_H

#include "common_types.h"
#include "rtc.h"

// One event: when it was generated, its code and its argument.
typedef struct {
  rtc_time_t time;
  uint8 id;
  uint8 arg;
} event_t;
static_assert(sizeof(event_t) == 9, "event_t is nine bytes without gaps");

// Event codes and the meaning of `arg`.
enum : uint8 {
  ABRECAJA = 1,       // open register `arg` (0-9)
  CIERRACAJA = 2,     // close register `arg` (0-9)
  CAJALIBRE = 3,      // register `arg` (0-9) is free again
  CLIENTEESPERA = 4,  // customers are now waiting (arg 0)
  SINCLIENTES = 5     // no customers are waiting any more (arg 0)
};

// Slots of the queue; it holds at most MAXEVENTS - 1 events.
constexpr uint16 MAXEVENTS = 256;

// Starts the keypad chain: keypad, timers, LEDs and display set up, queue emptied, key presses
// interrupting. Called once, after the console, the clock and the timers are up.
void eventGenerator_init(void);
// TRUE while the queue holds an event.
boolean any_event(void);
// Moves the oldest event into *pevent; with the queue empty it leaves *pevent as it was.
void get_event(event_t* pevent);

#endif
