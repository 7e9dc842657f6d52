#!/usr/bin/env python3
"""Export-folder tools, document reading, the DOCX writer, the colour-profile probe and printing,
driven through the real executable and checked with real tools: find, df, ImageMagick, ps2pdf,
pdftotext, python-docx, zipfile and ElementTree, a WebKitWebDriver session for the desktop face."""
import base64
import http.server
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET
import zipfile

import harness

DEBIAN_PYTHON = "/usr/bin/python3"  # python-docx comes as a Debian package


def reexec_if_needed():
    """Runs again under a virtual display (and Debian's Python) when either is missing."""
    if os.environ.get("VORN_DOCS_REEXEC"):
        return
    need_display = not os.environ.get("DISPLAY")
    python = DEBIAN_PYTHON if os.path.exists(DEBIAN_PYTHON) else sys.executable
    if not need_display and os.path.realpath(sys.executable) == os.path.realpath(python):
        return
    env = dict(os.environ, VORN_DOCS_REEXEC="1")
    cmd = [python, os.path.abspath(__file__), *sys.argv[1:]]
    if need_display:
        cmd = ["xvfb-run", "-a", "-s", "-screen 0 1920x1200x24", "dbus-run-session", "--", *cmd]
    os.execvpe(cmd[0], cmd, env)


ICC = "/usr/share/color/icc/ghostscript/a98.icc"
CONVERT = shutil.which("convert-im6.q16") or "/usr/bin/convert"


def words(text):
    return " ".join(text.split())


