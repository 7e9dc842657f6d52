#!/usr/bin/env python3
"""Chat attachments through the attachment driver (the picture and document modules loaded as the
program loads them), on files made by real tools: ImageMagick, ps2pdf, python-docx and Python's
zipfile. What comes out is read back by independent readers: identify, Python's struct and zlib on
the decoded pictures, pdftotext for PDF text."""
import base64
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile
import zlib

import harness

CONVERT = shutil.which("convert-im6.q16") or "/usr/bin/convert"
IDENTIFY = shutil.which("identify-im6.q16") or "/usr/bin/identify"
DEBIAN_PYTHON = "/usr/bin/python3"  # python-docx comes as a Debian package
W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
MIB = 1 << 20

REFUSED = " моделям не показывают — пересохраните в PNG или JPEG"
NOT_FOUND = "файл не найден или пуст"
TOO_LARGE = "файл больше 16 МБ — модели такое не показывают"
NOT_TEXT = "это не текстовый файл — показать модели нечего"
CUT = "\n\n[…файл обрезан по 200000 знаков]"
WORD_PART = "часть документа не прочиталась: "
SCAN = ("В этом PDF нет текстового слоя — похоже, это скан. Распознавание картинок приложение не "
        "делает: нужен PDF с текстом.")


class Driver:
    """The driver process: one JSON request a line, one answer a line."""

    def __init__(self):
        self.p = subprocess.Popen([harness.EXE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True, encoding="utf-8")

    def ask(self, **step):
        self.p.stdin.write(json.dumps(step) + "\n")
        self.p.stdin.flush()
        line = self.p.stdout.readline()
        if not line:
            raise AssertionError(f"the driver ended on {step}")
        return json.loads(line)

    def load(self, path, name=None, kind="image", **extra):
        file = {"path": path, "name": os.path.basename(path) if name is None else name,
                "kind": kind, **extra}
        return self.ask(op="load", file=file)["record"]

    def fits(self):
        return self.ask(op="fits")["fits"]

    def close(self):
        self.p.stdin.close()
        self.p.wait(60)
        self.p.stdout.close()


def bytes_of(path):
    return harness.read(path, "rb")


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, **kw)


def png_chunks(data):
    """(type, body) of every chunk, each CRC checked."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", data[:8]
    out, at = [], 8
    while at < len(data):
        n, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + n]
        (crc,) = struct.unpack(">I", data[at + 8 + n:at + 12 + n])
        assert crc == zlib.crc32(kind + body), kind
        out.append((kind.decode(), body))
        at += 12 + n
    return out


def png_facts(data):
    """Width, height, bit depth and colour type from IHDR, after checking that the unpacked
    image data has exactly the rows the header promises and that no other chunk is there."""
    chunks = png_chunks(data)
    kinds = [k for k, _ in chunks]
    assert kinds[0] == "IHDR" and kinds[-1] == "IEND" and set(kinds) == {"IHDR", "IDAT", "IEND"}, kinds
    w, h, depth, colour = struct.unpack(">IIBB", chunks[0][1][:10])
    samples = {0: 1, 2: 3, 4: 2, 6: 4}[colour]
    raw = zlib.decompress(b"".join(b for k, b in chunks if k == "IDAT"))
    assert len(raw) == h * (1 + w * samples * depth // 8), (len(raw), w, h)
    return w, h, depth, colour


def seen(rgba):
    """Each sample of RGBA points as it is seen, colour times cover: a hidden colour does not
    count."""
    return [v * rgba[i | 3] // 255 if i % 4 < 3 else v for i, v in enumerate(rgba)]


def jpeg_markers(data):
    """The markers before the scan, with the frame header's size and components."""
    assert data[:2] == b"\xff\xd8"
    at, markers, frame = 2, [], None
    while True:
        assert data[at] == 0xFF
        marker = data[at + 1]
        (n,) = struct.unpack(">H", data[at + 2:at + 4])
        markers.append(marker)
        if marker in (0xC0, 0xC1, 0xC2):
            _, h, w, comps = struct.unpack(">BHHB", data[at + 4:at + 10])
            frame = (w, h, comps)
        if marker == 0xDA:
            return markers, frame
        at += 2 + n


