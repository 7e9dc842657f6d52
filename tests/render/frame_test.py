#!/usr/bin/env python3
"""Frames drawn by the compositor on lavapipe, described by the test's own batch writer
(vncf1.py): clear colours, layers and kept results, sources, the error texts, kind 20 against
Debian's ffmpeg on the same random frames, read-back sizes, one frame in flight, and a steady
run of identical frames that makes nothing after the first. With "validated" the driver runs
under the Khronos validation layer, which must report nothing.

usage: frame_test.py DRIVER LVP_ICD_JSON plain|validated
"""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from framelib import (CODE8, FULL, HALF, LINEAR, chain, check_drivers, differing,  # noqa: E402
                      driver, f32, ffmpeg, keep, out_format, picture_pass, pop, push,
                      random_rgba, release, srgb_decode, transfer_pass, uni)
from vncf1 import HANDLE_BASE, Frame, Pass  # noqa: E402



class ClearColours(unittest.TestCase):
    def test_a_frame_without_segments_is_its_clear_colour(self):
        d = driver()
        c128 = f32(128 / 255)
        cases = [
            (CODE8, (255, 128, 0, 255), "Rgba8Unorm", "4B", (255, 128, 0, 255)),
            (CODE8 | LINEAR, (255, 128, 0, 255), "Rgba8Unorm", "4B", (255, 128, 0, 255)),
            (FULL, (255, 255, 255, 128), "Rgba32Float", "<4f", (c128,) * 4),
            (FULL | LINEAR, (255, 255, 255, 128), "Rgba32Float", "<4f", (c128,) * 4),
            (HALF, (255, 255, 255, 128), "Rgba16Float", "<4e", (0.501953125,) * 4),
            (HALF, (255, 0, 0, 0), "Rgba16Float", "<4e", (0.0,) * 4),
            (FULL, (0, 0, 0, 255), "Rgba32Float", "<4f", (0.0, 0.0, 0.0, 1.0)),
        ]
        for mode, clear, fmt, unpack, want in cases:
            with self.subTest(mode=mode, clear=clear):
                info, data = d.work(Frame(width=5, height=3, mode=mode, clear=clear))
                self.assertEqual(info["format"], fmt)
                size = struct.calcsize(unpack)
                self.assertEqual(len(data), 15 * size)
                for i in range(15):
                    self.assertEqual(struct.unpack_from(unpack, data, i * size), want)
        # Through the output pass: codes as given.
        d.submit(Frame(width=7, height=2, mode=CODE8, clear=(255, 128, 0, 255)))
        info, data = d.finish()
        self.assertEqual(data, bytes([255, 128, 0, 255]) * 14)


