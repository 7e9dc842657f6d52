"""The numbers Debian's ffmpeg scaler (libswscale 6, as ffmpeg 5.1 builds it on x86-64) works
with when the graph's scale=W:H takes RGBA to RGBA with its default bicubic filter: the filter
coefficients and positions it makes, its colour rows, and the two passes that reproduce it.
Written from the scaler's documented arithmetic and checked against ffmpeg by the tests; run
as a program it prints the passes' words for the bench."""

# Its BT.601 rows from RGB to Y, U, V in 15-bit fixed point, limited range: the table of the
# default colour space rounds the weights to three digits first.
_SHIFT = 1 << 15


def _weight(v, span):
    w = int(abs(v) * span / 255 * _SHIFT + 0.5)
    return w if v >= 0 else -w


Y_ROW = [_weight(v, 219) for v in (0.299, 0.587, 0.114)]
U_ROW = [_weight(v, 224) for v in (-0.169, -0.331, 0.5)]
V_ROW = [_weight(v, 224) for v in (0.5, -0.419, -0.081)]
# Chroma to full range as (coefficient, offset) of (2·c·coefficient + offset) >> 14.
TO_FULL = (18652, -37159968)


def cdiv(a, b):
    """C's integer division, toward zero."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def rounded_div(a, b):
    return cdiv(a + (b >> 1) if a >= 0 else a - (b >> 1), b)


def to_rgb():
    """(Y coefficient, Y offset, V to red, V to green, U to green, U to blue) from the BT.601
    YUV → RGB table, limited range, as the scaler's 16-bit words."""
    crv, cbu, cgu, cgv = 104597, 132201, -25675, -53279
    cy = (1 << 16) * 255 // 219
    oy = 16 << 16

    def word(f):
        return max(-32768, min(32767, (f + 0x8000) >> 16))

    return word(cy << 13), word(oy << 9), word(crv << 13), word(cgv << 13), word(cgu << 13), \
        word(cbu << 13)


