#!/usr/bin/env python3
"""The colour effects in 8-bit projects against Debian's ffmpeg running the filters each one
reproduces, on the same random frames (odd-sized and 1080p): the lookups, channel mixer and
curves of colour correction, the Hald tables of hue curves and vibrance (random and identity),
tint's mixer, lookup and blend, and grain's noise with tables from the test's own generator of
the filter's noise, which is itself checked on flat grey frames first.

usage: colour_test.py DRIVER LVP_ICD_JSON plain|validated
"""
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import frame_test as ft  # noqa: E402
from frame_test import CODE8, Frame, Pass, chain, picture_pass, planes_of, rgba_of  # noqa: E402
import noise_tables  # noqa: E402

SIZES = [(37, 23), (1920, 1080)]
WIDE = (4200, 6)  # past the filter's 4096 columns a row
BLOCK = 21504


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def num(v):
    """A float32 as ffmpeg's expressions read it back exactly."""
    return repr(f32(v))


def uni(k, stage8=True):
    out = [0.0] * 44
    for i, row in enumerate(k):
        out[4 * i:4 * i + len(row)] = [float(x) for x in row]
    out[40] = 1.0 if stage8 else 0.0
    return out


def ffmpeg(inputs, graph, out_fmt, threads=None):
    """Runs ffmpeg on raw inputs [(bytes, pix_fmt, w, h)] and returns the raw output."""
    with tempfile.TemporaryDirectory() as tmp:
        args = ["ffmpeg", "-v", "error", "-nostdin"]
        for i, (data, fmt, w, h) in enumerate(inputs):
            path = os.path.join(tmp, f"in{i}.raw")
            with open(path, "wb") as f:
                f.write(data)
            args += ["-f", "rawvideo", "-pix_fmt", fmt, "-s", f"{w}x{h}", "-i", path]
        if threads:
            args += ["-filter_complex_threads", str(threads)]
        args += ["-filter_complex", graph, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                 out_fmt, "-"]
        out = subprocess.run(args, capture_output=True, timeout=300)
    if out.returncode != 0:
        raise AssertionError(out.stderr.decode(errors="replace"))
    return out.stdout


class Peer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = ft.driver()
        cls.frames = {}
        for w, h in SIZES + [WIDE]:
            cls.frames[(w, h)] = ft.random_rgba(w, h, w * 7 + h)

    def gpu(self, w, h, kind_pass):
        """The frame drawn from source 1 through one pass of the kind, as output codes."""
        self.assertEqual(self.d.put(1, w, h, self.frames[(w, h)]), {"ok": True})
        frame = Frame(width=w, height=h, mode=CODE8, segs=[chain(picture_pass(handle=1),
                                                                 kind_pass)])
        self.assertEqual(self.d.submit(frame)["ok"], True)
        return self.d.finish()[1]

    def same(self, got, want, what):
        self.assertEqual(len(got), len(want), what)
        if got != want:
            bad = sum(1 for a, b in zip(got, want) if a != b)
            self.fail(f"{what}: {bad} of {len(want)} bytes differ: {ft.differing(got, want)}")

    def against(self, kind_pass, graph, what, extra=(), threads=None, packed=False, sizes=SIZES):
        """With `packed` ffmpeg gets and gives rgba rather than planes (its Hald filter mixes
        up the channels of planar input)."""
        for w, h in sizes:
            with self.subTest(what, size=(w, h)):
                rgba = self.frames[(w, h)]
                if packed:
                    want = ffmpeg([(rgba, "rgba", w, h), *extra], graph, "rgba", threads)
                else:
                    want = rgba_of(ffmpeg([(planes_of(rgba), "gbrap", w, h), *extra], graph,
                                          "gbrap", threads), w * h)
                self.same(self.gpu(w, h, kind_pass), want, what)


def curve_expr(nodes):
    """lutrgb's form of the 33-node polyline: 255·(a·(1 − t) + b·t) + 0.5."""
    def node(offset):
        return "+".join(f"eq(ld(1)+{offset},{j})*{num(n)}" for j, n in enumerate(nodes))
    return ("st(0,clip(val/255,0,1)*32);st(1,min(floor(ld(0)),31));st(2,ld(0)-ld(1));"
            f"(({node(0)})*(1-ld(2))+({node(1)})*ld(2))*255+0.5")


