#!/usr/bin/env python3
"""Export copies, collected archives and the view cache through the real executable, checked
against real tools: cmp against cp, stat for kept modes and times, unzip -t, zipinfo -v, Python's
zipfile and sha256sum of what unzip extracts; hostile archives made with Python are unpacked
without anything landing outside the new folder."""
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
import warnings
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Calls, Headless, env_for  # noqa: E402

MiB = 1 << 20
OUTSIDE = "вне папки вывоза"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def sha256_of(path):
    out = subprocess.run(["sha256sum", path], capture_output=True, text=True, check=True).stdout
    return out.split()[0]


def every_path(top):
    out = set()
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            out.add(os.path.relpath(os.path.join(folder, name), top))
    return out


class Base(Calls, unittest.TestCase):
    # A 5 GiB collect on a busy machine takes minutes; nothing here is timed.
    call_timeout = 1500

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vorn-e2e-copies-")
        self.app = Headless(env_for(os.path.join(self.tmp, "user")))
        self.root = os.path.join(self.tmp, "root")
        os.makedirs(self.root)
        self.ok("init_storage_root", {"path": self.root})
        self.events = harness.Events(self.app)
        self.work = os.path.join(self.tmp, "work")
        os.makedirs(self.work)

    def tearDown(self):
        self.events.close()
        self.app.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def job_events(self, name, job, count):
        """Waits until count events of the job came; the job's events."""
        def of_job(payloads):
            return [d for d in payloads if d.get("job") == job]
        self.events.wait_for(name, lambda got: len(of_job(got)) >= count, f"{count} of job {job}")
        return of_job(self.events.of(name))

    def parts_left(self):
        return [p for p in every_path(self.tmp) if p.endswith(".vornpart") or p.endswith(".part")]


class ExportCopies(Base):
    def test_copies_match_cp_and_keep_mode_and_time(self):
        sources = []
        for name, size, mode, mtime in (("empty.txt", 0, 0o600, 1_000_000_000),
                                        ("one.bin", 1, 0o640, 1_234_567_890),
                                        ("clip.mov", 9 * MiB + 3, 0o755, 1_500_000_000)):
            p = os.path.join(self.work, "src", name)
            write(p, os.urandom(size))
            os.chmod(p, mode)
            os.utime(p, (mtime, mtime))
            sources.append(p)
        out = os.path.join(self.work, "out")
        # An older export under the same name is replaced.
        write(os.path.join(out, "deep", "clip.mov"), b"older export")
        items = [{"src": p, "dst": os.path.join(out, "deep", os.path.basename(p))} for p in sources]
        got = self.ok("export_copy", {"job": "x1", "items": items})
        self.assertEqual(got, {"copied": 3, "skipped": 0, "bytes": 9 * MiB + 4, "failed": [],
                               "cancelled": False})
        ref = os.path.join(self.work, "ref")
        os.makedirs(ref)
        for item in items:
            theirs = os.path.join(ref, os.path.basename(item["src"]))
            subprocess.run(["cp", "-p", item["src"], theirs], check=True)
            self.assertEqual(subprocess.run(["cmp", theirs, item["dst"]]).returncode, 0, item)
            st = subprocess.run(["stat", "-c", "%a %Y %s", theirs, item["dst"]], capture_output=True,
                                text=True, check=True).stdout.splitlines()
            self.assertEqual(st[0], st[1], item)
        events = self.job_events("export:progress", "x1", 3)
        self.assertEqual([e["done"] for e in events], [1, 2, 3])
        self.assertEqual(events[-1], {"job": "x1", "file": "clip.mov", "done": 3, "total": 3,
                                      "bytes": 9 * MiB + 4, "total_bytes": 9 * MiB + 4})
        again = self.ok("export_copy", {"job": "x2", "items": items})
        self.assertEqual((again["copied"], again["skipped"], again["bytes"]), (0, 3, 0))
        self.assertEqual(len(self.job_events("export:progress", "x2", 3)), 3)
        self.assertEqual(self.parts_left(), [])

    def test_copy_export_to_uses_a_safe_name(self):
        src = os.path.join(self.work, "render.mp4")
        write(src, os.urandom(4096))
        dest = os.path.join(self.work, "dest")
        os.makedirs(dest)
        got = self.ok("copy_export_to", {"src": src, "dir": dest, "name": "a/b:c.mp4"})
        self.assertEqual(got, os.path.join(dest, "a_b_c.mp4"))
        self.assertEqual(os.listdir(dest), ["a_b_c.mp4"])
        self.assertEqual(subprocess.run(["cmp", src, got]).returncode, 0)
        missing = self.err("copy_export_to", {"src": src + ".none", "dir": dest, "name": "x"})
        self.assertEqual(missing, "No such file or directory (os error 2)")
        no_dir = self.err("copy_export_to", {"src": src, "dir": os.path.join(dest, "no"),
                                             "name": "x"})
        self.assertEqual(no_dir, "No such file or directory (os error 2)")
        self.assertFalse(os.path.exists(os.path.join(dest, "no")))
        self.assertEqual(self.parts_left(), [])