class Base(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vorn-docs-")
        self.env = harness.env_for(self.root)
        # A loaded machine may take longer than the program's 12 s to load a print's page.
        self.env["VORN_PRINT_LOAD_WAIT_MS"] = "300000"
        self.store = os.path.join(self.root, "store")
        self.exports = os.path.join(self.store, "files", "_export")
        os.makedirs(self.store)
        self.assertEqual(self.invoke("init_storage_root", {"path": self.store}), (0, {"ok": None}))

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def invoke(self, name, args=None, env=None):
        return harness.invoke(env or self.env, name, json.dumps(args if args is not None else {}), timeout=180)

    def ok(self, name, args=None):
        code, answer = self.invoke(name, args)
        self.assertEqual(code, 0, answer)
        return answer["ok"]

    def err(self, name, args=None):
        code, answer = self.invoke(name, args)
        self.assertEqual(code, 1, answer)
        return answer["err"]

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write(self, rel, data):
        full = self.path(rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        return full


class ExportFolderTest(Base):
    def make_tree(self):
        tree = self.path("tree")
        rnd = random.Random(7)
        for i in range(40):
            depth = "/".join(f"d{rnd.randrange(4)}" for _ in range(rnd.randrange(4)))
            name = rnd.choice(["clip", "Кадр", "Z", "a b", "x"]) + f"{i}." + rnd.choice(["png", "mp4", "txt"])
            self.write(os.path.join("tree", depth, name), os.urandom(rnd.randrange(5000)))
        os.makedirs(os.path.join(tree, "empty", "deeper"))
        os.symlink(os.path.join(tree, "d1"), os.path.join(tree, "link-to-dir"))
        os.symlink("/etc/hostname", os.path.join(tree, "link-to-file"))
        return tree

    def test_list_and_weigh_match_find(self):
        tree = self.make_tree()
        found = subprocess.run(["find", tree, "-type", "f", "-printf", "%P\\n"], capture_output=True,
                               check=True).stdout.decode().splitlines()
        self.assertEqual(self.ok("export_list", {"dir": tree}), sorted(found, key=lambda s: s.encode()))
        sizes = subprocess.run(["find", tree, os.path.join(tree, "d0"), "-type", "f", "-printf", "%s\\n"],
                               capture_output=True, check=True).stdout.split()
        missing = [self.path("nope"), os.path.join(tree, "link-to-file")]
        self.assertEqual(self.ok("export_weigh", {"dirs": [tree, missing[0], os.path.join(tree, "d0"), missing[1]]}),
                         {"files": len(sizes), "bytes": sum(int(s) for s in sizes), "missing": missing})
        self.assertEqual(self.ok("export_list", {"dir": os.path.join(tree, "empty")}), [])

    def test_disk_free_matches_df(self):
        target = self.path("not", "there", "yet")
        df = subprocess.run(["df", "-B1", "--output=avail", self.root], capture_output=True, text=True,
                            check=True).stdout.split()[-1]
        got = self.ok("disk_free", {"path": target})
        # Others write on this volume meanwhile; a few megabytes either way.
        self.assertLess(abs(got - int(df)), 64 << 20)
        self.assertIsNone(self.ok("disk_free", {"path": ""}))

    def test_writes_below_a_root(self):
        out = self.path("out")
        outside = self.path("outside")
        os.makedirs(outside)
        os.makedirs(out)
        os.symlink(outside, os.path.join(out, "escape"))
        self.assertIsNone(self.ok("export_write", {"root": out, "rel": "sub/ok.txt", "text": "готово"}))
        with open(os.path.join(out, "sub", "ok.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "готово")
        for rel in ("escape/x.txt", "../outside/x.txt", "", outside + "/x.txt"):
            with self.subTest(rel=rel):
                self.assertEqual(self.err("export_write", {"root": out, "rel": rel, "text": "x"}), "вне папки вывоза")
        self.assertEqual(os.listdir(outside), [])
        self.assertIsNone(self.ok("export_unlink", {"root": out, "rel": "sub/ok.txt"}))
        self.assertIsNone(self.ok("export_unlink", {"root": out, "rel": "sub/ok.txt"}))
        self.assertFalse(os.path.exists(os.path.join(out, "sub", "ok.txt")))

    def test_write_export_bytes_and_file(self):
        dest = self.path("chosen", "clip.bin")
        data = os.urandom(3000)
        self.assertIsNone(self.ok("write_export_bytes", {"path": dest, "base64Data": base64.b64encode(data).decode()}))
        with open(dest, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(self.err("write_export_bytes", {"path": dest, "base64Data": "aGk"}), "Invalid padding")
        with open(dest, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(self.err("write_export_file", {"path": "chosen/rel.txt", "content": "x"}), "недопустимый путь")


class ImageProfileTest(Base):
    def test_imagemagick_files(self):
        cases = []
        for ext in ("png", "jpg", "webp"):
            plain = self.path(f"plain.{ext}")
            icc = self.path(f"icc.{ext}")
            subprocess.run([CONVERT, "-size", "40x30", "gradient:red-blue", "-strip", plain], check=True)
            subprocess.run([CONVERT, "-size", "40x30", "gradient:red-blue", "-profile", ICC, icc], check=True)
            cases += [(plain, False), (icc, True)]
        # ImageMagick's own PNG carries gAMA and cHRM without sRGB: colour information of its own.
        default_png = self.path("default.png")
        subprocess.run([CONVERT, "-size", "40x30", "xc:green", default_png], check=True)
        cases.append((default_png, True))
        gif = self.path("x.gif")
        subprocess.run([CONVERT, "-size", "10x10", "xc:red", gif], check=True)
        cases += [(gif, False), (self.path("missing.png"), False), (self.write("empty.png", b""), False)]
        for path, want in cases:
            with self.subTest(path=os.path.basename(path)):
                self.assertIs(self.ok("image_color_profile", {"path": path}), want)


PS_PAGES = """%!PS
/Helvetica findfont 14 scalefont setfont
1 1 12 {
  /n exch def
  72 720 moveto (Chapter number ) show n 3 string cvs show
  72 690 moveto (The quick brown fox jumps over the lazy dog.) show
  72 660 moveto (Sphinx of black quartz, judge my vow.) show
  showpage
} for
"""


class ReadDocumentTest(Base):
    def pdftotext(self, path):
        return subprocess.run(["pdftotext", path, "-"], capture_output=True, check=True).stdout.decode()

    def test_pdf_from_ps2pdf(self):
        ps = self.write("doc.ps", PS_PAGES)
        pdf = self.path("Twelve.Pdf")
        subprocess.run(["ps2pdf", ps, pdf], check=True)
        got = self.ok("read_document", {"path": pdf})
        self.assertEqual(list(got), ["text", "chars", "kind", "pages"])
        self.assertEqual((got["kind"], got["pages"]), ("pdf", 12))
        self.assertEqual(words(got["text"]), words(self.pdftotext(pdf)))
        self.assertEqual(got["chars"], len(got["text"]))
        self.assertNotIn("  ", got["text"])

    def test_broken_pdfs(self):
        ps = self.write("doc.ps", PS_PAGES)
        pdf = self.path("whole.pdf")
        subprocess.run(["ps2pdf", ps, pdf], check=True)
        with open(pdf, "rb") as f:
            whole = f.read()
        known = ("это не похоже на PDF: ", "PDF не разобрался: ", "В этом PDF нет текстового слоя")
        for cut in (0, 9, len(whole) // 10, len(whole) // 2, len(whole) - 40):
            with self.subTest(cut=cut):
                code, answer = self.invoke("read_document", {"path": self.write("cut.pdf", whole[:cut])})
                if code == 0:
                    self.assertTrue(any(c.isalnum() for c in answer["ok"]["text"]))
                else:
                    self.assertTrue(answer["err"].startswith(known), answer)
        noise = self.write("x.pdf", random.Random(3).randbytes(20000))
        message = self.err("read_document", {"path": noise})
        self.assertTrue(message.startswith("это не похоже на PDF: ") and len(message) > 25, message)

    def test_scan_without_text(self):
        # Pictures only, no text layer.
        ps = self.write("scan.ps", "%!PS\n0.2 setgray 72 72 400 600 rectfill 1 setgray 100 100 50 50 rectfill showpage\n")
        pdf = self.path("scan.pdf")
        subprocess.run(["ps2pdf", ps, pdf], check=True)
        self.assertEqual(self.err("read_document", {"path": pdf}),
                         "В этом PDF нет текстового слоя — похоже, это скан. Распознавание картинок приложение не "
                         "делает: нужен PDF с текстом.")

    def test_docx_made_by_python_docx(self):
        import docx

        d = docx.Document()
        d.add_heading("Годовой отчёт", 0)
        d.add_heading("Глава\u00a0первая", 1)
        p = d.add_paragraph("Текст   с ")
        p.add_run("\tтабуляцией")
        p.add_run().add_break()
        p.add_run("и переносом")
        d.add_paragraph("пункт списка", style="List Bullet")
        d.add_paragraph("")
        d.add_paragraph("")
        table = d.add_table(rows=2, cols=2)
        for i, cell in enumerate(c for row in table.rows for c in row.cells):
            cell.text = f"ячейка {i}"
        d.add_paragraph("42")
        path = self.path("Peer.DOCX")
        d.save(path)

        got = self.ok("read_document", {"path": path})
        self.assertEqual((got["kind"], got["pages"]), ("docx", 0))
        # What python-docx itself reads, tidied the same way.
        back = docx.Document(path)
        lines = [p.text for p in back.paragraphs[:6]]
        lines += [c.text for row in back.tables[0].rows for c in row.cells]
        lines += [back.paragraphs[-1].text]
        self.assertEqual(words(got["text"]), words("\n".join(lines)))
        self.assertEqual(got["text"].splitlines()[:5],
                         ["Годовой отчёт", "Глава первая", "Текст с табуляцией", "и переносом", "пункт списка"])
        self.assertNotIn("\n\n\n", got["text"])

    def test_zipfile_docx_edge_cases(self):
        w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"

        def make(name, body, extra=None):
            path = self.path(name)
            with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
                z.writestr("word/document.xml", f'<?xml version="1.0"?><w:document xmlns:w="{w}"><w:body>{body}'
                                                f"</w:body></w:document>")
                for k, v in (extra or {}).items():
                    z.writestr(k, v)
            return path

        self.assertEqual(self.ok("read_document", {"path": make("a.docx", "<w:p><w:r><w:t>Hello</w:t><w:tab/>"
                                                                           "<w:t>World</w:t></w:r></w:p>")}),
                         {"text": "Hello World", "chars": 11, "kind": "docx", "pages": 0})
        self.assertEqual(self.err("read_document", {"path": make("h.docx", "<w:p><w:hyperlink><w:r><w:t>link"
                                                                           "</w:t></w:r></w:hyperlink></w:p>")}),
                         "В документе нет текста.")
        self.assertEqual(self.err("read_document", {"path": self.write("n.txt", "plain")}),
                         "Формат .txt не поддержан: нужен PDF или .docx.")
        self.assertEqual(self.err("read_document", {"path": "rel/a.docx"}), "недопустимый путь")

    def test_docx_bomb_is_refused(self):
        path = self.path("bomb.docx")
        chunk = b" " * (1 << 20)
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
            with z.open("word/document.xml", "w", force_zip64=True) as f:
                for _ in range(257):
                    f.write(chunk)
        self.assertLess(os.path.getsize(path), 4 << 20)
        message = self.err("read_document", {"path": path})
        self.assertEqual(message, "Word не разобрался: word/document.xml: после распаковки больше 256 МиБ")


PNG_1PX = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")


class DocxWriterTest(Base):
    def test_package_read_by_zipfile_etree_and_python_docx(self):
        import docx

        jpg = self.path("p.jpg")
        subprocess.run([CONVERT, "-size", "64x48", "gradient:yellow-green", jpg], check=True)
        with open(jpg, "rb") as f:
            jpg_bytes = f.read()
        png_url = "data:image/png;base64," + base64.b64encode(PNG_1PX).decode()
        jpg_url = "data:image/jpeg;base64," + base64.b64encode(jpg_bytes).decode()
        rows = [
            {"kind": "h", "level": 0, "text": "Введение"},
            {"kind": "h", "level": 7, "text": "Мелкий"},
            {"kind": "p", "text": "a <b> & 'c' \"d\"\a\uffff"},
            {"kind": "li", "text": "раз"},
            {"kind": "li", "ordered": True, "text": "два"},
            {"kind": "img", "data": png_url, "text": "Рисунок 1"},
            {"kind": "img", "data": "data:image/png;base64,aGk", "text": "сломан"},
            {"kind": "img", "data": jpg_url, "text": "   "},
            {"kind": "quote", "text": "цитата"},
            {"kind": "code", "text": "x = 1\n\ty = 2"},
            {"kind": "Li", "text": "не список"},
        ]
        target = self.path("docs", "new", "Отчёт.docx")
        self.assertIsNone(self.ok("docx_write", {"path": target, "doc": {"title": " Отчёт", "rows": rows}}))

        with zipfile.ZipFile(target) as z:
            self.assertIsNone(z.testzip())
            infos = z.infolist()
            self.assertEqual([i.filename for i in infos],
                             ["[Content_Types].xml", "_rels/.rels", "word/_rels/document.xml.rels",
                              "word/document.xml", "word/media/image1.png", "word/media/image2.jpg"])
            for i in infos:
                self.assertEqual((i.compress_type, i.date_time), (zipfile.ZIP_DEFLATED, (1980, 1, 1, 0, 0, 0)), i)
            for i in infos[:4]:
                raw = z.read(i)
                self.assertTrue(raw.startswith(b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'))
                ET.fromstring(raw)
            self.assertEqual(z.read("word/media/image1.png"), PNG_1PX)
            self.assertEqual(z.read("word/media/image2.jpg"), jpg_bytes)
            types = ET.fromstring(z.read("[Content_Types].xml"))
            self.assertEqual([(e.get("Extension"), e.get("ContentType")) for e in types if e.get("Extension")],
                             [("rels", "application/vnd.openxmlformats-package.relationships+xml"),
                              ("xml", "application/xml"), ("png", "image/png"), ("jpg", "image/jpeg")])
            rels = ET.fromstring(z.read("word/_rels/document.xml.rels"))
            self.assertEqual([(e.get("Id"), e.get("Target")) for e in rels],
                             [("rId101", "media/image1.png"), ("rId102", "media/image2.jpg")])

        d = docx.Document(target)
        got = [(p._p.style, p.text) for p in d.paragraphs]
        self.assertEqual(got, [
            ("Title", " Отчёт"), ("Heading1", "Введение"), ("Heading4", "Мелкий"),
            ("Normal", "a <b> & 'c' \"d\""), ("ListParagraph", "раз"), ("ListNumber", "два"),
            (None, ""), ("Caption", "Рисунок 1"), ("Normal", "[картинка не прочиталась]"), (None, ""),
            ("Quote", "цитата"), ("HTMLPreformatted", "x = 1\n\ty = 2"), ("Normal", "не список"),
        ])
        self.assertEqual(len(d.inline_shapes), 2)
        blobs = [d.part.related_parts[s._inline.graphic.graphicData.pic.blipFill.blip.embed].blob
                 for s in d.inline_shapes]
        self.assertEqual(blobs, [PNG_1PX, jpg_bytes])
        self.assertEqual([(s.width, s.height) for s in d.inline_shapes], [(5486400, 3657600)] * 2)

        # Written again over the old one: replaced whole, nothing left beside it.
        self.assertIsNone(self.ok("docx_write", {"path": target, "doc": []}))
        self.assertEqual(os.listdir(os.path.dirname(target)), ["Отчёт.docx"])
        with zipfile.ZipFile(target) as z:
            self.assertEqual(len(z.namelist()), 4)
            body = ET.fromstring(z.read("word/document.xml"))[0]
            self.assertEqual([c.tag.split("}")[1] for c in body], ["sectPr"])

    def test_refusals(self):
        self.assertEqual(self.err("docx_write", {"path": "rel.docx", "doc": {}}), "недопустимый путь")
        self.assertEqual(self.err("docx_write", {"path": self.path("x.docx"), "doc": {"rows": [{"text": "t"}]}}),
                         "invalid args `doc` for command `docx_write`: missing field `kind`")
        self.assertFalse(os.path.exists(self.path("x.docx")))


class Quiet(http.server.BaseHTTPRequestHandler):
    seen = []

    def do_GET(self):
        Quiet.seen.append(self.path)
        self.send_response(404)
        self.end_headers()

    def log_message(self, *args):
        pass


HTML = """<!doctype html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="http://127.0.0.1:{port}/style.css"></head>
<body><h1>Отчёт за квартал</h1><p>Съешь же ещё этих мягких французских булок, да выпей чаю.</p>
<img src="http://127.0.0.1:{port}/pixel.png"><iframe src="http://127.0.0.1:{port}/frame.html"></iframe>
<script>document.write('скрипт сработал')</script></body></html>"""


class PrintTest(Base):
    def setUp(self):
        super().setUp()
        Quiet.seen = []
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.html = HTML.format(port=self.server.server_address[1])

    def tearDown(self):
        self.server.shutdown()
        super().tearDown()

    def pdf_text(self, path):
        return subprocess.run(["pdftotext", path, "-"], capture_output=True, check=True).stdout.decode()

    def test_cyrillic_html_to_pdf(self):
        out = self.ok("print_html_to_pdf", {"html": self.html, "name": "Отчёт"})
        self.assertEqual(out, os.path.join(self.exports, "Отчёт.pdf"))
        with open(out, "rb") as f:
            self.assertEqual(f.read(5), b"%PDF-")
        text = self.pdf_text(out)
        self.assertIn("Отчёт за квартал", text)
        self.assertIn("французских булок", words(text))
        self.assertNotIn("скрипт сработал", text)
        self.assertEqual(Quiet.seen, [])
        self.assertEqual(os.listdir(self.exports), ["Отчёт.pdf"])
        # The program's own reader agrees with poppler's tool.
        got = self.ok("read_document", {"path": out})
        self.assertEqual(words(got["text"]), words(text))

    def test_prints_under_a_translated_desktop(self):
        # The toolkit names its file printer in the user's language.
        locales = os.path.join(self.root, "locales")
        os.makedirs(locales)
        made = subprocess.run(["localedef", "-i", "ru_RU", "-f", "UTF-8", os.path.join(locales, "ru_RU.UTF-8")],
                              capture_output=True)
        if made.returncode != 0:
            self.skipTest("no Russian locale source here")
        env = {**self.env, "LOCPATH": locales, "LANG": "ru_RU.UTF-8", "LC_ALL": "ru_RU.UTF-8"}
        code, answer = self.invoke("print_html_to_pdf", {"html": "<p>x1</p>", "name": "ru"}, env=env)
        self.assertEqual(code, 0, answer)
        with open(answer["ok"], "rb") as f:
            self.assertEqual(f.read(5), b"%PDF-")

    def test_pdf_and_docx_get_the_usual_rights_less_the_umask(self):
        old = os.umask(0o027)
        try:
            pdf = self.ok("print_html_to_pdf", {"html": "<p>x1</p>", "name": "права"})
            docx = self.path("права.docx")
            self.assertIsNone(self.ok("docx_write", {"path": docx, "doc": {}}))
        finally:
            os.umask(old)
        for path in (pdf, docx):
            with self.subTest(path=path):
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o640)

    def test_names(self):
        for name, file in (("a/b", "a_b.pdf"), (".hidden", "hidden.pdf"), ("", "Без названия.pdf"),
                           (".\u00a0", "Документ.pdf"), ("report.", "report.pdf")):
            with self.subTest(name=name):
                self.assertEqual(self.ok("print_html_to_pdf", {"html": "<p>x1</p>", "name": name}),
                                 os.path.join(self.exports, file))

    def test_failed_print_keeps_the_older_pdf(self):
        os.makedirs(self.exports)
        old = os.path.join(self.exports, "Отчёт.pdf")
        with open(old, "wb") as f:
            f.write(b"%PDF-old")
        env = {k: v for k, v in self.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        code, answer = self.invoke("print_html_to_pdf", {"html": self.html, "name": "Отчёт"}, env=env)
        self.assertEqual((code, answer), (1, {"err": "движок печати недоступен"}))
        with open(old, "rb") as f:
            self.assertEqual(f.read(), b"%PDF-old")
        self.assertEqual(os.listdir(self.exports), ["Отчёт.pdf"])

    def test_no_storage_root(self):
        with open(os.path.join(self.env["XDG_DATA_HOME"], "com.mavrel.quorbapp", "config.json"), "w") as f:
            f.write('{"storage_root": null}')
        self.assertEqual(self.err("print_html_to_pdf", {"html": "<p>x</p>", "name": "a"}), "storage root not set")


# ---- The desktop face, through WebKitWebDriver ------------------------------------------------

DRIVER = "/usr/bin/WebKitWebDriver"
INVOKE = """
const [name, body, done] = arguments;
fetch('ipc://localhost/' + name, {method: 'POST', headers: {'Content-Type': 'application/json'},
                                  body: JSON.stringify(body)})
  .then(async r => done({status: r.status, value: JSON.parse(await r.text())}))
  .catch(e => done({error: String(e)}));
"""


class DesktopPrintTest(unittest.TestCase):
    def request(self, method, path, body=None):
        return harness.webdriver_request(self.port, method, path, body, timeout=120)

    def setUp(self):
        if not os.path.exists(DRIVER):
            self.skipTest("WebKitWebDriver is not installed")
        self.root = tempfile.mkdtemp(prefix="vorn-docs-gtk-")
        self.env = harness.env_for(self.root)
        # A loaded machine may take longer than the program's 12 s to load a print's page.
        self.env["VORN_PRINT_LOAD_WAIT_MS"] = "300000"
        self.port = harness.free_port()
        self.driver = subprocess.Popen([DRIVER, f"--port={self.port}"], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 120
        while True:
            try:
                self.request("GET", "/status")
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": harness.EXE, "args": ["--webdriver-automation"]}}}}
        self.session = self.request("POST", "/session", caps)["value"]["sessionId"]

    def tearDown(self):
        try:
            self.request("DELETE", f"/session/{self.session}")
        finally:
            self.driver.terminate()
            try:
                self.driver.wait(10)
            except subprocess.TimeoutExpired:
                self.driver.kill()
            shutil.rmtree(self.root, ignore_errors=True)

    def invoke(self, name, body):
        return self.request("POST", f"/session/{self.session}/execute/async",
                            {"script": INVOKE, "args": [name, body]})["value"]

    def test_print_on_the_main_loop(self):
        store = os.path.join(self.root, "store")
        os.makedirs(store)
        self.assertEqual(self.invoke("init_storage_root", {"path": store}), {"status": 200, "value": None})
        got = self.invoke("print_html_to_pdf", {"html": "<meta charset=utf-8><h2>Печать из окна</h2>", "name": "Окно"})
        out = os.path.join(store, "files", "_export", "Окно.pdf")
        self.assertEqual(got, {"status": 200, "value": out})
        text = subprocess.run(["pdftotext", out, "-"], capture_output=True, check=True).stdout.decode()
        self.assertIn("Печать из окна", text)
        # The page's window is still the page's.
        title = self.request("GET", f"/session/{self.session}/title")["value"]
        self.assertEqual(title, "Vorn Rozirari")


if __name__ == "__main__":
    reexec_if_needed()
    harness.main()
