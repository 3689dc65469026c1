// Driver of the 320x240 sixteen-grey LCD: controller set-up, output on/off, the 4-bit frame
// buffer and its drawing primitives, 8x16 text at single and double size, full-screen pictures.
//
// Pixel (x, y) is byte x / 2 + 160 * y of the frame buffer, bits 7:4 for even x (the left pixel
// of the pair), bits 3:0 for odd x. A grey value measures darkness: 0 white, 15 black.
// Drawing is clipped to the screen: pixels off the screen are not drawn, and nothing is ever
// written outside the frame buffer. Grey values are taken modulo 16.
#ifndef LCD_H
#define LCD_H

#include "common_types.h"

constexpr uint16 LCD_WIDTH = 320;
constexpr uint16 LCD_HEIGHT = 240;
constexpr uint32 LCD_BUFFER_SIZE = LCD_WIDTH * LCD_HEIGHT / 2;
static_assert(LCD_BUFFER_SIZE == 38400, "four bits per pixel");

// Grey values.
constexpr uint8 WHITE = 0x0;
constexpr uint8 LIGHTGRAY = 0x5;
constexpr uint8 DARKGRAY = 0xa;
constexpr uint8 BLACK = 0xf;

// Room a picture file may take in RAM: its header and its 38,400-byte pixel array must lie
// within this many bytes from its first byte. A file whose pixel-array offset points further is
// refused and the screen is left as it was.
constexpr uint32 LCD_WALLPAPER_ROOM = 0x10000;
constexpr uint32 LCD_WALLPAPER_MAX_OFFSET = LCD_WALLPAPER_ROOM - LCD_BUFFER_SIZE;

void lcd_init(void);
void lcd_on(void);
void lcd_off(void);
uint8 lcd_status(void);

void lcd_clear(void);
void lcd_putpixel(uint16 x, uint16 y, uint8 c);
uint8 lcd_getpixel(uint16 x, uint16 y);
void lcd_draw_hline(uint16 xleft, uint16 xright, uint16 y, uint8 color, uint16 width);
void lcd_draw_vline(uint16 yup, uint16 ydown, uint16 x, uint8 color, uint16 width);
void lcd_draw_box(uint16 xleft, uint16 yup, uint16 xright, uint16 ydown, uint8 color, uint16 width);

void lcd_putchar(uint16 x, uint16 y, uint8 color, char ch);
void lcd_puts(uint16 x, uint16 y, uint8 color, const char* s);
void lcd_putint(uint16 x, uint16 y, uint8 color, int32 i);
void lcd_puthex(uint16 x, uint16 y, uint8 color, uint32 i);
void lcd_putchar_x2(uint16 x, uint16 y, uint8 color, char ch);
void lcd_puts_x2(uint16 x, uint16 y, uint8 color, const char* s);
void lcd_putint_x2(uint16 x, uint16 y, uint8 color, int32 i);
void lcd_puthex_x2(uint16 x, uint16 y, uint8 color, uint32 i);

void lcd_putWallpaper(const uint8* bmp);

#endif
