#!/usr/bin/env python3
"""Drives the real executable: object folders, safe names, attachments, the files trash and the
folder import, with state in temporary XDG folders and Python's own Unicode tables and SipHash
as the oracles."""
import base64
import datetime
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unicodedata
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Calls, Headless, env_for, read, write  # noqa: E402

EXE = None

WHITE_SPACE = {*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028,
               0x2029, 0x202F, 0x205F, 0x3000}
RESERVED = {"CON", "PRN", "AUX", "NUL", *(f"COM{i}" for i in range(1, 10)),
            *(f"LPT{i}" for i in range(1, 10))}


def safe_name(name):
    """The name rules, with Python's Unicode data for categories, upper case and NFC."""
    kept = "".join("_" if ch in '"*/:<>?\\|' else ch
                   for ch in name if unicodedata.category(ch) != "Cc")
    kept = kept.rstrip(". ")
    while kept and ord(kept[0]) in WHITE_SPACE:
        kept = kept[1:]
    while kept and ord(kept[-1]) in WHITE_SPACE:
        kept = kept[:-1]
    if not kept:
        return "Без названия"
    if kept.upper().split(".")[0] in RESERVED:
        kept += "_"
    return unicodedata.normalize("NFC", kept)


def path_key(path):
    return path.replace("/", "\\").rstrip("\\").lower()


def siphash(data_list):
    """Python's bytes hash with a zero key is SipHash-1-3: one value per input, as unsigned."""
    code = ("import sys\nfor h in sys.stdin.read().split(): "
            "print(hash(bytes.fromhex(h)) & 0xFFFFFFFFFFFFFFFF)")
    env = dict(os.environ, PYTHONHASHSEED="0")
    out = subprocess.run([sys.executable, "-c", code], input=" ".join(d.hex() for d in data_list),
                         env=env, capture_output=True, text=True, check=True).stdout.split()
    return [int(v) for v in out]


def content_digest(data):
    return format(siphash([len(data).to_bytes(8, "little") + data])[0], "016x")


