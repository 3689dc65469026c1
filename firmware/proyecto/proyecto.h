// Checkout-queue manager: the register table, its time arithmetic, the media map and the
// application's entry points (main loop handlers, customer assignment, closing-time warning).
#pragma once

#include "common_types.h"
#include "eventGenerator.h"
#include "rtc.h"

// ---------------------------------------------------------------------------------------------
// Register table
// ---------------------------------------------------------------------------------------------

constexpr int NUM_CAJAS = 10;

// One checkout register. Only hour, min and sec of the four stamps are used.
struct Caja {
  rtc_time_t timeIn;     // current (or last) customer sent to the register
  rtc_time_t timeOut;    // register last reported free again
  rtc_time_t timeOpen;   // register last opened
  rtc_time_t timeClose;  // register last closed
  int32 sumaOC;          // seconds of all completed opening periods
  int32 numOC;           // completed opening periods
  int32 sumaIO;          // seconds of all completed services
  int32 numIO;           // completed services
  int32 abierto;         // 1: open
  int32 libre;           // 1: open and without a customer
};

static_assert(sizeof(rtc_time_t) == 7, "rtc_time_t is a packed 7-byte record");
static_assert(__builtin_offsetof(Caja, timeIn) == 0);
static_assert(__builtin_offsetof(Caja, timeOut) == 7);
static_assert(__builtin_offsetof(Caja, timeOpen) == 14);
static_assert(__builtin_offsetof(Caja, timeClose) == 21);
static_assert(__builtin_offsetof(Caja, sumaOC) == 28);
static_assert(__builtin_offsetof(Caja, numOC) == 32);
static_assert(__builtin_offsetof(Caja, sumaIO) == 36);
static_assert(__builtin_offsetof(Caja, numIO) == 40);
static_assert(__builtin_offsetof(Caja, abierto) == 44);
static_assert(__builtin_offsetof(Caja, libre) == 48);
static_assert(sizeof(Caja) == 52);

extern Caja cajas[NUM_CAJAS];

// Application flags (0 or 1). `cierre` and `activado` are written by the clock-tick handler.
extern int32 hay_clientes;       // customers are waiting
extern volatile int32 cierre;    // the closing-time warning is being given right now
extern volatile int32 activado;  // today's closing-time warning has been given

// The table operations are kept out of line: each is one operation of the module, with one body.
#define PROYECTO_OPERACION __attribute__((noinline))

PROYECTO_OPERACION void cajas_init(Caja* cajas);
PROYECTO_OPERACION void tiempo_init(Caja* cajas);
// Lowest register that is open and free, or -1.
PROYECTO_OPERACION int primera_libre(Caja* cajas);
// Time elapsed from time2 to time1 (time1 - time2) as hours, minutes and seconds. A time1
// earlier in the day than time2 is taken as a period that crossed midnight once.
PROYECTO_OPERACION rtc_time_t resta(rtc_time_t time1, rtc_time_t time2);
// Seconds from time1 to time2 (time2 - time1), times of day only; negative if time2 is earlier.
PROYECTO_OPERACION int resta_en_seg(rtc_time_t time1, rtc_time_t time2);
PROYECTO_OPERACION void time_reset(Caja& caja);

// ---------------------------------------------------------------------------------------------
// Media map: pictures and sounds preloaded in RAM before start-up
// ---------------------------------------------------------------------------------------------

// Pictures: 320x240 4-bit bottom-up BMP files.
constexpr uint32 INICIO = 0x0C210000u;
constexpr uint32 ESPERE = 0x0C220000u;
constexpr uint32 ABRIR = 0x0C230000u;
constexpr uint32 CERRAR = 0x0C240000u;
constexpr uint32 PASE = 0x0C250000u;

// Sounds: 16-bit stereo PCM WAV files.
constexpr uint32 CERO = 0x0C400000u;
constexpr uint32 UNO = 0x0C420000u;
constexpr uint32 DOS = 0x0C440000u;
constexpr uint32 TRES = 0x0C460000u;
constexpr uint32 CUATRO = 0x0C480000u;
constexpr uint32 CINCO = 0x0C4A0000u;
constexpr uint32 SEIS = 0x0C4D0000u;
constexpr uint32 SIETE = 0x0C4F0000u;
constexpr uint32 OCHO = 0x0C510000u;
constexpr uint32 NUEVE = 0x0C540000u;
constexpr uint32 CAJANUMERO = 0x0C560000u;
constexpr uint32 CERRAR2 = 0x0C5B0000u;
constexpr uint32 HILOMUSICAL = 0x0C630000u;
// End of the music's room: the handler table at the top of RAM.
constexpr uint32 FIN_SONIDOS = 0x0C7FFF00u;

constexpr uint32 KIB = 1024u;
static_assert(ESPERE - INICIO == 64 * KIB && ABRIR - ESPERE == 64 * KIB);
static_assert(CERRAR - ABRIR == 64 * KIB && PASE - CERRAR == 64 * KIB);
static_assert(UNO - CERO == 128 * KIB && DOS - UNO == 128 * KIB && TRES - DOS == 128 * KIB);
static_assert(CUATRO - TRES == 128 * KIB && CINCO - CUATRO == 128 * KIB);
static_assert(SEIS - CINCO == 192 * KIB && SIETE - SEIS == 128 * KIB);
static_assert(OCHO - SIETE == 128 * KIB && NUEVE - OCHO == 192 * KIB);
static_assert(CAJANUMERO - NUEVE == 128 * KIB && CERRAR2 - CAJANUMERO == 320 * KIB);
static_assert(HILOMUSICAL - CERRAR2 == 512 * KIB);
static_assert(HILOMUSICAL < FIN_SONIDOS, "the music lies below the handler table");

// ---------------------------------------------------------------------------------------------
// Event handling, customer assignment, closing-time warning
// ---------------------------------------------------------------------------------------------

// One event of the main loop: echoes its time stamp, runs its handler, ends the line.
PROYECTO_OPERACION void atenderEvento(Caja* cajas, const event_t* event);
// The handlers; n is the register number, 0 to 9.
PROYECTO_OPERACION void abrirCaja(Caja* cajas, int n);
PROYECTO_OPERACION void cerrarCaja(Caja* cajas, int n);
PROYECTO_OPERACION void liberarCaja(Caja* cajas, int n);
PROYECTO_OPERACION void clienteEspera(Caja* cajas);
PROYECTO_OPERACION void sinClientes();

// Sends one waiting customer to the lowest open and free register (or shows ESPERE).
PROYECTO_OPERACION void actualizarCajas(Caja* cajas);
// Voice announcement: "caja número" and the register's digit.
PROYECTO_OPERACION void sonidoCajaAbierta(int numCaja);
// Once-a-second check of the closing time, run by the clock tick.
PROYECTO_OPERACION void horaCierre();
// Clock-tick interrupt handler.
void isr_tick() __attribute__((interrupt("IRQ")));
