#!/usr/bin/env python3
"""Draws the program's icons and writes them as PNG files.

The artwork is our own: simple shapes rendered with 4x4 supersampling and
written by hand through zlib, so the script needs nothing beyond the Python
standard library and gives byte-identical files on every run. The build does
not run it; the generated PNGs are committed next to it.

Usage: scripts/make-icons.py [output dir]   (default: resources/icons)
"""

import math
import os
import struct
import sys
import zlib

SS = 4  # subsamples per pixel along each axis


# --------------------------------------------------------------------------
# Canvas and compositing


class Canvas:
    def __init__(self, w, h):
        self.w, self.h = w, h
        # premultiplied RGBA floats at subsample resolution
        self.px = [[0.0, 0.0, 0.0, 0.0] for _ in range(w * h * SS * SS)]

    def fill(self, inside, colour, bbox=None):
        """Composite `colour` (an (r, g, b, a) tuple in 0..1, or a function
        of (x, y) giving one) over every subsample for which inside(x, y)."""
        x0, y0, x1, y1 = bbox if bbox else (0, 0, self.w, self.h)
        sx0 = max(0, int(math.floor(x0 * SS)))
        sy0 = max(0, int(math.floor(y0 * SS)))
        sx1 = min(self.w * SS, int(math.ceil(x1 * SS)))
        sy1 = min(self.h * SS, int(math.ceil(y1 * SS)))
        stride = self.w * SS
        for sy in range(sy0, sy1):
            y = (sy + 0.5) / SS
            for sx in range(sx0, sx1):
                x = (sx + 0.5) / SS
                if not inside(x, y):
                    continue
                c = colour(x, y) if callable(colour) else colour
                a = c[3]
                p = self.px[sy * stride + sx]
                p[0] = c[0] * a + p[0] * (1 - a)
                p[1] = c[1] * a + p[1] * (1 - a)
                p[2] = c[2] * a + p[2] * (1 - a)
                p[3] = a + p[3] * (1 - a)

    def rgba_rows(self):
        rows = []
        stride = self.w * SS
        n = SS * SS
        for y in range(self.h):
            row = bytearray()
            for x in range(self.w):
                r = g = b = a = 0.0
                for j in range(SS):
                    base = (y * SS + j) * stride + x * SS
                    for i in range(SS):
                        p = self.px[base + i]
                        r += p[0]
                        g += p[1]
                        b += p[2]
                        a += p[3]
                r, g, b, a = r / n, g / n, b / n, a / n
                if a > 0:
                    r, g, b = r / a, g / a, b / a  # back to straight alpha
                row += bytes(
                    max(0, min(255, int(round(v * 255)))) for v in (r, g, b, a)
                )
            rows.append(bytes(row))
        return rows

    def save_png(self, path):
        raw = b"".join(b"\x00" + row for row in self.rgba_rows())

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(
                ">I", zlib.crc32(body) & 0xFFFFFFFF
            )

        png = b"\x89PNG\r\n\x1a\n"
        png += chunk(b"IHDR", struct.pack(">IIBBBBB", self.w, self.h, 8, 6, 0, 0, 0))
        png += chunk(b"IDAT", zlib.compress(raw, 9))
        png += chunk(b"IEND", b"")
        with open(path, "wb") as f:
            f.write(png)


# --------------------------------------------------------------------------
# Shapes: each returns a predicate inside(x, y)


def rgb(hexcode, a=1.0):
    v = int(hexcode.lstrip("#"), 16)
    return ((v >> 16 & 255) / 255.0, (v >> 8 & 255) / 255.0, (v & 255) / 255.0, a)


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ellipse(cx, cy, rx, ry):
    return lambda x, y: ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r

    return inside


def polygon(points):
    def inside(x, y):
        res = False
        n = len(points)
        for i in range(n):
            xa, ya = points[i]
            xb, yb = points[(i + 1) % n]
            if (ya > y) != (yb > y):
                xc = xa + (y - ya) * (xb - xa) / (yb - ya)
                if x < xc:
                    res = not res
        return res

    return inside


def segment_distance(x, y, xa, ya, xb, yb):
    dx, dy = xb - xa, yb - ya
    ll = dx * dx + dy * dy
    t = 0.0 if ll == 0 else max(0.0, min(1.0, ((x - xa) * dx + (y - ya) * dy) / ll))
    px, py = xa + t * dx, ya + t * dy
    return math.hypot(x - px, y - py)


def stroke(points, width, closed=False):
    segs = list(zip(points, points[1:]))
    if closed:
        segs.append((points[-1], points[0]))
    h = width / 2.0

    def inside(x, y):
        return any(segment_distance(x, y, a[0], a[1], b[0], b[1]) <= h for a, b in segs)

    return inside


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def minus(a, b):
    return lambda x, y: a(x, y) and not b(x, y)


def vgrad(y0, c0, y1, c1):
    """Vertical linear gradient between two colours."""

    def colour(x, y):
        t = max(0.0, min(1.0, (y - y0) / (y1 - y0)))
        return tuple(c0[i] + (c1[i] - c0[i]) * t for i in range(4))

    return colour


