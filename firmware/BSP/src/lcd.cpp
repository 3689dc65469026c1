// LCD controller in 16-grey, 4-bit single-scan mode reading the frame buffer below, and the
// drawing done on that buffer: pixels, lines, boxes, text and full-screen pictures.
#include "lcd.h"

#include "power.h"
#include "s3c44b0x.h"

extern const uint8 font[256 * 16];

namespace {

constexpr uint32 LCD_LINE_BYTES = LCD_WIDTH / 2;
constexpr uint32 FONT_GLYPH_BYTES = 16;
constexpr int32 FONT_WIDTH = 8;
constexpr int32 FONT_HEIGHT = 16;

}  // namespace

// The frame buffer the controller scans out: zero (white) in the loaded image. The controller
// keeps address bits 27:22 fixed for a whole frame, so the buffer must not cross a 4 MB line;
// the link script places the section accordingly.
static uint8 lcd_buffer[LCD_BUFFER_SIZE] __attribute__((section(".lcdbuffer"), aligned(4)));

static uint8 state;  // ON while the output is enabled

// Number texts are built backwards in these, NUL last.
static char lcd_putint_buf[12];
static char lcd_putint_x2_buf[12];
static char lcd_puthex_buf[9];
static char lcd_puthex_x2_buf[9];

// Sets pixel (x, y) to grey c when it lies on the screen; the other pixel of its byte keeps its
// value. Wide signed coordinates, so that no sum or step of the callers can wrap back onto the
// screen.
static inline __attribute__((always_inline)) void LCD_PUTPIXEL(int32 x, int32 y, uint8 c) {
  if (x < 0 || x >= LCD_WIDTH || y < 0 || y >= LCD_HEIGHT) return;
  const uint32 i = static_cast<uint32>(x) / 2 + LCD_LINE_BYTES * static_cast<uint32>(y);
  const uint32 s = (x & 1) ? 0 : 4;
  lcd_buffer[i] = static_cast<uint8>((lcd_buffer[i] & ~(0xF << s)) | ((c & 0xF) << s));
}

void lcd_init(void) {
  power_on(LCD);
  PCOND = 0xaaaa;
  PUPD = 0xff;
  DITHMODE = 0x12210;
  DP1_2 = 0xa5a5;
  DP4_7 = 0xba5da65;
  DP3_5 = 0xa5a5f;
  DP2_3 = 0xd6b;
  DP5_7 = 0xeb7b5ed;
  DP3_4 = 0x7dbe;
  DP4_5 = 0x7ebdf;
  DP6_7 = 0x7fdfbfe;
  REDLUT = 0;
  GREENLUT = 0;
  BLUELUT = 0;
  LCDCON2 = 0x13cef;
  LCDCON3 = 0;
  const uint32 base = reinterpret_cast<uint32>(lcd_buffer);
  LCDSADDR1 = 0x10000000 | (base >> 1);
  LCDSADDR2 = 0x20000000 | (((base + LCD_BUFFER_SIZE) & 0x3fffff) >> 1);
  LCDSADDR3 = 0x50;
  LCDCON1 = 0x1c020;
  lcd_off();
}

void lcd_on(void) {
  LCDCON1 |= 1;
  state = ON;
}

void lcd_off(void) {
  LCDCON1 &= ~1u;
  state = OFF;
}

uint8 lcd_status(void) {
  return state;
}

void lcd_clear(void) {
  for (uint32 i = 0; i < LCD_BUFFER_SIZE; ++i) lcd_buffer[i] = 0;
}

void lcd_putpixel(uint16 x, uint16 y, uint8 c) {
  LCD_PUTPIXEL(x, y, c);
}

uint8 lcd_getpixel(uint16 x, uint16 y) {
  if (x >= LCD_WIDTH || y >= LCD_HEIGHT) return WHITE;
  const uint32 i = x / 2u + LCD_LINE_BYTES * y;
  return (lcd_buffer[i] >> ((x & 1) ? 0 : 4)) & 0xF;
}

// Pixels xleft..xright of line y, clipped. Empty when xright < xleft.
static void lcd_span_h(int32 xleft, int32 xright, int32 y, uint8 color) {
  if (y < 0 || y >= LCD_HEIGHT) return;
  if (xleft < 0) xleft = 0;
  if (xright >= LCD_WIDTH) xright = LCD_WIDTH - 1;
  for (int32 x = xleft; x <= xright; ++x) LCD_PUTPIXEL(x, y, color);
}

// Pixels yup..ydown of column x, clipped. Empty when ydown < yup.
static void lcd_span_v(int32 yup, int32 ydown, int32 x, uint8 color) {
  if (x < 0 || x >= LCD_WIDTH) return;
  if (yup < 0) yup = 0;
  if (ydown >= LCD_HEIGHT) ydown = LCD_HEIGHT - 1;
  for (int32 y = yup; y <= ydown; ++y) LCD_PUTPIXEL(x, y, color);
}

void lcd_draw_hline(uint16 xleft, uint16 xright, uint16 y, uint8 color, uint16 width) {
  for (int32 row = 0; row < width && y + row < LCD_HEIGHT; ++row)
    lcd_span_h(xleft, xright, y + row, color);
}

