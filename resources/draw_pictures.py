#!/usr/bin/env python3
"""Draws the pictures of one edition: logos, button and state icons and the loading
animation; or the file-type icons shared by both editions. Run by the build; uses only the
Python standard library.

    draw_pictures.py <edition: orvalen|civora> <output folder>
    draw_pictures.py file_extension <output folder>
"""

import math
import os
import struct
import sys
import zlib

EDITIONS = {
    # main colour, second colour
    "orvalen": ((0x2F, 0x6F, 0xDE), (0xF2, 0xA9, 0x00)),
    "civora": ((0x0D, 0x7C, 0x66), (0xE8, 0x4A, 0x3C)),
}

WHITE = (0xFF, 0xFF, 0xFF)
GREY = (0x80, 0x86, 0x90)
GREEN = (0x2E, 0xA0, 0x43)
AMBER = (0xF0, 0xA0, 0x20)

SAMPLES = 4  # supersampling per axis for smooth edges


def clamp(value):
    return max(0.0, min(1.0, value))


class Canvas:
    """An RGBA picture painted with coverage functions over the unit square."""

    def __init__(self, size):
        self.size = size
        self.pixels = [[(0, 0, 0, 0)] * size for _ in range(size)]

    def paint(self, colour, inside, alpha=1.0):
        """Blends `colour` wherever `inside(x, y)` holds (x, y in 0..1, y down)."""
        n = self.size
        for py in range(n):
            row = self.pixels[py]
            for px in range(n):
                hits = 0
                for sy in range(SAMPLES):
                    for sx in range(SAMPLES):
                        x = (px + (sx + 0.5) / SAMPLES) / n
                        y = (py + (sy + 0.5) / SAMPLES) / n
                        if inside(x, y):
                            hits += 1
                if hits:
                    a = alpha * hits / (SAMPLES * SAMPLES)
                    r0, g0, b0, a0 = row[px]
                    a0 /= 255.0
                    out = a + a0 * (1 - a)
                    mix = [
                        (c * a + c0 * a0 * (1 - a)) / out
                        for c, c0 in zip(colour, (r0, g0, b0))
                    ]
                    row[px] = (int(mix[0] + 0.5), int(mix[1] + 0.5), int(mix[2] + 0.5),
                               int(out * 255 + 0.5))

    def png(self):
        raw = b"".join(
            b"\x00" + b"".join(struct.pack("BBBB", *p) for p in row) for row in self.pixels)

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

        header = struct.pack(">IIBBBBB", self.size, self.size, 8, 6, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r_out, r_in):
    return lambda x, y: r_in * r_in <= (x - cx) ** 2 + (y - cy) ** 2 <= r_out * r_out


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def segment(ax, ay, bx, by, width):
    """A stroke from a to b with round ends."""
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy

    def inside(x, y):
        t = clamp(((x - ax) * dx + (y - ay) * dy) / length2)
        px, py = ax + t * dx, ay + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= (width / 2) ** 2

    return inside


def triangle(a, b, c):
    def side(p, q, x, y):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])

    def inside(x, y):
        s1, s2, s3 = side(a, b, x, y), side(b, c, x, y), side(c, a, x, y)
        return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)

    return inside


def logo(size, main, second):
    canvas = Canvas(size)
    canvas.paint(main, circle(0.5, 0.5, 0.48))
    # a pen nib over a signature line: the product signs documents
    canvas.paint(WHITE, triangle((0.30, 0.70), (0.62, 0.26), (0.74, 0.38)))
    canvas.paint(main, segment(0.47, 0.50, 0.62, 0.32, 0.035))
    canvas.paint(second, segment(0.24, 0.78, 0.78, 0.78, 0.07))
    return canvas


def clear_icon(size, main):
    canvas = Canvas(size)
    canvas.paint(GREY, circle(0.5, 0.5, 0.45))
    canvas.paint(WHITE, segment(0.33, 0.33, 0.67, 0.67, 0.11))
    canvas.paint(WHITE, segment(0.67, 0.33, 0.33, 0.67, 0.11))
    return canvas


def certificate_icon(size, main, second):
    canvas = Canvas(size)
    canvas.paint(main, rect(0.12, 0.16, 0.88, 0.76))
    canvas.paint(WHITE, rect(0.17, 0.21, 0.83, 0.71))
    for i, top in enumerate((0.30, 0.40, 0.50)):
        canvas.paint(GREY, rect(0.25, top, 0.62 if i == 2 else 0.75, top + 0.04))
    canvas.paint(second, triangle((0.62, 0.70), (0.70, 0.94), (0.74, 0.72)))
    canvas.paint(second, triangle((0.78, 0.70), (0.70, 0.94), (0.66, 0.72)))
    canvas.paint(second, circle(0.70, 0.66, 0.11))
    return canvas