class ColourCorrection(Peer):
    def test_lookups_mixer_and_curves(self):
        rnd = random.Random(3)
        gains = [f32(rnd.uniform(0.3, 2.5)) for _ in range(3)]
        contrast = f32(rnd.uniform(-0.6, 0.8))
        slope = f32(1 + contrast)
        rows = [[f32(rnd.uniform(-0.4, 1.3)) for _ in range(3)] for _ in range(3)]
        curves = [[f32(rnd.random()) for _ in range(33)] for _ in range(3)]
        gain_lut = "lutrgb=" + ":".join(f"{c}=val*{num(g)}+0.5" for c, g in zip("rgb", gains))
        contrast_lut = "lutrgb=" + ":".join(f"{c}=(val-128)*{num(slope)}+128.5" for c in "rgb")
        mixer = "colorchannelmixer=" + ":".join(
            f"{o}{i}={num(rows['rgb'.index(o)]['rgb'.index(i)])}" for o in "rgb" for i in "rgb")
        curve_lut = "lutrgb=" + ":".join(f"{c}='{curve_expr(n)}'" for c, n in zip("rgb", curves))
        tables = [v for n in curves for v in n]
        cases = [
            ("gain", [gains + [0], [0] * 4, [0] * 4, [0] * 4, [1, 1]], [], gain_lut),
            ("gains 0 and 10", [[0, 10, 1.5, 0], [], [], [], [1, 1]], [],
             "lutrgb=r=val*0+0.5:g=val*10+0.5:b=val*1.5+0.5"),
            ("contrast", [[1, 1, 1, contrast], [], [], [], [0, slope]], [], contrast_lut),
            ("mixer", [[1, 1, 1, 0], rows[0] + [1], rows[1] + [0], rows[2] + [0]], [], mixer),
            ("curves", [[1, 1, 1, 0], [0, 0, 0, 0], [0, 0, 0, 1], [0, 0, 0, 0]], tables,
             curve_lut),
            ("all four", [gains + [contrast], rows[0] + [1], rows[1] + [1], rows[2] + [0],
                          [1, slope]], tables,
             ",".join([gain_lut, contrast_lut, mixer, curve_lut])),
        ]
        for what, k, tabs, graph in cases:
            self.against(Pass(kind=1, uni=uni(k), tables=tabs), graph, what)


def hald_identity():
    return ffmpeg([], "haldclutsrc=8", "rgba")[:512 * 512 * 4]


class HaldTables(Peer):
    def test_hue_curves_and_vibrance_take_the_filters_table(self):
        rnd = random.Random(5)
        pictures = {"random": bytes(rnd.randrange(256) for _ in range(512 * 512 * 4)),
                    "identity": hald_identity()}
        for name, hald in pictures.items():
            for kind in (2, 5):
                p = Pass(kind=kind, uni=uni([[0, 0.1]]), image=hald, image_w=512, image_h=512)
                self.against(p, "[0][1]haldclut=interp=tetrahedral", f"kind {kind}, {name}",
                             extra=[(hald, "rgba", 512, 512)], packed=True)


class Tint(Peer):
    def test_mixer_lookup_and_blend(self):
        rnd = random.Random(9)
        weights = [0.2126, 0.7152, 0.0722]
        mixer = "colorchannelmixer=" + ":".join(
            f"{o}{i}={num(weights['rgb'.index(i)])}" for o in "rgb" for i in "rgb")
        stop_sets = {"random": [[f32(rnd.random()) for _ in range(3)] for _ in range(3)],
                     "black to white": [[0.0] * 3, [1.0] * 3, [1.0] * 3],
                     "sepia": [[0.1, 0.05, 0.0], [0.6, 0.45, 0.3], [1.0, 0.95, 0.85]]}
        for name, stops in stop_sets.items():
            s0, s1, s2 = ([f32(v) for v in s] for s in stops)
            d01 = [f32(b - a) for a, b in zip(s0, s1)]
            d12 = [f32(b - a) for a, b in zip(s1, s2)]
            for three in (False, True):
                for rounding in (0, 1):
                    for strength in (0.35, 1.0):
                        h = "+0.5" if rounding else ""

                        def expr(c):
                            two = f"({num(s0[c])}+{num(d01[c])}*val/255)*255{h}"
                            if not three:
                                return two
                            return (f"if(lt(val/255,0.5),({num(s0[c])}+{num(d01[c])}*2*(val/255))"
                                    f"*255{h},({num(s1[c])}+{num(d12[c])}*(2*(val/255)-1))*255{h})")
                        lut = "lutrgb=" + ":".join(f"{ch}='{expr(c)}'"
                                                   for c, ch in enumerate("rgb"))
                        graph = (f"[0]split[a][b];[a]{mixer},{lut}[t];"
                                 f"[t][b]blend=all_mode=normal:all_opacity={strength}")
                        k = [[3 if three else 2, strength, rounding, 0], s0 + [0], s1 + [0],
                             s2 + [0], weights + [0], d01 + [strength], d12 + [0]]
                        self.against(Pass(kind=6, uni=uni(k)), graph,
                                     f"{name}, three {three}, rounding {rounding}, a {strength}")