void lcd_draw_vline(uint16 yup, uint16 ydown, uint16 x, uint8 color, uint16 width) {
  for (int32 col = 0; col < width && x + col < LCD_WIDTH; ++col)
    lcd_span_v(yup, ydown, x + col, color);
}

void lcd_draw_box(uint16 xleft, uint16 yup, uint16 xright, uint16 ydown, uint8 color,
                  uint16 width) {
  int32 l = xleft;
  int32 r = xright;
  int32 t = yup;
  int32 b = ydown;
  // Once the edges have met, further rings would only repeat pixels already drawn or spill
  // outside the corners.
  for (int32 n = 0; n < width && l <= r && t <= b; ++n) {
    lcd_span_h(l, r, t, color);
    lcd_span_h(l, r, b, color);
    lcd_span_v(t, b, l, color);
    lcd_span_v(t, b, r, color);
    ++l;
    --r;
    ++t;
    --b;
  }
}

// One character cell, each font pixel a square of 2^zoom screen pixels a side: set bits in
// `color`, clear bits WHITE.
static void lcd_cell(int32 x, int32 y, uint8 color, char ch, int32 zoom) {
  const uint8* glyph = &font[FONT_GLYPH_BYTES * static_cast<uint8>(ch)];
  for (int32 line = 0; line < (FONT_HEIGHT << zoom); ++line) {
    const uint8 bits = glyph[line >> zoom];
    for (int32 row = 0; row < (FONT_WIDTH << zoom); ++row)
      LCD_PUTPIXEL(x + row, y + line, (bits & (0x80 >> (row >> zoom))) ? color : WHITE);
  }
}

static void lcd_text(int32 x, int32 y, uint8 color, const char* s, int32 zoom) {
  for (; *s != '\0' && x < LCD_WIDTH; ++s, x += FONT_WIDTH << zoom) lcd_cell(x, y, color, *s, zoom);
}

void lcd_putchar(uint16 x, uint16 y, uint8 color, char ch) {
  lcd_cell(x, y, color, ch, 0);
}
void lcd_putchar_x2(uint16 x, uint16 y, uint8 color, char ch) {
  lcd_cell(x, y, color, ch, 1);
}
void lcd_puts(uint16 x, uint16 y, uint8 color, const char* s) {
  lcd_text(x, y, color, s, 0);
}
void lcd_puts_x2(uint16 x, uint16 y, uint8 color, const char* s) {
  lcd_text(x, y, color, s, 1);
}

// Decimal text of i at the end of buf (12 bytes); returns its first character. Negative values
// are taken digit by digit from their negative remainders, so the most negative one needs no
// negation.
static const char* lcd_format_int(char* buf, int32 i) {
  char* p = buf + 11;
  *p = '\0';
  if (i < 0) {
    do {
      *--p = static_cast<char>('0' - i % 10);
      i /= 10;
    } while (i != 0);
    *--p = '-';
  } else {
    do {
      *--p = static_cast<char>('0' + i % 10);
      i /= 10;
    } while (i != 0);
  }
  return p;
}

// Lower-case hexadecimal text of i at the end of buf (9 bytes); returns its first character.
static const char* lcd_format_hex(char* buf, uint32 i) {
  char* p = buf + 8;
  *p = '\0';
  do {
    const uint32 d = i & 0xF;
    *--p = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    i >>= 4;
  } while (i != 0);
  return p;
}

void lcd_putint(uint16 x, uint16 y, uint8 color, int32 i) {
  lcd_puts(x, y, color, lcd_format_int(lcd_putint_buf, i));
}

void lcd_putint_x2(uint16 x, uint16 y, uint8 color, int32 i) {
  lcd_puts_x2(x, y, color, lcd_format_int(lcd_putint_x2_buf, i));
}

void lcd_puthex(uint16 x, uint16 y, uint8 color, uint32 i) {
  lcd_puts(x, y, color, lcd_format_hex(lcd_puthex_buf, i));
}

void lcd_puthex_x2(uint16 x, uint16 y, uint8 color, uint32 i) {
  lcd_puts_x2(x, y, color, lcd_format_hex(lcd_puthex_x2_buf, i));
}

void lcd_putWallpaper(const uint8* bmp) {
  const uint32 headerSize =
      bmp[10] | (bmp[11] << 8) | (bmp[12] << 16) | (static_cast<uint32>(bmp[13]) << 24);
  if (headerSize > LCD_WALLPAPER_MAX_OFFSET) return;
  const uint8* pixels = bmp + headerSize;
  for (uint32 ySrc = 0; ySrc < LCD_HEIGHT; ++ySrc) {
    const uint32 yDst = LCD_HEIGHT - 1 - ySrc;
    for (uint32 x = 0; x < LCD_LINE_BYTES; ++x)
      lcd_buffer[LCD_LINE_BYTES * yDst + x] =
          static_cast<uint8>(~pixels[LCD_LINE_BYTES * ySrc + x]);
  }
}
