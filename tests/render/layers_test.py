#!/usr/bin/env python3
"""The layer operations of an 8-bit project drawn by the compositor on lavapipe against the
Debian ffmpeg filters they reproduce: a layer placed into the frame, rotation in the
filter's integer arithmetic, and scaling in the scaler's, with the filters of its own
generator. The mismatch counts are printed at the end.

usage: layers_test.py DRIVER LVP_ICD_JSON plain|validated
"""
import math
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from framelib import ffmpeg, picture_pass, random_rgba  # noqa: E402
from ops_test import SIZES, Ops, op, table, tearDownModule  # noqa: E402,F401
from scaler import scale_words  # noqa: E402


class Layers(Ops):
    def layer(self, w, h, lw, lh):
        """A random layer picture of its own size, its handle next to the frames of (w, h)."""
        data = random_rgba(lw, lh, lw * 13 + lh)
        handle = self.handle(w, h, 7)
        self.assertEqual(self.d.put(handle, lw, lh, data), {"ok": True})
        return handle, data


class Placement(Layers):
    def test_shifted_layers_match_overlay_and_pad(self):
        for w, h in SIZES:
            main = self.frame(w, h)
            lw, lh = w // 2 + 3, h // 3 + 1
            handle, layer = self.layer(w, h, lw, lh)
            for dx, dy in [(5, 3), (-4, -2), (w - lw // 2, h - 2)]:
                with self.subTest(size=(w, h), shift=(dx, dy), method="overlay"):
                    want = ffmpeg([(main, w, h, "rgba"), (layer, lw, lh, "rgba")], w, h,
                                  f"[0][1]overlay=x={dx}:y={dy}:format=rgb", "rgba")
                    got = self.draw(w, h, picture_pass(handle=self.handle(w, h)),
                                    op(37, (0, 0, dx, dy), handle=handle))
                    self.compare(f"37 overlay {dx},{dy} {w}x{h}", got, want)
                with self.subTest(size=(w, h), shift=(dx, dy), method="pad"):
                    # pad places a whole picture inside the frame: the layer is cut to the
                    # part that lands there first.
                    cx, cy = max(-dx, 0), max(-dy, 0)
                    px, py = max(dx, 0), max(dy, 0)
                    cw, ch = min(lw - cx, w - px), min(lh - cy, h - py)
                    want = ffmpeg([(layer, lw, lh)], w, h,
                                  f"crop=w={cw}:h={ch}:x={cx}:y={cy},"
                                  f"pad=w={w}:h={h}:x={px}:y={py}:color=black@0")
                    got = self.draw(w, h, picture_pass(handle=self.handle(w, h)),
                                    op(37, (2, 1, dx, dy), handle=handle))
                    self.compare(f"37 pad {dx},{dy} {w}x{h}", got, want)

    def test_a_layer_wholly_outside_leaves_the_base(self):
        w, h = SIZES[0]
        main = self.frame(w, h)
        handle, _ = self.layer(w, h, 5, 4)
        for method, base, want in [(0, 0, main), (0, 1, bytes(4 * w * h)),
                                   (2, 0, main), (2, 1, bytes(4 * w * h))]:
            with self.subTest(method=method, base=base):
                got = self.draw(w, h, picture_pass(handle=self.handle(w, h)),
                                op(37, (method, base, w + 3, -9), handle=handle))
                self.assertEqual(got, want)


# The rotate filter's fixed point: angles times 2^20, sine by its own Taylor series.
FIXP, FIXP2, INT_PI = 1 << 16, 1 << 20, 3294199


def cdiv(a, b):
    """C's integer division, toward zero."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def int_sin(a):
    if a < 0:
        a = INT_PI - a
    a %= 2 * INT_PI
    if a >= INT_PI * 3 // 2:
        a -= 2 * INT_PI
    if a >= INT_PI // 2:
        a = INT_PI - a
    a2 = cdiv(a * a, FIXP2)
    res = 0
    for i in range(2, 11, 2):
        res += a
        a = cdiv(-a * a2, FIXP2 * i * (i + 1))
    return (res + 8) >> 4


def rotation(angle, inw, inh):
    """What the page hands the rotation: the output size, the block and the filter's graph."""
    s, c = math.sin(angle), math.cos(angle)
    ow = int(max(0, inh * s) + max(0, -inw * c) + max(0, inw * c) + max(0, -inh * s) + 0.5)
    oh = int(max(0, -inh * c) + max(0, -inw * s) + max(0, inh * c) + max(0, inw * s) + 0.5)
    a = int(angle * FIXP2)
    si, co = int_sin(a), int_sin(a + INT_PI // 2)
    x0 = cdiv(-(oh - 1) * si, 2) + cdiv(-(ow - 1) * co, 2) + cdiv(FIXP * (inw - 1), 2)
    y0 = cdiv(-(oh - 1) * co, 2) + cdiv((ow - 1) * si, 2) + cdiv(FIXP * (inh - 1), 2)
    rows = [(co, si, inw, inh), (x0 >> 16, x0 & 65535, y0 >> 16, y0 & 65535)]
    return ow, oh, rows


class Rotation(Layers):
    def test_rotation_matches_rotate_bilinear_and_nearest(self):
        for w, h in SIZES:
            img = self.frame(w, h)
            for angle in (0.3, -1.1, 2.5, 4.0):
                ow, oh, rows = rotation(angle, w, h)
                for bilinear in (1, 0):
                    with self.subTest(size=(w, h), angle=angle, bilinear=bilinear):
                        want = ffmpeg([(img, w, h)], ow, oh,
                                      f"rotate={angle}:c=none:ow=rotw({angle}):oh=roth({angle})"
                                      f":bilinear={bilinear}")
                        got = self.draw(ow, oh, op(38, *rows, (1 - bilinear,),
                                                   handle=self.handle(w, h)))
                        self.compare(f"38 rotate {angle} bilinear {bilinear} {w}x{h}", got, want)


class Scaling(Layers):
    def source(self, w, h):
        """A frame of the tests' sizes, else a random picture of its own put for the case."""
        if (w, h) in SIZES:
            return self.handle(w, h), self.frame(w, h)
        return self.layer(*SIZES[0], w, h)

    def test_scaling_matches_scale_up_down_and_at_odd_sizes(self):
        # Up and down by various factors, one axis alone, odd sizes, chroma from pixel pairs
        # (at most half the width), a filter of over a hundred taps, and a source of four rows
        # whose vertical filter has two taps.
        cases = [(37, 23, 80, 51), (37, 23, 11, 7), (37, 23, 37, 61), (37, 23, 100, 23),
                 (33, 17, 16, 9), (20, 4, 20, 9), (1920, 1080, 1280, 720),
                 (1920, 1080, 960, 540), (1920, 1080, 2401, 1351), (1920, 1080, 73, 41)]
        for sw, sh, dw, dh in cases:
            handle, img = self.source(sw, sh)
            graph = f"scale={dw}:{dh}"
            if sw % 2:
                # Chroma of pairs reads one pixel past an odd row; the renderer takes the last
                # pixel again, so ffmpeg's input row carries a copy of it there.
                img = b"".join(img[4 * y * sw:4 * (y + 1) * sw] + img[4 * (y + 1) * sw - 4:
                                                                      4 * (y + 1) * sw]
                               for y in range(sh))
                graph = f"crop={sw}:{sh}:0:0," + graph
            (rows, tab), (cols, vtab) = scale_words(sw, sh, dw, dh)
            with self.subTest(source=(sw, sh), output=(dw, dh)):
                want = ffmpeg([(img, sw + sw % 2, sh, "rgba")], dw, dh, graph, "rgba")
                got = self.draw(dw, dh,
                                picture_pass(handle=handle, output=1, out_w=sw, out_h=sh),
                                op(43, *rows, tables=table(tab), input=1, output=2, out_w=dw,
                                   out_h=sh),
                                op(44, *cols, tables=table(vtab), input=2, out_w=dw, out_h=dh))
                self.compare(f"43+44 scale {sw}x{sh} to {dw}x{dh}", got, want)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
