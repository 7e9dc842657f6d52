"""A writer of the VNCF1 frame batch for tests, written from the format alone: it shares no code
with the program's parser. A frame is described with Frame, Seg and Pass; batch() packs it, and
sections() packs raw section bytes with lengths that may claim more than they hold."""
import struct
from dataclasses import dataclass, field

SLOT_MAX = (1 << 30) - 1
HANDLE_BASE = 1 << 30


@dataclass
class Pass:
    kind: int = 20
    tables: list = field(default_factory=list)  # floats, 33 a row
    rows: int = None  # table rows claimed; by default len(tables) // 33
    image: bytes = b""
    image_w: int = 0
    image_h: int = 0
    uni: list = None  # 44 floats; by default 0.0, 1.0, 2.0 … offset by the pass's place
    input: int = 0
    input2: int = 0
    output: int = 0
    out_w: int = 0
    out_h: int = 0
    input3: int = 0
    handle: int = 0

    def words(self):
        rows = len(self.tables) // 33 if self.rows is None else self.rows
        return [self.kind, rows, self.image_w, self.image_h, self.input, self.input2,
                self.output, self.out_w, self.out_h, self.input3, self.handle]


@dataclass
class Seg:
    kind: int = 0
    width: int = 0
    height: int = 0
    color: tuple = (0, 0, 0, 0)
    handle: int = 0
    passes: list = field(default_factory=list)
    count: int = None  # pass count claimed; by default len(passes)

    def words(self):
        n = len(self.passes) if self.count is None else self.count
        out = [self.kind, self.width, self.height, *self.color, self.handle, n]
        for p in self.passes:
            out += p.words()
        return out


@dataclass
class Frame:
    width: int = 1920
    height: int = 1080
    mode: int = 0
    frame_no: int = 0
    code8: int = 0
    clear: tuple = (0, 0, 0, 0)
    segs: list = field(default_factory=list)
    version: int = 4
    count: int = None  # segment count claimed

    def passes(self):
        return [p for s in self.segs for p in s.passes]

    def words(self):
        n = len(self.segs) if self.count is None else self.count
        out = [self.version, self.width, self.height, self.mode, self.frame_no, self.code8,
               *self.clear, n]
        for s in self.segs:
            out += s.words()
        return out

    def uniforms(self):
        out = []
        for i, p in enumerate(self.passes()):
            out += p.uni if p.uni is not None else [float(i * 44 + k) for k in range(44)]
        return out

    def tables(self):
        return [v for p in self.passes() for v in p.tables]

    def images(self):
        return b"".join(p.image for p in self.passes())


def u32s(values):
    return struct.pack(f"<{len(values)}I", *values)


def f32s(values):
    return struct.pack(f"<{len(values)}f", *values)


def sections(words=b"", uniforms=b"", tables=b"", images=b"", lengths=None, tail=b""):
    """The batch of four raw sections; `lengths` overrides the four stated lengths."""
    body = [words, uniforms, tables, images]
    stated = lengths or [len(b) for b in body]
    out = b"VNCF1"
    for n, b in zip(stated, body):
        out += struct.pack("<I", n) + b
    return out + tail


def batch(frame, tail=b""):
    return sections(u32s(frame.words()), f32s(frame.uniforms()), f32s(frame.tables()),
                    frame.images(), tail=tail)
