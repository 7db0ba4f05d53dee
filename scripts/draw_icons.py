#!/usr/bin/env python3
"""Draws the application icons of TorvaneBug and Torvane.

Each icon shows the ten edit boxes of the dialog as two columns of five,
stamped by writer threads: in TorvaneBug the boxes carry the colours of
different writers (the race); in Torvane they all carry one writer's colour
and a padlock stands over them (the critical section).

Each .ico holds a 32x32 and a 16x16 image with 16 colours, as the resource
script expects. Run from anywhere:

    python3 scripts/draw_icons.py [--preview DIR]

--preview also writes enlarged PNGs of every image to DIR for a look.
Standard library only.
"""

import argparse
import pathlib
import struct
import zlib

# The standard 16-colour palette, in the order 4-bit images index it.
PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]
BLACK, DARK_RED, DARK_GREEN, OLIVE, NAVY, PURPLE, TEAL, SILVER = range(8)
GRAY, RED, GREEN, YELLOW, BLUE, MAGENTA, CYAN, WHITE = range(8, 16)
CLEAR = None  # transparent: AND mask bit set


class Image:
    def __init__(self, size):
        self.size = size
        self.pixels = [[CLEAR] * size for _ in range(size)]

    def put(self, x, y, colour):
        if 0 <= x < self.size and 0 <= y < self.size:
            self.pixels[y][x] = colour

    def fill(self, x0, y0, x1, y1, colour):
        """Fills the rectangle with corners (x0, y0) and (x1, y1), inclusive."""
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                self.put(x, y, colour)

    def box(self, x0, y0, x1, y1, border, inside):
        self.fill(x0, y0, x1, y1, border)
        self.fill(x0 + 1, y0 + 1, x1 - 1, y1 - 1, inside)


# Colours of the ten members in member order. TorvaneBug's snapshot caught
# three writers in the middle of their bursts (members 1-4, 5-7, 8-10).
RACE = [RED, RED, RED, RED, BLUE, BLUE, BLUE, GREEN, GREEN, GREEN]
GUARDED = [BLUE] * 10


def draw_boxes_32(image, colours):
    """Two columns of five boxes with a black frame, as the dialog lays them out."""
    for i, colour in enumerate(colours):
        column, row = divmod(i, 5)
        x = 1 + column * 16
        y = 1 + row * 6
        image.box(x, y, x + 13, y + 4, BLACK, colour)


def draw_boxes_16(image, colours):
    for i, colour in enumerate(colours):
        column, row = divmod(i, 5)
        x = 1 + column * 8
        y = 1 + row * 3
        image.fill(x, y, x + 5, y + 1, colour)


def draw_padlock_32(image):
    # Shackle: an arch of grey with a black rim, its legs standing in the body.
    cx, cy = 23.5, 16.5
    for y in range(10, 22):
        for x in range(15, 32):
            d = abs(x - cx) if y > cy else ((x - cx) ** 2 + (y - cy) ** 2) ** 0.5
            if 3.5 <= d < 4.6:
                image.put(x, y, SILVER)
            elif 2.6 <= d < 3.5 or 4.6 <= d < 5.5:
                image.put(x, y, BLACK)
    # Body with a keyhole: a round head over a narrow stem.
    image.box(17, 20, 30, 30, BLACK, YELLOW)
    image.fill(22, 23, 25, 24, BLACK)
    image.fill(23, 22, 24, 25, BLACK)
    image.fill(23, 26, 24, 28, BLACK)


def draw_padlock_16(image):
    image.fill(10, 7, 14, 7, BLACK)
    image.fill(10, 8, 10, 9, BLACK)
    image.fill(14, 8, 14, 9, BLACK)
    image.fill(11, 8, 13, 8, GRAY)
    image.box(8, 10, 15, 15, BLACK, YELLOW)
    image.fill(11, 12, 12, 13, BLACK)


def torvane_bug_images():
    big = Image(32)
    draw_boxes_32(big, RACE)
    small = Image(16)
    draw_boxes_16(small, RACE)
    return [big, small]


def torvane_images():
    big = Image(32)
    draw_boxes_32(big, GUARDED)
    draw_padlock_32(big)
    small = Image(16)
    draw_boxes_16(small, GUARDED)
    draw_padlock_16(small)
    return [big, small]


def dib(image):
    """BITMAPINFOHEADER, palette, 4-bit colour rows and 1-bit AND mask, bottom-up."""
    size = image.size
    colour_row = (size * 4 + 31) // 32 * 4
    mask_row = (size + 31) // 32 * 4
    colours = bytearray()
    mask = bytearray()
    for y in reversed(range(size)):
        row = image.pixels[y]
        packed = bytearray(colour_row)
        bits = bytearray(mask_row)
        for x, colour in enumerate(row):
            index = 0 if colour is None else colour  # transparent pixels are black under the mask
            packed[x // 2] |= index << (4 if x % 2 == 0 else 0)
            if colour is None:
                bits[x // 8] |= 0x80 >> (x % 8)
        colours += packed
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 4, 0,
                         len(colours) + len(mask), 0, 0, 0, 0)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)
    return header + palette + bytes(colours) + bytes(mask)


def ico(images):
    blobs = [dib(image) for image in images]
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for image, blob in zip(images, blobs):
        out += struct.pack("<BBBBHHII", image.size, image.size, 16, 0, 1, 4, len(blob), offset)
        offset += len(blob)
    for blob in blobs:
        out += blob
    return bytes(out)


def png(image, scale, path):
    """Enlarged RGB preview on a light checkerboard, so transparency shows."""
    size = image.size * scale
    raw = bytearray()
    for y in range(size):
        raw.append(0)  # filter type none
        for x in range(size):
            colour = image.pixels[y // scale][x // scale]
            if colour is None:
                raw += b"\xee\xee\xee" if (x // 8 + y // 8) % 2 == 0 else b"\xcc\xcc\xcc"
            else:
                raw += bytes(PALETTE[colour])

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(raw))) + chunk(b"IEND", b""))
    path.write_bytes(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--preview", type=pathlib.Path, help="directory for enlarged PNG previews")
    args = parser.parse_args()
    root = pathlib.Path(__file__).resolve().parent.parent
    for name, images in (("TorvaneBug", torvane_bug_images()), ("Torvane", torvane_images())):
        target = root / name / "res" / (name + ".ico")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(ico(images))
        print("wrote", target)
        if args.preview:
            args.preview.mkdir(parents=True, exist_ok=True)
            for image in images:
                png(image, 256 // image.size, args.preview / f"{name}-{image.size}.png")


if __name__ == "__main__":
    main()
