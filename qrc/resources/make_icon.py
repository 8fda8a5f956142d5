#!/usr/bin/env python3
"""Draw the Tessaplume tray icon (a printer with a plume) and write tsp.ico.

Standard library only, so it runs on a bare Debian python3. Output is
deterministic: run it again after changing the drawing and commit both files.

Usage: python3 make_icon.py [output.ico]
"""

import math
import os
import struct
import sys
import zlib

BMP_SIZES = (16, 24, 32, 48, 64, 72, 96, 128)
PNG_SIZE = 256

# The artwork is drawn on a 16 x 16 unit canvas; edges that matter sit on
# whole units so the 16 px frame stays crisp.
CANVAS = 16.0
SUPERSAMPLE = 8  # per axis, only for pixels that straddle an edge


def hex_rgb(text, alpha=1.0):
    text = text.lstrip("#")
    return (int(text[0:2], 16) / 255.0, int(text[2:4], 16) / 255.0,
            int(text[4:6], 16) / 255.0, alpha)


def mix(c0, c1, t):
    t = min(max(t, 0.0), 1.0)
    return tuple(a + (b - a) * t for a, b in zip(c0, c1))


# ---- signed distance primitives (negative inside, in canvas units) ----

def sd_round_rect(x, y, x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) * 0.5, (y0 + y1) * 0.5
    qx = abs(x - cx) - (x1 - x0) * 0.5 + r
    qy = abs(y - cy) - (y1 - y0) * 0.5 + r
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def sd_circle(x, y, cx, cy, r):
    return math.hypot(x - cx, y - cy) - r


def sd_capsule(x, y, ax, ay, bx, by, half_width):
    px, py = x - ax, y - ay
    dx, dy = bx - ax, by - ay
    h = min(max((px * dx + py * dy) / (dx * dx + dy * dy), 0.0), 1.0)
    return math.hypot(px - dx * h, py - dy * h) - half_width


class Feather:
    """A slightly curved, asymmetric vane on a tapering shaft."""

    def __init__(self, base, tip, notches):
        self.bx, self.by = base
        dx, dy = tip[0] - base[0], tip[1] - base[1]
        self.length = math.hypot(dx, dy)
        self.ux, self.uy = dx / self.length, dy / self.length
        self.nx, self.ny = -self.uy, self.ux  # points to the lower right
        self.vane_start = 0.30 * self.length
        self.notches = notches

    def local(self, x, y):
        px, py = x - self.bx, y - self.by
        u = px * self.ux + py * self.uy
        v = px * self.nx + py * self.ny
        t = u / self.length
        return u, v - 0.55 * t * t  # bend the tip a little

    def half_widths(self, u):
        t = (u - self.vane_start) / (self.length - self.vane_start)
        if t <= 0.0 or t >= 1.0:
            return 0.0, 0.0
        profile = math.sin(math.pi * t ** 0.7) ** 0.65
        return 1.05 * profile, 1.55 * profile  # narrow side, broad side

    def vane(self, x, y):
        u, v = self.local(x, y)
        narrow, broad = self.half_widths(u)
        # |v| - width is a fine stand-in for true distance on a slender shape.
        d = max(v - narrow, -v - broad, self.vane_start - u, u - self.length)
        if self.notches:
            for un, side in ((0.58, 1.0), (0.72, -1.0), (0.50, -1.0)):
                w = narrow if side > 0 else broad
                off = v * side
                slit = abs((u - un * self.length) - 0.9 * off) / 1.35 - 0.09
                slit = max(slit, 0.45 * w - off)
                d = max(d, -slit)
        return d

    def shaft(self, x, y, min_half, quill_only):
        u, v = self.local(x, y)
        t = min(max(u / self.length, 0.0), 1.0)
        half = max(0.17 * (1.0 - 0.7 * t), min_half)
        end = self.vane_start + 0.5 if quill_only else 0.93 * self.length
        return max(abs(v) - half, -u, u - end)


# ---- scene ----

class Layer:
    def __init__(self, sdf, colour, bbox, soft=0.0):
        self.sdf = sdf
        self.colour = colour
        self.bbox = bbox  # x0, y0, x1, y1 in units; nothing is drawn outside
        self.soft = soft  # >0: blurred edge of this width instead of coverage


def vertical(c0, c1, y0, y1):
    return lambda x, y: mix(c0, c1, (y - y0) / (y1 - y0))


