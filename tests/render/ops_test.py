#!/usr/bin/env python3
"""The image operations of an 8-bit project drawn by the compositor on lavapipe against the
Debian ffmpeg filters they reproduce, on random frames of an odd size and of 1080p: the blur
with every margin (direct sums, sums built by doubling, the compute blur), lookup tables, every blend mode and the overlay, masked and alpha merges,
shifts, sampling at a computed coordinate, displacement, mosaic and the directional blur. The
mismatch counts of each kind are printed at the end. With "validated" the driver runs under the
Khronos validation layer, which must report nothing.

usage: ops_test.py DRIVER LVP_ICD_JSON plain|validated
"""
import math
import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from framelib import CODE8, chain, check_drivers, driver, f32, ffmpeg, picture_pass  # noqa: E402
from framelib import random_rgba  # noqa: E402
from vncf1 import Frame, Pass  # noqa: E402

SIZES = [(37, 23), (1920, 1080)]
FIGURES = []


def ku(*rows, stage8=True):
    """A uniform block from rows k[0], k[1], … of up to four values."""
    out = [0.0] * 44
    for i, row in enumerate(rows):
        for j, v in enumerate(row):
            out[4 * i + j] = float(v)
    out[40] = 1.0 if stage8 else 0.0
    return out


def op(kind, *rows, stage8=True, **kw):
    return Pass(kind=kind, uni=ku(*rows, stage8=stage8), **kw)


def table(values):
    """Table values padded to whole rows of 33."""
    values = [float(v) for v in values]
    return values + [0.0] * (-len(values) % 33)