def grain_tables(strength, averaged, planes):
    out = [0.0] * (4 * BLOCK)
    for c in planes:
        noise, shifts, offsets = noise_tables.tables(strength, averaged=averaged, comp=c)
        out[BLOCK * c:BLOCK * (c + 1)] = [float(v) for v in noise + shifts + offsets]
    return out


class Grain(Peer):
    def test_the_generator_gives_the_filters_noise_on_flat_grey(self):
        w, h = 4200, 3
        grey = bytes([128]) * (w * h * 4)
        for vf, strength, averaged in [("noise=alls=20", 20, False),
                                       ("noise=alls=30:allf=a", 30, True)]:
            out = ffmpeg([(grey, "gbrap", w, h)], vf, "gbrap", threads=1)
            for c in range(4):
                noise, shifts, offsets = noise_tables.tables(strength, averaged=averaged, comp=c)
                for y in range(h):
                    o = offsets[3 * y:3 * y + 3]
                    if y and shifts[y - 1] & 3 == 3:
                        o[0] = shifts[y - 1]
                    for x in (0, 1, 7, 8, 100, w - 9, w - 1):
                        xx = x % 4096
                        if x >= 4096 and shifts[y] & 3 < 3:
                            o = list(o)
                            o[shifts[y] & 3] = shifts[y]
                        if averaged:
                            n = sum(noise[j + xx] for j in o)
                            wide = xx < (min(w - (x - xx), 4096) & ~7)
                            want = (noise_tables.avg_simd if wide else noise_tables.avg_c)(128, n)
                        else:
                            want = min(max(128 + noise[shifts[y] + xx], 0), 255)
                        self.assertEqual(out[c * w * h + y * w + x], want, (vf, c, x, y))

    def test_plain_averaged_and_per_plane_noise(self):
        cases = [("noise=alls=20", 20, False, [0, 1, 2, 3]),
                 ("noise=alls=30:allf=a", 30, True, [0, 1, 2, 3]),
                 ("noise=c1s=25:c3s=25", 25, False, [1, 3]),
                 ("noise=c0s=40:c0f=a:c2s=40:c2f=a", 40, True, [0, 2])]
        for vf, strength, averaged, planes in cases:
            k = [[0] * 4, [1 if c in planes else 0 for c in range(4)], [1 if averaged else 0, 0]]
            p = Pass(kind=8, uni=uni(k), tables=grain_tables(strength, averaged, planes))
            self.against(p, vf, vf, threads=1, sizes=SIZES + [WIDE])

    def test_grey_grain_adds_plane_zeros_deviation_to_every_colour(self):
        w, h = 37, 23
        rgba = self.frames[(w, h)]
        noise, shifts, _ = noise_tables.tables(30, comp=0)
        k = [[0] * 4, [1, 1, 1, 0], [0, 1]]
        p = Pass(kind=8, uni=uni(k), tables=grain_tables(30, False, [0]))
        want = bytearray(rgba)
        for y in range(h):
            for x in range(w):
                dev = min(max(128 + noise[shifts[y] + x], 0), 255) - 128
                for ch in range(3):
                    i = (y * w + x) * 4 + ch
                    want[i] = min(max(rgba[i] + dev, 0), 255)
        self.same(self.gpu(w, h, p), bytes(want), "grey grain")


def tearDownModule():
    ft.tearDownModule()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