class Attach(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vorn-attach-")
        cls.d = Driver()

    @classmethod
    def tearDownClass(cls):
        cls.d.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def put(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def convert(self, name, *args):
        run(CONVERT, *args, self.path(name))
        return self.path(name)

    def picture(self, record):
        """The record's picture as (mime, bytes, identify's format, width, height)."""
        self.assertEqual(set(record), {"name", "kind", "mime", "b64"}, record.get("text"))
        self.assertEqual(record["kind"], "image")
        data = base64.b64decode(record["b64"], validate=True)
        out = self.put("out.bin", data)
        fmt, w, h = run(IDENTIFY, "-format", "%m %w %h", out).stdout.decode().split()
        return record["mime"], data, fmt, int(w), int(h)

    def with_bytes(self, data, name="file.bin", kind="image", **extra):
        return self.d.load(self.put(name, data), name, kind, **extra)


class Pictures(Attach):
    def test_pictures_are_fitted_to_the_side_and_sent_as_jpeg_or_png(self):
        big = self.convert("big.jpg", "-size", "4000x3000", "gradient:navy-orange", "-quality", "92")
        grey16 = self.convert("grey16.png", "-size", "2048x512", "gradient:black-white", "-depth", "16",
                              "-define", "png:color-type=0", "-define", "png:bit-depth=16")
        self.assertEqual(png_chunks(bytes_of(grey16))[0][1][8:10], b"\x10\x00")
        cases = [
            # name, how ImageMagick makes it, ChatFile extras, mime, format, width, height, colour
            (big, None, {}, "image/jpeg", "JPEG", 1024, 768, None),
            ("wide.gif", ["-size", "1200x800", "gradient:red-blue"], {}, "image/png", "PNG", 1024, 683, 6),
            ("strip.png", ["-size", "3000x100", "gradient:red-green", "-define", "png:color-type=2"], {},
             "image/jpeg", "JPEG", 1024, 34, None),
            ("alpha.png", ["-size", "2048x1024", "gradient:red-blue", "-alpha", "set", "-channel", "A",
                           "-evaluate", "set", "50%", "+channel", "-define", "png:color-type=6"], {},
             "image/png", "PNG", 1024, 512, 6),
            (grey16, None, {}, "image/jpeg", "JPEG", 1024, 256, None),
            ("wide.webp", ["-size", "2000x1000", "gradient:red-blue", "-quality", "80"], {},
             "image/jpeg", "JPEG", 1024, 512, None),
            ("alpha.webp", ["-size", "2000x1000", "gradient:red-blue", "-alpha", "set", "-channel", "A",
                            "-evaluate", "set", "40%", "+channel", "-define", "webp:lossless=true"], {},
             "image/png", "PNG", 1024, 512, 6),
            ("square.png", ["-size", "2000x2000", "gradient:white-black"], {"bridgeShot": True},
             "image/jpeg", "JPEG", 1536, 1536, None),
            ("square.png", None, {"bridgeShot": False}, "image/jpeg", "JPEG", 1024, 1024, None),
            ("square.png", None, {"bridgeShot": "true"}, "image/jpeg", "JPEG", 1024, 1024, None),
            ("laced.png", ["-size", "2048x1024", "gradient:red-blue", "-interlace", "PNG"], {},
             "image/jpeg", "JPEG", 1024, 512, None),
            ("progressive.jpg", ["-size", "1600x1200", "gradient:red-blue", "-interlace", "JPEG"], {},
             "image/jpeg", "JPEG", 1024, 768, None),
            ("inks.jpg", ["-size", "1600x1200", "gradient:red-blue", "-colorspace", "CMYK"], {},
             "image/jpeg", "JPEG", 1024, 768, None),
        ]
        for name, make, extra, mime, fmt, w, h, colour in cases:
            with self.subTest(name=name, extra=extra):
                path = name if os.path.isabs(name) else self.path(name)
                if make:
                    self.convert(name, *make)
                got_mime, data, got_fmt, got_w, got_h = self.picture(
                    self.d.load(path, os.path.basename(path), "image", **extra))
                self.assertEqual((got_mime, got_fmt, got_w, got_h), (mime, fmt, w, h))
                if fmt == "PNG":
                    self.assertEqual(png_facts(data), (w, h, 8, colour))
                else:
                    markers, frame = jpeg_markers(data)
                    self.assertEqual(frame, (w, h, 3))
                    self.assertIn(0xC0, markers)  # baseline
                    self.assertNotIn(0xE1, markers)  # no EXIF or XMP
                    self.assertNotIn(0xE2, markers)  # no colour profile
                    out = self.put("q.jpg", data)
                    self.assertEqual(run(IDENTIFY, "-format", "%Q", out).stdout, b"85")

    def test_the_fitted_picture_looks_like_the_original(self):
        # Interlaced rows in their passes, transparency of GIF, and inks turned into colours.
        cases = [
            ("plain.gif", ["-size", "1200x800", "gradient:red-blue"]),
            ("laced.gif", ["-size", "1200x800", "gradient:red-blue", "-interlace", "GIF"]),
            ("holes.gif", ["-size", "1200x800", "gradient:red-blue", "-fill", "white", "-draw",
                           "rectangle 0,0 600,400", "-transparent", "white"]),
            ("inks2.jpg", ["-size", "1600x1200", "gradient:orange-navy", "-colorspace", "CMYK"]),
        ]
        for name, make in cases:
            with self.subTest(name=name):
                src = self.convert(name, *make)
                _, data, _, w, h = self.picture(self.d.load(src))
                out = self.put("seen.png", data)
                # Both scaled by ImageMagick to the same small size and compared point by point.
                ref = run(CONVERT, src, "-colorspace", "sRGB", "-resize", f"{w}x{h}!", "-resize",
                          "64x64!", "RGBA:-").stdout
                got = run(CONVERT, out, "-resize", "64x64!", "RGBA:-").stdout
                self.assertEqual(len(ref), len(got))
                diff = max(abs(a - b) for a, b in zip(seen(ref), seen(got)))
                self.assertLess(diff, 24, name)
                if name == "holes.gif":
                    self.assertEqual(got[3], 0)  # the corner was made transparent

    def test_small_broken_and_oversized_pictures_go_as_they_are(self):
        big = bytes_of(self.convert("big2.jpg", "-size", "4000x3000", "gradient:navy-orange"))
        exact = bytes_of(self.convert("exact.jpg", "-size", "1024x700", "gradient:"))
        small_webp = bytes_of(self.convert("small.webp", "-size", "800x600", "gradient:"))
        small_gif = bytes_of(self.convert("small.gif", "-size", "300x200", "gradient:"))
        cases = [
            ("exact.jpg", exact, "image/jpeg"),
            ("small.webp", small_webp, "image/webp"),
            ("small.gif", small_gif, "image/gif"),
            ("cut.jpg", big[:len(big) // 2], "image/jpeg"),
            ("no-data.png", self.grey_png(3000, 2000, rows=10), "image/png"),
            ("bomb.png", self.grey_png(10001, 10000), "image/png"),
        ]
        for name, data, mime in cases:
            with self.subTest(name=name):
                record = self.with_bytes(data, name)
                self.assertEqual(record, {"name": name, "kind": "image", "mime": mime,
                                          "b64": base64.b64encode(data).decode()})
        # Exactly 100 megapixels is still decoded.
        self.assertEqual(self.picture(self.with_bytes(self.grey_png(10000, 10000), "edge.png"))[2:],
                         ("JPEG", 1024, 1024))

    def grey_png(self, w, h, rows=None):
        """An 8-bit grey PNG of black rows (only the first `rows` of them when given): a few
        hundred kilobytes however many pixels its header states."""
        pack = zlib.compressobj(9)
        line = b"\0" * (w + 1)
        body = b"".join(pack.compress(line) for _ in range(h if rows is None else rows)) + pack.flush()

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0)) +
                chunk(b"IDAT", body) + chunk(b"IEND", b""))

    def test_refused_formats_are_named(self):
        cases = [
            ("pic.bmp", "BMP", []),
            ("lsb.tif", "TIFF", ["-define", "tiff:endian=lsb"]),
            ("msb.tif", "TIFF", ["-define", "tiff:endian=msb"]),
            ("layers.psd", "PSD", []),
            ("photo.heic", "HEIC", []),
        ]
        for name, fmt, extra in cases:
            with self.subTest(name=name):
                self.convert(name, "-size", "64x48", "gradient:", *extra)
                self.assertEqual(self.d.load(self.path(name)),
                                 {"name": name, "kind": "error", "text": fmt + REFUSED})
        self.assertEqual(bytes_of(self.path("lsb.tif"))[:4], b"II*\0")
        self.assertEqual(bytes_of(self.path("msb.tif"))[:4], b"MM\0*")
        svg = b"  \n <SVG xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>"
        noise = random.Random(7).randbytes(4096)
        for name, data, fmt in (("a.svg", svg, "SVG"), ("noise.png", noise, "незнакомый формат")):
            self.assertEqual(self.with_bytes(data, name)["text"], fmt + REFUSED)


class Files(Attach):
    def test_what_cannot_be_read_becomes_a_reason(self):
        os.mkfifo(self.path("pipe"))
        os.mkdir(self.path("folder"))
        self.put("empty", b"")
        with open(self.path("huge.png"), "wb") as f:
            f.truncate(16 * MIB + 1)
        cases = [
            ({"path": self.path("gone.png"), "name": "gone.png", "kind": "image"}, NOT_FOUND),
            ({"path": self.path("empty"), "name": "empty.txt", "kind": "text"}, NOT_FOUND),
            # A pipe is never opened: the read would wait for a writer.
            ({"path": self.path("pipe"), "name": "pipe.txt", "kind": "text"}, NOT_FOUND),
            ({"path": self.path("huge.png"), "name": "huge.png", "kind": "image"}, TOO_LARGE),
            ({"path": self.path("huge.png"), "name": "huge.txt", "kind": "text"}, TOO_LARGE),
            ({"path": self.path("empty") + "\0x", "name": "nul", "kind": "text"}, NOT_FOUND),
            ({"path": 5, "name": ["x"], "kind": "image"}, NOT_FOUND),
        ]
        for file, reason in cases:
            with self.subTest(file=file):
                name = file["name"] if isinstance(file["name"], str) else ""
                self.assertEqual(self.d.ask(op="load", file=file)["record"],
                                 {"name": name, "kind": "error", "text": reason})
        self.assertEqual(self.d.ask(op="load", file="not a record")["record"],
                         {"name": "", "kind": "error", "text": NOT_FOUND})
        folder = self.d.load(self.path("folder"), "folder.png")
        self.assertEqual(folder["kind"], "error")
        self.assertTrue(folder["text"].startswith("файл не прочитался: Is a directory"), folder)

    def test_other_kinds_go_as_bytes_with_a_mime_by_name(self):
        data = b"BM" + bytes(range(256))
        for name, kind, mime in (("a.BMP", "", "image/bmp"), ("clip", "video", "application/octet-stream"),
                                 ("x.jpeg", "audio", "image/jpeg"), ("report.", "", "application/octet-stream"),
                                 ("webp", "", "image/webp")):
            with self.subTest(name=name):
                self.assertEqual(self.with_bytes(data, name, kind),
                                 {"name": name, "kind": kind, "mime": mime,
                                  "b64": base64.b64encode(data).decode()})
        # A link is followed to the file.
        target = self.convert("linked.png", "-size", "40x30", "gradient:")
        os.symlink(target, self.path("link.png"))
        self.assertEqual(self.d.load(self.path("link.png"))["b64"],
                         base64.b64encode(bytes_of(target)).decode())

    def test_text_is_cut_after_200000_characters(self):
        exact = "ё" * 200000
        cases = [
            (exact.encode(), "text", exact),
            ((exact + "ж").encode(), "other", exact + CUT),
            ((exact + "\n").encode(), "text", exact + CUT),
            (b"a" * (16 * MIB), "text", "a" * 200000 + CUT),
        ]
        for data, kind, text in cases:
            with self.subTest(size=len(data)):
                self.assertEqual(self.with_bytes(data, "notes.txt", kind),
                                 {"name": "notes.txt", "kind": "text", "text": text})
        for data in (b"caf\xe9", b"\xff\xfe" + "utf-16".encode("utf-16-le")):
            self.assertEqual(self.with_bytes(data, "bad.txt", "text")["text"], NOT_TEXT)
        self.assertEqual(self.with_bytes(b"a" * (16 * MIB + 1), "big.txt", "text")["text"], TOO_LARGE)

    def test_messages_with_files_get_fresh_loaded_records(self):
        note = self.put("note.txt", "привет".encode())
        messages = [
            "x",
            {"text": "без файлов"},
            {"text": "пусто", "files": []},
            {"text": "не список", "files": {"path": note}},
            {"role": "user", "text": "с файлом", "files": [{"path": note, "name": "note.txt", "kind": "text"}],
             "loaded": [{"kind": "text", "name": "old", "text": "старое"}]},
            7,
        ]
        got = self.d.ask(op="loads", messages=messages)["messages"]
        self.assertEqual(got[:4] + got[5:], messages[:4] + messages[5:])
        self.assertEqual(got[4], {**messages[4], "loaded": [{"name": "note.txt", "kind": "text",
                                                              "text": "привет"}]})
        self.assertEqual(self.d.ask(op="loads", messages={"a": 1})["messages"], {"a": 1})


class Word(Attach):
    def docx_of(self, name, script):
        """A Word document written by python-docx: `script` works on `d`."""
        path = self.path(name)
        run(DEBIAN_PYTHON, "-c", f"import docx\nd = docx.Document()\n{script}\nd.save({path!r})")
        return path

    def zipped(self, name, members, compression=zipfile.ZIP_DEFLATED):
        path = self.path(name)
        with zipfile.ZipFile(path, "w", compression) as z:
            for member, data in members.items():
                z.writestr(member, data)
        return path

    def xml(self, body):
        return f'<?xml version="1.0"?><w:document xmlns:w="{W}"><w:body>{body}</w:body></w:document>'

    def test_the_text_of_word_documents(self):
        made = self.docx_of("made.docx", "\n".join([
            "d.add_paragraph('Первая строка')",
            "d.add_paragraph('')",
            "d.add_paragraph('')",
            "d.add_paragraph('  Вторая с отступом  ')",
            "t = d.add_table(rows=2, cols=2)",
            "for i, s in enumerate('abcd'): t.cell(i // 2, i % 2).text = s",
            "d.add_paragraph('x &lt; y и <тег>')",
            "p = d.add_paragraph('до разрыва')",
            "p.add_run().add_break()",
            "p.add_run('после')",
        ]))
        runs = "".join([
            "<w:p/><w:p><w:r><w:t></w:t></w:r></w:p>",  # nothing before the first text
            '<w:p><w:r><w:t xml:space="preserve">&amp;lt;b&amp;gt; &#39;q&#39; &lt;i&gt; &quot;&apos;&amp;</w:t></w:r></w:p>',
            "<w:tbl><w:tr><w:tc><w:r><w:t>a</w:t></w:r></w:tc><w:tc><w:r><w:t>b</w:t></w:r></w:tc></w:tr>",
            "<w:tr><w:tc><w:r><w:t>c</w:t></w:r></w:tc><w:tc/></w:tr></w:tbl>",
            "<w:p><w:r><w:t>пробелы\u00a0\u3000</w:t></w:r></w:p>",
            "<w:p><w:r><w:t>до</w:t><w:tab/><w:t>после</w:t></w:r></w:p>",
            "<w:p></w:p><w:p></w:p><w:p></w:p>",
            "<w:p><w:r><w:t>a\r\nb</w:t><w:cr/><w:t>c</w:t><w:t/><w:instrText>скрыто</w:instrText></w:r></w:p>",
            "<w:p><w:r><w:t>хвост</w:t><w:br",  # a tag that never closes
        ])
        crafted = self.zipped("crafted.docx", {"word/document.xml": self.xml(runs)})
        cases = [
            (made, "made.docx", "Первая строка\n  Вторая с отступом\na\n\tb\n\nc\n\td\n\n"
                                "x &lt; y и <тег>\nдо разрыва\nпосле"),
            # An escaped entity stays an entity, a numeric reference stays as it is.
            (crafted, "crafted.docx", "&lt;b&gt; &#39;q&#39; <i> \"'&\na\tb\nc\nпробелы\nдопосле\n\n"
                                      "a\nb\nc\nхвост"),
            # The name decides, whatever the kind.
            (made, "Report.DOCX", None),
        ]
        for path, name, text in cases:
            with self.subTest(name=name):
                got = self.d.load(path, name, "image")
                self.assertEqual(got["kind"], "text", got)
                self.assertEqual(got["text"], text or cases[0][2])

    def test_long_documents_are_cut(self):
        long = self.zipped("long.docx", {"word/document.xml": self.xml(
            "<w:p><w:r><w:t>" + "д" * 200001 + "</w:t></w:r></w:p>")})
        self.assertEqual(self.d.load(long, kind="text")["text"], "д" * 200000 + CUT)

    def test_documents_that_give_no_text(self):
        empty = self.docx_of("empty.docx", "for _ in range(3): d.add_paragraph('')")
        no_part = self.zipped("no-part.docx", {"word/other.xml": self.xml("<w:p/>")})
        not_zip = self.put("not-zip.docx", b"This is plain text, not a package.")
        bad_utf8 = self.zipped("bad.docx", {"word/document.xml": self.xml("").encode() + b"\xff"})
        stored = self.zipped("damaged.docx", {"word/document.xml": self.xml("<w:p><w:r><w:t>ok</w:t></w:r></w:p>")},
                             zipfile.ZIP_STORED)
        data = bytearray(bytes_of(stored))
        data[data.index(b"<w:t>ok") + 5] ^= 0x20
        self.put("damaged.docx", bytes(data))
        cases = [
            (empty, "в документе нет текста"),
            (no_part, "в файле нет word/document.xml — это не документ Word"),
            (not_zip, "это не .docx: Not a zip archive"),
            (bad_utf8, WORD_PART + "неверный UTF-8"),
        ]
        for path, reason in cases:
            with self.subTest(path=os.path.basename(path)):
                self.assertEqual(self.d.load(path, kind="text"),
                                 {"name": os.path.basename(path), "kind": "error", "text": reason})
        damaged = self.d.load(stored, kind="text")["text"]
        self.assertTrue(damaged.startswith(WORD_PART) and "CRC" in damaged, damaged)
        os.chmod(not_zip, 0)
        if os.geteuid() != 0:
            self.assertTrue(self.d.load(not_zip)["text"].startswith("не открылся: Permission denied"))

    def test_a_member_that_unpacks_past_64_mib_is_refused(self):
        head = f'<w:document xmlns:w="{W}"><w:body><w:p><w:r><w:t>ok</w:t></w:r></w:p>'.encode()
        tail = b"</w:body></w:document>"

        def bomb(name, size):
            path = self.path(name)
            with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
                with z.open("word/document.xml", "w", force_zip64=True) as f:
                    f.write(head)
                    left = size - len(head) - len(tail)
                    while left:
                        n = min(left, 4 * MIB)
                        f.write(b" " * n)
                        left -= n
                    f.write(tail)
            self.assertLess(os.path.getsize(path), 1 * MIB)
            return path
        self.assertEqual(self.d.load(bomb("edge.docx", 64 * MIB), kind="text")["text"], "ok")
        for name, size in (("over.docx", 64 * MIB + 1), ("bomb.docx", 200 * 1000 * 1000)):
            with self.subTest(name=name):
                self.assertEqual(self.d.load(bomb(name, size), kind="text")["text"],
                                 WORD_PART + "слишком большой")


class Pdf(Attach):
    def pdf_of(self, name, pages, lines=3, width=60):
        """A PDF of text pages from PostScript through ps2pdf; every line different."""
        ps = ["%!PS", "/Courier findfont 9 scalefont setfont"]
        for p in range(pages):
            for i in range(lines):
                text = f"page {p + 1} line {i + 1} " + "".join(chr(97 + (p * 7 + i * 3 + k) % 26)
                                                             for k in range(width))
                ps.append(f"20 {800 - i * 10} moveto ({text}) show")
            ps.append("showpage")
        src = self.put(name + ".ps", "\n".join(ps).encode())
        run("ps2pdf", src, self.path(name))
        return self.path(name)

    def pdftotext(self, path):
        return run("pdftotext", "-layout", path, "-").stdout.decode().split()

    def test_text_pages_and_bytes_of_a_pdf(self):
        pdf = self.pdf_of("three.pdf", 3)
        got = self.d.load(pdf, "three.pdf", "image")
        self.assertEqual({k: got[k] for k in ("name", "kind", "mime", "about")},
                         {"name": "three.pdf", "kind": "pdf", "mime": "application/pdf",
                          "about": "PDF, страниц: 3"})
        self.assertEqual(got["text"].split(), self.pdftotext(pdf))
        self.assertEqual(base64.b64decode(got["b64"]), bytes_of(pdf))
        self.assertNotIn("why", got)

    def test_a_long_pdf_keeps_200000_characters_and_says_how_much_it_read(self):
        pdf = self.pdf_of("long.pdf", 40, lines=70, width=80)
        got = self.d.load(pdf, "long.pdf", "text")
        kept, note = got["text"][:200000], got["text"][200000:]
        m = re.fullmatch(r"\n\n\[…прочитано 200000 знаков из (\d+) — примерно (\d+) страниц из 40\]", note)
        self.assertTrue(m, note)
        total, pages = int(m[1]), int(m[2])
        self.assertGreater(total, 200000)
        self.assertEqual(pages, max(200000 * 40 // total, 1))
        words = kept.split()
        self.assertEqual(words[:-1], self.pdftotext(pdf)[:len(words) - 1])

    def test_a_pdf_without_text_says_why(self):
        # A picture drawn by PostScript's image operator, and no text.
        picture = "%!PS\n100 100 translate 200 200 scale\n8 8 8 [8 0 0 8 0 0] {<" + \
            bytes(range(0, 256, 4)).hex() + ">} image\nshowpage\n"
        run("ps2pdf", self.put("scan.ps", picture.encode()), self.path("scan.pdf"))
        scan = self.path("scan.pdf")
        text_pdf = self.pdf_of("text.pdf", 1)
        shutil.copy(text_pdf, self.path("scanned-file"))
        cases = [
            (scan, "scan.pdf", SCAN),
            # The reader goes by the path, which has no extension here.
            (self.path("scanned-file"), "scan.pdf", "У файла нет расширения — непонятно, чем его читать."),
        ]
        for path, name, why in cases:
            with self.subTest(path=path):
                self.assertEqual(self.d.load(path, name, "other"),
                                 {"name": name, "kind": "pdf", "mime": "application/pdf",
                                  "b64": base64.b64encode(bytes_of(path)).decode(),
                                  "text": "", "about": "PDF", "why": why})


class Cache(Attach):
    def test_an_unchanged_picture_is_fitted_once_for_each_side(self):
        pic = self.convert("cached.png", "-size", "2400x1600", "gradient:red-blue")
        size = os.path.getsize(pic)
        start = self.d.fits()
        first = self.d.load(pic)
        self.assertEqual(self.d.fits(), start + 1)
        self.assertEqual(self.d.load(pic), first)
        self.assertEqual(self.d.fits(), start + 1)
        shot = self.d.load(pic, bridgeShot=True)
        self.assertEqual(self.d.fits(), start + 2)
        keys = {side: self.d.ask(op="key", path=pic, size=size, side=side)["key"] for side in (1024, 1536)}
        self.assertRegex(keys[1024], re.escape(pic) + rf"\|{size}\|\d+\|1024")
        for side, record in ((1024, first), (1536, shot)):
            cached = self.d.ask(op="cached", key=keys[side])
            self.assertEqual((cached["mime"], cached["b64"]), (record["mime"], record["b64"]))
        self.assertEqual(self.picture(shot)[3:], (1536, 1024))
        # A touched file has a new key and is fitted again.
        stat = os.stat(pic)
        os.utime(pic, ns=(stat.st_atime_ns, stat.st_mtime_ns + 5_000_000))
        self.assertNotEqual(self.d.ask(op="key", path=pic, size=size, side=1024)["key"], keys[1024])
        self.assertEqual(self.d.load(pic), first)
        self.assertEqual(self.d.fits(), start + 3)


if __name__ == "__main__":
    harness.main()