class Base(Calls, unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vorn-e2e-files-")
        self.env = env_for(self.tmp)
        self.app = Headless(self.env)
        self.root = os.path.join(self.tmp, "root")
        self.init_root(self.root)

    def tearDown(self):
        self.app.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def init_root(self, root):
        self.root = root
        self.files = os.path.join(root, "files")
        self.ok("init_storage_root", {"path": root})

    def folder(self, object_id, name, parent=None):
        args = {"objectId": object_id, "name": name}
        if parent:
            args["parentId"] = parent
        return self.ok("ensure_folder", args)

    def index(self):
        return json.loads(read(os.path.join(self.files, "_index.json")))


class NameTest(Base):
    NAMES = [
        "", "   ", "...", " . . ", "\x00\x01\x1f\x7f", "\x85\x9f", "a/b", "a\\b", "x..y",
        "what?", "12:30", '"*<>|', "a\tb", "report. . .", "  .hidden", "name.\u00a0",
        "\u3000x\u2003", "\u2028a\u2029", "a\u200bb", "\u180ex", "con", "CON", "Con ", "Com1.txt",
        "nul.tar.gz", "lpt9.log", "COM10", "LPT0", "conference", "AUX1", "\u03f2on",
        "e\u0301", "\u1112\u1161\u11ab", "a\u0301\u0323", "\u212b", "\u2126", "\u0958",
        "\ufb01le", "\uff21\uff22", "Straße", "\u01c5ungla", "İstanbul", "ΟΔΟΣ", "Без названия",
        "Задача: «план»?", "📎 вложение.pdf", "o\u0308\u0304",
    ]

    def test_safe_names_match_python(self):
        for i, name in enumerate(self.NAMES):
            with self.subTest(name=name):
                box = self.folder(f"box{i}", f"box{i}")
                got = self.folder(f"n{i}", name, f"box{i}")
                self.assertEqual(got, os.path.join(box, safe_name(name)))
                self.assertEqual(read(os.path.join(got, ".folder-id")), f"n{i}")
                meta = self.ok("save_attachment",
                               {"objectId": f"box{i}", "filename": name, "base64Data": "eA=="})
                want = safe_name(name)
                # The object's own folder took the name first, so the file is numbered.
                self.assertEqual(meta["name"], want + " (2)")

    def test_path_keys_fold_case_as_python_does(self):
        cases = [("ΟΔΟΣ", "οδος"), ("ΟΔΟΣ", "οδοσ"), ("STRASSE", "straße"), ("İ", "i\u0307"),
                 ("\u01c4", "\u01c6"), ("\u212a", "k"), ("\ufb00", "FF"), ("Ярослав", "ЯРОСЛАВ"),
                 ("ΣΑΣ x", "σας x"), ("Ab", "ab//")]
        outside = os.path.join(self.tmp, "outside")
        index = self.index()
        for i, (real, spelled) in enumerate(cases):
            os.makedirs(os.path.join(outside, str(i), real, "proj"))
            index[f"h{i}"] = os.path.join(outside, str(i), spelled)
        write(os.path.join(self.files, "_index.json"), json.dumps(index))
        for i, (real, spelled) in enumerate(cases):
            with self.subTest(real=real, spelled=spelled):
                parent = os.path.join(outside, str(i), real)
                match = path_key(parent) == path_key(index[f"h{i}"])
                self.assertEqual(self.ok("vornproject_owner_of",
                                         {"root": os.path.join(parent, "proj")}),
                                 f"h{i}" if match else None)

    def test_long_names_are_cut_for_the_root(self):
        base = tempfile.mkdtemp(prefix="r", dir=self.tmp)
        for length, budget in ((100, 120), (230, 20)):
            root = base + "/" + "r" * (length - len(base) - 1)
            self.assertEqual(len(root.encode()), length)
            self.init_root(root)
            names = {f"long{length}": "a" * 150, f"whole{length}": "b" * budget,
                     f"cyr{length}": "я" * 100, f"over{length}": "c" * (budget + 1)}
            ids = list(names)
            suffixes = siphash([i.encode() + b"\xff" for i in ids])
            for object_id, suffix in zip(ids, suffixes):
                name = names[object_id]
                with self.subTest(length=length, object_id=object_id):
                    got = os.path.basename(self.folder(object_id, name))
                    if len(name.encode()) <= budget:
                        self.assertEqual(got, name)
                        continue
                    head = name.encode()[:budget - 7].decode(errors="ignore")
                    self.assertEqual(got, head + "-" + format(suffix & 0xFFFFFF, "06x"))
                    self.assertLessEqual(len(got.encode()), budget)


class AttachmentTest(Base):
    def stat(self, path):
        out = subprocess.run(["stat", "-c", "%i %h", path], capture_output=True, text=True,
                             check=True)
        return out.stdout.strip()

    def test_a_stored_file_cut_short_is_written_again(self):
        # A copy a power cut broke off leaves the stored file, and the display files linked to
        # it, shorter than their content; the next save of that content mends both.
        import base64
        a = self.folder("a", "A")
        data = os.urandom(256 * 1024 + 3)
        src = os.path.join(self.tmp, "cut.bin")
        write(src, data, "wb")
        stored = os.path.join(self.files, "_attachments", content_digest(data) + ".bin")
        routes = (("import_attachment", {"sourcePath": src}),
                  ("save_attachment", {"base64Data": base64.b64encode(data).decode()}))
        for command, args in routes:
            with self.subTest(command):
                meta = self.ok(command, {"objectId": "a", "filename": "cut.bin", **args})
                self.assertEqual(meta["name"], "cut.bin")
                with open(stored, "r+b") as f:
                    f.truncate(1000)
                self.assertEqual(os.path.getsize(os.path.join(a, "cut.bin")), 1000)
                meta = self.ok(command, {"objectId": "a", "filename": "cut.bin", **args})
                self.assertEqual((meta["name"], meta["size"]), ("cut.bin", len(data)))
                self.assertEqual(read(stored, "rb"), data)
                self.assertEqual(read(os.path.join(a, "cut.bin"), "rb"), data)
                self.assertEqual(sorted(os.listdir(a)), [".folder-id", "cut.bin"])

    def test_content_is_stored_once_and_trashed_after_its_last_reference(self):
        a = self.folder("a", "A")
        b = self.folder("b", "B")
        data = os.urandom(3 * 1024 * 1024 + 5)
        src = os.path.join(self.tmp, "clip.mov")
        write(src, data, "wb")
        for object_id in ("a", "a", "b"):
            meta = self.ok("import_attachment",
                           {"objectId": object_id, "filename": "clip.mov", "sourcePath": src})
            self.assertEqual(meta, {"name": "clip.mov", "size": len(data),
                                    "hash": content_digest(data) + ".mov"})
        stored_name = meta["hash"]
        stored = os.path.join(self.files, "_attachments", stored_name)
        inode = self.stat(stored).split()[0]
        self.assertEqual(self.stat(stored), f"{inode} 3")
        for shown in (os.path.join(a, "clip.mov"), os.path.join(b, "clip.mov")):
            self.assertEqual(self.stat(shown), f"{inode} 3")
        self.assertEqual(sorted(os.listdir(a)), [".folder-id", "clip.mov"])
        refs = json.loads(read(os.path.join(self.files, "_attachments", "_refs.json")))
        self.assertEqual(refs, {"a::clip.mov": stored_name, "b::clip.mov": stored_name})

        self.assertIsNone(self.ok("delete_attachment", {"objectId": "a", "filename": "clip.mov"}))
        self.assertTrue(os.path.exists(stored))
        self.assertIsNone(self.ok("delete_attachment", {"objectId": "b", "filename": "clip.mov"}))
        self.assertFalse(os.path.exists(stored))
        trashed = os.path.join(self.files, "_trash", stored_name)
        self.assertEqual(read(trashed, "rb"), data)
        meta_path = os.path.join(self.files, "_trash", "_meta.json")
        moved = json.loads(read(meta_path))[stored_name]
        when = datetime.datetime.fromisoformat(moved)
        self.assertTrue(moved.endswith("+00:00"), moved)
        self.assertLess(abs((datetime.datetime.now(datetime.timezone.utc) - when).total_seconds()),
                        120)
        self.assertEqual(self.ok("sweep_attachment_trash", {"retentionDays": 1}), 0)
        self.assertTrue(os.path.exists(trashed))
        two_days_ago = (when - datetime.timedelta(days=2)).isoformat()
        write(meta_path, json.dumps({stored_name: two_days_ago}))
        self.assertEqual(self.ok("sweep_attachment_trash", {"retentionDays": 1}), 1)
        self.assertFalse(os.path.exists(trashed))
        self.assertEqual(read(meta_path), "{}")

    def test_round_trip_and_refusals(self):
        self.folder("a", "A")
        payload = bytes(range(256)) * 3
        meta = self.ok("save_attachment", {"objectId": "a", "filename": "bytes",
                                           "base64Data": base64.b64encode(payload).decode()})
        self.assertEqual(meta["hash"], content_digest(payload) + ".bin")
        self.assertEqual(base64.b64decode(self.ok("read_attachment",
                                                  {"objectId": "a", "filename": "bytes"})),
                         payload)
        for name in ("", "../tracker.json", "a\\b", "x..y"):
            with self.subTest(name=name):
                self.assertEqual(self.err("read_attachment", {"objectId": "a", "filename": name}),
                                 "имя файла недопустимо")
        self.assertEqual(self.err("list_attachments", {"objectId": "zz"}),
                         "папка объекта не найдена")
        self.assertEqual(self.err("save_attachment", {"objectId": "a", "filename": "f",
                                                      "base64Data": "AB=="}),
                         "Invalid last symbol 66, offset 1.")

    def test_eight_threads_lose_no_reference(self):
        for o in ("o0", "o1"):
            self.folder(o, o)
        failures = []

        def work(t):
            for i in range(50):
                status, value = self.app.call("save_attachment", {
                    "objectId": f"o{(t + i) % 2}", "filename": f"t{t}-{i}.txt",
                    "base64Data": base64.b64encode(f"{t}-{i}".encode()).decode()})
                if status != 200:
                    failures.append(value)

        threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        self.assertEqual(failures, [])
        refs = json.loads(read(os.path.join(self.files, "_attachments", "_refs.json")))
        self.assertEqual(len(refs), 400)
        listed = self.ok("list_attachments", {"objectId": "o0"}) + \
            self.ok("list_attachments", {"objectId": "o1"})
        self.assertEqual(len(listed), 400)
        self.assertTrue(all(m["hash"] for m in listed))


class FolderTest(Base):
    def test_a_top_object_never_takes_a_name_the_program_keeps(self):
        # Those folders are made when first needed, and their clean-ups empty them.
        import base64
        cases = (("ensure_folder", "_cache"), ("rename_folder", "_tools"), ("reparent_folder", "_proxies"))
        for how, name in cases:
            with self.subTest(how):
                object_id = "o-" + how
                if how == "ensure_folder":
                    got = self.folder(object_id, name)
                elif how == "rename_folder":
                    self.folder(object_id, "plain")
                    got = self.ok("rename_folder", {"objectId": object_id, "newName": name})
                else:
                    self.folder("parent", "Parent")
                    self.folder(object_id, name, parent="parent")
                    got = self.ok("reparent_folder", {"objectId": object_id})
                self.assertEqual(got, os.path.join(self.files, name + " (2)"))
                self.ok("save_attachment", {"objectId": object_id, "filename": "notes.txt",
                                            "base64Data": base64.b64encode(b"hello").decode()})
        self.ok("view_cache_clear")
        self.ok("purge_downloader_leftovers")
        for how, _ in cases:
            listed = self.ok("list_attachments", {"objectId": "o-" + how})
            self.assertEqual([a["name"] for a in listed], ["notes.txt"], how)
        # Below the top they are plain names.
        self.assertEqual(self.folder("child", "_cache", parent="parent"),
                         os.path.join(self.files, "Parent", "_cache"))

    def test_rebuild_matches_a_walk_with_find(self):
        a = self.folder("a", "A")
        self.folder("b", "B", "a")
        self.folder("c", "C", "b")
        self.folder("d", "Dee")
        for i, sub in enumerate(("_attachments/x", "_media/y", "plain/z")):
            write(os.path.join(self.files, sub, ".folder-id"), f" manual{i}\n")
        deep = self.files
        for level in range(1, 16):
            deep = os.path.join(deep, f"l{level}")
            write(os.path.join(deep, ".folder-id"), f"level{level}")
        linked = os.path.join(self.tmp, "linked")
        write(os.path.join(linked, ".folder-id"), "via-link")
        os.symlink(linked, os.path.join(a, "link"))
        pointed = os.path.join(self.tmp, "pointed")
        os.makedirs(pointed)
        self.assertEqual(self.ok("point_folder_to", {"objectId": "p", "chosenPath": pointed}),
                         pointed)
        gone = os.path.join(self.tmp, "gone")
        os.makedirs(gone)
        self.ok("point_folder_to", {"objectId": "g", "chosenPath": gone})
        shutil.rmtree(gone)

        found = subprocess.run(["find", "-L", self.files, "-mindepth", "2", "-maxdepth", "14",
                                "-type", "f", "-name", ".folder-id"],
                               capture_output=True, text=True, check=True).stdout.split("\n")
        want = {read(f).strip(): os.path.dirname(f) for f in found if f}
        want["p"] = pointed
        got = self.ok("rebuild_file_index")
        self.assertEqual(got, want)
        self.assertIn("level13", got)
        self.assertNotIn("level14", got)
        self.assertEqual(self.index(), got)

    def test_mends(self):
        a = self.folder("a", "A")
        # The parent it already has: the same path, nothing moved.
        self.assertEqual(self.ok("reparent_folder", {"objectId": "a"}), a)
        self.assertEqual(sorted(os.listdir(self.files)), ["A", "_index.json", "_media"])
        # A pointed folder keeps its entry through a rename.
        chosen = os.path.join(self.tmp, "Chosen")
        os.makedirs(chosen)
        self.ok("point_folder_to", {"objectId": "p", "chosenPath": chosen})
        renamed = os.path.join(self.tmp, "Renamed")
        self.assertEqual(self.ok("rename_folder", {"objectId": "p", "newName": "Renamed"}),
                         renamed)
        self.assertEqual(self.ok("get_folder_path", {"objectId": "p"}), renamed)
        # Page paths that are relative or climb are refused.
        for path in ("Chosen", os.path.join(self.tmp, "x", "..", "Renamed")):
            self.assertEqual(self.err("point_folder_to", {"objectId": "q", "chosenPath": path}),
                             "выбранный путь не является папкой")
        # A damaged index is kept aside, never written over.
        write(os.path.join(self.files, "_index.json"), "\ufeff{}")
        self.folder("n", "New")
        aside = [n for n in os.listdir(self.files) if n.startswith("_index.unreadable-")]
        self.assertEqual(len(aside), 1)
        self.assertEqual(read(os.path.join(self.files, aside[0])), "\ufeff{}")

    def test_import_folder_and_purge(self):
        self.folder("a", "A")
        src = os.path.join(self.tmp, "src")
        for name in ("b.txt", "A.txt"):
            write(os.path.join(src, name), name)
        write(os.path.join(src, "sub", "deep.txt"), "d")
        os.symlink(os.path.join(src, "b.txt"), os.path.join(src, "link.txt"))
        got = self.ok("import_folder", {"objectId": "a", "dir": src})
        self.assertEqual([m["name"] for m in got], ["A.txt", "b.txt"])
        self.assertTrue(os.path.exists(os.path.join(src, "A.txt")))

        write(os.path.join(self.files, "_tools", "half.zip.part"), "x")
        write(os.path.join(self.files, "_logs", "downloads.log"), "x")
        self.assertEqual(self.ok("purge_downloader_leftovers"), 2)
        self.assertFalse(os.path.exists(os.path.join(self.files, "_tools")))
        self.assertEqual(self.ok("purge_downloader_leftovers"), 0)


if __name__ == "__main__":
    EXE = harness.EXE = os.path.abspath(sys.argv.pop(1))
    result = unittest.main(exit=False, verbosity=2).result
    # A failing sub-test is reported under its test: count each test once.
    failed = len({getattr(t, "test_case", t).id() for t, _ in result.failures + result.errors})
    print(f"{result.testsRun - failed} passed, {failed} failed")
    sys.exit(1 if failed else 0)
