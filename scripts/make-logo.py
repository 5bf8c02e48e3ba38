#!/usr/bin/env python3
"""Draws the program's logo, web/logo.png: 128 x 128 with transparency, a dark
rounded square holding a green sheet with a white sheet in front of it, on
which two text lines sit. Standard library only; run it again after a change
and commit the image."""
import os
import struct
import sys
import zlib

SIZE = 128
SAMPLES = 4  # per axis, for smooth edges


def rounded_rect(x, y, left, top, right, bottom, radius):
    """Whether the point lies in the rectangle with rounded corners."""
    if x < left or x > right or y < top or y > bottom:
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


# Shapes from back to front: (test, colour RGBA).
DARK = (0x1F, 0x23, 0x2B, 255)
GREEN = (0x2F, 0xBF, 0x71, 255)
WHITE = (0xFF, 0xFF, 0xFF, 255)
LINE = (0x9A, 0xA1, 0xAD, 255)

SHAPES = [
    (lambda x, y: rounded_rect(x, y, 4, 4, 124, 124, 28), DARK),
    # The green sheet, behind and to the upper right.
    (lambda x, y: rounded_rect(x, y, 46, 24, 100, 88, 9), GREEN),
    # The white sheet in front, lower left.
    (lambda x, y: rounded_rect(x, y, 28, 40, 82, 104, 9), WHITE),
    # Two text lines on it.
    (lambda x, y: rounded_rect(x, y, 38, 56, 72, 63, 3.5), LINE),
    (lambda x, y: rounded_rect(x, y, 38, 72, 62, 79, 3.5), LINE),
]


def pixel(px, py):
    acc = [0.0, 0.0, 0.0, 0.0]
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            colour = None
            for test, c in SHAPES:
                if test(x, y):
                    colour = c
            if colour:
                a = colour[3] / 255.0
                for i in range(3):
                    acc[i] += colour[i] * a
                acc[3] += a
    n = SAMPLES * SAMPLES
    alpha = acc[3] / n
    if alpha == 0:
        return (0, 0, 0, 0)
    return tuple(int(round(acc[i] / acc[3])) for i in range(3)) + (int(round(alpha * 255)),)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "web", "logo.png")
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    with open(out, "wb") as f:
        f.write(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()