def attention_icon(size):
    canvas = Canvas(size)
    canvas.paint(AMBER, triangle((0.5, 0.06), (0.96, 0.90), (0.04, 0.90)))
    canvas.paint(WHITE, segment(0.5, 0.36, 0.5, 0.62, 0.10))
    canvas.paint(WHITE, circle(0.5, 0.76, 0.055))
    return canvas


def ok_icon(size):
    canvas = Canvas(size)
    canvas.paint(GREEN, circle(0.5, 0.5, 0.48))
    canvas.paint(WHITE, segment(0.28, 0.52, 0.44, 0.68, 0.09))
    canvas.paint(WHITE, segment(0.44, 0.68, 0.74, 0.36, 0.09))
    return canvas


class BitWriter:
    def __init__(self):
        self.data = bytearray()
        self.bits = 0
        self.count = 0

    def write(self, code, width):
        self.bits |= code << self.count
        self.count += width
        while self.count >= 8:
            self.data.append(self.bits & 0xFF)
            self.bits >>= 8
            self.count -= 8

    def finish(self):
        if self.count:
            self.data.append(self.bits & 0xFF)
        return bytes(self.data)


def lzw(indices, min_size):
    """GIF's variable-width LZW over palette indices."""
    clear, end = 1 << min_size, (1 << min_size) + 1
    out = BitWriter()
    width = min_size + 1
    table = {(i,): i for i in range(clear)}
    next_code = end + 1
    out.write(clear, width)
    current = ()
    for index in indices:
        candidate = current + (index,)
        if candidate in table:
            current = candidate
            continue
        out.write(table[current], width)
        if next_code < 4096:
            table[candidate] = next_code
            if next_code == (1 << width) and width < 12:
                width += 1
            next_code += 1
        else:
            out.write(clear, width)
            table = {(i,): i for i in range(clear)}
            next_code = end + 1
            width = min_size + 1
        current = (index,)
    if current:
        out.write(table[current], width)
    out.write(end, width)
    return out.finish()


def loader_gif(size, main, frames=8):
    """A spinner of eight dots whose brightest dot walks round; index 0 is transparent."""
    levels = 8
    palette = [(0xFF, 0xFF, 0xFF)]
    for level in range(levels):
        t = (level + 1) / levels
        palette.append(tuple(int(255 + (c - 255) * t) for c in main))
    while len(palette) < 16:
        palette.append((0, 0, 0))
    pictures = []
    for frame in range(frames):
        grid = [[0] * size for _ in range(size)]
        for dot in range(8):
            angle = 2 * math.pi * dot / 8
            cx, cy = 0.5 + 0.34 * math.sin(angle), 0.5 - 0.34 * math.cos(angle)
            level = (dot - frame) % 8
            inside = circle(cx, cy, 0.09)
            for py in range(size):
                for px in range(size):
                    if inside((px + 0.5) / size, (py + 0.5) / size):
                        grid[py][px] = levels - level
        pictures.append([i for row in grid for i in row])

    data = bytearray(b"GIF89a")
    data += struct.pack("<HHBBB", size, size, 0xF3, 0, 0)  # global table of 16 colours
    for colour in palette:
        data += bytes(colour)
    data += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"  # loop for ever
    for picture in pictures:
        data += b"\x21\xF9\x04\x09" + struct.pack("<H", 10) + b"\x00\x00"  # 100 ms, index 0 clear
        data += b"\x2C" + struct.pack("<HHHHB", 0, 0, size, size, 0)
        data += b"\x04"
        body = lzw(picture, 4)
        for start in range(0, len(body), 255):
            block = body[start:start + 255]
            data += bytes([len(block)]) + block
        data += b"\x00"
    data += b"\x3B"
    return bytes(data)


