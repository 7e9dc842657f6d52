"""Project folders through the real program: files written and named, link files, the folder
listing against find, and the folder watcher against inotifywait."""
import base64
import http.client
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import harness

HAVE_INOTIFYWAIT = shutil.which("inotifywait") is not None
WAIT = 120  # seconds an awaited event may take on a loaded machine


class Events(harness.Events):
    """The program's projfs-changed batches."""

    def batches(self):
        return self.of("projfs-changed")

    def paths(self):
        return [p for b in self.batches() for p in b]

    def wait_batches(self, pred, what, timeout=WAIT):
        self.wait_for("projfs-changed", pred, what, timeout)

    def wait_path(self, path, timeout=WAIT):
        self.wait_batches(lambda bs: any(path in b for b in bs), path, timeout)


class Inotifywait:
    """inotifywait -m -r on the same folder, for the paths it reports."""

    def __init__(self, root):
        self.proc = subprocess.Popen(
            ["inotifywait", "-m", "-r", "-q", "-e", "create,delete,modify,attrib,move,close_write,"
             "delete_self,move_self", "--format", "%w%f%0", "--no-newline", root],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # With -q the "Watches established." line is gone; a probe file shows the watch is up.
        self.lines = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        probe = os.path.join(root, ".probe")
        deadline = time.monotonic() + WAIT
        while not self.saw(probe.encode()):
            if time.monotonic() > deadline:
                raise AssertionError("inotifywait did not start")
            with open(probe, "w"):
                pass
            with self.cv:
                self.cv.wait(0.2)
        os.unlink(probe)
        self.probe = probe.encode()

    def paths(self):
        """What it reported, the probe left out."""
        with self.cv:
            return {p.decode("utf-8", "replace") for p in self.lines if p != self.probe}

    def _read(self):
        buf = b""
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                return
            buf += chunk
            *done, buf = buf.split(b"\0")
            with self.cv:
                self.lines.extend(d.rstrip(b"/") for d in done)
                self.cv.notify_all()

    def saw(self, path):
        with self.cv:
            return path in self.lines

    def wait(self, pred):
        deadline = time.monotonic() + WAIT
        with self.cv:
            while not pred():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"inotifywait: {self.lines!r}")
                self.cv.wait(left)

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


class Bridge(harness.Base):
    def setUp(self):
        super().setUp()
        self.h = harness.Headless(self.env)

    def tearDown(self):
        self.h.stop()
        super().tearDown()

    def ok(self, name, args=None):
        status, value = self.h.call(name, args)
        self.assertEqual(status, 200, (name, args, value))
        return value

    def err(self, name, args=None):
        status, value = self.h.call(name, args)
        self.assertEqual(status, 400, (name, args, value))
        return value

    def path(self, *parts):
        return os.path.join(self.root, *parts)


