#!/usr/bin/env python3
"""Draws the application icons of the web client (PNG, no libraries beyond
Python's own): a ten-by-ten board on deep blue with one salvo of three marked
tiles, the same picture as icon.svg. Run it again after changing the picture;
its output is committed."""
import struct
import sys
import zlib
from pathlib import Path

BG = (10, 20, 38)
TILE = (44, 74, 122)
SHOT = (255, 210, 63)
HIT = (232, 84, 72)


def picture(size, margin):
    """Pixels of the icon: `margin` is the share of the side left around the board."""
    px = [[BG for _ in range(size)] for _ in range(size)]
    board = size * (1 - 2 * margin)
    cell = board / 10
    gap = max(1.0, cell * 0.12)
    shots = {(2, 3): SHOT, (5, 6): SHOT, (7, 2): HIT}
    for row in range(10):
        for col in range(10):
            colour = shots.get((row, col), TILE)
            x0 = size * margin + col * cell + gap / 2
            y0 = size * margin + row * cell + gap / 2
            x1, y1 = x0 + cell - gap, y0 + cell - gap
            for y in range(int(y0), int(y1 + 0.999)):
                for x in range(int(x0), int(x1 + 0.999)):
                    if 0 <= x < size and 0 <= y < size:
                        px[y][x] = colour
    return px


def write_png(path, px):
    size = len(px)
    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in px)

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    Path(path).write_bytes(png)


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).parent
    write_png(out / "icon-192.png", picture(192, 0.12))
    write_png(out / "icon-512.png", picture(512, 0.12))
    # Maskable: the board inside the safe circle (80 % of the side).
    write_png(out / "icon-maskable-512.png", picture(512, 0.22))


if __name__ == "__main__":
    main()