class Layers(unittest.TestCase):
    def test_a_closed_layer_reaches_later_passes_through_its_handle(self):
        d = driver()
        w, h, handle = 6, 4, HANDLE_BASE + 1
        for mode, code8, opaque in [(CODE8, 1, False), (CODE8, 0, False), (FULL, 0, True),
                                    (HALF, 0, True), (FULL, 1, True), (HALF | LINEAR, 0, True)]:
            with self.subTest(mode=mode, code8_results=code8):
                img = random_rgba(w, h, mode * 10 + code8, opaque)
                frame = Frame(width=w, height=h, mode=mode, code8=code8, segs=[
                    push(w, h),
                    chain(picture_pass(image=img, image_w=w, image_h=h)),
                    pop(handle),
                    chain(transfer_pass(0, stage8=False, input=handle))])
                # The same result as the pass's picture by handle.
                by_picture = Frame(width=w, height=h, mode=mode, code8=code8,
                                   segs=frame.segs[:3] + [chain(picture_pass(handle=handle))])
                info, kept = d.work(frame, handle)
                if code8:
                    self.assertEqual(info["format"], "Rgba8Unorm")
                    self.assertEqual(kept, img)
                else:
                    # Raw code units with straight alpha, as the layer held them: linear light
                    # scaled to 0..255 in the linear working space.
                    self.assertEqual(info["format"], "Rgba32Float")
                    values = struct.unpack(f"<{w * h * 4}f", kept)
                    tolerance = 1e-3 if mode & 3 != HALF else 0.6
                    for i, v in enumerate(values):
                        want = img[i]
                        if mode & LINEAR and i % 4 != 3:
                            want = 255 * srgb_decode(want / 255)
                        self.assertAlmostEqual(v, want, delta=tolerance, msg=f"value {i}")
                for read in (frame, by_picture):
                    d.submit(read)
                    _, out = d.finish()
                    if mode == CODE8:
                        self.assertEqual(out, img)
                    else:
                        self.assertLessEqual(max(abs(a - b) for a, b in zip(out, img)), 1)

    def test_kept_results_stay_until_released(self):
        d = driver()
        w, h, handle = 5, 3, HANDLE_BASE + 7
        img = random_rgba(w, h, 3)
        segs = [chain(picture_pass(image=img, image_w=w, image_h=h)),
                keep(handle),
                chain(transfer_pass(5)),
                chain(transfer_pass(0, input=handle))]
        _, out = d.work(Frame(width=w, height=h, mode=CODE8, segs=segs))
        self.assertEqual(out, img)
        # Red in every channel where the result was not kept, and the stack untouched by keep.
        _, red = d.work(Frame(width=w, height=h, mode=CODE8, segs=segs[:3]))
        self.assertEqual(red, bytes(b for c in img[0::4] for b in (c,) * 4))
        released = segs + [release(handle), chain(transfer_pass(0, input=handle))]
        self.assertEqual(d.submit(Frame(width=w, height=h, mode=CODE8, segs=released)),
                         {"error": f"отрезок 5: род 20: вход из пустого слота {handle}"})
        # A released handle that was never kept, then kept again, reads the new result.
        again = [release(handle + 1), chain(picture_pass(image=img, image_w=w, image_h=h)),
                 keep(handle), chain(transfer_pass(4)), keep(handle),
                 chain(transfer_pass(0, input=handle))]
        _, opaque = d.work(Frame(width=w, height=h, mode=CODE8, segs=again))
        want = bytearray(img)
        want[3::4] = b"\xff" * (w * h)
        self.assertEqual(opaque, bytes(want))

    def test_sources_by_handle(self):
        d = driver()
        px = random_rgba(2, 2, 5) + b"\x99"
        self.assertEqual(d.put(7, 2, 2, px[:15]), {"error": "источник 7: 15 байт на 2×2"})
        self.assertNotIn("7", d.counters()["sources"])
        self.assertEqual(d.put(7, 2, 2, px), {"ok": True})
        frame = Frame(width=2, height=2, mode=CODE8, segs=[chain(picture_pass(handle=7))])
        _, out = d.work(frame)
        self.assertEqual(out, px[:16])
        first = d.counters()["sources"]["7"]
        # Same size and format: the same texture, overwritten.
        other = random_rgba(2, 2, 6)
        d.put(7, 2, 2, other)
        self.assertEqual(d.counters()["sources"]["7"], first)
        self.assertEqual(d.work(frame)[1], other)
        # Another size: a new texture.
        wide = random_rgba(3, 1, 7)
        d.put(7, 3, 1, wide)
        self.assertNotEqual(d.counters()["sources"]["7"], first)
        self.assertEqual(d.work(Frame(width=3, height=1, mode=CODE8,
                                      segs=[chain(picture_pass(handle=7))]))[1], wide)
        # A picture without pixels stands in as zeros, one pixel high.
        self.assertEqual(d.put(7, 3, 0, b""), {"ok": True})
        self.assertEqual(d.work(Frame(width=3, height=1, mode=CODE8, clear=(9, 9, 9, 9),
                                      segs=[chain(picture_pass(handle=7))]))[1], bytes(12))
        d.drop(7)
        d.drop(8)
        self.assertEqual(d.counters()["sources"], {})

    def test_an_output_of_zero_width_takes_the_inputs_size(self):
        d = driver()
        frame = Frame(width=64, height=48, mode=CODE8,
                      segs=[chain(transfer_pass(0, out_w=0, out_h=500))])
        info, _ = d.work(frame)
        self.assertEqual((info["width"], info["height"]), (64, 48))
        info, _ = d.work(Frame(width=64, height=48, mode=CODE8,
                               segs=[chain(transfer_pass(0, out_w=20, out_h=10))]))
        self.assertEqual((info["width"], info["height"]), (20, 10))


def blur_pass(kind, w, h, **kw):
    """A pass of the compute blur over a padded frame of w × h."""
    return Pass(kind=kind, uni=uni((w, h, 0, 0.5, 2, 0.25, 0, 1, 1, 1, 1, 1)), **kw)


