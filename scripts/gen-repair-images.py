#!/usr/bin/env python3
"""Draws the images of the repair window, its comparison sheet and result dialogs.

img_Scan.gif and img_RepairIcon.png are shared with the main window and drawn by gen-images.sh.

Also draws the More Details sheet's close button (img_Close.png, img_ClosePress.png) and the
Create Bootable DMG sheet's Stop button (img_Stop.png, img_StopPressed.png, img_StopDisable.png).

Writes PNG and animated GIF files into resources/images/ (or the folder given as the first
argument). Pure Python (zlib only): shapes are signed-distance functions, sampled 4 times a pixel
for smooth edges, composited source-over. Run it again after changing a drawing; the output is
deterministic.
"""
import math
import os
import struct
import sys
import zlib

OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', 'resources', 'images')

SS = ((0.25, 0.25), (0.75, 0.25), (0.25, 0.75), (0.75, 0.75))


class Canvas:
    def __init__(self, w, h, bg=(0, 0, 0, 0)):
        self.w, self.h = w, h
        self.px = [list(bg) for _ in range(w * h)]

    def blend(self, x, y, rgba, cov):
        if cov <= 0:
            return
        p = self.px[y * self.w + x]
        sa = rgba[3] / 255.0 * cov
        da = p[3] / 255.0
        oa = sa + da * (1 - sa)
        if oa <= 0:
            return
        for i in range(3):
            p[i] = (rgba[i] * sa + p[i] * da * (1 - sa)) / oa
        p[3] = oa * 255.0

    def fill(self, sdf, paint, box=None):
        """sdf(x, y) <= 0 inside; paint(x, y) -> rgba. box = (x0, y0, x1, y1) limits the work."""
        x0, y0, x1, y1 = box if box else (0, 0, self.w, self.h)
        x0, y0 = max(0, int(x0) - 1), max(0, int(y0) - 1)
        x1, y1 = min(self.w, int(math.ceil(x1)) + 1), min(self.h, int(math.ceil(y1)) + 1)
        for y in range(y0, y1):
            for x in range(x0, x1):
                d = sdf(x + 0.5, y + 0.5)
                if d > 1.0:
                    continue
                if d < -1.0:
                    cov = 1.0
                else:
                    cov = sum(1 for dx, dy in SS if sdf(x + dx, y + dy) <= 0) / 4.0
                if cov:
                    self.blend(x, y, paint(x + 0.5, y + 0.5), cov)

    def copy(self):
        c = Canvas(self.w, self.h)
        c.px = [list(p) for p in self.px]
        return c


# -- shapes -------------------------------------------------------------------------------------
def rrect(x, y, w, h, r):
    cx, cy, hx, hy = x + w / 2, y + h / 2, w / 2 - r, h / 2 - r

    def f(px, py):
        qx, qy = abs(px - cx) - hx, abs(py - cy) - hy
        return math.hypot(max(qx, 0), max(qy, 0)) + min(max(qx, qy), 0) - r
    return f, (x, y, x + w, y + h)


def circle(cx, cy, r):
    return (lambda px, py: math.hypot(px - cx, py - cy) - r), (cx - r, cy - r, cx + r, cy + r)


def ring(cx, cy, r, t):
    return (lambda px, py: abs(math.hypot(px - cx, py - cy) - r) - t / 2), (cx - r - t, cy - r - t, cx + r + t, cy + r + t)


def segment(ax, ay, bx, by, t):
    def f(px, py):
        vx, vy, wx, wy = bx - ax, by - ay, px - ax, py - ay
        k = max(0.0, min(1.0, (wx * vx + wy * vy) / (vx * vx + vy * vy or 1)))
        return math.hypot(wx - vx * k, wy - vy * k) - t / 2
    return f, (min(ax, bx) - t, min(ay, by) - t, max(ax, bx) + t, max(ay, by) + t)


def polyline(pts, t):
    segs = [segment(*pts[i], *pts[i + 1], t)[0] for i in range(len(pts) - 1)]
    xs, ys = [p[0] for p in pts], [p[1] for p in pts]
    return (lambda px, py: min(s(px, py) for s in segs)), (min(xs) - t, min(ys) - t, max(xs) + t, max(ys) + t)