def bicubic(step, src, dst, align, one):
    """The scaler's filter from `src` samples to `dst` at the step (16.16) for B = 0, C = 0.6,
    with its reduction, alignment to `align` taps, border fix and normalisation to `one`:
    (taps, positions, coefficients by output sample)."""
    fone = 1 << (54 - min(max((src // dst).bit_length() - 1, 0), 8))
    if abs(step - 0x10000) < 10:
        taps, pos, filt = 1, list(range(dst)), [[fone] for _ in range(dst)]
    else:
        taps = 5 if step <= 1 << 16 else 1 + (4 * src + dst - 1) // dst
        taps = max(min(taps, src - 2), 1)
        b, c = 0, int(0.6 * (1 << 24))
        at = step - 0x10000  # both centres at 128 of 256
        pos, filt = [], []
        for _ in range(dst):
            xx = cdiv(at - (taps - 2) * (1 << 16), 1 << 17)
            pos.append(xx)
            row = []
            for _ in range(taps):
                d = abs(xx * (1 << 17) - at) << 13
                if step > 1 << 16:
                    d = d * dst // src
                if d >= 1 << 31:
                    coeff = 0
                else:
                    dd = (d * d) >> 30
                    ddd = (dd * d) >> 30
                    if d < 1 << 30:
                        coeff = ((12 * (1 << 24) - 9 * b - 6 * c) * ddd
                                 + (-18 * (1 << 24) + 12 * b + 6 * c) * dd
                                 + (6 * (1 << 24) - 2 * b) * (1 << 30))
                    else:
                        coeff = ((-b - 6 * c) * ddd + (6 * b + 30 * c) * dd
                                 + (-12 * b - 48 * c) * d + (8 * b + 24 * c) * (1 << 30))
                row.append(cdiv(coeff, (1 << 54) // fone))
                xx += 1
            filt.append(row)
            at += 2 * step
    # Near-zero ends go: the left by moving the filter right, the right by shortening it.
    cut = 0.002 * fone
    widest = 0
    for i in range(dst - 1, -1, -1):
        row, n, acc = filt[i], taps, 0
        for _ in range(taps):
            acc += abs(row[0])
            if acc > cut or (i < dst - 1 and pos[i] >= pos[i + 1]):
                break
            row[:] = row[1:] + [0]
            pos[i] += 1
        acc = 0
        for j in range(taps - 1, 0, -1):
            acc += abs(row[j])
            if acc > cut:
                break
            n -= 1
        widest = max(widest, n)
    if widest == 1 and align == 2:
        align = 1
    size = (widest + align - 1) & ~(align - 1)
    if size >= 256:
        # The scaler then goes through a smaller 4:2:0 picture first, which two passes do not.
        raise ValueError(f"{src} to {dst}: {size} taps, the scaler cascades")
    filt = [[row[j] if j < taps else 0 for j in range(size)] for row in filt]
    # Taps outside the source fold onto its first and last sample.
    for i, row in enumerate(filt):
        if pos[i] < 0:
            for j in range(1, size):
                left = max(j + pos[i], 0)
                row[left] += row[j]
                row[j] = 0
            pos[i] = 0
        if pos[i] + size > src:
            shift = pos[i] + min(size - src, 0)
            acc = 0
            for j in range(size - 1, -1, -1):
                if pos[i] + j >= src:
                    acc += row[j]
                    row[j] = 0
            for j in range(size - 1, -1, -1):
                row[j] = 0 if j < shift else row[j - shift]
            pos[i] -= shift
            row[src - 1 - pos[i]] += acc
    out = []
    for row in filt:
        total = cdiv(sum(row) + one // 2, one) or 1
        err, ints = 0, []
        for v in row:
            v += err
            iv = rounded_div(v, total)
            ints.append(iv)
            err = v - iv * total
        out.append(ints)
    return size, pos, out


def step_of(src, dst):
    return ((src << 16) + (dst >> 1)) // dst


def entries(taps, pos, coeffs):
    return [v for p, c in zip(pos, coeffs) for v in (p, *c)]


def scale_words(sw, sh, dw, dh):
    """What the page hands the two passes of scale=dw:dh: (rows, table) of the horizontal half
    and of the vertical half. Chroma comes from pixel pairs when the scaler halves it first
    (an output at most half the input's width)."""
    if (sw, sh) == (dw, dh):
        raise ValueError("the same size is copied as it is, not scaled")
    pairs = dw <= sw >> 1
    cw = (sw + 1) >> 1 if pairs else sw
    lt, lp, lc = bicubic(step_of(sw, dw), sw, dw, 4, 1 << 14)
    ct, cp, cc = bicubic(step_of(cw, dw), cw, dw, 4, 1 << 14)
    vt, vp, vc = bicubic(step_of(sh, dh), sh, dh, 2, 1 << 12)
    luma = entries(lt, lp, lc)
    chroma = entries(ct, cp, cc)
    # Single-pixel chroma has the luma filter itself: it is given as the same entries.
    if chroma == luma:
        rows = ([(lt, lt, 0, 0), Y_ROW, U_ROW, V_ROW], luma)
    else:
        rows = ([(lt, ct, 1 if pairs else 0, len(luma)), Y_ROW, U_ROW, V_ROW], luma + chroma)
    yc, yo, v2r, v2g, u2g, u2b = to_rgb()
    cols = ([(vt, sh), (yc, yo, v2r, v2g), (u2g, u2b)], entries(vt, vp, vc))
    return rows, cols


if __name__ == "__main__":
    # For the bench: the words of scale=DW:DH from SW × SH, one line each for the rows and the
    # table of the horizontal half, then of the vertical half.
    import sys
    halves = scale_words(*(int(a) for a in sys.argv[1:5]))
    for rows, tab in halves:
        print(" ".join(str(v) for row in rows for v in (list(row) + [0] * 4)[:4]))
        print(" ".join(str(v) for v in tab))
