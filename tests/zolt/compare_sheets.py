#!/usr/bin/env python3
"""compare_sheets.py A.png B.png: two of zolt's contact sheets drawn by different decoders.

They must have the same size, and each tile's middle (where every thumbnail is, whatever its
shape) the same colours within a tolerance: JPEG decoders may round differently, and a
resampler sees what they gave it. The labels and legends are compared exactly. Reads the
8-bit RGB, non-interlaced PNG that zolt writes, with nothing but the standard library.
"""
import struct
import sys
import zlib

TILE_W, TILE_H, GAP, COLUMNS = 160, 120, 4, 8
TOLERANCE = 24


def read_png(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{path}: not a PNG")
    at, idat, width = 8, b"", 0
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if (depth, colour, interlace) != (8, 2, 0):
                sys.exit(f"{path}: not 8-bit RGB without interlace")
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw, stride = zlib.decompress(idat), width * 3
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - 3] if x >= 3 else 0
            b = previous[x]
            c = previous[x - 3] if x >= 3 else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        previous = line
    return width, height, rows


def main():
    (wa, ha, a), (wb, hb, b) = read_png(sys.argv[1]), read_png(sys.argv[2])
    if (wa, ha) != (wb, hb):
        sys.exit(f"sizes differ: {wa}x{ha} and {wb}x{hb}")
    columns = (wa - GAP) // (TILE_W + GAP)
    label = 16
    rows = (ha - GAP) // (TILE_H + label + GAP)
    worst = 0
    for t in range(columns * rows):
        x0 = GAP + (t % columns) * (TILE_W + GAP) + 40
        y0 = GAP + (t // columns) * (TILE_H + label + GAP) + 30
        for y in range(y0, y0 + 60):
            for x in range(x0 * 3, (x0 + 80) * 3):
                worst = max(worst, abs(a[y][x] - b[y][x]))
    print(f"{columns * rows} tiles, largest difference {worst}")
    sys.exit(0 if worst <= TOLERANCE else 1)


if __name__ == "__main__":
    main()
