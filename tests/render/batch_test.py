#!/usr/bin/env python3
"""The frame batch parser on batches from the test's own writer (vncf1.py, struct.pack): every
rule and error text of the format as one table, stated lengths near 2^32, and a three-segment
batch cut at every byte length and with each section cut at every length. The driver copies each
body into an allocation of exactly its size, so under ASan a read past a body is caught.

usage: batch_test.py DRIVER
"""
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vncf1 import HANDLE_BASE, Frame, Pass, Seg, batch, f32s, sections, u32s  # noqa: E402

DRIVER = sys.argv[1]

TEXTS = [r"не пачка VNCF1", r"пачка: обрыв", r"meta: нет поля \d+", r"meta: версия кадра \d+",
         r"кадр \d+×\d+", r"отрезков \d+", r"отрезок: род \d+", r"отрезок: цель \d+×\d+",
         r"проходов \d+", r"uni: \d+ чисел на \d+ проходов", r"tables: короче заявленного",
         r"images: короче заявленного", r"проход \d+: выход \d+×\d+"]
KNOWN = re.compile("^(" + "|".join(TEXTS) + ")$")


def parse_all(bodies, brief=False):
    with tempfile.NamedTemporaryFile(delete=False) as f:
        for b in bodies:
            f.write(struct.pack("<Q", len(b)) + b)
        path = f.name
    try:
        args = [DRIVER, path] + (["brief"] if brief else [])
        out = subprocess.run(args, capture_output=True, text=True, timeout=600)
    finally:
        os.unlink(path)
    if out.returncode != 0:
        raise AssertionError(f"driver ended with {out.returncode}: {out.stderr[-4000:]}")
    lines = [json.loads(line) for line in out.stdout.splitlines()]
    if len(lines) != len(bodies):
        raise AssertionError(f"{len(lines)} answers for {len(bodies)} batches: {out.stderr[-4000:]}")
    return lines


def header(*words):
    return sections(u32s(list(words)))


def pass_words(n):
    return [20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0] * n


def three_segments():
    """PUSH with a pictured, tabled pass; a chain of two passes; POP kept under a handle."""
    pic = bytes((i * 7) % 256 for i in range(3 * 2 * 4))
    return Frame(width=640, height=360, mode=18, frame_no=7, code8=1, clear=(255, 128, 0, 255),
                 segs=[Seg(kind=1, width=320, height=180, color=(1, 2, 3, 4),
                           passes=[Pass(kind=21, tables=[0.5] * 66, image=pic, image_w=3,
                                        image_h=2, output=5)]),
                       Seg(kind=0, passes=[Pass(kind=25, input=5, input2=HANDLE_BASE + 1),
                                           Pass(kind=23, out_w=100, out_h=50)]),
                       Seg(kind=2, handle=HANDLE_BASE + 2)])


