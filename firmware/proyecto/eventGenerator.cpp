// The event generator: the queue between the keypad handlers and the main loop, and the chain
// of four handlers that debounces each press (30 ms) and release (100 ms) with one-shot timer 0.
//
// One producer, the timer-0 key handler, in IRQ mode; one consumer, the main loop. Each side
// fills or empties its slot and moves its own index before it changes `size`, and changes
// `size` only with interrupts refused.
#include "eventGenerator.h"

#include "keypad.h"
#include "leds.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "segs.h"
#include "system.h"
#include "timers.h"

static volatile struct {
  event_t buffer[MAXEVENTS];
  uint16 size;
  uint16 head;
  uint16 tail;
} efifo;

constexpr uint16 EFIFO_FULL = MAXEVENTS - 1;

// A command key (A or C) was read and its register digit is awaited.
static boolean arg_needed;
// The last customer report was CLIENTEESPERA; key E toggles it.
static boolean clients_waiting;

constexpr uint32 EXTINT_EINT1 = 0xF0;
constexpr uint32 EXTINT_EINT1_FALLING = 0x20;
constexpr uint32 EXTINT_EINT1_RISING = 0x40;

static void efifo_init(void) {
  efifo.head = 0;
  efifo.tail = 0;
  efifo.size = 0;
}

static boolean efifo_is_empty(void) {
  return efifo.size == 0;
}

static boolean efifo_is_full(void) {
  return efifo.size == EFIFO_FULL;
}

static void efifo_enqueue(event_t* pevent) {
  volatile event_t& slot = efifo.buffer[efifo.tail];
  slot.time.sec = pevent->time.sec;
  slot.time.min = pevent->time.min;
  slot.time.hour = pevent->time.hour;
  slot.time.mday = pevent->time.mday;
  slot.time.wday = pevent->time.wday;
  slot.time.mon = pevent->time.mon;
  slot.time.year = pevent->time.year;
  slot.id = pevent->id;
  slot.arg = pevent->arg;
  const uint16 tail = static_cast<uint16>(efifo.tail + 1);
  efifo.tail = tail == MAXEVENTS ? 0 : tail;
  INT_DISABLE;
  efifo.size = static_cast<uint16>(efifo.size + 1);
  INT_ENABLE;
}

static void efifo_dequeue(event_t* pevent) {
  const volatile event_t& slot = efifo.buffer[efifo.head];
  pevent->time.sec = slot.time.sec;
  pevent->time.min = slot.time.min;
  pevent->time.hour = slot.time.hour;
  pevent->time.mday = slot.time.mday;
  pevent->time.wday = slot.time.wday;
  pevent->time.mon = slot.time.mon;
  pevent->time.year = slot.time.year;
  pevent->id = slot.id;
  pevent->arg = slot.arg;
  const uint16 head = static_cast<uint16>(efifo.head + 1);
  efifo.head = head == MAXEVENTS ? 0 : head;
  INT_DISABLE;
  efifo.size = static_cast<uint16>(efifo.size - 1);
  INT_ENABLE;
}

boolean any_event(void) {
  return !efifo_is_empty();
}

void get_event(event_t* pevent) {
  if (efifo_is_empty()) return;
  efifo_dequeue(pevent);
}

// Stamps the event with the clock's time and queues it, or drops it when the queue is full.
static void event_stamp_and_queue(event_t* pevent) {
  rtc_gettime(&pevent->time);
  if (!efifo_is_full()) efifo_enqueue(pevent);
}

// The debounce chain; each handler installs the next one.
static void keypad_down_isr(void) __attribute__((interrupt("IRQ")));
static void timer0_down_isr(void) __attribute__((interrupt("IRQ")));
static void keypad_up_isr(void) __attribute__((interrupt("IRQ")));
static void timer0_up_isr(void) __attribute__((interrupt("IRQ")));

// A key went down: debounce it for KEYPAD_KEYDOWN_DELAY with the keypad masked.
static void keypad_down_isr(void) {
  timer0_open_ms(timer0_down_isr, KEYPAD_KEYDOWN_DELAY, TIMER_ONE_SHOT);
  INTMSK = INTMSK | BIT_KEYPAD;
  I_ISPC = BIT_KEYPAD;
}

// The key has settled: read it, echo it, act on it, then wait for its release.
static void timer0_down_isr(void) {
  static event_t event;  // the command of A or C waits here for its digit
  const uint8 key = keypad_scan();
  if (key == KEYPAD_FAILURE) {
    segs_off();
  } else {
    segs_putchar(key);
    if (arg_needed) {
      if (key <= KEYPAD_KEY9) {
        event.arg = key;
        event_stamp_and_queue(&event);
        arg_needed = FALSE;
      }
    } else if (key <= KEYPAD_KEY9) {
      event.id = CAJALIBRE;
      event.arg = key;
      event_stamp_and_queue(&event);
    } else if (key == KEYPAD_KEYA || key == KEYPAD_KEYC) {
      event.id = key == KEYPAD_KEYA ? ABRECAJA : CIERRACAJA;
      arg_needed = TRUE;
    } else if (key == KEYPAD_KEYE) {
      event.id = clients_waiting ? SINCLIENTES : CLIENTEESPERA;
      event.arg = 0;
      rtc_gettime(&event.time);
      led_toggle(LEFT_LED);
      led_toggle(RIGHT_LED);
      if (!efifo_is_full()) efifo_enqueue(&event);
      clients_waiting = clients_waiting ? FALSE : TRUE;
    }
  }
  EXTINT = (EXTINT & ~EXTINT_EINT1) | EXTINT_EINT1_RISING;
  keypad_open(keypad_up_isr);
  I_ISPC = BIT_TIMER0;
}

// The key went up: debounce the release for KEYPAD_KEYUP_DELAY with the keypad masked.
static void keypad_up_isr(void) {
  timer0_open_ms(timer0_up_isr, KEYPAD_KEYUP_DELAY, TIMER_ONE_SHOT);
  INTMSK = INTMSK | BIT_KEYPAD;
  I_ISPC = BIT_KEYPAD;
}

// The release has settled: wait for the next press.
static void timer0_up_isr(void) {
  EXTINT = (EXTINT & ~EXTINT_EINT1) | EXTINT_EINT1_FALLING;
  keypad_open(keypad_down_isr);
  I_ISPC = BIT_TIMER0;
}

void eventGenerator_init(void) {
  keypad_init();
  timers_init();
  leds_init();
  segs_init();
  efifo_init();
  arg_needed = FALSE;
  clients_waiting = FALSE;
  EXTINT = (EXTINT & ~EXTINT_EINT1) | EXTINT_EINT1_FALLING;
  keypad_open(keypad_down_isr);
}
