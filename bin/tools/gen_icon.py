#!/usr/bin/env python3
"""Draws the helper's icon and writes it as an .ico of six PNG images.

Usage: gen_icon.py OUTPUT.ico
"""
import math
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 256)


def png(size, pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = bytearray()
    for y in range(size):
        raw.append(0)
        raw.extend(pixels[y * size * 4:(y + 1) * size * 4])
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))


def draw(size):
    """A teal disc with a white ring and a key-hole dot, antialiased by 4x4 sampling."""
    px = bytearray(size * size * 4)
    c = size / 2.0
    for y in range(size):
        for x in range(size):
            cover_disc = cover_white = 0
            for sy in range(4):
                for sx in range(4):
                    fx = x + (sx + 0.5) / 4 - c
                    fy = y + (sy + 0.5) / 4 - c
                    r = math.hypot(fx, fy) / c
                    if r <= 0.96:
                        cover_disc += 1
                        if 0.52 <= r <= 0.70 or r <= 0.20:
                            cover_white += 1
            if cover_disc == 0:
                continue
            a = cover_disc / 16.0
            w = cover_white / max(cover_disc, 1)
            rgb = [round(0x0E * (1 - w) + 255 * w), round(0x8A * (1 - w) + 255 * w), round(0x8F * (1 - w) + 255 * w)]
            i = (y * size + x) * 4
            px[i:i + 4] = bytes(rgb + [round(a * 255)])
    return px


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    images = [png(s, draw(s)) for s in SIZES]
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for s, data in zip(SIZES, images):
        dim = 0 if s >= 256 else s
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for data in images:
        out += data
    with open(sys.argv[1], "wb") as f:
        f.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
