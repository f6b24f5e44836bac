#!/usr/bin/env python3
"""Draws the three tray pictures (44 x 44, 8-bit RGBA, black glyph on transparent) into
resources/tray/. The program recolours them when it loads them, so only the alpha matters.
Run again after changing a shape; the PNGs are committed."""
import math
import os
import struct
import zlib

SIZE = 44
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tray")


def coverage(inside, x, y, samples=4):
    """Share of the pixel (x, y) inside the shape, by supersampling."""
    hits = 0
    for sy in range(samples):
        for sx in range(samples):
            if inside(x + (sx + 0.5) / samples, y + (sy + 0.5) / samples):
                hits += 1
    return hits / (samples * samples)


def in_round_rect(px, py, left, top, right, bottom, radius):
    if not (left <= px <= right and top <= py <= bottom):
        return False
    cx = min(max(px, left + radius), right - radius)
    cy = min(max(py, top + radius), bottom - radius)
    return (px - cx) ** 2 + (py - cy) ** 2 <= radius ** 2


def in_tile(px, py):
    # A square with a wider band across its middle: 38 pixels at its widest.
    return in_round_rect(px, py, 9, 5, 35, 39, 5) or in_round_rect(px, py, 3, 14, 41, 30, 4)


# The waveform cut out of the tile: a horizontal line with bars of different heights.
BARS = [(10, 3), (14, 6), (18, 10), (22, 7), (26, 11), (30, 5), (34, 3)]


def in_wave(px, py):
    if 8 <= px <= 36 and 21 <= py <= 23:
        return True
    for x, half in BARS:
        if abs(px - (x + 0.5)) <= 1.1 and abs(py - 22) <= half:
            return True
    return False


DOT = (35, 35)


def glyph(px, py):
    return in_tile(px, py) and not in_wave(px, py)


def idle(px, py):
    return glyph(px, py)


def recording(px, py):
    d = math.hypot(px - DOT[0], py - DOT[1])
    if d <= 9:  # a clear margin around the dot
        return d <= 7
    return glyph(px, py)


def attention(px, py):
    d = math.hypot(px - DOT[0], py - DOT[1])
    if d <= 9:
        return 4.5 <= d <= 7
    return glyph(px, py)


def png(shape):
    rows = []
    for y in range(SIZE):
        row = bytearray([0])  # filter: none
        for x in range(SIZE):
            a = round(255 * coverage(shape, x, y))
            row += bytes([0, 0, 0, a])
        rows.append(bytes(row))
    raw = zlib.compress(b"".join(rows), 9)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", raw) + chunk(b"IEND", b"")


for name, shape in (("idle", idle), ("recording", recording), ("attention", attention)):
    with open(os.path.join(OUT, name + ".png"), "wb") as f:
        f.write(png(shape))