class Ops(unittest.TestCase):
    """One driver for the class; the sources of each size are put once."""

    @classmethod
    def setUpClass(cls):
        cls.d = driver()
        cls.frames = {}

    def frame(self, w, h, n=0):
        """Random frame n of the size; its source handle is handle(w, h, n)."""
        key = (w, h, n)
        if key not in self.frames:
            self.frames[key] = random_rgba(w, h, w * 7 + n)
            self.assertEqual(self.d.put(self.handle(w, h, n), w, h, self.frames[key]),
                             {"ok": True})
        return self.frames[key]

    @staticmethod
    def handle(w, h, n=0):
        """Each size its own sources, so one test's frames never replace another's."""
        return 1 + n + 10 * SIZES.index((w, h))

    def draw(self, w, h, *passes):
        got = self.d.submit(Frame(width=w, height=h, mode=CODE8, segs=[chain(*passes)]))
        self.assertEqual(got.get("ok"), True, got)
        _, data = self.d.finish()
        return data

    def compare(self, what, got, want, codes=0, per_bytes=None):
        """Equal bytes, or at most `codes` apart on at most one byte in `per_bytes`; the figure
        goes to the closing list."""
        self.assertEqual(len(got), len(want), what)
        diffs = [(i, a, b) for i, (a, b) in enumerate(zip(got, want)) if a != b]
        worst = max((abs(a - b) for _, a, b in diffs), default=0)
        FIGURES.append(f"{what}: {len(diffs)} of {len(want)} bytes differ, at most {worst}")
        if not diffs:
            return
        allowed = max(1, len(want) // per_bytes) if per_bytes else 0
        if worst > codes or len(diffs) > allowed:
            self.fail(f"{what}: {len(diffs)} of {len(want)} bytes differ (at most {worst}): "
                      f"{diffs[:5]}")


def gblur_params(sigma, tail):
    """What the page hands the blur: ν, the axis postscale, the taps (the weight past them under
    `tail`) and the table ν^i."""
    lam = sigma * sigma / 2
    dnu = (1 + 2 * lam - math.sqrt(1 + 4 * lam)) / (2 * lam)
    nu = f32(dnu)
    taps = 0
    while nu ** (taps + 1) >= tail:
        taps += 1
    return nu, f32(dnu / lam), taps, table(nu ** i for i in range(taps + 1))


def gblur_passes(sigma, edge, margin, src, tail=1e-5):
    """Rows forward, rows backward, columns forward, columns backward into the working target."""
    nu, post, taps, tab = gblur_params(sigma, tail)
    every = (1, 1, 1, 1)
    k2 = (edge, margin, nu, post)
    return [op(21, (0, taps, 0, 0), every, k2, input=src, output=2, tables=tab),
            op(21, (0, taps, 1, 0), every, k2, input=2, input2=src, output=3, tables=tab),
            op(21, (1, taps, 0, 0), every, k2, input=3, output=4, tables=tab),
            op(21, (1, taps, 1, 1), every, k2, input=4, input2=3, output=0, tables=tab)]


def gblur_graphs(w, h, sigma, m):
    """The filter with each margin as (name, edge mode, graph): none (the filter's own edge
    repeat), the graph's transparent pad, and the pad smeared by fillborders."""
    pad = f"pad=w=iw+{2 * m}:h=ih+{2 * m}:x={m}:y={m}:color=black@0"
    crop = f"crop=w={w}:h={h}:x={m}:y={m}"
    smear = f"fillborders=left={m}:right={m}:top={m}:bottom={m}:mode=smear"
    blur = f"gblur=sigma={sigma}:steps=1"
    return [("repeat", 1, blur), ("pad", 2, f"{pad},{blur},{crop}"),
            ("smear", 3, f"{pad},{smear},{blur},{crop}")]


class Blur(Ops):
    def test_the_blur_matches_gblur_with_every_margin(self):
        # Margins: none (the filter's own edge repeat), the graph's transparent pad, and the pad
        # smeared by fillborders; each narrower than the blur's reach, so its end is passed.
        # With the weight past the taps under 1e-5 that tail alone moves a value by up to
        # 255·4e-5, a code now and then; under 1e-8 only the two float sums still differ.
        for w, h in SIZES:
            img = self.frame(w, h)
            for sigma, m in [(0.5, 2), (2, 5), (8, 24)]:
                for name, edge, graph in gblur_graphs(w, h, sigma, m):
                    want = ffmpeg([(img, w, h)], w, h, graph)
                    for tail, per_bytes in [(1e-5, 100), (1e-8, 5000)]:
                        with self.subTest(size=(w, h), sigma=sigma, margin=name, tail=tail):
                            got = self.draw(w, h, picture_pass(handle=self.handle(w, h), output=1),
                                            *gblur_passes(sigma, edge, m, 1, tail))
                            self.compare(f"21 gblur σ {sigma} {name} tail {tail} {w}x{h}", got,
                                         want, codes=1, per_bytes=per_bytes)


def doubling_passes(sigma, edge, margin, src, tail):
    """The same blur with its sums built by doubling: log2 of the taps passes a direction.
    Rows forward into slots 2 and 3, rows backward into 4 and 5, columns forward into 2 and 3,
    columns backward into 6 and 7, the last into the working target."""
    nu, post, taps, _ = gblur_params(sigma, tail)
    steps = max(1, math.ceil(math.log2(taps + 1)))
    every = (1, 1, 1, 1)
    k2 = (edge, margin, nu, post)
    passes = []

    def direction(axis, backward, cur, axis_in, fwd, slots, final):
        for j in range(steps):
            last = j == steps - 1
            out = 0 if last and final else slots[j % 2]
            n = 1 << j
            passes.append(op(36, (axis, backward, n, f32(nu ** n)), every, k2,
                             (1 if last else 0, 1 if last and final else 0),
                             input=cur, input2=axis_in, input3=fwd, output=out))
            cur = out
        return cur

    fwd = direction(0, 0, src, src, 0, (2, 3), False)
    rows = direction(0, 1, fwd, src, fwd, (4, 5), False)
    fwd = direction(1, 0, rows, rows, 0, (2, 3), False)
    direction(1, 1, fwd, rows, fwd, (6, 7), True)
    return passes


class LargeBlur(Ops):
    def test_the_doubled_blur_matches_gblur_with_every_margin(self):
        for w, h in SIZES:
            img = self.frame(w, h)
            for sigma, m in [(2, 5), (8, 24), (30, 90)]:
                for name, edge, graph in gblur_graphs(w, h, sigma, m):
                    want = ffmpeg([(img, w, h)], w, h, graph)
                    with self.subTest(size=(w, h), sigma=sigma, margin=name):
                        got = self.draw(w, h, picture_pass(handle=self.handle(w, h), output=1),
                                        *doubling_passes(sigma, edge, m, 1, 1e-8))
                        self.compare(f"36 gblur σ {sigma} {name} {w}x{h}", got, want, codes=1,
                                     per_bytes=5000)


def compute_passes(sigma, edge, margin, w, h, src):
    """The blur as the three compute dispatches over the frame padded by `margin` (edge 0 zero,
    1 the edge pixel), out through slot 2 into the working target."""
    nu, post, _, _ = gblur_params(sigma, 1)
    lam = sigma * sigma / 2
    dnu = (1 + 2 * lam - math.sqrt(1 + 4 * lam)) / (2 * lam)
    k0 = (w + 2 * margin, h + 2 * margin, margin, nu)
    k1 = (f32(1 / (1 - dnu)), f32(post * post), edge, 1)
    every = (1, 1, 1, 1)
    return [op(40, k0, k1, every, input=src), op(41, k0, k1, every, input=src),
            op(42, k0, k1, every, input=src, output=2), op(20, (0, 0), input=2)]


class ComputeBlur(Ops):
    def test_the_compute_blur_matches_gblur_with_every_margin(self):
        # The filter's own edge is the padded frame without a margin. The filter's x86 code
        # rounds each step of its recursion once, and so does a device with 64-bit floats;
        # where only one side does, a code now and then differs by 1.
        for w, h in SIZES:
            img = self.frame(w, h)
            for sigma in (2, 8, 30):
                m = 3 * sigma
                for name, edge, graph in gblur_graphs(w, h, sigma, m):
                    margin = 0 if name == "repeat" else m
                    edge = 0 if name == "pad" else 1
                    want = ffmpeg([(img, w, h)], w, h, graph)
                    with self.subTest(size=(w, h), sigma=sigma, margin=name):
                        got = self.draw(w, h, picture_pass(handle=self.handle(w, h), output=1),
                                        *compute_passes(sigma, edge, margin, w, h, 1))
                        self.compare(f"40-42 gblur σ {sigma} {name} {w}x{h}", got, want,
                                     codes=1, per_bytes=100000)

    def test_the_compute_blur_reads_the_frames_8_bit_codes(self):
        # The working target of an 8-bit frame as the input, not a raw slot.
        w, h = SIZES[0]
        img = self.frame(w, h)
        want = ffmpeg([(img, w, h)], w, h, gblur_graphs(w, h, 8, 24)[1][2])
        got = self.draw(w, h, picture_pass(handle=self.handle(w, h)),
                        *compute_passes(8, 0, 24, w, h, 0))
        self.compare(f"40-42 gblur σ 8 pad from the 8-bit target {w}x{h}", got, want, codes=1,
                     per_bytes=100000)


class Lookup(Ops):
    def lut(self, w, h, tables, graph, fmt="gbrap", stage8=True):
        img = self.frame(w, h)
        want = ffmpeg([(img, w, h, fmt)], w, h, graph, fmt)
        flat = [v for t in tables for v in t]
        got = self.draw(w, h, picture_pass(handle=self.handle(w, h)),
                        op(24, (1, 1, 1, 1), stage8=stage8, tables=table(flat)))
        return got, want

    def test_tables_match_lutrgb_lutyuv_and_negate(self):
        ident = list(range(256))
        clip = lambda v, lo=0, hi=255: max(lo, min(hi, int(v)))  # noqa: E731
        rgb = [[255 - v for v in ident], [clip(v * v / 255) for v in ident],
               [clip(v * 1.3) for v in ident], [clip(255 - v / 2) for v in ident]]
        # The YUV filter keeps Y within 16..235 and U, V within 16..240, its input as well.
        y = [clip(v * 0.8) for v in ident]
        u = [clip(255 - v) for v in ident]
        vv = [clip((v - 128) * 1.5 + 128) for v in ident]
        cases = [
            ("lutrgb", rgb, "lutrgb=r=negval:g=val*val/255:b=clipval*1.3:a=maxval-val/2",
             "gbrap"),
            ("lutyuv", [y, u, vv, ident],
             "lutyuv=y=val*0.8:u=255-val:v=(val-128)*1.5+128", "yuva444p"),
            ("negate", [[255 - v for v in ident]] * 3 + [ident], "negate", "gbrap"),
        ]
        for w, h in SIZES:
            for name, tables, graph, fmt in cases:
                with self.subTest(size=(w, h), filter=name):
                    got, want = self.lut(w, h, tables, graph, fmt)
                    self.compare(f"24 {name} {w}x{h}", got, want)


BLEND_MODES = {"normal": 0, "screen": 1, "multiply": 2, "darken": 3, "overlay": 5,
               "addition": 9, "lighten": 10, "hardlight": 12, "difference": 13, "exclusion": 14,
               "dodge": 15, "burn": 16}


class Blend(Ops):
    def test_every_mode_matches_blend_at_full_and_half_opacity(self):
        for w, h in SIZES:
            top, bottom = self.frame(w, h, 0), self.frame(w, h, 1)
            for name, mode in BLEND_MODES.items():
                for opacity in (1, 0.5):
                    with self.subTest(size=(w, h), mode=name, opacity=opacity):
                        want = ffmpeg([(top, w, h), (bottom, w, h)], w, h,
                                      f"[0][1]blend=all_mode={name}:all_opacity={opacity}")
                        got = self.draw(w, h, picture_pass(handle=self.handle(w, h)),
                                        op(25, (mode, opacity, 0, 0), handle=self.handle(w, h, 1)))
                        self.compare(f"25 {name} {opacity} {w}x{h}", got, want)
            with self.subTest(size=(w, h), mode="sharpen expression"):
                want = ffmpeg([(top, w, h), (bottom, w, h)], w, h,
                              "[0][1]blend=all_expr='clip(A*1.5-B*0.5,0,255)'")
                got = self.draw(w, h, picture_pass(handle=self.handle(w, h)),
                                op(25, (4, 1, 0, 0), (0,) * 4, (1.5, 0.5), handle=self.handle(w, h, 1)))
                self.compare(f"25 sharpen {w}x{h}", got, want)

    def test_overlay_and_the_merges_match_their_filters(self):
        for w, h in SIZES:
            main, layer, mask = (self.frame(w, h, n) for n in range(3))
            with self.subTest(size=(w, h), filter="overlay"):
                # Packed RGBA in and out: the filter works on it without a conversion.
                want = ffmpeg([(main, w, h, "rgba"), (layer, w, h, "rgba")], w, h,
                              "[0][1]overlay=format=rgb", "rgba")
                got = self.draw(w, h, picture_pass(handle=self.handle(w, h)), op(25, (11, 1, 0, 0), handle=self.handle(w, h, 1)))
                self.compare(f"25 overlay {w}x{h}", got, want)
            with self.subTest(size=(w, h), filter="alphamerge"):
                gray = mask[0::4]
                self.d.put(self.handle(w, h, 9), w, h, bytes(b for v in gray for b in (v, v, v, 255)))
                want = ffmpeg([(main, w, h), (gray, w, h, "gray")], w, h, "[0][1]alphamerge")
                got = self.draw(w, h, picture_pass(handle=self.handle(w, h)), op(25, (6, 1, 0, 0), handle=self.handle(w, h, 9)))
                self.compare(f"25 alphamerge {w}x{h}", got, want)
            with self.subTest(size=(w, h), filter="maskedmerge"):
                want = ffmpeg([(main, w, h), (layer, w, h), (mask, w, h)], w, h,
                              "[0][1][2]maskedmerge")
                got = self.draw(w, h, picture_pass(handle=self.handle(w, h)), picture_pass(handle=self.handle(w, h, 1), output=2),
                                op(25, (7, 1, 0, 0), (1, 1, 1, 1), input2=2, handle=self.handle(w, h, 2)))
                self.compare(f"25 maskedmerge {w}x{h}", got, want)


class Shifts(Ops):
    def test_shifts_match_pad_and_crop_and_rgbashift(self):
        for w, h in SIZES:
            img = self.frame(w, h)
            m, dx, dy = 10, 7, -3
            with self.subTest(size=(w, h), filter="pad and crop"):
                want = ffmpeg([(img, w, h)], w, h,
                              f"pad=w=iw+{2 * m}:h=ih+{2 * m}:x={m + dx}:y={m + dy}"
                              f":color=black@0,crop=w={w}:h={h}:x={m}:y={m}")
                got = self.draw(w, h, picture_pass(handle=self.handle(w, h)),
                                op(26, (dx, dy, dx, dy), (dx, dy, dx, dy), (0,)))
                self.compare(f"26 pad+crop {w}x{h}", got, want)
            with self.subTest(size=(w, h), filter="pad grows the frame"):
                pw, ph = w + 2 * m, h + 2 * m
                want = ffmpeg([(img, w, h)], pw, ph,
                              f"pad=w={pw}:h={ph}:x={m + dx}:y={m + dy}:color=black@0")
                d = (m + dx, m + dy) * 2
                got = self.draw(pw, ph, picture_pass(handle=self.handle(w, h), output=1, out_w=w, out_h=h),
                                op(26, d, d, (0,), input=1, out_w=pw, out_h=ph))
                self.compare(f"26 pad {w}x{h}", got, want)
            shift = dict(rh=3, rv=-2, gh=-5, gv=1, bh=0, bv=4, ah=2, av=-1)
            with self.subTest(size=(w, h), filter="rgbashift"):
                args = ":".join(f"{k}={v}" for k, v in shift.items())
                want = ffmpeg([(img, w, h)], w, h, f"rgbashift={args}:edge=smear")
                s = shift
                got = self.draw(w, h, picture_pass(handle=self.handle(w, h)),
                                op(26, (s["rh"], s["rv"], s["gh"], s["gv"]),
                                   (s["bh"], s["bv"], s["ah"], s["av"]), (1,)))
                self.compare(f"26 rgbashift {w}x{h}", got, want)
            with self.subTest(size=(w, h), filter="rgbashift, red and blue by sampling"):
                want = ffmpeg([(img, w, h)], w, h, "rgbashift=rh=-4:rv=3:bh=6:bv=-2:edge=smear")
                got = self.draw(w, h, picture_pass(handle=self.handle(w, h)), op(27, (3,), (-4, 3, 6, -2)))
                self.compare(f"27 rgbashift {w}x{h}", got, want)


class Sampling(Ops):
    def test_the_wave_matches_geq_with_bilinear_sampling(self):
        # Offsets in quarters: the float of the shader and the double of the filter agree on
        # every weight.
        for w, h in SIZES:
            img = self.frame(w, h)
            dy = [math.floor(8 * math.sin(x / 7)) / 4 for x in range(w)]
            dx = [math.floor(6 * math.cos(y / 5)) / 4 for y in range(h)]
            at = "X+floor(6*cos(Y/5))/4,Y+floor(8*sin(X/7))/4"
            # The kind keeps the pixel's own alpha; the filter's alpha(X,Y) would be sampled
            # too, and its sampler reaches the last column only as a right tap, so the alpha is
            # merged back from the input.
            graph = (f"split[c][a];[c]geq=r='r({at})':g='g({at})':b='b({at})':a=255"
                     ":interpolation=bilinear[w];[a]alphaextract[al];[w][al]alphamerge")
            with self.subTest(size=(w, h)):
                want = ffmpeg([(img, w, h)], w, h, graph)
                got = self.draw(w, h, picture_pass(handle=self.handle(w, h)),
                                op(27, (0, 1, 1), tables=table(dy + dx)))
                self.compare(f"27 wave {w}x{h}", got, want)

    def test_displacement_matches_displace_with_a_split_map(self):
        for w, h in SIZES:
            img, m = self.frame(w, h, 0), self.frame(w, h, 1)
            # The graph splits one map picture: red moves the colours across, green down, and
            # the alpha channel moves by the map's alpha on both axes.
            xmap = bytes(b for i in range(w * h) for b in (m[4 * i],) * 3 + (m[4 * i + 3],))
            ymap = bytes(b for i in range(w * h) for b in (m[4 * i + 1],) * 3 + (m[4 * i + 3],))
            with self.subTest(size=(w, h)):
                want = ffmpeg([(img, w, h), (xmap, w, h), (ymap, w, h)], w, h,
                              "[0][1][2]displace=edge=smear")
                got = self.draw(w, h, picture_pass(handle=self.handle(w, h)), op(28, handle=self.handle(w, h, 1)))
                self.compare(f"28 displace {w}x{h}", got, want)


class Mosaic(Ops):
    def test_the_mosaic_matches_pixelize(self):
        for w, h in SIZES:
            img = self.frame(w, h)
            for n in (4, 7, 16):
                with self.subTest(size=(w, h), block=n):
                    want = ffmpeg([(img, w, h)], w, h, f"pixelize=w={n}:h={n}:mode=avg")
                    got = self.draw(w, h, picture_pass(handle=self.handle(w, h), output=1),
                                    op(29, (n,), input=1, output=2, out_w=-(-w // n),
                                       out_h=-(-h // n)),
                                    op(30, (n,), input=2, out_w=w, out_h=h))
                    self.compare(f"29+30 pixelize {n} {w}x{h}", got, want)


class DirectionalBlur(Ops):
    def test_the_directional_blur_matches_split_shift_and_mix(self):
        offsets = [(0, 0), (2, 1), (4, 2), (6, 3), (-2, -1)]
        m = 8
        for w, h in SIZES:
            img = self.frame(w, h)
            n = len(offsets)
            branches = "".join(f"[s{i}]" for i in range(n))
            graph = f"split={n}{branches};"
            for i, (dx, dy) in enumerate(offsets):
                graph += (f"[s{i}]pad=w=iw+{2 * m}:h=ih+{2 * m}:x={m + dx}:y={m + dy}"
                          f":color=black@0,crop=w={w}:h={h}:x={m}:y={m}[t{i}];")
            graph += "".join(f"[t{i}]" for i in range(n)) + f"mix=inputs={n}"
            with self.subTest(size=(w, h)):
                want = ffmpeg([(img, w, h)], w, h, graph)
                got = self.draw(w, h, picture_pass(handle=self.handle(w, h)),
                                op(31, (n, f32(1 / n)),
                                   tables=table(v for d in offsets for v in d)))
                self.compare(f"31 directional {w}x{h}", got, want, codes=1, per_bytes=1)


def tearDownModule():
    for line in FIGURES:
        print(line)
    check_drivers()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