class Errors(unittest.TestCase):
    def test_bad_descriptions_give_their_texts_and_leave_nothing_behind(self):
        d = driver()
        h = HANDLE_BASE + 5
        cases = [
            ([pop()], "отрезок 0: POP без PUSH"),
            ([push(8, 8), push(8, 8), pop()], "кадр: 1 незакрытых PUSH"),
            ([chain(transfer_pass(0, input=7))], "отрезок 0: род 20: вход из пустого слота 7"),
            ([push(8, 8), chain(transfer_pass(0, input2=9))],
             "отрезок 1: род 20: второй вход из пустого слота 9"),
            ([chain(transfer_pass(0, input3=h))],
             f"отрезок 0: род 20: третий вход из пустого слота {h}"),
            ([chain(transfer_pass(0), Pass(kind=12, uni=uni()))],
             "отрезок 0: неизвестный род эффекта 12"),
            ([chain(Pass(kind=1000, uni=uni()))], "отрезок 0: неизвестный род эффекта 1000"),
            ([chain(transfer_pass(0, handle=12345))],
             "отрезок 0: род 20: нет текстуры по ручке 12345"),
            # The blur's buffer is sized and checked before any pass: the empty slot of the
            # first pass is never reached. 16 bytes a pixel of 16384 × 16384 against lavapipe's
            # 128 MiB.
            ([chain(transfer_pass(0, input=7), blur_pass(40, 16384, 16384))],
             "отрезок 0: буфер размытия 4294967296 Б больше предела 134217728 Б"),
            ([chain(blur_pass(41, 16, 8))], "отрезок 0: нет буфера размытия"),
            ([chain(blur_pass(40, 16, 8), blur_pass(42, 16, 8))],
             "отрезок 0: выход вычислительного прохода — только сырая промежуточная"),
            ([chain(blur_pass(40, 16, 8), blur_pass(42, 16, 8, output=HANDLE_BASE + 3))],
             "отрезок 0: выход вычислительного прохода — только сырая промежуточная"),
        ]
        made = None
        for round_ in range(2):
            for segs, text in cases:
                with self.subTest(text=text, round=round_):
                    before = d.counters()
                    got = d.submit(Frame(width=16, height=8, mode=CODE8, segs=segs))
                    self.assertEqual(got, {"error": text})
                    # Nothing submitted; whatever the frame took went back to the pool.
                    self.assertEqual(d.counters()["submitted"], before["submitted"])
            if made is None:
                made = d.counters()["made"]
        self.assertEqual(d.counters()["made"], made)
        self.assertEqual(d.submit(Frame(width=16, height=8, mode=CODE8), out_format(transfer=3)),
                         {"error": "выход: кривая 3"})
        # The compositor carries on.
        self.assertEqual(d.submit(Frame(width=16, height=8, mode=CODE8, clear=(1, 2, 3, 4))),
                         {"ok": True, "buffer": 0})
        self.assertEqual(d.finish()[1], bytes([1, 2, 3, 4]) * 128)


class Kind20AgainstFfmpeg(unittest.TestCase):
    FILTERS = [("premultiply=inplace=1", 1, "gbrap"), ("unpremultiply=inplace=1", 2, "gbrap"),
               ("alphaextract", 3, "gray"), ("extractplanes=r", 5, "gray")]

    def ffmpeg(self, rgba, w, h, vf, pix_fmt):
        return ffmpeg([(rgba, w, h)], w, h, vf, pix_fmt)

    def test_every_conversion_matches_byte_for_byte(self):
        d = driver()
        for w, h in [(37, 23), (1920, 1080)]:
            rgba = random_rgba(w, h, w)
            self.assertEqual(d.put(1, w, h, rgba), {"ok": True})
            for vf, op, pix_fmt in self.FILTERS:
                want = self.ffmpeg(rgba, w, h, vf, pix_fmt)
                # From a raw slot, and from the working target.
                routes = {
                    "slot": [picture_pass(handle=1, output=1),
                             transfer_pass(op, 1, input=1, output=0)],
                    "working": [picture_pass(handle=1), transfer_pass(op, 1)],
                }
                for route, passes in routes.items():
                    with self.subTest(size=(w, h), filter=vf, route=route):
                        self.assertEqual(d.submit(Frame(width=w, height=h, mode=CODE8,
                                                        segs=[chain(*passes)]))["ok"], True)
                        _, got = d.finish()
                        self.assertEqual(len(got), len(want))
                        if got != want:
                            bad = sum(1 for a, b in zip(got, want) if a != b)
                            self.fail(f"{bad} of {len(want)} bytes differ: {differing(got, want)}")
        d.drop(1)


