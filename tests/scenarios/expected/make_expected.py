#!/usr/bin/env python3
"""Writes the panel images the scenarios expect, straight from the committed pictures.

Each picture is drawn the way the firmware draws it (rows flipped, palette index i shown as grey
level 15 - i) and stored the way the virtual board saves the panel (8-bit grey, level L as
255 - 17 L). PASE is also written with each register number drawn over it in the double-size
font, black on white, at (150, 150).

Usage: tests/scenarios/expected/make_expected.py   (writes next to itself)
"""

import pathlib
import struct
import zlib

HERE = pathlib.Path(__file__).resolve().parent
MEDIA = HERE.parents[2] / "media" / "out"
WIDTH, HEIGHT = 320, 240

# Rows 0-15 of the digit glyphs of the 8x16 font.
DIGITS = [
    "00 00 00 7c c6 ce de f6 e6 c6 c6 7c 00 00 00 00",
    "00 00 00 18 38 78 18 18 18 18 18 7e 00 00 00 00",
    "00 00 00 7c c6 06 0c 18 30 60 c6 fe 00 00 00 00",
    "00 00 00 7c c6 06 06 3c 06 06 c6 7c 00 00 00 00",
    "00 00 00 0c 1c 3c 6c cc fe 0c 0c 1e 00 00 00 00",
    "00 00 00 fe c0 c0 c0 fc 06 06 c6 7c 00 00 00 00",
    "00 00 00 38 60 c0 c0 fc c6 c6 c6 7c 00 00 00 00",
    "00 00 00 fe c6 06 0c 18 30 30 30 30 00 00 00 00",
    "00 00 00 7c c6 c6 c6 7c c6 c6 c6 7c 00 00 00 00",
    "00 00 00 7c c6 c6 c6 7e 06 06 0c 78 00 00 00 00",
]


def levels_of(name):
    """Grey levels (0 white, 15 black), row by row, of the screen showing picture `name`."""
    bmp = (MEDIA / f"{name}.bmp").read_bytes()
    offset = struct.unpack_from("<I", bmp, 10)[0]
    levels = bytearray(WIDTH * HEIGHT)
    for y_src in range(HEIGHT):
        y = HEIGHT - 1 - y_src
        row = bmp[offset + 160 * y_src : offset + 160 * (y_src + 1)]
        for i, byte in enumerate(row):
            levels[y * WIDTH + 2 * i] = 15 - (byte >> 4)
            levels[y * WIDTH + 2 * i + 1] = 15 - (byte & 0xF)
    return levels


def draw_digit_x2(levels, x0, y0, digit):
    rows = [int(b, 16) for b in DIGITS[digit].split()]
    for line in range(32):
        for col in range(16):
            ink = rows[line // 2] & (0x80 >> (col // 2))
            levels[(y0 + line) * WIDTH + x0 + col] = 15 if ink else 0


def write_png(path, levels):
    raw = b"".join(
        b"\x00" + bytes(255 - 17 * v for v in levels[y * WIDTH : (y + 1) * WIDTH])
        for y in range(HEIGHT)
    )

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 0, 0, 0, 0)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    path.write_bytes(png)


def main():
    for name in ("INICIO", "ESPERE", "ABRIR", "CERRAR"):
        write_png(HERE / f"{name.lower()}.png", levels_of(name))
    for n in range(10):
        levels = levels_of("PASE")
        draw_digit_x2(levels, 150, 150, n)
        write_png(HERE / f"pase{n}.png", levels)
    write_png(HERE / "blanca.png", bytearray(WIDTH * HEIGHT))


if __name__ == "__main__":
    main()
