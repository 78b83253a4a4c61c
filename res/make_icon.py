#!/usr/bin/env python3
"""Draws the stub's icon and writes it as res/Stub32.ico.

One 32 x 32 image with 8 bits per pixel: the palette, the colour indexes and
the transparency mask, as a Windows icon file. Written byte for byte here, so
the result does not depend on an image tool's version. Run it again after
changing the drawing; the output is stable.

The palette has all 256 entries, most of them unused: the package builder
writes an author's own 32 x 32, 8-bit image over this one byte for byte, and
such an image, as icon editors write it, has the full palette.
"""

import os
import struct
import sys

SIZE = 32

OUTLINE = (58, 40, 22)
FRONT = (204, 150, 86)
SIDE = (168, 114, 58)
TOP = (230, 186, 122)
TAPE = (242, 222, 172)
ARROW = (42, 112, 212)
ARROW_EDGE = (18, 58, 138)


def inside(polygon, x, y):
    """Even-odd test of the pixel centre (x + 0.5, y + 0.5)."""
    px, py = x + 0.5, y + 0.5
    result = False
    for (x1, y1), (x2, y2) in zip(polygon, polygon[1:] + polygon[:1]):
        if (y1 > py) != (y2 > py):
            if px < x1 + (py - y1) * (x2 - x1) / (y2 - y1):
                result = not result
    return result


def draw():
    """Rows top to bottom; None is a transparent pixel."""
    pixels = [[None] * SIZE for _ in range(SIZE)]

    def fill(polygon, colour):
        for y in range(SIZE):
            for x in range(SIZE):
                if inside(polygon, x, y):
                    pixels[y][x] = colour

    def outline(colour):
        """Darkens every drawn pixel that borders a transparent one."""
        edge = []
        for y in range(SIZE):
            for x in range(SIZE):
                if pixels[y][x] is None:
                    continue
                for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
                    nx, ny = x + dx, y + dy
                    if not (0 <= nx < SIZE and 0 <= ny < SIZE) or pixels[ny][nx] is None:
                        edge.append((x, y))
                        break
        for x, y in edge:
            pixels[y][x] = colour

    # The box: top, front and right side of a carton seen from above.
    fill([(3, 13), (9, 8), (29, 8), (23, 13)], TOP)
    fill([(3, 13), (23, 13), (23, 30), (3, 30)], FRONT)
    fill([(23, 13), (29, 8), (29, 25), (23, 30)], SIDE)
    fill([(11, 13), (15, 13), (15, 30), (11, 30)], TAPE)
    fill([(13, 8), (17, 8), (15, 13), (11, 13)], TAPE)
    outline(OUTLINE)

    # The arrow that goes into it, drawn over the box with its own edge.
    arrow = [(10, 1), (16, 1), (16, 9), (20, 9), (13, 17), (6, 9), (10, 9)]
    for y in range(SIZE):
        for x in range(SIZE):
            if inside(arrow, x, y):
                near_edge = any(not inside(arrow, x + dx, y + dy)
                                for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)))
                pixels[y][x] = ARROW_EDGE if near_edge else ARROW
    return pixels


def icon_bytes(pixels):
    colours = sorted({c for row in pixels for c in row if c is not None})
    palette = [(0, 0, 0)] + colours  # index 0 under transparent pixels
    assert len(palette) <= 256
    palette += [(0, 0, 0)] * (256 - len(palette))
    index = {c: i + 1 for i, c in enumerate(colours)}

    xor = bytearray()
    mask = bytearray()
    for row in reversed(pixels):  # bitmaps are stored bottom-up
        xor += bytes(index.get(c, 0) for c in row)
        bits = 0
        for c in row:
            bits = (bits << 1) | (c is None)
        mask += bits.to_bytes(SIZE // 8, "big")

    header = struct.pack("<IiiHHIIiiII", 40, SIZE, 2 * SIZE, 1, 8, 0,
                         len(xor) + len(mask), 0, 0, len(palette), 0)
    image = header + b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in palette)
    image += xor + mask

    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 8, len(image), 6 + 16)
    return directory + entry + image


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "Stub32.ico")
    with open(out, "wb") as f:
        f.write(icon_bytes(draw()))


if __name__ == "__main__":
    main()