def zipinfo_entries(path):
    """zipinfo -v per central-directory entry: {name: {field: value}}."""
    out = subprocess.run(["zipinfo", "-v", path], capture_output=True, text=True, check=True).stdout
    entries, cur, want_name = {}, None, False
    for line in out.splitlines():
        if line.startswith("Central directory entry #"):
            want_name, cur = True, None
            continue
        if want_name:
            if line.strip() and not set(line.strip()) <= {"-"}:
                cur = entries.setdefault(line.strip(), {})
                want_name = False
            continue
        m = re.match(r"^  (\S.*?):\s{2,}(.*)$", line)
        if cur is not None and m:
            cur[m.group(1)] = m.group(2).strip()
    return entries


class Collect(Base):
    def make_items(self):
        media = os.path.join(self.work, "proj", "Media")
        items = []
        for rel, size in (("Media/clip.mov", 3 * MiB + 17), ("Media//still.png", 1000),
                          ("./Audio/empty.wav", 0)):
            p = os.path.join(media, os.path.basename(rel))
            write(p, os.urandom(size))
            items.append({"src": p, "rel": rel})
        return items

    def test_archive_passes_unzip_zipinfo_and_zipfile(self):
        items = self.make_items()
        pool = os.path.join(self.root, "files", "_media")
        write(os.path.join(pool, "pooled.mov"), os.urandom(5000))
        os.makedirs(os.path.join(pool, "a-folder"))
        docs = [{"rel": "manifest.json", "entries": {"id": "p1", "title": "Проект"}},
                ["areas/notes.json", {"b": "2", "a": "1"}]]
        out = os.path.join(self.work, "z", "Proj.zip")
        write(out, b"an older archive")
        got = self.ok("collect_zip", {
            "job": "c1", "out": out, "items": items + [{"src": items[0]["src"], "rel": "../x"}],
            "docs": docs, "pool": ["pooled.mov", "../x", "a-folder", "missing"],
            "poolPrefix": "P"})
        final = os.path.join(self.work, "z", "Proj (2).zip")
        self.assertEqual(got, {"path": final, "copied": 4, "bytes": 3 * MiB + 17 + 1000 + 5000,
                               "failed": [{"src": items[0]["src"], "why": "bad name"}],
                               "cancelled": False})
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"an older archive")
        self.assertEqual(subprocess.run(["unzip", "-t", final], capture_output=True).returncode, 0)

        names = ["manifest.json", "areas/notes.json", "Media/clip.mov", "Media/still.png",
                 "Audio/empty.wav", "P/.vorn/pool/pooled.mov"]
        with zipfile.ZipFile(final) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual([i.filename for i in z.infolist()], names)
            for info in z.infolist():
                doc = info.filename.endswith(".json")
                self.assertEqual(info.compress_type,
                                 zipfile.ZIP_DEFLATED if doc else zipfile.ZIP_STORED, info)
                self.assertEqual(info.date_time, (1980, 1, 1, 0, 0, 0))
                self.assertEqual(info.external_attr >> 16, stat.S_IFREG | 0o644)
            self.assertEqual(z.read("areas/notes.json"), b'{"a":"1","b":"2"}')
            self.assertEqual(json.loads(z.read("manifest.json")), {"id": "p1", "title": "Проект"})

        info = zipinfo_entries(final)
        for name in names:
            method = info[name]["compression method"]
            self.assertEqual(method, "deflated" if name.endswith(".json") else "none (stored)")
            self.assertEqual(info[name]["file last modified on (DOS date/time)"],
                             "1980 Jan 1 00:00:00")

        unpacked = os.path.join(self.work, "unzipped")
        subprocess.run(["unzip", "-q", final, "-d", unpacked], check=True)
        for item in items:
            rel = os.path.normpath(item["rel"].replace("//", "/"))
            self.assertEqual(sha256_of(os.path.join(unpacked, rel)), sha256_of(item["src"]))
        self.assertEqual(sha256_of(os.path.join(unpacked, "P", ".vorn", "pool", "pooled.mov")),
                         sha256_of(os.path.join(pool, "pooled.mov")))
        events = self.job_events("export:progress", "c1", 4)
        self.assertEqual([e["done"] for e in events], [1, 2, 3, 5])
        self.assertEqual(events[0]["file"], "clip.mov")
        self.assertEqual(events[-1]["total"], 5)
        self.assertEqual(self.parts_left(), [])

    def test_zip64_for_a_five_gib_item(self):
        if shutil.disk_usage(self.tmp).free < 12 << 30:
            self.skipTest("needs 12 GiB free for the archive")
        big = os.path.join(self.work, "big.mov")
        with open(big, "wb") as f:
            f.truncate(5 << 30)
        after = os.path.join(self.work, "after.txt")
        write(after, b"placed past four gibibytes")
        out = os.path.join(self.work, "Big.zip")
        got = self.ok("collect_zip", {"job": "c64", "out": out, "docs": [],
                                      "items": [[big, "big.mov"], [after, "after.txt"]]})
        self.assertEqual((got["path"], got["copied"], got["failed"]), (out, 2, []))
        self.assertEqual(subprocess.run(["unzip", "-tq", out], capture_output=True).returncode, 0)
        with zipfile.ZipFile(out) as z:
            infos = {i.filename: i for i in z.infolist()}
            self.assertEqual(infos["big.mov"].file_size, 5 << 30)
            self.assertGreater(infos["after.txt"].header_offset, 0xFFFFFFFF)
            self.assertEqual(z.read("after.txt"), b"placed past four gibibytes")
        info = zipinfo_entries(out)
        self.assertEqual(info["big.mov"]["minimum software version required to extract"], "4.5")
        self.assertEqual(info["big.mov"]["uncompressed size"], "5368709120 bytes")

    def test_round_trip_through_unzip(self):
        items = self.make_items()
        home = os.path.join(self.work, "home")
        proj_doc = os.path.join(home, "Proj.vornd")
        write(proj_doc, b'{"manifest.json":"{}"}')
        items.append({"src": proj_doc, "rel": "Proj/Proj.vornd"})
        for item in items[:3]:
            item["rel"] = "Proj/" + item["rel"]
        out = os.path.join(self.work, "back", "Proj.zip")
        self.assertEqual(self.ok("collect_zip", {"job": "r", "out": out, "items": items,
                                                 "docs": []})["path"], out)
        os.makedirs(os.path.join(self.work, "back", "Proj"))
        got = self.ok("collect_unzip", {"path": out})
        dir_ = os.path.join(self.work, "back", "Proj (2)")
        self.assertEqual(got, {"dir": dir_, "file": os.path.join(dir_, "Proj", "Proj.vornd"),
                               "files": 4, "skipped": 0})
        self.assertEqual(sha256_of(os.path.join(dir_, "Proj", "Media", "clip.mov")),
                         sha256_of(items[0]["src"]))

    def test_free_names(self):
        folder = os.path.join(self.work, "names")
        os.makedirs(folder)
        self.assertEqual(self.ok("collect_free_zip", {"parent": folder, "name": "a:b."}),
                         os.path.join(folder, "a_b.zip"))
        write(os.path.join(folder, "Clip.zip.part"), b"")
        self.assertEqual(self.ok("collect_free_zip", {"parent": folder, "name": "Clip"}),
                         os.path.join(folder, "Clip (2).zip"))