class Files(Bridge):
    def test_put_bytes_equal_base64_d(self):
        folder = self.path("put")
        for i, size in enumerate((0, 1, 2, 3, 4, 5, 1000, (1 << 20) + 1)):
            data = os.urandom(size)
            text = base64.b64encode(data).decode()
            got = self.ok("projfs_put", {"dir": folder, "name": f"f{i}.bin", "base64Data": text})
            self.assertEqual(got, {"path": os.path.join(folder, f"f{i}.bin"), "created": True})
            decoded = self.path(f"decoded{i}")
            with open(decoded, "wb") as out:
                subprocess.run(["base64", "-d"], input=text.encode(), stdout=out, check=True)
            subprocess.run(["cmp", decoded, got["path"]], check=True)
        mask = os.umask(0)
        os.umask(mask)
        self.assertEqual(os.stat(os.path.join(folder, "f1.bin")).st_mode & 0o777, 0o666 & ~mask)

    def test_unpadded_base64_is_refused_with_the_decoders_text(self):
        folder = self.path("pad")
        os.makedirs(folder)
        for text, why in (("YWI", "Invalid padding"), ("YQ", "Invalid padding"),
                          ("YW Jj", "Invalid symbol 32, offset 2."),
                          ("YWJj\n", "Invalid symbol 10, offset 4.")):
            if "=" not in text and "\n" not in text:
                # base64 -d refuses the unpadded texts too.
                self.assertNotEqual(subprocess.run(["base64", "-d"], input=text.encode(),
                                                   capture_output=True).returncode, 0, text)
            self.assertEqual(self.err("projfs_put", {"dir": folder, "name": "x", "base64Data": text}),
                             why)
        self.assertEqual(os.listdir(folder), [])

    def test_names_identical_and_numbered_files(self):
        folder = self.path("names")
        b64 = lambda b: base64.b64encode(b).decode()  # noqa: E731
        cases = [
            ("a.png", b"one", "a.png", True),
            ("a.png", b"one", "a.png", False),  # identical: the file that is there
            ("a.png", b"two", "a (2).png", True),
            ("a.png", b"three", "a (3).png", True),
            ("notes", b"n", "notes", True),
            ("notes", b"m", "notes (2)", True),
            ("a/b:c.png", b"x", "a_b_c.png", True),
            ("/", b"x", "_", True),
            ("..", b"x", "Без названия", True),
            ("", b"y", "Без названия (2)", True),
            ("../../escape", b"x", ".._.._escape", True),
            (".env", b"e", ".env", True),
            (".env", b"f", ".env (2)", True),
        ]
        for name, data, want, created in cases:
            got = self.ok("projfs_put", {"dir": folder, "name": name, "base64Data": b64(data)})
            self.assertEqual(got, {"path": os.path.join(folder, want), "created": created}, name)
            with open(got["path"], "rb") as f:
                self.assertEqual(f.read(), data, name)
        self.assertFalse(os.path.exists(self.path("escape")))
        # A fresh name: prefix, local time, six digits of the content hash, the extension.
        import re
        for name, fresh_re in (("Merge_final.JPG", r"merge-\d{8}-\d{6}-[0-9a-f]{6}\.jpg"),
                               ("clip", r"gen-\d{8}-\d{6}-[0-9a-f]{6}\.png"),
                               ("dir.x/.hidden", r"gen-\d{8}-\d{6}-[0-9a-f]{6}\.png")):
            got = self.ok("projfs_put", {"dir": folder, "name": name, "base64Data": b64(name.encode()),
                                         "fresh": True})
            self.assertRegex(os.path.basename(got["path"]), "^" + fresh_re + "$")
        self.assertFalse([n for n in os.listdir(folder) if n.startswith(".tmp")])

    def test_two_concurrent_puts_of_one_name_keep_both(self):
        folder = self.path("race")
        os.makedirs(folder)
        results = {}

        def put(tag):
            for i in range(25):
                data = f"{tag}-{i}".encode() * 100
                status, got = self.h.call("projfs_put", {"dir": folder, "name": "same.bin",
                                                         "base64Data": base64.b64encode(data).decode()})
                results[(tag, i)] = (status, got, data)

        threads = [threading.Thread(target=put, args=(t,)) for t in ("a", "b")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        paths = [got["path"] for status, got, _ in results.values()]
        self.assertTrue(all(status == 200 and got["created"] for status, got, _ in results.values()))
        self.assertEqual(len(set(paths)), 50, "no two writes share a name")
        for status, got, data in results.values():
            with open(got["path"], "rb") as f:
                self.assertEqual(f.read(), data)
        self.assertEqual(len(os.listdir(folder)), 50, "no temporary file is left")

    def test_read_only_folder_leaves_nothing(self):
        folder = self.path("ro")
        os.makedirs(folder)
        mounted = False
        if os.geteuid() == 0:
            subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", folder], check=True)
            mounted = True
            want = "Read-only file system (os error 30)"
        else:
            os.chmod(folder, 0o555)
            want = "Permission denied (os error 13)"
        try:
            self.assertEqual(self.err("projfs_put", {"dir": folder, "name": "a.png",
                                                     "base64Data": "YWJj"}), want)
            self.assertEqual(self.err("projfs_link", {"dir": folder, "original": "/x/clip.mov"}), want)
            self.assertEqual(self.err("projfs_mkdir", {"path": os.path.join(folder, "sub")}), want)
            self.assertEqual(self.err("projfs_default_folders", {"root": folder}), want)
            self.assertEqual(os.listdir(folder), [])
        finally:
            if mounted:
                subprocess.run(["umount", folder], check=False)
            else:
                os.chmod(folder, 0o755)

    def test_default_folders_read_save_and_stamp(self):
        root = self.path("proj")
        os.makedirs(os.path.join(root, "Звук"))
        self.assertEqual(self.ok("projfs_default_folders", {"root": root}),
                         ["Исходники", "Рендер", "Сохранения"])
        self.assertEqual(self.ok("projfs_default_folders", {"root": root}), [])
        save = os.path.join(root, "a.vornproj")
        with open(save, "w", encoding="utf-8") as f:
            f.write("{\"имя\": 1}")
        self.assertEqual(self.ok("projfs_read_save", {"path": save}), "{\"имя\": 1}")
        for other in ("a.VORNPROJ", "a.json", ".vornproj"):
            shutil.copy(save, os.path.join(root, other))
            self.assertEqual(self.err("projfs_read_save", {"path": os.path.join(root, other)}),
                             "это не файл проекта")
        with open(os.path.join(root, "bad.vornproj"), "wb") as f:
            f.write(b"\xff\xfe")
        self.assertIn("(os error 84)", self.err("projfs_read_save",
                                               {"path": os.path.join(root, "bad.vornproj")}))
        ten = os.path.join(root, "ten")
        with open(ten, "wb") as f:
            f.write(b"0123456789")
        os.utime(ten, ns=(1_500_000_000, 1_500_000_000))
        self.assertEqual(self.ok("projfs_stamp", {"path": ten}), "10-1500")
        link = self.ok("projfs_link", {"dir": root, "original": ten})
        self.assertEqual(self.ok("projfs_stamp", {"path": link}), "10-1500")
        self.assertIsNone(self.ok("projfs_stamp", {"path": os.path.join(root, "none")}))

    def test_rename_rules(self):
        folder = self.path("ren")
        os.makedirs(folder)
        a = os.path.join(folder, "a.txt")
        for n in ("a.txt", "b.txt"):
            with open(os.path.join(folder, n), "w") as f:
                f.write(n)
        for bad in ("", "  ", ".", "..", "/", "a/b", "a:b", "a\\b", "a\0b", "x?", "x|y", "x\"y"):
            self.assertEqual(self.err("projfs_rename", {"path": a, "name": bad}), "недопустимое имя",
                             repr(bad))
        self.assertEqual(self.err("projfs_rename", {"path": "/", "name": "x"}), "нет родительской папки")
        self.assertEqual(self.err("projfs_rename", {"path": os.path.join(folder, "none"), "name": "x"}),
                         "файла нет")
        self.assertEqual(self.err("projfs_rename", {"path": a, "name": "b.txt"}), "имя занято")
        self.assertEqual(self.ok("projfs_rename", {"path": a, "name": "a.txt"}), a)
        c = self.ok("projfs_rename", {"path": a, "name": "  c.txt\u3000"})
        self.assertEqual(c, os.path.join(folder, "c.txt"))
        self.assertEqual(sorted(os.listdir(folder)), ["b.txt", "c.txt"])
        # A link to a file is renamed itself, never taken for the file it points at.
        os.symlink("b.txt", os.path.join(folder, "to-b"))
        self.assertEqual(self.err("projfs_rename", {"path": os.path.join(folder, "to-b"), "name": "b.txt"}),
                         "имя занято")
        with open(os.path.join(folder, "b.txt")) as f:
            self.assertEqual(f.read(), "b.txt")
        # Another name of the same file (a hard link) is another entry: both stay.
        os.link(os.path.join(folder, "b.txt"), os.path.join(folder, "hard"))
        self.assertEqual(self.err("projfs_rename", {"path": os.path.join(folder, "hard"), "name": "b.txt"}),
                         "имя занято")
        self.assertEqual(sorted(os.listdir(folder)), ["b.txt", "c.txt", "hard", "to-b"])

    def test_nul_in_a_path_is_refused(self):
        self.assertEqual(self.err("projfs_mkdir", {"path": self.path("a\0b")}),
                         "Invalid argument (os error 22)")
        self.assertEqual(self.err("projfs_put", {"dir": self.path("a\0b"), "name": "x",
                                                 "base64Data": ""}),
                         "Invalid argument (os error 22)")
        self.assertFalse(os.path.exists(self.path("a")))


class Links(Bridge):
    def test_link_files_read_by_python_json(self):
        d = self.path("links")
        target = "/a/b/клип \"1\".mov"
        link = self.ok("projfs_link", {"dir": d, "original": target})
        self.assertEqual(link, os.path.join(d, "клип \"1\".mov.vornlink"))
        with open(link, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(json.loads(text), {"target": target, "kind": "vorn-link/1"})
        self.assertEqual(text, '{\n  "target": "/a/b/клип \\"1\\".mov",\n  "kind": "vorn-link/1"\n}')
        # Linking again leaves one link file; a target without a name gives file.vornlink.
        self.ok("projfs_link", {"dir": d, "original": target})
        self.assertEqual(self.ok("projfs_link", {"dir": d, "original": "/"}),
                         os.path.join(d, "file.vornlink"))
        self.assertEqual(sorted(os.listdir(d)), ["file.vornlink", "клип \"1\".mov.vornlink"])
        self.assertEqual(self.ok("projfs_resolve", {"paths": [link, "/plain", d]}), [target, "/plain", d])

    def test_link_tree_relink_and_loops(self):
        src = self.path("src")
        os.makedirs(os.path.join(src, "sub"))
        for rel in ("one.mov", "two.wav", "sub/three.png"):
            with open(os.path.join(src, rel), "w") as f:
                f.write(rel)
        elsewhere = self.path("far", "Clip.MP4")
        os.makedirs(os.path.dirname(elsewhere))
        open(elsewhere, "w").close()
        self.ok("projfs_link", {"dir": src, "original": elsewhere})
        os.symlink(src, os.path.join(src, "sub", "loop"))  # a link loop
        os.symlink("/", os.path.join(src, "slash"))  # out of the tree: never walked
        dest = self.path("dest")
        self.assertEqual(self.ok("projfs_link_tree", {"src": src, "dest": dest}), 4)
        self.assertFalse(os.path.exists(os.path.join(dest, "slash")))
        with open(os.path.join(dest, "sub", "three.png.vornlink"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["target"], os.path.join(src, "sub", "three.png"))
        with open(os.path.join(dest, "Clip.MP4.vornlink"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["target"], elsewhere, "a link is mirrored to its own target")
        self.assertEqual(sorted(os.listdir(os.path.join(dest, "sub"))), ["three.png.vornlink"])
        # A destination inside the source is refused before anything is written.
        for inner in (os.path.join(src, "mirror"), src, os.path.join(src, "sub", "loop", "x")):
            self.assertEqual(self.err("projfs_link_tree", {"src": src, "dest": inner}),
                             "папку нельзя отразить внутрь неё самой", inner)
        self.assertFalse(os.path.exists(os.path.join(src, "mirror")))
        # A missing source: dest made, then the system's text.
        self.assertEqual(self.err("projfs_link_tree", {"src": self.path("none"), "dest": self.path("d2")}),
                         "No such file or directory (os error 2)")
        self.assertTrue(os.path.isdir(self.path("d2")))
        got = self.ok("projfs_relink_folder", {"oldPaths": ["/old/clip.mp4", "/old/THREE.PNG", "/old/x"],
                                               "newDir": dest})
        self.assertEqual(got, [{"old": "/old/clip.mp4", "new": elsewhere},
                               {"old": "/old/THREE.PNG", "new": os.path.join(src, "sub", "three.png")},
                               {"old": "/old/x", "new": None}])
        self.assertEqual(self.ok("projfs_relink_folder", {"oldPaths": ["/a"], "newDir": self.path("none")}),
                         [{"old": "/a", "new": None}])


class Scan(Bridge):
    def find(self, folder):
        out = subprocess.run(["find", folder, "-mindepth", "1", "-maxdepth", "1", "-printf", r"%f\0%y\0%s\0"],
                             capture_output=True, check=True).stdout.split(b"\0")[:-1]
        rows = []
        for i in range(0, len(out), 3):
            name = out[i].decode("utf-8", "replace")
            kind = out[i + 1].decode()
            rows.append((name, kind == "d", 0 if kind == "d" else int(out[i + 2])))
        return rows

    def test_scan_matches_find(self):
        d = self.path("scan")
        os.makedirs(os.path.join(d, "Beta"))
        os.makedirs(os.path.join(d, "alpha"))
        for name, data in (("b.txt", b"12"), ("A.txt", b"1"), (".hidden", b""), ("ä.wav", b"123")):
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
        with open(os.path.join(d.encode(), b"raw-\xff.bin"), "wb") as f:
            f.write(b"raw")
        os.symlink(os.path.join(d, "alpha"), os.path.join(d, "to-alpha"))
        os.symlink("/nowhere", os.path.join(d, "dangling"))
        target = self.path("far.mov")
        open(target, "w").close()
        link = self.ok("projfs_link", {"dir": d, "original": target})
        with open(os.path.join(d, "fake.vornlink"), "w") as f:
            f.write("{\"target\": 1}")
        nodes = self.ok("projfs_scan", {"dir": d})
        rows = self.find(d)
        shown = [(n["name"] + ".vornlink" if n["link"] else n["name"], n["dir"], n["size"]) for n in nodes]
        self.assertEqual(sorted(shown), sorted(rows))
        # Folders first, then by lower-case name, byte by byte.
        names = [n["name"] for n in nodes]
        self.assertEqual(names[:2], ["alpha", "Beta"])
        key = lambda n: (not n["dir"], n["name"].lower().encode())  # noqa: E731
        self.assertEqual(nodes, sorted(nodes, key=key))
        by = {n["name"]: n for n in nodes}
        self.assertEqual(by["far.mov"], {"path": link, "name": "far.mov", "dir": False, "link": True,
                                         "target": target, "size": os.lstat(link).st_size,
                                         "missing": False})
        self.assertFalse(by["to-alpha"]["dir"])
        self.assertFalse(by["fake.vornlink"]["link"])
        self.assertIsNone(by["fake.vornlink"]["target"])
        os.unlink(target)
        self.assertTrue({n["name"]: n for n in self.ok("projfs_scan", {"dir": d})}["far.mov"]["missing"])
        # The name that is not UTF-8 is shown with U+FFFD and reached again through that text.
        raw = by["raw-\ufffd.bin"]
        self.assertEqual(raw["path"], os.path.join(d, "raw-\ufffd.bin"))
        self.assertRegex(self.ok("projfs_stamp", {"path": raw["path"]}), r"^3-\d+$")
        renamed = self.ok("projfs_rename", {"path": raw["path"], "name": "raw.bin"})
        with open(renamed, "rb") as f:
            self.assertEqual(f.read(), b"raw")
        self.assertEqual(self.err("projfs_scan", {"dir": self.path("none")}),
                         "No such file or directory (os error 2)")


@unittest.skipUnless(HAVE_INOTIFYWAIT, "inotifywait missing (scripts/install-deps.sh installs it)")
class Watch(Bridge):
    def setUp(self):
        super().setUp()
        self.events = Events(self.h)

    def tearDown(self):
        self.events.close()
        super().tearDown()

    def sh(self, script):
        subprocess.run(["bash", "-c", script], check=True, cwd=self.root)

    def assert_each_once(self):
        for b in self.events.batches():
            self.assertEqual(len(b), len(set(b)), b)

    def test_shell_changes_match_inotifywait(self):
        root = self.path("w")
        os.makedirs(root)
        with open(self.path("src.txt"), "w") as f:
            f.write("source")
        with open(os.path.join(root, "old.txt"), "w") as f:
            f.write("old")
        iw = Inotifywait(root)
        try:
            self.assertEqual(self.ok("projfs_watch", {"roots": [root]}), 1)
            self.sh(f"""
                cp src.txt w/copied.txt
                mv w/old.txt w/moved.txt
                touch w/touched
                rm w/copied.txt
                for i in $(seq 1 10); do echo $i > w/loop-$i.txt; done
                touch $'w/raw-\\xff'
                touch w/sentinel
            """)
            sentinel = os.path.join(root, "sentinel")
            self.events.wait_path(sentinel)
            iw.wait(lambda: sentinel.encode() in iw.lines)
            seen = iw.paths()
        finally:
            iw.stop()
        ours = set(self.events.paths())
        self.assertEqual(ours, seen)
        self.assertIn(os.path.join(root, "raw-\ufffd"), ours)
        # The loop's files in the order they were written.
        flat = self.events.paths()
        loop = [flat.index(os.path.join(root, f"loop-{i}.txt")) for i in range(1, 11)]
        self.assertEqual(loop, sorted(loop))
        self.assert_each_once()
        self.assertEqual(self.ok("projfs_watched"), [root])

    def test_own_write_is_not_echoed_but_a_later_outside_write_is(self):
        root = self.path("own")
        os.makedirs(root)
        self.assertEqual(self.ok("projfs_watch", {"roots": [root]}), 1)
        began = time.monotonic()
        own = self.ok("projfs_put", {"dir": root, "name": "own.png", "base64Data": "YWJj"})["path"]
        link = self.ok("projfs_link", {"dir": os.path.join(root, "links"), "original": "/x/clip.mov"})
        made = self.ok("projfs_default_folders", {"root": os.path.join(root, "new", "deep")})
        self.assertEqual(len(made), 4)
        self.assertIsNone(self.ok("projfs_mkdir", {"path": os.path.join(root, "made", "sub")}))
        # An upload the page finishes into the watched folder is the program's own write too.
        self.ok("init_storage_root", {"path": self.path("store")})
        upload_id = self.ok("upload_begin")
        status, value = self.h.call("upload_chunk", b"clip", content_type="application/octet-stream",
                                    headers={"x-upload-id": upload_id})
        self.assertEqual(status, 200, value)
        uploaded = self.ok("upload_finish_put", {"id": upload_id, "dir": os.path.join(root, "up"),
                                                 "name": "clip.mov"})["path"]
        outside = os.path.join(root, "outside.txt")
        with open(outside, "w") as f:
            f.write("x")
        self.events.wait_path(outside)
        ours = self.events.paths()
        for quiet in (own, link, os.path.join(root, "links"), os.path.join(root, "new"),
                      os.path.join(root, "new", "deep"), os.path.join(root, "new", "deep", "Звук"),
                      os.path.join(root, "made"), os.path.join(root, "made", "sub"),
                      os.path.join(root, "up"), uploaded):
            self.assertNotIn(quiet, ours)
        self.assertFalse([p for p in ours if ".tmp" in os.path.basename(p)], ours)
        # The program's own write goes quiet for a second only: outside writes to the same path
        # are reported once the window has passed.
        while True:
            os.utime(own)
            try:
                self.events.wait_path(own, timeout=3)
                break
            except AssertionError:
                self.assertLess(time.monotonic() - began, WAIT)
        self.assertGreaterEqual(time.monotonic() - began, 1.0)
        self.assert_each_once()

    def test_roots_deleted_renamed_and_sub_folders_made_later(self):
        gone, moved, stays = self.path("gone"), self.path("moved"), self.path("stays")
        for d in (gone, moved, stays):
            os.makedirs(os.path.join(d, "inner"))
        self.assertEqual(self.ok("projfs_watch", {"roots": [gone, self.path("none"), moved, stays,
                                                             self.path("stays", "inner", "..")]}),
                         4)
        shutil.rmtree(gone)
        self.events.wait_path(gone)
        os.rename(moved, moved + "2")
        self.events.wait_path(moved)
        with open(os.path.join(moved + "2", "inner", "after"), "w") as f:
            f.write("x")
        # Sub-folders made after the watch: one at a time and a whole chain at once.
        os.mkdir(os.path.join(stays, "later"))
        self.events.wait_path(os.path.join(stays, "later"))
        with open(os.path.join(stays, "later", "f"), "w") as f:
            f.write("x")
        self.events.wait_path(os.path.join(stays, "later", "f"))
        self.sh("mkdir -p stays/a/b/c && echo x > stays/a/b/c/deep && mv stays/a stays/A")
        self.events.wait_path(os.path.join(stays, "A"))
        with open(os.path.join(stays, "A", "b", "c", "again"), "w") as f:
            f.write("x")
        self.events.wait_path(os.path.join(stays, "A", "b", "c", "again"))
        ours = self.events.paths()
        self.assertFalse([p for p in ours if p.startswith(moved + "/")], "no stale paths under a moved root")
        self.assertFalse([p for p in ours if p.startswith(os.path.join(stays, "a") + "/")
                          and p.endswith("again")])
        self.assert_each_once()
        self.assertIsNone(self.ok("projfs_unwatch"))
        self.assertEqual(self.ok("projfs_watched"), [])
        self.assertIsNone(self.ok("projfs_unwatch"))

    def test_ten_thousand_sub_folders(self):
        root = self.path("many")
        os.makedirs(root)
        for i in range(10000):
            os.mkdir(os.path.join(root, f"d{i}"))
        self.assertEqual(self.ok("projfs_watch", {"roots": [root]}), 1)
        last = os.path.join(root, "d9999", "x")
        open(last, "w").close()
        self.events.wait_path(last)
        first = os.path.join(root, "d0", "y")
        open(first, "w").close()
        self.events.wait_path(first)

    def test_watch_counts_and_replacement(self):
        a, b = self.path("a"), self.path("b")
        os.makedirs(a)
        os.makedirs(b)
        plain = self.path("plain")
        open(plain, "w").close()
        self.assertEqual(self.ok("projfs_watch", {"roots": [a, self.path("none"), plain]}), 1)
        self.assertEqual(self.ok("projfs_watched"), [a])
        self.assertEqual(self.ok("projfs_watch", {"roots": []}), 0)
        self.assertEqual(self.ok("projfs_watched"), [])
        self.assertEqual(self.ok("projfs_watch", {"roots": [a]}), 1)
        self.assertEqual(self.ok("projfs_watch", {"roots": [b]}), 1)
        open(os.path.join(a, "old-root"), "w").close()
        open(os.path.join(b, "new-root"), "w").close()
        self.events.wait_path(os.path.join(b, "new-root"))
        self.assertNotIn(os.path.join(a, "old-root"), self.events.paths())


if __name__ == "__main__":
    harness.main()
