"""Icon images made in code, for the tests and the demo: bitmap images of
any size and depth as .ico files and icon resources hold them (header,
palette, colour rows, mask rows), PNG images, and .ico files of them."""

import struct
import zlib


def bitmap_image(side, bits, seed):
    """A bitmap icon image of side x side pixels and bits per pixel."""
    row = (side * bits + 31) // 32 * 4
    mask_row = (side + 31) // 32 * 4
    colours = 1 << bits if bits <= 8 else 0
    header = struct.pack("<IiiHHIIiiII", 40, side, 2 * side, 1, bits, 0,
                         (row + mask_row) * side, 0, 0, colours, 0)
    palette = bytes((seed + i * 5) & 0xFF for i in range(4 * colours))
    pixels = bytes((seed * 13 + i * 7 + (i >> 6)) & 0xFF for i in range(row * side))
    return header + palette + pixels + bytes(mask_row * side)


def png_image(side, seed):
    """An RGBA PNG of side x side pixels."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    rows = b"".join(b"\0" + bytes(((x // 32 * 40 + seed) & 0xFF, (y // 32 * 30) & 0xFF, 200, 255)[k]
                                   for x in range(side) for k in range(4))
                    for y in range(side))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def image_size(image):
    """(width, height, bits) of a bitmap or PNG icon image."""
    if image.startswith(b"\x89PNG"):
        width, height, depth, kind = struct.unpack_from(">IIBB", image, 16)
        return width, height, depth * {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[kind]
    width, doubled, _, bits = struct.unpack_from("<iiHH", image, 4)
    return width, doubled // 2, bits


def ico(images):
    """An .ico file of the images, in their order."""
    out = struct.pack("<HHH", 0, 1, len(images))
    at = 6 + 16 * len(images)
    for image in images:
        width, height, bits = image_size(image)
        colours = 1 << bits if bits < 8 else 0
        out += struct.pack("<BBBBHHII", width % 256, height % 256, colours, 0, 1, bits, len(image), at)
        at += len(image)
    return out + b"".join(images)
