#!/usr/bin/env python3
"""Draws the bundle icons and the raw 32x32 window icon (run by hand; the outputs are committed).

The design: a blue (39, 97, 252) square with rounded corners and a white broadcast mark,
a dot with two arcs on either side. Drawn with 4x4 supersampling, standard library only.
"""
import math
import os
import struct
import zlib

BLUE = (39, 97, 252)


def coverage(x, y, n):
    """Returns (inside square, inside mark) for a point in a unit square of side n."""
    r = 0.22 * n
    cx = min(max(x, r), n - r)
    cy = min(max(y, r), n - r)
    in_sq = (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    mx, my = n / 2, n / 2
    d = math.hypot(x - mx, y - my)
    ang = abs(math.degrees(math.atan2(y - my, x - mx)))
    side = ang <= 45 or ang >= 135
    w = 0.055 * n
    mark = d <= 0.085 * n
    for rad in (0.2 * n, 0.32 * n):
        if side and abs(d - rad) <= w:
            mark = True
    return in_sq, mark


def draw(n):
    ss = 4
    px = bytearray()
    for j in range(n):
        for i in range(n):
            a_sq = a_mark = 0
            for sj in range(ss):
                for si in range(ss):
                    s, m = coverage(i + (si + 0.5) / ss, j + (sj + 0.5) / ss, n)
                    a_sq += s
                    a_mark += s and m
            t = ss * ss
            alpha = a_sq / t
            white = a_mark / a_sq if a_sq else 0
            rgb = [round(BLUE[k] * (1 - white) + 255 * white) for k in range(3)]
            px += bytes(rgb + [round(alpha * 255)])
    return bytes(px)


def png(n, rgba):
    raw = b"".join(b"\0" + rgba[y * n * 4:(y + 1) * n * 4] for y in range(n))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    images = {n: draw(n) for n in (32, 128, 256)}
    pngs = {n: png(n, images[n]) for n in images}
    for name, n in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        with open(os.path.join(here, name), "wb") as f:
            f.write(pngs[n])
    with open(os.path.join(here, "window-icon-32x32.rgba"), "wb") as f:
        f.write(images[32])
    # ICO with PNG entries.
    entries = [(32, pngs[32]), (128, pngs[128]), (256, pngs[256])]
    head = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    dirs = b""
    for n, data in entries:
        dirs += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(os.path.join(here, "icon.ico"), "wb") as f:
        f.write(head + dirs + b"".join(d for _, d in entries))
    # ICNS with PNG entries (ic07: 128, ic08: 256).
    body = b""
    for tag, n in ((b"ic07", 128), (b"ic08", 256)):
        body += tag + struct.pack(">I", 8 + len(pngs[n])) + pngs[n]
    with open(os.path.join(here, "icon.icns"), "wb") as f:
        f.write(b"icns" + struct.pack(">I", 8 + len(body)) + body)


if __name__ == "__main__":
    main()