# File-type icons: a page with a folded corner and a band in its group's colour, labelled
# with the type in a 3 x 5 pixel font.
GLYPHS = {
    "A": ("010", "101", "111", "101", "101"), "B": ("110", "101", "110", "101", "110"),
    "C": ("011", "100", "100", "100", "011"), "D": ("110", "101", "101", "101", "110"),
    "E": ("111", "100", "110", "100", "111"), "F": ("111", "100", "110", "100", "100"),
    "G": ("011", "100", "101", "101", "011"), "H": ("101", "101", "111", "101", "101"),
    "I": ("111", "010", "010", "010", "111"), "J": ("001", "001", "001", "101", "010"),
    "K": ("101", "110", "100", "110", "101"), "L": ("100", "100", "100", "100", "111"),
    "M": ("101", "111", "111", "101", "101"), "N": ("110", "101", "101", "101", "101"),
    "O": ("010", "101", "101", "101", "010"), "P": ("110", "101", "110", "100", "100"),
    "R": ("110", "101", "110", "101", "101"), "S": ("011", "100", "010", "001", "110"),
    "T": ("111", "010", "010", "010", "010"), "U": ("101", "101", "101", "101", "111"),
    "V": ("101", "101", "101", "101", "010"), "W": ("101", "101", "111", "111", "101"),
    "X": ("101", "101", "010", "101", "101"), "Y": ("101", "101", "010", "010", "010"), "Z": ("111", "001", "010", "100", "111"),
    "4": ("101", "101", "111", "001", "001"), "!": ("010", "010", "010", "000", "010"),
    "+": ("000", "010", "111", "010", "000"), "?": ("110", "001", "010", "000", "010"),
}

GROUPS = {
    # colour, icons
    "document": ((0x2B, 0x57, 0x9A), ["doc", "rtf", "txt", "pdf", "csv"]),
    "sheet": ((0x21, 0x73, 0x46), ["xls", "ods"]),
    "slides": ((0xD2, 0x47, 0x26), ["ppt", "pps"]),
    "picture": ((0x8E, 0x44, 0xAD), ["jpg", "png", "bmp", "gif", "tif", "pcx"]),
    "video": ((0xC0, 0x39, 0x2B), ["avi", "flv", "mkv", "mov", "mp4", "mpg"]),
    "archive": ((0x8D, 0x6E, 0x3F), ["zip", "rar", "gz", "tgz"]),
    "signature": ((0x0E, 0x8C, 0x8C), ["sig", "xml+sig", "unw", "crt", "csr", "key"]),
    "markup": ((0xE6, 0x7E, 0x22), ["xml", "htm"]),
    "program": ((0x34, 0x49, 0x5E), ["exe", "run"]),
    "error": ((0xE7, 0x4C, 0x3C), ["error"]),
}

LABELS = {"xml+sig": "X+S", "error": "!", "unw": "?"}


def file_icon(label, colour, size=24):
    canvas = Canvas(size)
    u = 1.0 / size
    left, right, top, bottom, fold = 3 * u, 21 * u, 0.5 * u, 23.5 * u, 6 * u

    def page(x, y):
        return left <= x <= right and top <= y <= bottom and (x - (right - fold)) <= (y - top)

    def outline(x, y):
        inner = (left + u <= x <= right - u and top + u <= y <= bottom - u
                 and (x - (right - fold)) <= (y - top) - 1.4 * u)
        return page(x, y) and not inner

    canvas.paint(WHITE, page)
    canvas.paint(GREY, outline)
    canvas.paint(GREY, triangle((right - fold, top), (right - fold, top + fold), (right, top + fold)))
    canvas.paint(colour, rect(left, 12 * u, right, 20 * u))
    width = 4 * len(label) - 1
    x0 = (size - width) // 2
    for i, char in enumerate(label.upper()):
        for row, bits in enumerate(GLYPHS[char]):
            for col, bit in enumerate(bits):
                if bit == "1":
                    px, py = x0 + 4 * i + col, 14 + row
                    canvas.pixels[py][px] = WHITE + (0xFF,)
    return canvas


def file_extension_icons():
    pictures = {}
    for colour, names in GROUPS.values():
        for name in names:
            pictures[name + ".png"] = file_icon(LABELS.get(name, name), colour).png()
    return pictures


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in list(EDITIONS) + ["file_extension"]:
        sys.exit(__doc__)
    edition, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    if edition == "file_extension":
        write_all(folder, file_extension_icons())
        return
    main_colour, second = EDITIONS[edition]
    pictures = {
        "logo_16x16.png": logo(16, main_colour, second).png(),
        "logo_32x32.png": logo(32, main_colour, second).png(),
        "logo_64x64.png": logo(64, main_colour, second).png(),
        "clear.png": clear_icon(20, main_colour).png(),
        "certificate_32x32.png": certificate_icon(32, main_colour, second).png(),
        "attention.png": attention_icon(16).png(),
        "ok.png": ok_icon(80).png(),
        "loader.gif": loader_gif(32, main_colour),
    }
    write_all(folder, pictures)


def write_all(folder, pictures):
    for name, data in pictures.items():
        path = os.path.join(folder, name)
        with open(path + ".part", "wb") as out:
            out.write(data)
        os.replace(path + ".part", path)


if __name__ == "__main__":
    main()