class Submission(unittest.TestCase):
    def test_read_back_sizes(self):
        d = driver()
        cases = [(1000, 720, 1, 4096, 2949120, 2880000),
                 (1920, 1080, 1, 7680, 8294400, 8294400),
                 (1920, 1080, 0, 30720, 33177600, 33177600),
                 (1000, 720, 2, 16128, 11612160, 11520000)]
        for w, h, kind, row, size, n in cases:
            with self.subTest(size=(w, h), kind=kind):
                frame = Frame(width=w, height=h, mode=FULL, clear=(255, 255, 255, 255))
                self.assertTrue(d.submit(frame, out_format(kind))["ok"])
                info, data = d.finish()
                self.assertEqual((info["row_bytes"], info["buffer_size"], info["bytes"]),
                                 (row, size, n))
                self.assertEqual(len(data), n)
                if kind == 1:
                    self.assertEqual(data[:8], b"\xff" * 8)
                else:
                    self.assertTrue(info["floats"])
                    self.assertEqual(info["values"], n // 4)
                    last = struct.unpack_from("<4f", data, len(data) - 16)
                    for v in last:
                        self.assertAlmostEqual(v, 1.0, delta=1e-6)

    def test_a_frame_in_flight_keeps_the_sources_it_was_given(self):
        w, h = 8, 8
        a, b, c = (random_rgba(w, h, s) for s in (21, 22, 23))
        shows = Frame(width=w, height=h, mode=CODE8, segs=[chain(picture_pass(handle=1))])
        blank = Frame(width=w, height=h, mode=CODE8, clear=(9, 8, 7, 6))
        cases = [
            ("replaced by another size, then dropped",
             [("put", 1, 4, 4, c[:64]), ("drop", 1)], blank, bytes([9, 8, 7, 6]) * 64),
            ("overwritten at the same size", [("put", 1, w, h, b)], shows, b),
        ]
        for what, changes, after, second in cases:
            with self.subTest(what):
                d = driver()
                d.put(1, w, h, a)
                # The queue is held, so frame N has not run when its source changes.
                d.hold()
                self.assertTrue(d.submit(shows)["ok"])
                for change in changes:
                    if change[0] == "put":
                        self.assertEqual(d.put(*change[1:4], change[4]), {"ok": True})
                    else:
                        d.drop(change[1])
                self.assertTrue(d.submit(after)["ok"])
                d.let_go()
                self.assertEqual(d.finish()[1], a)
                self.assertEqual(d.finish()[1], second)

    def test_identical_frames_make_nothing_after_the_first(self):
        d = driver()
        w, h, handle = 64, 36, HANDLE_BASE + 1
        d.put(1, w, h, random_rgba(w, h, 30))
        frame = Frame(width=w, height=h, mode=CODE8, segs=[
            push(w, h, (10, 20, 30, 255)),
            chain(picture_pass(handle=1, output=1), transfer_pass(1, 1, input=1, output=2),
                  transfer_pass(2, 1, input=2)),
            pop(handle),
            chain(transfer_pass(0, input=handle))])
        # The export's order: submit frame N, finish frame N - 1, keep its buffer as the spare.
        buffers, counters, shown = [], [], set()
        for n in range(100):
            got = d.submit(frame)
            self.assertTrue(got["ok"], got)
            buffers.append(got["buffer"])
            if n:
                info, data = d.finish()
                shown.add(data)
                self.assertEqual(info["buffers_alive"], [0, 1])
            counters.append(d.counters())
        self.assertEqual(len(shown), 1)
        made = [c["made"] for c in counters]
        self.assertEqual(set(made), {made[0]}, "pool objects made after the first frame")
        objects = [c["objects"] for c in counters]
        self.assertEqual(set(objects[3:]), {objects[2]}, "GPU objects made in warm frames")
        self.assertEqual({(c["modules"], c["pipelines"]) for c in counters},
                         {(counters[0]["modules"], counters[0]["pipelines"])})
        # Two read-back buffers take turns.
        self.assertEqual(buffers, [n % 2 for n in range(100)])
        # Another output kind: the spare has the wrong size and is dropped for a new buffer.
        got = d.submit(frame, out_format(0))
        self.assertEqual(got["buffer"], 2)
        self.assertEqual(d.counters()["buffers_alive"], [1, 2])
        self.assertEqual(d.finish()[0]["bytes"], w * h * 4)
        info, _ = d.finish()
        self.assertTrue(info["floats"])
        self.assertEqual(info["bytes"], w * h * 16)


def tearDownModule():
    check_drivers()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
