"""The noise filter's tables, made as the filter makes them: its lagged Fibonacci generator
seeded through MD5, the noise of each plane, the three offsets a row for averaged noise and the
row shifts, drawn in the filter's order; and the filter's two arithmetics of averaged noise.
The colour test checks the generator on flat grey frames before it trusts it."""
import hashlib
import math
import struct

UINT_MAX = 0xFFFFFFFF


class Lfg:
    def __init__(self, seed):
        self.state = [0] * 64
        tmp = bytearray(16)
        for i in range(8, 64, 4):
            tmp[0:4] = struct.pack("<I", seed & UINT_MAX)
            tmp[4] = i
            tmp = bytearray(hashlib.md5(bytes(tmp)).digest())
            self.state[i:i + 4] = struct.unpack("<4I", tmp)
        self.index = 0

    def get(self):
        s, i = self.state, self.index
        s[i & 63] = (s[(i - 24) & 63] + s[(i - 55) & 63]) & UINT_MAX
        self.index += 1
        return s[i & 63]


def tables(strength, averaged=False, uniform=False, seed=123457, comp=0):
    """(noise, row shifts, offsets) of plane `comp`, as the filter's defaults seed it."""
    lfg = Lfg(seed + comp * 31415)

    def rand_n(r):
        return int(r * lfg.get() / (UINT_MAX + 1.0))

    noise = []
    for _ in range(5120):
        if uniform:
            v = rand_n(strength) - strength // 2
            if averaged:
                v = int(v / 3)
        else:
            while True:
                x1 = 2.0 * lfg.get() / 4294967296.0 - 1.0
                x2 = 2.0 * lfg.get() / 4294967296.0 - 1.0
                w = x1 * x1 + x2 * x2
                if w < 1.0:
                    break
            w = math.sqrt((-2.0 * math.log(w)) / w)
            y1 = x1 * w
            y1 *= strength / math.sqrt(3.0)
            y1 = min(max(y1, -128.0), 127.0)
            if averaged:
                y1 /= 3.0
            v = int(y1)
        noise.append(v)
        rand_n(6)  # the filter draws once more for its pattern
    offsets = [lfg.get() & 1023 for _ in range(4096 * 3)]
    shifts = [lfg.get() & 1023 for _ in range(4096)]
    return noise, shifts, offsets


def s16(v):
    v &= 0xFFFF
    return v - 0x10000 if v & 0x8000 else v


def avg_simd(v, n):
    """Averaged noise as the filter's x86 code computes it: bytes widened to words by
    doubling, multiplied keeping the high word."""
    a = s16((v << 8) | v)
    b = s16(((n & 255) << 8) | (n & 255))
    m = (a * b) >> 16
    return ((2 * m + a) & 0xFFFF) >> 8


def avg_c(v, n):
    """Averaged noise in the filter's C: the code as a signed byte."""
    sv = v - 256 if v > 127 else v
    return (sv + ((n * sv) >> 7)) & 255