def polygon(pts):
    n = len(pts)

    def f(px, py):
        d = min(segment(*pts[i], *pts[(i + 1) % n], 0)[0](px, py) for i in range(n))
        inside = False
        j = n - 1
        for i in range(n):
            xi, yi = pts[i]
            xj, yj = pts[j]
            if (yi > py) != (yj > py) and px < (xj - xi) * (py - yi) / (yj - yi) + xi:
                inside = not inside
            j = i
        return -d if inside else d
    xs, ys = [p[0] for p in pts], [p[1] for p in pts]
    return f, (min(xs), min(ys), max(xs), max(ys))


def intersect(a, b):
    return (lambda px, py: max(a[0](px, py), b[0](px, py))), a[1]


def subtract(a, b):
    return (lambda px, py: max(a[0](px, py), -b[0](px, py))), a[1]


# -- paints -------------------------------------------------------------------------------------
def solid(rgba):
    rgba = tuple(rgba) + ((255,) if len(rgba) == 3 else ())
    return lambda x, y: rgba


def mix(a, b, t):
    t = max(0.0, min(1.0, t))
    a = tuple(a) + ((255,) if len(a) == 3 else ())
    b = tuple(b) + ((255,) if len(b) == 3 else ())
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(4))


def vgrad(y0, y1, stops):
    """stops: list of (t, rgb) sorted by t."""
    def p(x, y):
        t = (y - y0) / float(y1 - y0 or 1)
        for i in range(len(stops) - 1):
            if t <= stops[i + 1][0]:
                a, b = stops[i], stops[i + 1]
                return mix(a[1], b[1], (t - a[0]) / ((b[0] - a[0]) or 1))
        return mix(stops[-1][1], stops[-1][1], 0)
    return p


def radial(cx, cy, r, inner, outer):
    return lambda x, y: mix(inner, outer, math.hypot(x - cx, y - cy) / r)


def shape(c, s, paint):
    c.fill(s[0], paint, s[1])


# -- writers ------------------------------------------------------------------------------------
def write_png(c, name):
    raw = bytearray()
    for y in range(c.h):
        raw.append(0)
        for x in range(c.w):
            p = c.px[y * c.w + x]
            raw.extend(max(0, min(255, int(round(v)))) for v in p)

    def chunk(t, d):
        return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
    data = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', c.w, c.h, 8, 6, 0, 0, 0))
    data += chunk(b'IDAT', zlib.compress(bytes(raw), 9)) + chunk(b'IEND', b'')
    with open(os.path.join(OUT, name), 'wb') as f:
        f.write(data)


def lzw(indices):
    clear, eoi = 256, 257
    out, acc, nbits = bytearray(), 0, 0

    def emit(code, size):
        nonlocal acc, nbits
        acc |= code << nbits
        nbits += size
        while nbits >= 8:
            out.append(acc & 0xff)
            acc >>= 8
            nbits -= 8
    table = {(i,): i for i in range(256)}
    nxt, size = 258, 9
    emit(clear, size)
    w = ()
    for k in indices:
        wk = w + (k,)
        if wk in table:
            w = wk
            continue
        emit(table[w], size)
        if nxt < 4096:
            table[wk] = nxt
            nxt += 1
            if nxt > (1 << size) and size < 12:
                size += 1
        else:
            emit(clear, size)
            table = {(i,): i for i in range(256)}
            nxt, size = 258, 9
        w = (k,)
    if w:
        emit(table[w], size)
    emit(eoi, size)
    if nbits:
        out.append(acc & 0xff)
    return bytes(out)