class Table(unittest.TestCase):
    def test_rules_and_texts(self):
        full = three_segments()
        one = Frame(segs=[Seg(passes=[Pass()])])
        big_seg = Frame(count=65536, segs=[Seg(kind=2)] * 65536)
        two_by_two = Frame(segs=[Seg(kind=0, passes=[Pass(), Pass()]),
                                 Seg(kind=3, handle=HANDLE_BASE, passes=[Pass(), Pass()])])
        no_image = Frame(segs=[Seg(passes=[Pass(image_w=5, image_h=0),
                                           Pass(image=b"\x01\x02\x03\x04", image_w=1, image_h=1)])])
        uni_bytes = f32s(one.uniforms())
        w_one = u32s(one.words())

        def frame_check(**want):
            def check(frame):
                for key, value in want.items():
                    self.assertEqual(frame[key], value, key)
            return check

        def check_full(frame):
            self.assertEqual((frame["width"], frame["height"], frame["frame_no"]), (640, 360, 7))
            self.assertEqual((frame["mode"], frame["linear"], frame["code8_results"]), (2, True, True))
            self.assertEqual(frame["clear"], [255.0, 128.0, 0.0, 255.0])
            segs = frame["segs"]
            self.assertEqual([s["kind"] for s in segs], [1, 0, 2])
            self.assertEqual((segs[0]["width"], segs[0]["height"], segs[0]["color"]),
                             (320, 180, [1.0, 2.0, 3.0, 4.0]))
            self.assertEqual(segs[2]["handle"], HANDLE_BASE + 2)
            p0 = segs[0]["passes"][0]
            self.assertEqual(p0["tables"], [0.5] * 66)
            self.assertEqual(p0["image"], list(full.segs[0].passes[0].image))
            self.assertEqual((p0["image_w"], p0["image_h"], p0["output"]), (3, 2, 5))
            p1, p2 = segs[1]["passes"]
            self.assertEqual((p1["kind"], p1["input"], p1["input2"]), (25, 5, HANDLE_BASE + 1))
            self.assertIsNone(p1["image"])
            self.assertEqual((p2["out_w"], p2["out_h"]), (100, 50))
            self.assertEqual(segs[2]["passes"], [])

        def check_uniform_order(frame):
            unis = [p["uni"] for s in frame["segs"] for p in s["passes"]]
            self.assertEqual(unis, [[float(k) for k in range(i * 44, i * 44 + 44)] for i in range(4)])

        def check_no_image(frame):
            a, b = frame["segs"][0]["passes"]
            self.assertIsNone(a["image"])
            self.assertEqual(b["image"], [1, 2, 3, 4])

        cases = [
            # the batch's own framing
            ("empty body", b"", "не пачка VNCF1"),
            ("four bytes", b"VNCF", "не пачка VNCF1"),
            ("fifth byte differs", b"VNCF2" + bytes(20), "не пачка VNCF1"),
            ("exactly the magic", b"VNCF1", "пачка: обрыв"),
            ("eight bytes", b"VNCF1\x00\x00\x00", "пачка: обрыв"),
            ("a stated length over the body", sections(w_one, lengths=[len(w_one) + 1, 0, 0, 0]),
             "пачка: обрыв"),
            ("last length missing", sections(w_one)[:-4], "пачка: обрыв"),
            ("bytes after the image section", batch(one, tail=b"\xff" * 9), frame_check(width=1920)),
            ("a word section of 6 bytes is one word", sections(u32s([4]) + b"\x01\x02"),
             "meta: нет поля 1"),
            ("a uniform section of 7 bytes is one float", sections(w_one, b"\x00" * 7),
             "uni: 1 чисел на 1 проходов"),
            ("44 floats and 3 bytes serve one pass", sections(w_one, uni_bytes + b"\x00" * 3),
             frame_check(width=1920)),
            ("43 floats and 3 bytes do not", sections(w_one, uni_bytes[:-1]),
             "uni: 43 чисел на 1 проходов"),
            ("a table section of 33 floats and 2 bytes",
             sections(u32s(Frame(segs=[Seg(passes=[Pass(rows=1)])]).words()), uni_bytes,
                      f32s([1.0] * 33) + b"\x00\x00"),
             frame_check(width=1920)),
            # the header
            ("empty word section", header(), "meta: нет поля 0"),
            ("version and width only", header(4, 1920), "meta: нет поля 2"),
            ("version checked before width", header(5), "meta: версия кадра 5"),
            ("version 3", batch(Frame(version=3)), "meta: версия кадра 3"),
            ("width 16384", batch(Frame(width=16384)), frame_check(width=16384, height=1080)),
            ("width 16385", batch(Frame(width=16385)), "кадр 16385×1080"),
            ("width 0", batch(Frame(width=0)), "кадр 0×1080"),
            ("height 16385", batch(Frame(height=16385)), "кадр 1920×16385"),
            ("size checked after word 2", header(4, 0, 1080), "кадр 0×1080"),
            ("mode 18", batch(Frame(mode=18)), frame_check(mode=2, linear=True)),
            ("mode 3", batch(Frame(mode=3)), frame_check(mode=0, linear=False)),
            ("mode 1", batch(Frame(mode=1)), frame_check(mode=1, linear=False)),
            ("mode 17", batch(Frame(mode=17)), frame_check(mode=1, linear=True)),
            ("mode with other bits", batch(Frame(mode=0x102)), frame_check(mode=0)),
            ("frame number, code8 results, clear", batch(Frame(frame_no=9, code8=3, clear=(1, 2, 3, 300))),
             frame_check(frame_no=9, code8_results=True, clear=[1.0, 2.0, 3.0, 300.0])),
            ("header missing its count", header(4, 1920, 1080, 0, 0, 0, 0, 0, 0, 0),
             "meta: нет поля 10"),
            ("65,536 segments", batch(big_seg), lambda f: self.assertEqual(len(f["segs"]), 65536)),
            ("65,537 segments", batch(Frame(count=65537)), "отрезков 65537"),
            # segments
            ("segment kind 5", batch(Frame(segs=[Seg(kind=5)])), "отрезок: род 5"),
            ("PUSH 0 × 720", batch(Frame(segs=[Seg(kind=1, width=0, height=720)])),
             "отрезок: цель 0×720"),
            ("PUSH 16385 × 10", batch(Frame(segs=[Seg(kind=1, width=16385, height=10)])),
             "отрезок: цель 16385×10"),
            ("POP 0 wide", batch(Frame(segs=[Seg(kind=2, width=0)])),
             frame_check(segs=[{"passes": [], "color": [0.0] * 4, "kind": 2, "width": 0,
                                "height": 0, "handle": 0}])),
            ("segment words run out", sections(u32s(Frame(count=1).words() + [0, 0, 0])),
             "meta: нет поля 14"),
            ("4,097 passes", batch(Frame(segs=[Seg(count=4097)])), "проходов 4097"),
            ("4,096 passes", sections(u32s(Frame(segs=[Seg(count=4096)]).words() + pass_words(4096)),
                                      f32s([0.0] * 44 * 4096)),
             lambda f: self.assertEqual(len(f["segs"][0]["passes"]), 4096)),
            # passes
            ("output 0 × 0", batch(one), lambda f: self.assertEqual(f["segs"][0]["passes"][0]["out_w"], 0)),
            ("output 16385 × 10", batch(Frame(segs=[Seg(passes=[Pass(out_w=16385, out_h=10)])])),
             "проход 0: выход 16385×10"),
            ("second pass 10 × 16385", batch(Frame(segs=[Seg(passes=[Pass(), Pass(out_w=10, out_h=16385)])])),
             "проход 1: выход 10×16385"),
            ("pass index counts within its segment",
             batch(Frame(segs=[Seg(passes=[Pass()]), Seg(passes=[Pass(out_w=16385)])])),
             "проход 0: выход 16385×0"),
            ("image 5 × 0 takes no bytes", batch(no_image), check_no_image),
            ("uniforms in segment and pass order", batch(two_by_two), check_uniform_order),
            ("tables short", batch(Frame(segs=[Seg(passes=[Pass(rows=3, tables=[0.0] * 98)])])),
             "tables: короче заявленного"),
            ("table rows 2^32 - 1", batch(Frame(segs=[Seg(passes=[Pass(rows=0xFFFFFFFF)])])),
             "tables: короче заявленного"),
            ("image short", batch(Frame(segs=[Seg(passes=[Pass(image=bytes(23), image_w=3, image_h=2)])])),
             "images: короче заявленного"),
            ("image 2^32 - 1 square", batch(Frame(segs=[Seg(passes=[Pass(image_w=0xFFFFFFFF,
                                                                         image_h=0xFFFFFFFF)])])),
             "images: короче заявленного"),
            ("image 2^31 × 2 (4 × 2^32 bytes)", batch(Frame(segs=[Seg(passes=[Pass(image_w=1 << 31,
                                                                                  image_h=2)])])),
             "images: короче заявленного"),
            ("pass words run out before the tables",
             sections(u32s(Frame(segs=[Seg(count=1)]).words() + [20, 0]), uni_bytes),
             "meta: нет поля 22"),
            ("pass words run out after the uniforms",
             sections(u32s(Frame(segs=[Seg(count=1)]).words() + [20, 0, 0, 0, 0, 0]), uni_bytes),
             "meta: нет поля 26"),
            ("the source handle missing", sections(u32s(one.words()[:-1]), uni_bytes),
             "meta: нет поля 30"),
            ("words and uniforms left over are ignored",
             sections(u32s(one.words() + [7, 7, 7]), uni_bytes + f32s([1.0] * 50)),
             frame_check(width=1920)),
            ("the three-segment batch", batch(full), check_full),
        ]
        got = parse_all([c[1] for c in cases])
        for (name, _, want), answer in zip(cases, got):
            with self.subTest(name):
                if isinstance(want, str):
                    self.assertEqual(answer, {"error": want})
                else:
                    self.assertIn("frame", answer, answer)
                    want(answer["frame"])

    def test_stated_lengths_near_2_32(self):
        body = batch(three_segments())
        ones = 0xFFFFFFFF
        variants = [[ones, 0, 0, 0], [0, ones, 0, 0], [0, 0, ones, 0], [0, 0, 0, ones],
                    [ones] * 4, [ones - 3, 4, 4, 4], [1 << 31] * 4,
                    # In 32 bits these sums wrap to the body's real length, 21.
                    [(1 << 32) - 12, 4, 4, 4], [4, (1 << 32) - 4, 0, 0]]
        # Four stated lengths and no section bytes: a body of 21 bytes.
        bodies = [sections(lengths=l) for l in variants]
        bodies.append(body[:5] + struct.pack("<I", ones) + body[9:])
        for answer in parse_all(bodies):
            self.assertEqual(answer, {"error": "пачка: обрыв"})

    def test_cut_at_every_length(self):
        frame = three_segments()
        body = batch(frame)
        words, unis = u32s(frame.words()), f32s(frame.uniforms())
        tabs, imgs = f32s(frame.tables()), frame.images()
        bodies = [body[:n] for n in range(len(body) + 1)]
        expect = ["не пачка VNCF1" if n <= 4 else "пачка: обрыв" for n in range(len(body))]
        expect.append(None)
        for n in range(len(words)):
            bodies.append(sections(words[:n], unis, tabs, imgs))
            expect.append(f"meta: нет поля {n // 4}")
        counts = [len(s.passes) for s in frame.segs]
        for n in range(len(unis)):
            bodies.append(sections(words, unis[:n], tabs, imgs))
            floats, before = n // 4, 0
            for c in counts:
                if floats < 44 * (before + c):
                    expect.append(f"uni: {floats} чисел на {c} проходов")
                    break
                before += c
        for n in range(len(tabs)):
            bodies.append(sections(words, unis, tabs[:n], imgs))
            expect.append("tables: короче заявленного")
        for n in range(len(imgs)):
            bodies.append(sections(words, unis, tabs, imgs[:n]))
            expect.append("images: короче заявленного")
        self.assertEqual(len(bodies), len(expect))
        answers = parse_all(bodies, brief=True)
        for n, (want, answer) in enumerate(zip(expect, answers)):
            if want is None:
                self.assertEqual(answer, {"ok": True})
            else:
                self.assertRegex(answer.get("error", ""), KNOWN)
                self.assertEqual(answer, {"error": want}, f"variant {n}")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
