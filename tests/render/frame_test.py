#!/usr/bin/env python3
"""Frames drawn by the compositor on lavapipe, described by the test's own batch writer
(vncf1.py): clear colours, layers and kept results, sources, the error texts, kind 20 against
Debian's ffmpeg on the same random frames, read-back sizes, one frame in flight, and a steady
run of identical frames that makes nothing after the first. With "validated" the driver runs
under the Khronos validation layer, which must report nothing.

usage: frame_test.py DRIVER LVP_ICD_JSON plain|validated
"""
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vncf1 import HANDLE_BASE, Frame, Pass, Seg, batch  # noqa: E402

DRIVER, ICD, VARIANT = sys.argv[1], sys.argv[2], sys.argv[3]
PICTURE = 9  # the tests' kind that brings the pass's picture into the chain
HALF, FULL, CODE8, LINEAR = 0, 1, 2, 16


def uni(k0=(), stage8=False):
    out = [0.0] * 44
    out[:len(k0)] = [float(v) for v in k0]
    out[40] = 1.0 if stage8 else 0.0
    return out


def out_format(kind=1, transfer=0, premul=0, limited=0):
    return kind << 24 | transfer << 16 | premul << 8 | limited


def transfer_pass(op, write=0, stage8=True, **kw):
    return Pass(kind=20, uni=uni((op, write), stage8), **kw)


def picture_pass(**kw):
    return Pass(kind=PICTURE, uni=uni(), **kw)


def chain(*passes):
    return Seg(kind=0, passes=list(passes))


def push(w, h, color=(0, 0, 0, 0)):
    return Seg(kind=1, width=w, height=h, color=color)


def pop(handle=0):
    return Seg(kind=2, handle=handle)


def keep(handle):
    return Seg(kind=3, handle=handle)


def release(handle):
    return Seg(kind=4, handle=handle)


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def srgb_decode(c):
    return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4


def random_rgba(w, h, seed, opaque=False):
    data = bytearray(random.Random(seed).randbytes(w * h * 4))
    if opaque:
        data[3::4] = b"\xff" * (w * h)
    return bytes(data)


def planes_of(rgba):
    """RGBA bytes as ffmpeg's planar gbrap: G, B, R, A."""
    return rgba[1::4] + rgba[2::4] + rgba[0::4] + rgba[3::4]


def rgba_of(planes, n):
    g, b, r, a = (planes[i * n:(i + 1) * n] for i in range(4))
    out = bytearray(n * 4)
    out[0::4], out[1::4], out[2::4], out[3::4] = r, g, b, a
    return bytes(out)


def differing(a, b, limit=5):
    return [(i, a[i], b[i]) for i in range(min(len(a), len(b))) if a[i] != b[i]][:limit]


class Driver:
    def __init__(self):
        env = dict(os.environ, VK_DRIVER_FILES=ICD)
        if VARIANT == "validated":
            env["VK_INSTANCE_LAYERS"] = "VK_LAYER_KHRONOS_validation"
        read_end, write_end = os.pipe()
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([DRIVER, str(write_end)], stdin=subprocess.PIPE,
                                     stdout=self.log, stderr=subprocess.STDOUT, env=env,
                                     pass_fds=(write_end,))
        os.close(write_end)
        self.answers = os.fdopen(read_end, "rb")

    def ask(self, op, payload=b""):
        self.proc.stdin.write(op.encode() + struct.pack("<I", len(payload)) + payload)
        self.proc.stdin.flush()
        line = self.answers.readline()
        if not line:
            raise AssertionError("the driver ended: " + self.close())
        return json.loads(line)

    def pixels(self, op, payload=b""):
        info = self.ask(op, payload)
        data = self.answers.read(info["bytes"]) if "bytes" in info else b""
        return info, data

    def put(self, handle, w, h, data):
        return self.ask("P", struct.pack("<3I", handle, w, h) + data)

    def drop(self, handle):
        return self.ask("D", struct.pack("<I", handle))

    def submit(self, frame, fmt=out_format()):
        return self.ask("S", struct.pack("<I", fmt) + batch(frame))

    def finish(self):
        return self.pixels("F")

    def work(self, frame, handle=0):
        return self.pixels("W", struct.pack("<I", handle) + batch(frame))

    def counters(self):
        return self.ask("C")

    def hold(self):
        return self.ask("G")

    def let_go(self):
        return self.ask("O")

    def close(self):
        if self.proc.stdin:
            self.proc.stdin.close()
        self.proc.wait(timeout=300)
        self.log.seek(0)
        return self.log.read().decode(errors="replace")


DRIVERS = []


def driver():
    d = Driver()
    DRIVERS.append(d)
    return d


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
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "in.gbrap")
            with open(src, "wb") as f:
                f.write(planes_of(rgba))
            out = subprocess.run(
                ["ffmpeg", "-v", "error", "-nostdin", "-f", "rawvideo", "-pix_fmt", "gbrap",
                 "-s", f"{w}x{h}", "-i", src, "-vf", vf, "-f", "rawvideo", "-pix_fmt", pix_fmt,
                 "-"], capture_output=True, timeout=300)
        self.assertEqual(out.returncode, 0, out.stderr.decode(errors="replace"))
        if pix_fmt == "gray":
            # One plane, as the kind writes it into all four channels.
            four = bytearray(len(out.stdout) * 4)
            for i in range(4):
                four[i::4] = out.stdout
            return bytes(four)
        return rgba_of(out.stdout, w * h)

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
    reports = []
    for d in DRIVERS:
        log = d.close()
        reports += [line for line in log.splitlines() if "VUID-" in line
                    or "Validation Error" in line or "Validation Warning" in line]
        if d.proc.returncode != 0:
            raise AssertionError(f"driver ended with {d.proc.returncode}: {log[-4000:]}")
    for line in reports[:20]:
        print(line)
    if reports:
        raise AssertionError(f"{len(reports)} validation reports")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