def write_gif(frames, name, delay_cs, matte):
    """Frames share one palette; index 0 is transparent; partly covered pixels go onto `matte`."""
    def flat(p):
        a = p[3] / 255.0
        return tuple(int(round(p[i] * a + matte[i] * (1 - a))) for i in range(3))
    counts = {}
    for fr in frames:
        for p in fr.px:
            if p[3] >= 40:
                q = tuple(v >> 3 for v in flat(p))
                counts[q] = counts.get(q, 0) + 1
    pal = [(0, 0, 0)] + [tuple((v << 3) + 4 for v in q) for q, _ in sorted(counts.items(), key=lambda kv: -kv[1])[:255]]
    while len(pal) < 256:
        pal.append((0, 0, 0))
    cache = {}

    def index(p):
        if p[3] < 40:
            return 0
        rgb = flat(p)
        if rgb not in cache:
            cache[rgb] = min(range(1, 256), key=lambda i: sum((pal[i][k] - rgb[k]) ** 2 for k in range(3)))
        return cache[rgb]
    w, h = frames[0].w, frames[0].h
    data = bytearray(b'GIF89a' + struct.pack('<HHBBB', w, h, 0xF7, 0, 0))
    for rgb in pal:
        data.extend(rgb)
    data.extend(b'\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00')
    for fr in frames:
        data.extend(b'\x21\xF9\x04' + struct.pack('<BHB', 0x09, delay_cs, 0) + b'\x00')
        data.extend(b'\x2C' + struct.pack('<HHHHB', 0, 0, w, h, 0))
        data.append(8)
        enc = lzw([index(p) for p in fr.px])
        for i in range(0, len(enc), 255):
            block = enc[i:i + 255]
            data.append(len(block))
            data.extend(block)
        data.append(0)
    data.append(0x3B)
    with open(os.path.join(OUT, name), 'wb') as f:
        f.write(data)


# -- drawings -----------------------------------------------------------------------------------
BLUE = (52, 120, 220)
GREEN = (40, 170, 70)
RED = (215, 45, 40)


def strip():
    c = Canvas(16, 46)
    shape(c, rrect(-2, 0, 20, 46, 0), vgrad(0, 46, [(0, (250, 250, 250)), (0.55, (226, 228, 232)), (1, (200, 203, 209))]))
    shape(c, rrect(-2, 45, 20, 1, 0), solid((160, 163, 170)))
    shape(c, rrect(-2, 0, 20, 1, 0), solid((255, 255, 255)))
    write_png(c, 'img_TopPixmap.png')


def panel():
    c = Canvas(640, 300)
    shape(c, rrect(1, 1, 638, 298, 14), solid((150, 155, 165)))
    shape(c, rrect(2, 2, 636, 296, 13), vgrad(0, 300, [(0, (255, 255, 255)), (1, (238, 241, 246))]))
    shape(c, rrect(2, 2, 636, 62, 13), vgrad(0, 62, [(0, (252, 252, 253)), (1, (234, 237, 243))]))
    shape(c, rrect(20, 64, 600, 1, 0), solid((205, 210, 218)))
    write_png(c, 'img_MainScreenWindow.png')


def state(name, inner, outer):
    c = Canvas(16, 16)
    shape(c, circle(8, 8, 7.2), solid((0, 0, 0, 70)))
    shape(c, circle(8, 8, 6.5), radial(6.5, 5.5, 9, inner, outer))
    shape(c, intersect(circle(8, 5.8, 4.3), circle(8, 8, 6)), solid((255, 255, 255, 95)))
    write_png(c, name)


def dot(name, rgb):
    c = Canvas(16, 16)
    shape(c, circle(8, 8, 5.5), radial(7, 6.5, 7, mix(rgb, (255, 255, 255), 0.45)[:3], rgb))
    write_png(c, name)


def check(name):
    c = Canvas(20, 21)
    shape(c, circle(10, 10.5, 8.5), radial(8, 8, 11, (120, 215, 120), (30, 150, 55)))
    shape(c, polyline([(5.8, 10.8), (8.8, 13.8), (14.2, 7.4)], 2.4), solid((255, 255, 255)))
    write_png(c, name)


def uncheck(name):
    c = Canvas(20, 21)
    shape(c, circle(10, 10.5, 8.5), radial(8, 8, 11, (245, 120, 110), (195, 35, 30)))
    shape(c, segment(6.8, 7.3, 13.2, 13.7, 2.4), solid((255, 255, 255)))
    shape(c, segment(13.2, 7.3, 6.8, 13.7, 2.4), solid((255, 255, 255)))
    write_png(c, name)