def hostile(path, build):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # zipfile warns about a repeated name
        with zipfile.ZipFile(path, "w") as z:
            build(z)


def link_entry(z, name, target):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (stat.S_IFLNK | 0o777) << 16
    z.writestr(info, target)


class Unzip(Base):
    def test_hostile_archives_write_nothing_outside(self):
        outside = os.path.join(self.work, "outside")
        os.makedirs(outside)
        cases = [
            ("climbing", lambda z: [z.writestr("../evil", "x"), z.writestr("/abs", "x"),
                                    z.writestr("a/../../b", "x"), z.writestr("a/../b", "ok")],
             {"b"}, 1, 3),
            ("link then through it", lambda z: [link_entry(z, "lnk", outside),
                                                z.writestr("lnk/evil", "through")],
             {"lnk", "lnk/evil"}, 1, 1),
            ("link to a file", lambda z: [link_entry(z, "f", os.path.join(outside, "t")),
                                          z.writestr("f", "over the link")],
             {"f"}, 1, 1),
            ("same name twice", lambda z: [z.writestr("d.txt", "first"),
                                           z.writestr("d.txt", "second")], {"d.txt"}, 1, 1),
        ]
        for name, build, paths, files, skipped in cases:
            with self.subTest(name):
                archive = os.path.join(self.work, name.replace(" ", "_") + ".zip")
                hostile(archive, build)
                got = self.ok("collect_unzip", {"path": archive})
                self.assertEqual((got["files"], got["skipped"]), (files, skipped))
                self.assertEqual(every_path(got["dir"]), paths)
                for p in paths:
                    self.assertFalse(os.path.islink(os.path.join(got["dir"], p)), p)
                self.assertEqual(os.listdir(outside), [])
        self.assertFalse(os.path.exists(os.path.join(self.work, "evil")))
        with open(os.path.join(self.work, "same_name_twice", "d.txt")) as f:
            self.assertEqual(f.read(), "first")

    def test_nul_in_a_name_is_refused(self):
        archive = os.path.join(self.work, "nul.zip")
        hostile(archive, lambda z: [z.writestr("ok.txt", "fine"),
                                    z.writestr("evilQ/../../../escaped", "x")])
        with open(archive, "rb") as f:
            data = f.read().replace(b"evilQ", b"evil\0")
        with open(archive, "wb") as f:
            f.write(data)
        got = self.ok("collect_unzip", {"path": archive})
        self.assertEqual((got["files"], got["skipped"]), (1, 1))
        self.assertEqual(every_path(got["dir"]), {"ok.txt"})

    def test_a_bomb_stops_at_the_cap(self):
        archive = os.path.join(self.work, "bomb.zip")
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("small.txt", "fine")
            z.writestr("big", b"\0" * (256 * MiB))
        message = self.err("collect_unzip", {"path": archive})
        self.assertIn("распаковка остановлена", message)
        self.assertEqual(every_path(os.path.join(self.work, "bomb")), {"small.txt"})

    def test_not_an_archive(self):
        junk = os.path.join(self.work, "junk.zip")
        write(junk, b"not a zip at all")
        self.assertTrue(self.err("collect_unzip", {"path": junk}).startswith("это не архив: "))
        self.assertFalse(os.path.exists(os.path.join(self.work, "junk")))
        self.assertEqual(self.err("collect_unzip", {"path": junk + ".none"}),
                         "архив не открылся: No such file or directory (os error 2)")
        # A pipe at the path (a synced folder can hold one) is refused without waiting on it.
        fifo = os.path.join(self.work, "pipe.zip")
        os.mkfifo(fifo)
        self.assertEqual(self.err("collect_unzip", {"path": fifo}),
                         "архив не открылся: это не обычный файл: канал, устройство или сокет не "
                         "читаются")
        self.assertFalse(os.path.exists(os.path.join(self.work, "pipe")))