def star_points(cx, cy, r_out, r_in, n=5):
    pts = []
    for k in range(2 * n):
        r = r_out if k % 2 == 0 else r_in
        ang = -math.pi / 2 + k * math.pi / n
        pts.append((cx + r * math.cos(ang), cy + r * math.sin(ang)))
    return pts


# --------------------------------------------------------------------------
# Icons


def bullet(base, dark, light):
    c = Canvas(16, 16)
    c.fill(circle(8, 8, 7.0), rgb(dark))

    def body(x, y):
        # radial shading: light near the upper left, base colour towards the rim
        d = math.hypot(x - 6.0, y - 5.5) / 8.0
        t = max(0.0, min(1.0, d))
        lo, hi = rgb(light), rgb(base)
        return tuple(lo[i] + (hi[i] - lo[i]) * t for i in range(4))

    c.fill(circle(8, 8, 6.0), body)
    c.fill(ellipse(6.3, 5.2, 2.6, 1.6), (1, 1, 1, 0.55))
    return c


def page(c, x0, y0, x1, y1, lines=3):
    """A sheet of paper with a folded corner and a few text lines."""
    fold = 4.0
    outline = [(x0, y0), (x1 - fold, y0), (x1, y0 + fold), (x1, y1), (x0, y1)]
    c.fill(polygon(outline), rgb("#ffffff"))
    c.fill(polygon([(x1 - fold, y0), (x1 - fold, y0 + fold), (x1, y0 + fold)]), rgb("#c8ccd2"))
    c.fill(stroke(outline, 1.0, closed=True), rgb("#5a6470"))
    for k in range(lines):
        y = y0 + 6.5 + k * 3.5
        if y > y1 - 2:
            break
        c.fill(rect(x0 + 2.5, y - 0.6, x1 - 3.0, y + 0.6), rgb("#7f8b99"))


def plus_sign(c, cx, cy, size, thick, fill, edge):
    h, t = size / 2.0, thick / 2.0
    cross = union(rect(cx - h, cy - t, cx + h, cy + t), rect(cx - t, cy - h, cx + t, cy + h))
    grow = union(
        rect(cx - h - 1, cy - t - 1, cx + h + 1, cy + t + 1),
        rect(cx - t - 1, cy - h - 1, cx + t + 1, cy + h + 1),
    )
    c.fill(grow, rgb(edge))
    c.fill(cross, fill)


def icon_list_star():
    c = Canvas(24, 24)
    page(c, 3, 1.5, 17, 21, lines=4)
    pts = star_points(16.5, 16.5, 7.0, 2.9)
    c.fill(polygon(pts), vgrad(10, rgb("#ffe680"), 23, rgb("#f0a800")))
    c.fill(stroke(pts, 0.9, closed=True), rgb("#9a6a00"))
    return c


def icon_folder_open():
    c = Canvas(24, 24)
    back = [(2, 5), (9, 5), (11, 7), (20, 7), (20, 19), (2, 19)]
    c.fill(polygon(back), rgb("#d9a43a"))
    c.fill(stroke(back, 1.0, closed=True), rgb("#8a5e12"))
    c.fill(rect(4, 9, 18, 17), rgb("#ffffff"))  # a sheet peeking out
    front = [(5, 11), (23, 11), (20, 20), (1.5, 20)]
    c.fill(polygon(front), vgrad(11, rgb("#ffe08a"), 20, rgb("#f0b840")))
    c.fill(stroke(front, 1.0, closed=True), rgb("#8a5e12"))
    return c


def icon_save():
    c = Canvas(24, 24)
    body = [(2.5, 2.5), (18.5, 2.5), (21.5, 5.5), (21.5, 21.5), (2.5, 21.5)]
    c.fill(polygon(body), vgrad(2, rgb("#4f86d6"), 22, rgb("#2a5aa8")))
    c.fill(stroke(body, 1.0, closed=True), rgb("#1a3566"))
    c.fill(rect(6.5, 2.5, 17, 9), rgb("#d8dde4"))  # metal shutter
    c.fill(rect(13.5, 3.5, 15.5, 8), rgb("#2a5aa8"))
    c.fill(rounded_rect(5.5, 12.5, 18.5, 21, 1.0), rgb("#ffffff"))  # label
    for y in (15.0, 17.5):
        c.fill(rect(7.5, y - 0.5, 16.5, y + 0.5), rgb("#9aa6b4"))
    return c


def icon_list_add():
    c = Canvas(24, 24)
    page(c, 3, 1.5, 17, 21, lines=4)
    plus_sign(c, 17, 17, 10, 3.2, vgrad(12, rgb("#6fd36f"), 22, rgb("#239b23")), "#14601a")
    return c


def icon_add():
    c = Canvas(24, 24)
    plus_sign(c, 12, 12, 18, 5.0, vgrad(3, rgb("#7ee07e"), 21, rgb("#229a22")), "#14601a")
    return c


def icon_remove():
    c = Canvas(24, 24)
    c.fill(rect(2, 8.5, 22, 15.5), rgb("#8c1010"))
    c.fill(rect(3, 9.5, 21, 14.5), vgrad(9, rgb("#ff8a7a"), 15, rgb("#d42a1c")))
    return c