def dash(name):
    c = Canvas(20, 21)
    shape(c, polygon([(10, 2), (19, 18.5), (1, 18.5)]), vgrad(2, 19, [(0, (255, 214, 90)), (1, (236, 150, 20))]))
    shape(c, segment(10, 7.5, 10, 12.5, 2.2), solid((70, 50, 10)))
    shape(c, circle(10, 15.6, 1.25), solid((70, 50, 10)))
    write_png(c, name)


def close_button(name, top, bottom, cross):
    """The More Details sheet's close button, drawn for its black title strip."""
    c = Canvas(16, 16)
    shape(c, circle(8, 8, 7.6), solid((150, 150, 150)))
    shape(c, circle(8, 8, 6.8), vgrad(1, 15, [(0, top), (1, bottom)]))
    shape(c, segment(5.3, 5.3, 10.7, 10.7, 1.8), solid(cross))
    shape(c, segment(10.7, 5.3, 5.3, 10.7, 1.8), solid(cross))
    write_png(c, name)


def round_button(name, top, bottom, border, shine=True):
    c = Canvas(100, 32)
    shape(c, rrect(0.5, 0.5, 99, 31, 15.5), solid(border))
    shape(c, rrect(1.5, 1.5, 97, 29, 14.5), vgrad(1, 31, [(0, top), (1, bottom)]))
    if shine:
        shape(c, rrect(4, 2.5, 92, 12, 6), solid((255, 255, 255, 90)))
    write_png(c, name)


def go_back(name, top, bottom, arrow):
    c = Canvas(23, 23)
    shape(c, circle(11.5, 11.5, 11), solid((110, 115, 125)))
    shape(c, circle(11.5, 11.5, 10), vgrad(1, 22, [(0, top), (1, bottom)]))
    shape(c, polygon([(5, 11.5), (11, 6), (11, 9.3), (17.5, 9.3), (17.5, 13.7), (11, 13.7), (11, 17)]), solid(arrow))
    write_png(c, name)


def stop_button(name, top, bottom, ring_col, mark):
    """The Create Bootable DMG sheet's Stop button: a round button with a square stop mark."""
    c = Canvas(32, 32)
    shape(c, circle(16, 16.8, 15.2), solid((0, 0, 0, 45)))
    shape(c, circle(16, 16, 15), solid(ring_col))
    shape(c, circle(16, 16, 13.8), vgrad(2, 30, [(0, top), (1, bottom)]))
    shape(c, intersect(circle(16, 10, 11), circle(16, 16, 13)), solid((255, 255, 255, 70)))
    shape(c, rrect(10.5, 10.5, 11, 11, 2), solid(mark))
    write_png(c, name)


def hard_drive(c, ox, oy, s, sel):
    """A 3.5-inch drive seen from above, in a box s pixels wide."""
    body = [(0, (200, 205, 214)), (1, (150, 156, 168))] if not sel else [(0, (150, 195, 250)), (1, (60, 125, 215))]
    shape(c, rrect(ox + s * 0.06, oy + s * 0.22, s * 0.88, s * 0.6, s * 0.08), solid((80, 85, 95) if not sel else (30, 70, 150)))
    shape(c, rrect(ox + s * 0.08, oy + s * 0.24, s * 0.84, s * 0.56, s * 0.07), vgrad(oy + s * 0.24, oy + s * 0.8, body))
    shape(c, rrect(ox + s * 0.1, oy + s * 0.62, s * 0.8, s * 0.14, s * 0.04), solid((90, 95, 105) if not sel else (25, 60, 130)))
    shape(c, circle(ox + s * 0.8, oy + s * 0.69, s * 0.035), solid((120, 230, 120)))
    shape(c, rrect(ox + s * 0.14, oy + s * 0.28, s * 0.72, s * 0.05, s * 0.02), solid((255, 255, 255, 110)))