def along(c0, c1, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    dd = dx * dx + dy * dy
    return lambda x, y: mix(c0, c1, ((x - ax) * dx + (y - ay) * dy) / dd)


def solid(c):
    return lambda x, y: c


def scene(size):
    px = CANVAS / size  # one pixel in units
    small = size <= 24
    layers = []

    def snap(*values):
        # whole pixels keep flat edges sharp at sizes that are not multiples of 16
        return tuple(round(v / px) * px for v in values)

    body = snap(1.0, 7.0, 15.0, 13.5 if not small else 13.0)
    body_r = 1.5

    if size >= 32:
        # soft floor shadow keeps the printer from floating on light panels
        layers.append(Layer(
            lambda x, y: sd_round_rect(x, y, 1.6, 8.6, 14.4, 14.6, 1.8),
            solid(hex_rgb("#0b1a33", 0.30)), (0.0, 7.0, 16.0, 16.0), soft=0.9))

    # paper going in at the top; a grey rim so it reads on white panels
    rim = max(0.2, 0.9 * px)
    sheet = snap(4.0, 1.0, 12.0, 8.0)
    layers.append(Layer(
        lambda x, y: sd_round_rect(x, y, *sheet, 0.35),
        solid(hex_rgb("#8d98ab")), sheet))
    layers.append(Layer(
        lambda x, y: sd_round_rect(x, y, sheet[0] + rim, sheet[1] + rim,
                                   sheet[2] - rim, sheet[3], max(0.35 - rim, 0.0)),
        vertical(hex_rgb("#ffffff"), hex_rgb("#e9edf3"), 1.0, 7.0), sheet))

    if size >= 32:
        line_half = max(0.16, 0.5 * px)
        for y_line, x_end in ((2.7, 8.6), (4.0, 7.6), (5.3, 7.0)):
            layers.append(Layer(
                (lambda yl, xe: lambda x, y: sd_capsule(x, y, 5.3, yl, xe, yl, line_half))(
                    y_line, x_end),
                solid(hex_rgb("#a9b4c6")), (4.8, y_line - 0.5, x_end + 0.5, y_line + 0.5)))

    # the plume, its quill tucked into the printer
    feather = Feather((6.4, 8.6), (14.8, 0.6), notches=size >= 48)
    fbox = (5.0, 0.0, 16.0, 9.0)
    layers.append(Layer(
        feather.vane,
        along(hex_rgb("#ffc04d"), hex_rgb("#f2552c"), 8.5, 6.5, 14.8, 0.6), fbox))
    min_half = 0.42 * px if small else 0.3 * px
    layers.append(Layer(
        # at tiny sizes a shaft through the vane only muddies it
        lambda x, y: feather.shaft(x, y, min_half, quill_only=small),
        solid(hex_rgb("#8a3415")), fbox))

    # printer body
    layers.append(Layer(
        lambda x, y: sd_round_rect(x, y, *body, body_r),
        vertical(hex_rgb("#4f8fd6"), hex_rgb("#24538f"), 7.0, body[3]), body))
    if not small:
        # lit top face; at tiny sizes the slot would leave only stray corners of it
        top_band = snap(8.5)[0]
        layers.append(Layer(
            lambda x, y: max(sd_round_rect(x, y, *body, body_r), y - top_band),
            solid(hex_rgb("#7fb2ea")), (body[0], body[1], body[2], top_band)))
    # intake slot the paper and quill disappear into
    slot = snap(3.4, 7.0, 12.6, 7.0 + max(0.3, px))
    layers.append(Layer(
        lambda x, y: sd_round_rect(x, y, *slot, 0.0),
        solid(hex_rgb("#1b3a66")), slot))

    if not small:
        # output slot and a printout coming out of it
        out_slot = snap(3.5, 10.4, 12.5, 11.2)
        layers.append(Layer(
            lambda x, y: sd_round_rect(x, y, *out_slot, 0.4),
            solid(hex_rgb("#16325a")), out_slot))
        out = snap(4.5, 10.8, 11.5, 15.2)
        layers.append(Layer(
            lambda x, y: sd_round_rect(x, y, *out, 0.3),
            solid(hex_rgb("#8d98ab")), out))
        layers.append(Layer(
            lambda x, y: sd_round_rect(x, y, out[0] + rim, out[1], out[2] - rim,
                                       out[3] - rim, max(0.3 - rim, 0.0)),
            vertical(hex_rgb("#dfe5ee"), hex_rgb("#ffffff"), 10.8, 12.5), out))
        for y_line, x_end in ((12.6, 10.0), (13.8, 8.8)):
            layers.append(Layer(
                (lambda yl, xe: lambda x, y: sd_capsule(
                    x, y, 6.0, yl, xe, yl, max(0.16, 0.5 * px)))(y_line, x_end),
                solid(hex_rgb("#a9b4c6")), (5.5, y_line - 0.5, x_end + 0.5, y_line + 0.5)))

    # ready light
    # a dot narrower than two pixels is centred on one pixel, else on a corner
    led = snap(13.0, 10.0 if not small else 10.5)
    led_r = 0.55
    if 2.0 * led_r < 1.5 * px:
        led = (led[0] - 0.5 * px, led[1] - 0.5 * px)
        led_r = 0.62 * px
    else:
        led_r = max(led_r, px)
    layers.append(Layer(
        lambda x, y: sd_circle(x, y, *led, led_r),
        solid(hex_rgb("#5ef08a")), (led[0] - 1, led[1] - 1, led[0] + 1, led[1] + 1)))
    return layers


def coverage(layer, x, y, px):
    d = layer.sdf(x, y)
    if layer.soft > 0.0:
        return min(max(0.5 - d / (2.0 * layer.soft), 0.0), 1.0)
    edge = 2.0 * px  # generous: some distances above are only estimates
    if d >= edge:
        return 0.0
    if d <= -edge:
        return 1.0
    step = px / SUPERSAMPLE
    first = -0.5 * px + 0.5 * step
    inside = 0
    for sj in range(SUPERSAMPLE):
        sy = y + first + sj * step
        for si in range(SUPERSAMPLE):
            if layer.sdf(x + first + si * step, sy) < 0.0:
                inside += 1
    return inside / float(SUPERSAMPLE * SUPERSAMPLE)


def render(size):
    """Return rows top to bottom of (r, g, b, a) bytes, straight alpha."""
    px = CANVAS / size
    layers = scene(size)
    rows = []
    for j in range(size):
        y = (j + 0.5) * px
        row = []
        for i in range(size):
            x = (i + 0.5) * px
            r = g = b = a = 0.0  # premultiplied accumulator
            for layer in layers:
                x0, y0, x1, y1 = layer.bbox
                margin = 2.0 * px + 2.0 * layer.soft
                if x < x0 - margin or x > x1 + margin or y < y0 - margin or y > y1 + margin:
                    continue
                cov = coverage(layer, x, y, px)
                if cov <= 0.0:
                    continue
                cr, cg, cb, ca = layer.colour(x, y)
                ca *= cov
                r = cr * ca + r * (1.0 - ca)
                g = cg * ca + g * (1.0 - ca)
                b = cb * ca + b * (1.0 - ca)
                a = ca + a * (1.0 - ca)
            if a <= 0.0:
                row.append((0, 0, 0, 0))
            else:
                row.append((to_byte(r / a), to_byte(g / a), to_byte(b / a), to_byte(a)))
        rows.append(row)
    return rows


def to_byte(v):
    return int(min(max(v, 0.0), 1.0) * 255.0 + 0.5)


# ---- encoders ----

def dib(rows):
    """32-bit BGRA bitmap plus 1-bit AND mask, as stored inside an ICO."""
    size = len(rows)
    mask_stride = (size + 31) // 32 * 4
    xor = bytearray()
    mask = bytearray()
    for row in reversed(rows):  # DIBs are bottom-up
        for r, g, b, a in row:
            xor += bytes((b, g, r, a))
        bits = bytearray(mask_stride)
        for i, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[i >> 3] |= 0x80 >> (i & 7)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0,
                         len(xor) + len(mask), 0, 0, 0, 0)
    return header + bytes(xor) + bytes(mask)


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def png(rows):
    size = len(rows)
    raw = bytearray()
    prev = bytes(size * 4)
    for row in rows:
        cur = bytes(c for pixel in row for c in pixel)
        # pick the filter with the smallest sum of residuals, per row
        best = None
        for ftype in range(5):
            out = bytearray(len(cur))
            for k, v in enumerate(cur):
                left = cur[k - 4] if k >= 4 else 0
                up = prev[k]
                ul = prev[k - 4] if k >= 4 else 0
                pred = (0, left, up, (left + up) >> 1, paeth(left, up, ul))[ftype]
                out[k] = (v - pred) & 0xFF
            score = sum(o if o < 128 else 256 - o for o in out)
            if best is None or score < best[0]:
                best = (score, ftype, out)
        raw.append(best[1])
        raw += best[2]
        prev = cur
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr)
            + png_chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + png_chunk(b"IEND", b""))


def ico(images):
    """images: list of (size, payload) in directory order."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, data in images:
        dim = 0 if size >= 256 else size  # 0 means 256
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + entries + b"".join(data for _, data in images)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "tsp.ico")
    images = [(s, dib(render(s))) for s in BMP_SIZES]
    images.append((PNG_SIZE, png(render(PNG_SIZE))))
    with open(target, "wb") as f:
        f.write(ico(images))
    print("wrote %s (%d bytes)" % (target, os.path.getsize(target)))


if __name__ == "__main__":
    main()