def icon_copy():
    c = Canvas(24, 24)
    page(c, 2, 1.5, 14, 16, lines=3)
    page(c, 9, 7.5, 21.5, 22.5, lines=4)
    return c


def icon_trashcan_delete():
    c = Canvas(24, 24)
    can = [(5, 7), (19, 7), (17.5, 22), (6.5, 22)]
    c.fill(polygon(can), vgrad(7, rgb("#c4cad2"), 22, rgb("#8a939e")))
    c.fill(stroke(can, 1.0, closed=True), rgb("#3e4650"))
    for x0, x1 in ((9, 8.6), (12, 12), (15, 15.4)):
        c.fill(stroke([(x0, 9.5), (x1, 19.5)], 1.1), rgb("#56606c"))
    c.fill(rounded_rect(3, 4, 21, 7, 1.0), rgb("#3e4650"))  # lid
    c.fill(rounded_rect(4, 4.8, 20, 6.2, 0.6), rgb("#a4acb6"))
    c.fill(rounded_rect(9, 1.5, 15, 4.5, 1.0), rgb("#3e4650"))  # handle
    c.fill(rect(10.2, 2.7, 13.8, 4.5), rgb("#a4acb6"))
    return c


# 5x7 bitmap glyphs for the module picture's lettering
GLYPHS = {
    "K": ["10001", "10010", "10100", "11000", "10100", "10010", "10001"],
    "S": ["01111", "10000", "10000", "01110", "00001", "00001", "11110"],
    "X": ["10001", "10001", "01010", "00100", "01010", "10001", "10001"],
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
}


def text(c, s, x0, y0, cell, colour):
    x = x0
    for ch in s:
        rows = GLYPHS[ch]
        for j, row in enumerate(rows):
            for i, bit in enumerate(row):
                if bit == "1":
                    c.fill(
                        rect(x + i * cell, y0 + j * cell, x + (i + 1) * cell, y0 + (j + 1) * cell),
                        colour,
                    )
        x += 6 * cell


def icon_ksxa():
    """The module seen from the front: a crate card with its front panel,
    lettering, a status LED and the 32-channel input connector."""
    c = Canvas(64, 64)
    # card body (the printed board seen edge-on behind the panel)
    c.fill(rect(40, 6, 60, 58), rgb("#2e7d4f"))
    c.fill(stroke([(40, 6), (60, 6), (60, 58), (40, 58)], 1.0, closed=True), rgb("#1b4d30"))
    for y in range(12, 56, 6):
        c.fill(rect(44, y, 56, y + 2), rgb("#c9a640"))  # traces and chips
    # front panel
    panel = rounded_rect(8, 2, 42, 62, 2.5)
    c.fill(panel, rgb("#2b3038"))
    c.fill(rounded_rect(9, 3, 41, 61, 2.0), vgrad(3, rgb("#c8ced6"), 61, rgb("#8e97a3")))
    # mounting screws
    for y in (6.5, 57.5):
        c.fill(circle(25, y, 2.2), rgb("#4a515b"))
        c.fill(circle(25, y, 1.5), rgb("#dfe3e8"))
        c.fill(rect(23.8, y - 0.35, 26.2, y + 0.35), rgb("#4a515b"))
    # lettering
    text(c, "KSXA", 12.5, 12, 1.0, rgb("#12306a"))
    # status LED
    c.fill(circle(36, 23, 2.6), rgb("#1d5a1d"))
    c.fill(circle(36, 23, 1.9), rgb("#46d646"))
    c.fill(circle(35.3, 22.3, 0.7), (1, 1, 1, 0.8))
    # input connector with two rows of pins
    c.fill(rounded_rect(14, 28, 36, 53, 2.0), rgb("#1f232a"))
    c.fill(rounded_rect(16, 30, 34, 51, 1.5), rgb("#3a414c"))
    for row in range(8):
        for col in range(4):
            c.fill(circle(19 + col * 4.0, 32.5 + row * 2.4, 0.8), rgb("#d8b44a"))
    return c


ICONS = {
    "bullet_gray.png": lambda: bullet("#7c8188", "#4a4e54", "#e2e5e9"),
    "bullet_green.png": lambda: bullet("#1e9e2e", "#0f5a18", "#b8f5b0"),
    "bullet_red.png": lambda: bullet("#d02a20", "#7a1510", "#ffc2b8"),
    "list_star.png": icon_list_star,
    "folder_open.png": icon_folder_open,
    "save.png": icon_save,
    "list_add.png": icon_list_add,
    "add.png": icon_add,
    "remove.png": icon_remove,
    "copy.png": icon_copy,
    "trashcan_delete.png": icon_trashcan_delete,
    "ksxa.png": icon_ksxa,
}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "resources", "icons")
    os.makedirs(out, exist_ok=True)
    for name, draw in ICONS.items():
        draw().save_png(os.path.join(out, name))
        print("wrote", os.path.join(out, name))


if __name__ == "__main__":
    main()
