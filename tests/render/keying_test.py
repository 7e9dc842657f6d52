#!/usr/bin/env python3
"""The keying operations of an 8-bit project drawn by the compositor on lavapipe against the
Debian ffmpeg filters they reproduce: the full-range chroma of the scaler, the channel
mixer, and the chroma key with the filter's slices. The mismatch counts are printed at the end.

usage: keying_test.py DRIVER LVP_ICD_JSON plain|validated
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from framelib import ffmpeg, picture_pass  # noqa: E402
from ops_test import SIZES, Ops, op, table, tearDownModule  # noqa: E402,F401
from scaler import TO_FULL, U_ROW, V_ROW  # noqa: E402


def chroma(data):
    """U and V only: the scaler also rounds alpha through its 14 bits, which the key never
    reads."""
    out = bytearray(data)
    out[0::4] = out[3::4] = bytes(len(data) // 4)
    return bytes(out)


class Conversion(Ops):
    def test_full_range_chroma_matches_the_scaler(self):
        for w, h in SIZES:
            img = self.frame(w, h)
            with self.subTest(size=(w, h)):
                want = ffmpeg([(img, w, h, "rgba")], w, h,
                              "scale=out_range=full,format=yuva444p", "yuva444p")
                got = self.draw(w, h, picture_pass(handle=self.handle(w, h)),
                                op(32, (0,), U_ROW, V_ROW, TO_FULL))
                self.compare(f"32 yuva444p chroma {w}x{h}", chroma(got), chroma(want))

    def test_the_mixer_matches_colorchannelmixer(self):
        rows = [(0.6, 0.3, 0.1), (-0.2, 1.1, 0.25), (0.393, 0.769, 0.189)]
        names = [f"{o}{i}={v}" for o, row in zip("rgb", rows) for i, v in zip("rgb", row)]
        for w, h in SIZES:
            img = self.frame(w, h)
            with self.subTest(size=(w, h)):
                want = ffmpeg([(img, w, h)], w, h, "colorchannelmixer=" + ":".join(names))
                # The filter's lookups, each weight's products rounded in double.
                lut = [round(g * v) for row in rows for g in row for v in range(256)]
                got = self.draw(w, h, picture_pass(handle=self.handle(w, h)),
                                op(32, (1,), *rows, tables=table(lut)))
                self.compare(f"32 colorchannelmixer {w}x{h}", got, want)


class Key(Ops):
    def test_the_key_matches_chromakey_on_every_slice_count(self):
        # The frame's red, green and blue stand for Y, U and V; the key is a colour of it.
        for w, h in SIZES:
            img = self.frame(w, h)
            y, u, v = img[0:3]
            for sim, blend in [(0.1, 0.05), (0.2, 0.0), (0.05, 0.3)]:
                for threads in (1, 4):
                    with self.subTest(size=(w, h), similarity=sim, blend=blend, threads=threads):
                        want = ffmpeg([(img, w, h, "yuva444p")], w, h,
                                      f"chromakey=color=0x{y:02x}{u:02x}{v:02x}:similarity={sim}"
                                      f":blend={blend}:yuv=1", "yuva444p", threads=threads)
                        got = self.draw(w, h, picture_pass(handle=self.handle(w, h)),
                                        op(33, (u, v, sim, blend), (threads,)))
                        # The filter sums its distances in double, the device in float: a
                        # matte that lands within a float's error of a whole code may be cut
                        # to the next one down or up.
                        self.compare(f"33 chromakey {sim} {blend} threads {threads} {w}x{h}",
                                     got[3::4], want[3::4], codes=1, per_bytes=100000)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
