// Checkout-queue manager: start-up, the date and time dialog, the event loop with its five
// handlers, the assignment of waiting customers to free registers with the voice announcement,
// and the daily closing-time warning run from the one-second clock tick.

#include "proyecto.h"

#include "eventGenerator.h"
#include "iis.h"
#include "lcd.h"
#include "rtc.h"
#include "s3c44b0x.h"
#include "system.h"
#include "timers.h"
#include "uart.h"
#include "uda1341ts.h"

Caja cajas[NUM_CAJAS];
int32 hay_clientes;
volatile int32 cierre;
volatile int32 activado;

namespace {

constexpr int32 SEGUNDOS_HORA = 3600;
constexpr int32 SEGUNDOS_DIA = 24 * SEGUNDOS_HORA;
constexpr int32 PAUSA_VUELTAS = 1000000;  // iterations of the application's busy-wait pauses

// Closing-time warning: shown at HORA_CIERRE:MIN_AVISO (or the minute after), re-armed at
// HORA_CIERRE:MIN_REARME.
constexpr uint8 HORA_CIERRE = 20;
constexpr uint8 MIN_AVISO = 40;
constexpr uint8 MIN_REARME = 42;

// Position and grey level of the register number drawn over PASE.
constexpr uint16 NUMERO_X = 150;
constexpr uint16 NUMERO_Y = 150;
constexpr uint8 NUMERO_COLOR = BLACK;

// Voice clips of the digits, by register number.
constexpr uint32 DIGITOS[NUM_CAJAS] = {CERO,  UNO,  DOS,   TRES, CUATRO,
                                       CINCO, SEIS, SIETE, OCHO, NUEVE};

void pantalla(uint32 picture) {
  lcd_putWallpaper(reinterpret_cast<const uint8*>(picture));
}

// The sounds in the order they lie in RAM, and the end of the last one's room: a clip is
// looked for and played only within its own room, so that a damaged clip never plays the one
// after it.
constexpr uint32 SONIDOS[] = {CERO,  UNO,  DOS,   TRES,       CUATRO,  CINCO,       SEIS,
                              SIETE, OCHO, NUEVE, CAJANUMERO, CERRAR2, HILOMUSICAL, FIN_SONIDOS};
constexpr uint32 NUM_SONIDOS = sizeof(SONIDOS) / sizeof(SONIDOS[0]) - 1;

uint32 sitio_de(uint32 clip) {
  for (uint32 i = 0; i < NUM_SONIDOS; i++)
    if (SONIDOS[i] == clip) return SONIDOS[i + 1] - clip;
  return 0;
}

void sonido(uint32 clip) {
  iis_playwawFile(reinterpret_cast<uint8*>(clip), sitio_de(clip));
}

void pausa() {
  for (volatile int32 i = 0; i < PAUSA_VUELTAS; i = i + 1) {
  }
}

void esperar_fin_aviso() {
  while (cierre != 0) {
  }
}

int32 segundos_del_dia(const rtc_time_t& t) {
  return t.hour * SEGUNDOS_HORA + t.min * 60 + t.sec;
}

// Length in seconds of a period from `desde` to `hasta`, two times of day. Periods are shorter
// than a day, so an end earlier in the day than the start means the period went past midnight:
// the difference of the times of day is then negative and one day is added to it.
int32 duracion_en_seg(const rtc_time_t& desde, const rtc_time_t& hasta) {
  int32 d = resta_en_seg(desde, hasta);
  if (d < 0) d += SEGUNDOS_DIA;
  return d;
}

void escribir_hms(int32 h, int32 m, int32 s) {
  uart0_putint(h);
  uart0_puts(" horas ");
  uart0_putint(m);
  uart0_puts(" mins ");
  uart0_putint(s);
  uart0_puts(" segs ");
  uart0_puts("\n");
}

// Prints an average of `suma` seconds over `num` periods (0 when there were none).
void escribir_media(int32 suma, int32 num) {
  const int32 a = num != 0 ? suma / num : 0;
  int32 timeM = a / 60;
  const int32 timeS = a % 60;
  const int32 timeH = timeM / 60;
  timeM = timeM % 60;
  escribir_hms(timeH, timeM, timeS);
}

// --- Date and time dialog --------------------------------------------------------------------

// Asks `pregunta` until the answer lies in [min, max].
uint8 preguntar(const char* pregunta, int32 min, int32 max) {
  for (;;) {
    uart0_puts(pregunta);
    const int32 valor = uart0_getint();
    if (valor >= min && valor <= max) return static_cast<uint8>(valor);
    uart0_puts("  Valor no v\xE1lido\n");
  }
}

// Day of the week, 1 = Sunday, of day `mday` of month `mon` of year 2000 + `year`.
uint8 dia_semana(uint8 mday, uint8 mon, uint8 year) {
  constexpr int32 DESPLAZAMIENTO[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  int32 y = 2000 + year;
  if (mon < 3) y -= 1;
  const int32 d = (y + y / 4 - y / 100 + y / 400 + DESPLAZAMIENTO[mon - 1] + mday) % 7;
  return static_cast<uint8>(d + 1);
}

void pedir_fecha_hora(rtc_time_t* t) {
  uart0_puts("\nIntroduzca fecha\n");
  t->mday = preguntar("  - Dia: ", 1, 31);
  t->mon = preguntar("  - Mes: ", 1, 12);
  t->year = preguntar("  - A\xF1o (2 digitos): ", 0, 99);
  uart0_puts("Introduzca hora\n");
  t->hour = preguntar("  - Hora: ", 0, 23);
  t->min = preguntar("  - Minuto: ", 0, 59);
  t->sec = preguntar("  - Segundo: ", 0, 59);
  t->wday = dia_semana(t->mday, t->mon, t->year);
}

void eco_evento(const rtc_time_t& t) {
  uart0_puts("\n(");
  uart0_putint(t.mday);
  uart0_puts("/");
  uart0_putint(t.mon);
  uart0_puts("/");
  uart0_putint(t.year);
  uart0_puts(" ");
  uart0_putint(t.hour);
  uart0_puts(":");
  uart0_putint(t.min);
  uart0_puts(":");
  uart0_putint(t.sec);
  uart0_puts(")");
}

}  // namespace

// --- Event handlers --------------------------------------------------------------------------

void abrirCaja(Caja* cajas, int n) {
  Caja& caja = cajas[n];
  lcd_clear();
  if (caja.abierto == 0) {
    caja.abierto = 1;
    caja.libre = 1;
    rtc_gettime(&caja.timeOpen);
    uart0_puts(" Abre la caja n\xFAmero ");
    uart0_putint(n);
    pantalla(hay_clientes != 0 && cierre == 0 ? ABRIR : INICIO);
  } else {
    uart0_puts(" La caja ");
    uart0_putint(n);
    uart0_puts(caja.libre == 1 ? " ya esta LIBRE. " : " ya esta ABIERTA. ");
    uart0_puts("\n");
  }
}

void cerrarCaja(Caja* cajas, int n) {
  Caja& caja = cajas[n];
  if (caja.abierto == 1) {
    caja.abierto = 0;
    caja.libre = 0;
    uart0_puts(" Cierra la caja n\xFAmero ");
    uart0_putint(n);
    uart0_puts("\n");
    rtc_gettime(&caja.timeClose);
    caja.numOC += 1;
    caja.sumaOC += duracion_en_seg(caja.timeOpen, caja.timeClose);
    uart0_puts("********** ESTAD\xCDSTICAS DE LA CAJA **********");
    uart0_puts("\n");
    uart0_puts("-- TIEMPOS --");
    uart0_puts("\n");
    uart0_puts(" ABIERTA POR \xDALTIMA VEZ : ");
    uart0_puts("\n");
    const rtc_time_t timeaux = resta(caja.timeClose, caja.timeOpen);
    escribir_hms(timeaux.hour, timeaux.min, timeaux.sec);
    uart0_puts(" ABIERTA UNA MEDIA DE : ");
    uart0_puts("\n");
    escribir_media(caja.sumaOC, caja.numOC);
    uart0_puts(" ATENIENDO UNA MEDIA DE : ");
    uart0_puts("\n");
    escribir_media(caja.sumaIO, caja.numIO);
  } else {
    uart0_puts(" La caja ya esta cerrada ");
  }
}

void liberarCaja(Caja* cajas, int n) {
  Caja& caja = cajas[n];
  if (caja.libre == 0 && caja.abierto == 1) {
    caja.libre = 1;
    rtc_gettime(&caja.timeOut);
    uart0_puts(" Est\xE1 libre la caja n\xFAmero ");
    uart0_putint(n);
    uart0_puts(". \n Ha estado ocupada durante  ");
    caja.numIO += 1;
    const rtc_time_t timeaux = resta(caja.timeOut, caja.timeIn);
    uart0_putint(timeaux.hour);
    uart0_puts(":");
    uart0_putint(timeaux.min);
    uart0_puts(":");
    uart0_putint(timeaux.sec);
    uart0_puts("\n");
    caja.sumaIO += duracion_en_seg(caja.timeIn, caja.timeOut);
    time_reset(caja);
  } else {
    uart0_puts(" La caja ");
    uart0_putint(n);
    uart0_puts(caja.abierto == 1 ? " ya esta LIBRE. " : " esta CERRADA. ");
    uart0_puts("\n");
  }
}

void clienteEspera(Caja* cajas) {
  hay_clientes = 1;
  if (primera_libre(cajas) == -1) pantalla(ABRIR);
  uart0_puts(" Al menos hay un cliente esperando");
}

void sinClientes() {
  hay_clientes = 0;
  uart0_puts(" No hay clientes esperando");
  lcd_clear();
  esperar_fin_aviso();
  pantalla(INICIO);
}

void atenderEvento(Caja* cajas, const event_t* event) {
  eco_evento(event->time);
  switch (event->id) {
    case ABRECAJA:
      abrirCaja(cajas, event->arg);
      break;
    case CIERRACAJA:
      cerrarCaja(cajas, event->arg);
      break;
    case CAJALIBRE:
      liberarCaja(cajas, event->arg);
      break;
    case CLIENTEESPERA:
      clienteEspera(cajas);
      break;
    case SINCLIENTES:
      sinClientes();
      break;
    default:
      break;  // no handler: the echo alone
  }
  uart0_puts("\n");
}

// --- Register table and time arithmetic ------------------------------------------------------

void cajas_init(Caja* cajas) {
  for (int i = 0; i < NUM_CAJAS; i++) {
    cajas[i].abierto = 0;
    cajas[i].libre = 0;
    cajas[i].sumaIO = 0;
    cajas[i].sumaOC = 0;
    cajas[i].numIO = 0;
    cajas[i].numOC = 0;
  }
  tiempo_init(cajas);
}

void tiempo_init(Caja* cajas) {
  for (int i = 0; i < NUM_CAJAS; i++) {
    rtc_time_t* stamps[] = {&cajas[i].timeIn, &cajas[i].timeOut, &cajas[i].timeOpen,
                            &cajas[i].timeClose};
    for (rtc_time_t* t : stamps) {
      t->hour = 0;
      t->min = 0;
      t->sec = 0;
    }
  }
}

int primera_libre(Caja* cajas) {
  for (int i = 0; i < NUM_CAJAS; i++) {
    if (cajas[i].abierto == 1 && cajas[i].libre == 1) return i;
  }
  return -1;
}

rtc_time_t resta(rtc_time_t time1, rtc_time_t time2) {
  const int32 d = duracion_en_seg(time2, time1);
  rtc_time_t r;
  r.sec = static_cast<uint8>(d % 60);
  r.min = static_cast<uint8>((d / 60) % 60);
  r.hour = static_cast<uint8>(d / SEGUNDOS_HORA);
  r.mday = 0;
  r.wday = 0;
  r.mon = 0;
  r.year = 0;
  return r;
}

int resta_en_seg(rtc_time_t time1, rtc_time_t time2) {
  return segundos_del_dia(time2) - segundos_del_dia(time1);
}

void time_reset(Caja& caja) {
  caja.timeIn.hour = 0;
  caja.timeIn.min = 0;
  caja.timeIn.sec = 0;
  caja.timeOut.hour = 0;
  caja.timeOut.min = 0;
  caja.timeOut.sec = 0;
}

// --- Customer assignment ---------------------------------------------------------------------

void actualizarCajas(Caja* cajas) {
  if (hay_clientes == 0) return;
  const int caja_libre = primera_libre(cajas);
  if (caja_libre == -1) {
    pantalla(ESPERE);
    return;
  }
  cajas[caja_libre].libre = 0;
  esperar_fin_aviso();
  lcd_clear();
  lcd_on();
  pantalla(PASE);
  lcd_putint_x2(NUMERO_X, NUMERO_Y, NUMERO_COLOR, caja_libre);
  sonidoCajaAbierta(caja_libre);
  rtc_gettime(&cajas[caja_libre].timeIn);
  uart0_puts("Pase a caja ");
  uart0_putint(caja_libre);
  uart0_puts("\n");
  pausa();
}

void sonidoCajaAbierta(int numCaja) {
  sonido(CAJANUMERO);
  if (numCaja >= 0 && numCaja < NUM_CAJAS) sonido(DIGITOS[numCaja]);
}

// --- Closing-time warning --------------------------------------------------------------------

void horaCierre() {
  rtc_time_t time;
  rtc_gettime(&time);
  if (time.hour == HORA_CIERRE && time.min == MIN_REARME) activado = 0;
  if (time.hour == HORA_CIERRE && (time.min == MIN_AVISO || time.min == MIN_AVISO + 1) &&
      activado == 0) {
    uart0_puts("\n");
    uart0_puts(" \xA1\xA1\xA1\xA1\xA1 AVISO !!!!! ");
    uart0_puts("\nEl establecimiento cerrar\xE1 dentro de 20 minutos. ");
    cierre = 1;
    pantalla(CERRAR);
    sonido(CERRAR2);
    pausa();
    activado = 1;
    cierre = 0;
  }
}

void isr_tick() {
  horaCierre();
  I_ISPC = BIT_TICK;
}

// --- Main program ----------------------------------------------------------------------------

int main() {
  sys_init();
  uart0_init();
  rtc_init();
  lcd_init();
  timers_init();
  uda1341ts_init();
  iis_init(IIS_POLLING);

  hay_clientes = 0;
  cierre = 0;
  activado = 0;
  cajas_init(cajas);

  rtc_time_t rtc_time;
  pedir_fecha_hora(&rtc_time);
  rtc_puttime(&rtc_time);

  eventGenerator_init();

  lcd_clear();
  lcd_on();
  pantalla(INICIO);

  rtc_open(isr_tick, 255);

  for (;;) {
    if (any_event()) {
      event_t event;
      get_event(&event);
      atenderEvento(cajas, &event);
    }
    actualizarCajas(cajas);
    sonido(HILOMUSICAL);
  }
}