def usb_stick(c, ox, oy, s, sel):
    shape(c, rrect(ox + s * 0.62, oy + s * 0.36, s * 0.3, s * 0.28, s * 0.03), solid((190, 195, 200)))
    shape(c, rrect(ox + s * 0.7, oy + s * 0.42, s * 0.06, s * 0.06, 0), solid((90, 95, 100)))
    shape(c, rrect(ox + s * 0.7, oy + s * 0.52, s * 0.06, s * 0.06, 0), solid((90, 95, 100)))
    col = [(0, (255, 170, 70)), (1, (220, 110, 20))] if not sel else [(0, (150, 195, 250)), (1, (60, 125, 215))]
    shape(c, rrect(ox + s * 0.06, oy + s * 0.28, s * 0.6, s * 0.44, s * 0.1), solid((120, 70, 20) if not sel else (30, 70, 150)))
    shape(c, rrect(ox + s * 0.08, oy + s * 0.3, s * 0.56, s * 0.4, s * 0.09), vgrad(oy + s * 0.3, oy + s * 0.7, col))
    shape(c, rrect(ox + s * 0.12, oy + s * 0.33, s * 0.48, s * 0.08, s * 0.04), solid((255, 255, 255, 100)))


def list_icons():
    for name, fn, sel in (('img_Volume.png', hard_drive, False), ('img_HardDriveSelect.png', hard_drive, True),
                          ('img_Removable.png', usb_stick, False), ('img_RemovableSelect.png', usb_stick, True)):
        c = Canvas(32, 32)
        fn(c, 0, 0, 32, sel)
        write_png(c, name)


def volume_scene(angle=None):
    """The big drive picture; with an angle, a magnifier circles over it and a scan line sweeps."""
    c = Canvas(245, 219)
    shape(c, rrect(24, 178, 200, 18, 9), solid((0, 0, 0, 35)))
    shape(c, rrect(22, 40, 200, 140, 16), solid((95, 100, 110)))
    shape(c, rrect(24, 42, 196, 136, 15), vgrad(42, 178, [(0, (232, 235, 240)), (0.5, (196, 201, 210)), (1, (160, 166, 178))]))
    shape(c, circle(104, 104, 50), solid((120, 126, 138)))
    shape(c, circle(104, 104, 48), radial(88, 86, 70, (250, 251, 253), (170, 176, 188)))
    for r in (40, 31, 22):
        shape(c, ring(104, 104, r, 0.8), solid((140, 146, 160, 110)))
    shape(c, circle(104, 104, 9), solid((110, 115, 128)))
    shape(c, circle(104, 104, 4), solid((215, 218, 225)))
    shape(c, segment(190, 60, 135, 120, 7), solid((85, 90, 100)))
    shape(c, circle(190, 60, 9), solid((110, 115, 125)))
    shape(c, circle(190, 60, 4), solid((200, 204, 212)))
    shape(c, rrect(34, 158, 176, 12, 4), solid((70, 75, 85)))
    shape(c, circle(200, 164, 3), solid((110, 235, 120)))
    for i in range(8):
        shape(c, rrect(40 + i * 12, 161, 7, 6, 1), solid((200, 170, 60)))
    if angle is not None:
        sx = 30 + (math.sin(angle) * 0.5 + 0.5) * 185
        shape(c, rrect(sx - 1.5, 44, 3, 132, 1.5), solid((BLUE[0], BLUE[1], BLUE[2], 150)))
        shape(c, rrect(sx - 12, 44, 24, 132, 8), solid((BLUE[0], BLUE[1], BLUE[2], 40)))
        mx, my = 118 + math.cos(angle) * 46, 98 + math.sin(angle * 2) * 26
        shape(c, segment(mx + 19, my + 19, mx + 44, my + 44, 9), solid((60, 45, 30)))
        shape(c, circle(mx, my, 22), solid((220, 235, 255, 80)))
        shape(c, ring(mx, my, 23, 5), vgrad(my - 25, my + 25, [(0, (120, 125, 135)), (1, (60, 65, 75))]))
        shape(c, intersect(circle(mx - 6, my - 7, 10), circle(mx, my, 20)), solid((255, 255, 255, 90)))
    return c


def volume_pictures():
    write_png(volume_scene(), 'img_VolumeScan.png')
    frames = [volume_scene(2 * math.pi * i / 12) for i in range(12)]
    write_gif(frames, 'img_VolumeScan.gif', 9, (235, 235, 235))