class ViewCache(Base):
    def render(self, name, data):
        p = os.path.join(self.root, "files", "_export", name)
        write(p, data)
        return p

    def test_put_list_touch_size_clear(self):
        src = self.render("r1.mp4", b"a" * 60)
        chunk = self.ok("view_cache_put", {"comp": "Comp/1", "index": 7, "hash": "a1-b2/c3",
                                           "src": src, "limitBytes": None})
        cache = os.path.join(self.root, "files", "_cache")
        self.assertEqual(chunk, {"index": 7, "hash": "a1b2c3",
                                 "path": os.path.join(cache, "Comp_1", "7-a1b2c3.mp4"),
                                 "bytes": 60})
        self.assertFalse(os.path.exists(src))
        for i, name in ((9, "r2.mp4"), (10, "r3.mp4")):
            self.ok("view_cache_put", {"comp": "Comp/1", "index": i, "hash": "h",
                                       "src": self.render(name, b"b" * 60)})
        listed = self.ok("view_cache_list", {"comp": "Comp/1"})
        self.assertEqual([c["index"] for c in listed], [7, 9, 10])
        self.assertEqual(self.ok("view_cache_size"), 180.0)
        self.assertTrue(self.ok("view_cache_touch", {"path": chunk["path"]}))
        self.assertFalse(self.ok("view_cache_touch", {"path": chunk["path"] + ".x"}))
        # The touched chunk is the newest: a limit of 100 bytes keeps it and the new one.
        os.utime(listed[1]["path"], (1000, 1000))
        os.utime(listed[2]["path"], (2000, 2000))
        self.ok("view_cache_put", {"comp": "other", "index": 1, "hash": "z",
                                   "src": self.render("r4.mp4", b"c" * 40), "limitBytes": 100})
        self.assertEqual([c["index"] for c in self.ok("view_cache_list", {"comp": "Comp/1"})], [7])
        self.assertEqual(self.ok("view_cache_clear", {"comp": "other"}), 40.0)
        self.assertEqual(self.ok("view_cache_clear", {}), 60.0)
        self.assertFalse(os.path.exists(cache))

    def test_sources_outside_the_render_folder_are_refused(self):
        mine = os.path.join(self.work, "my-video.mp4")
        write(mine, b"the user's own file")
        link = os.path.join(self.root, "files", "_export", "link.mp4")
        os.makedirs(os.path.dirname(link), exist_ok=True)
        os.symlink(mine, link)
        for src in (mine, link, os.path.join(self.root, "files", "_export", "..", "..", "..",
                                             "work", "my-video.mp4")):
            self.assertEqual(self.err("view_cache_put", {"comp": "c", "index": 1, "hash": "h",
                                                         "src": src}), OUTSIDE, src)
        with open(mine, "rb") as f:
            self.assertEqual(f.read(), b"the user's own file")

    def test_without_a_storage_root(self):
        other = Headless(env_for(os.path.join(self.tmp, "fresh")))
        try:
            for name, args in (("view_cache_size", {}), ("view_cache_list", {"comp": "c"}),
                               ("view_cache_clear", {})):
                self.assertEqual(other.call(name, args), (400, "storage root not set"))
        finally:
            other.stop()


if __name__ == "__main__":
    harness.main()
