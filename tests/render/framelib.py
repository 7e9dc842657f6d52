"""What the frame tests share: the driver of the compositor (frame_driver.cpp) on lavapipe,
the passes and segments they describe, random frames, and Debian's ffmpeg run on raw planar
input the test writes itself (ffmpeg's own conversion from packed RGBA alters alpha).

The tests that use it take the arguments DRIVER LVP_ICD_JSON plain|validated."""
import json
import os
import random
import struct
import subprocess
import sys
import tempfile

from vncf1 import Pass, Seg, batch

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


# Planar orders of the raw formats the tests hand ffmpeg: the RGBA channel of each plane.
PLANES = {"gbrap": (1, 2, 0, 3), "yuva444p": (0, 1, 2, 3)}


def to_raw(rgba, fmt):
    if fmt in PLANES:
        return b"".join(rgba[c::4] for c in PLANES[fmt])
    return rgba  # rgba as packed, gray as given


def from_raw(data, n, fmt):
    if fmt == "gray":
        return bytes(b for v in data for b in (v,) * 4)
    if fmt not in PLANES:
        return data
    out = bytearray(n * 4)
    for i, c in enumerate(PLANES[fmt]):
        out[c::4] = data[i * n:(i + 1) * n]
    return bytes(out)


def ffmpeg(inputs, w, h, graph, pix_fmt="gbrap", timeout=300, threads=None):
    """Runs ffmpeg on raw inputs, each (RGBA bytes, width, height[, format]) written as gbrap,
    yuva444p or packed rgba, or (bytes, width, height, "gray") as one plane, through the filter
    graph [0][1]…, on `threads` filter threads when given; its first frame, read as the format
    given, as RGBA bytes (gray in all four)."""
    with tempfile.TemporaryDirectory() as tmp:
        args = ["ffmpeg", "-v", "error", "-nostdin"]
        if threads:
            args += ["-filter_complex_threads", str(threads)]
        for i, (data, iw, ih, *fmt) in enumerate(inputs):
            fmt = fmt[0] if fmt else "gbrap"
            path = os.path.join(tmp, f"in{i}.raw")
            with open(path, "wb") as f:
                f.write(to_raw(data, fmt))
            args += ["-f", "rawvideo", "-pix_fmt", fmt, "-s", f"{iw}x{ih}", "-i", path]
        args += ["-filter_complex", graph, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", pix_fmt,
                 "-"]
        out = subprocess.run(args, capture_output=True, timeout=timeout)
    if out.returncode != 0:
        raise AssertionError(f"ffmpeg {graph}: " + out.stderr.decode(errors="replace"))
    return from_raw(out.stdout, w * h, pix_fmt)


def check_drivers():
    """Every driver closed; none may have failed or drawn a report of the validation layer."""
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