def disk_details():
    c = Canvas(36, 36)
    hard_drive(c, 0, 0, 32, False)
    shape(c, circle(26, 26, 9), solid((30, 80, 170)))
    shape(c, circle(26, 26, 8), radial(24, 23, 11, (120, 180, 250), (40, 100, 200)))
    shape(c, rrect(24.8, 24.5, 2.4, 6.5, 0.8), solid((255, 255, 255)))
    shape(c, circle(26, 21.6, 1.4), solid((255, 255, 255)))
    write_png(c, 'img_DiskDetails.png')


def gear(c, cx, cy, r, teeth, col, hole):
    def f(px, py):
        a = math.atan2(py - cy, px - cx)
        rr = r * (0.82 + 0.18 * (1 if math.cos(a * teeth) > 0 else 0))
        return math.hypot(px - cx, py - cy) - rr
    shape(c, subtract((f, (cx - r, cy - r, cx + r, cy + r)), circle(cx, cy, hole)), col)


def configuration():
    c = Canvas(36, 36)
    gear(c, 15, 15, 13, 8, vgrad(2, 28, [(0, (170, 176, 188)), (1, (100, 106, 118))]), 4.5)
    gear(c, 26, 26, 8.5, 7, vgrad(18, 34, [(0, (120, 180, 250)), (1, (40, 100, 200))]), 3)
    write_png(c, 'img_Configuration.png')


def information():
    c = Canvas(72, 72)
    shape(c, circle(36, 37.5, 33), solid((0, 0, 0, 40)))
    shape(c, circle(36, 36, 32), solid((30, 80, 170)))
    shape(c, circle(36, 36, 30.5), radial(30, 26, 46, (130, 190, 255), (35, 95, 200)))
    shape(c, intersect(circle(36, 22, 26), circle(36, 36, 29)), solid((255, 255, 255, 55)))
    shape(c, rrect(31.5, 30, 9, 26, 2.5), solid((255, 255, 255)))
    shape(c, circle(36, 20, 5), solid((255, 255, 255)))
    write_png(c, 'img_InformationIcon.png')


def main():
    os.makedirs(OUT, exist_ok=True)
    strip()
    panel()
    state('img_WhiteState.png', (255, 255, 255), (200, 204, 212))
    state('img_GreenState.png', (150, 240, 150), (30, 150, 50))
    state('img_RedState.png', (255, 150, 140), (200, 30, 25))
    dot('img_Red.png', RED)
    dot('img_Green.png', GREEN)
    check('img_CheckMark.png')
    uncheck('img_UnCheckMark.png')
    dash('img_DashMark.png')
    round_button('img_RoundButtonPressed.png', (254, 254, 254), (214, 218, 226), (140, 146, 158))
    round_button('img_RoundButton.png', (235, 244, 255), (170, 200, 240), (80, 120, 190))
    round_button('img_RoundButtonDisable.png', (222, 223, 226), (198, 200, 205), (170, 172, 178), False)
    go_back('img_GoBack.png', (252, 252, 253), (205, 209, 216), (70, 75, 85))
    go_back('img_GoBackPressed.png', (190, 196, 206), (150, 156, 168), (30, 35, 45))
    go_back('img_GoBackDisable.png', (236, 236, 236), (220, 220, 220), (175, 175, 175))
    close_button('img_Close.png', (235, 235, 238), (185, 188, 195), (60, 60, 66))
    close_button('img_ClosePress.png', (255, 135, 120), (205, 45, 35), (90, 10, 5))
    stop_button('img_Stop.png', (250, 120, 110), (200, 35, 30), (150, 30, 25), (255, 255, 255))
    stop_button('img_StopPressed.png', (200, 60, 50), (140, 20, 15), (110, 20, 15), (235, 210, 208))
    stop_button('img_StopDisable.png', (232, 232, 234), (205, 206, 210), (175, 176, 180), (168, 169, 174))
    list_icons()
    volume_pictures()
    disk_details()
    configuration()
    information()


if __name__ == '__main__':
    main()
