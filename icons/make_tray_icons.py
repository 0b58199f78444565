#!/usr/bin/env python3
"""Draws the two 24x24 tray icons (run by hand; the outputs are committed).

The same rounded square and broadcast mark as the window icon (make_icons.py):
red (225, 0, 0) while not connected, blue (39, 97, 252) while connected.
"""
import os

from make_icons import coverage, png

RED = (225, 0, 0)
BLUE = (39, 97, 252)
SIZE = 24


def draw(n, colour):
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
            alpha = a_sq / (ss * ss)
            white = a_mark / a_sq if a_sq else 0
            if a_sq == 0:
                px += bytes((0, 0, 0, 0))
                continue
            rgb = [round(colour[k] * (1 - white) + 255 * white) for k in range(3)]
            px += bytes(rgb + [round(alpha * 255)])
    return bytes(px)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, colour in (("tray-not-connected-24x24.png", RED), ("tray-connected-24x24.png", BLUE)):
        with open(os.path.join(here, name), "wb") as f:
            f.write(png(SIZE, draw(SIZE, colour)))


if __name__ == "__main__":
    main()
