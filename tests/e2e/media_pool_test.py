#!/usr/bin/env python3
"""Uploads and the media pool through the real --headless bridge."""
import hashlib
import os
import re
import subprocess
import unittest

import harness
from harness import Base, Headless

CHUNK = 1 << 20
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


class Bridge(Base):
    def setUp(self):
        super().setUp()
        self.app = Headless(self.env)
        self.store = os.path.join(self.root, "root")
        self.uploads = os.path.join(self.store, "files", "_uploads")
        self.ok("init_storage_root", {"path": self.store})

    def tearDown(self):
        self.app.stop()
        super().tearDown()

    def ok(self, name, args=None, **kw):
        status, value = self.app.call(name, args, **kw)
        self.assertEqual(status, 200, f"{name}: {value}")
        return value

    def err(self, name, args=None, **kw):
        status, value = self.app.call(name, args, **kw)
        self.assertEqual(status, 400, f"{name}: {value}")
        return value

    def chunk(self, upload_id, data):
        return self.ok("upload_chunk", data, content_type="application/octet-stream",
                       headers={"x-upload-id": upload_id})

    def send_file(self, path):
        upload_id = self.ok("upload_begin")
        with open(path, "rb") as f:
            while True:
                block = f.read(CHUNK)
                if not block:
                    break
                self.assertIsNone(self.chunk(upload_id, block))
        return upload_id

    def sha256sum(self, path):
        out = subprocess.run(["sha256sum", path], capture_output=True, text=True, check=True)
        return out.stdout.split()[0]


class Uploads(Bridge):
    def test_raw_chunks_arrive_whole_and_same_bytes_are_reused(self):
        src = os.path.join(self.root, "big.bin")
        with open(src, "wb") as f:
            f.write(os.urandom(200 * CHUNK + 12345))
        dest = os.path.join(self.root, "out", "deep")
        first = self.ok("upload_finish_put", {"id": self.send_file(src), "dir": dest,
                                              "name": "big.bin", "size": os.path.getsize(src)})
        self.assertEqual(first, {"path": os.path.join(dest, "big.bin"), "created": True})
        # The user's file gets the usual rights, as the creation mask gives them.
        mask = os.umask(0)
        os.umask(mask)
        self.assertEqual(os.stat(first["path"]).st_mode & 0o777, 0o666 & ~mask)
        self.assertEqual(self.sha256sum(first["path"]), self.sha256sum(src))
        again = self.ok("upload_finish_put", {"id": self.send_file(src), "dir": dest,
                                              "name": "big.bin"})
        self.assertEqual(again, {"path": first["path"], "created": False})
        self.assertEqual(os.listdir(dest), ["big.bin"])
        name = self.ok("upload_finish_media", {"id": self.send_file(src), "ext": ".PNG"})
        self.assertRegex(name, r"^[0-9a-f]{16}\.png$")
        pool_file = self.ok("get_media_path", {"relpath": name})
        self.assertEqual(self.sha256sum(pool_file), self.sha256sum(src))
        self.assertEqual(os.listdir(self.uploads), [])

    def test_ids_are_random_and_files_separate(self):
        a, b = self.ok("upload_begin"), self.ok("upload_begin")
        self.assertRegex(a, UUID4)
        self.assertNotEqual(a, b)
        self.chunk(a, b"one")
        self.chunk(b, b"two")
        self.assertIsNone(self.ok("upload_chunk", [0, 255], headers={"x-upload-id": a}))
        into = os.path.join(self.root, "into")
        placed = self.ok("upload_finish_into", {"id": a, "dir": into, "name": "a/b:c.txt"})
        self.assertEqual(placed, os.path.join(into, "a_b_c.txt"))
        with open(placed, "rb") as f:
            self.assertEqual(f.read(), b"one\x00\xff")
        other = self.ok("upload_finish_into", {"id": b, "dir": into, "name": "a/b:c.txt"})
        self.assertEqual(other, os.path.join(into, "a_b_c (2).txt"))

    def test_abort_leaves_no_part_file(self):
        upload_id = self.ok("upload_begin")
        self.chunk(upload_id, b"x" * 1000)
        self.assertEqual(len(os.listdir(self.uploads)), 1)
        self.assertIsNone(self.ok("upload_abort", {"id": upload_id}))
        self.assertEqual(os.listdir(self.uploads), [])
        self.assertEqual(self.err("upload_chunk", b"x", content_type="application/octet-stream",
                                  headers={"x-upload-id": upload_id}), "загрузка не начата")
        self.assertIsNone(self.ok("upload_abort", {"id": upload_id}))

    def test_bad_ids_and_bodies_are_refused(self):
        upload_id = self.ok("upload_begin")
        for headers in ({}, {"x-upload-id": ""}, {"x-upload-id": "nope"},
                        {"x-upload-id": upload_id + "0"}):
            self.assertEqual(self.err("upload_chunk", b"x", headers=headers,
                                      content_type="application/octet-stream"),
                             "загрузка не начата", headers)
        for body in ([256], [-1], [1.5], {"a": 1}):
            self.assertEqual(self.err("upload_chunk", body, headers={"x-upload-id": upload_id}),
                             "кусок пришёл не байтами", body)
        self.assertEqual(self.err("upload_finish_put", {"id": "nope", "dir": "/tmp", "name": "a"}),
                         "загрузка не начата")

    def test_size_mismatch_and_refused_paths(self):
        upload_id = self.ok("upload_begin")
        self.chunk(upload_id, b"0123456789")
        for bad in ("relative/dir", os.path.join(self.root, "a", "..", "b")):
            self.assertEqual(self.err("upload_finish_put", {"id": upload_id, "dir": bad,
                                                            "name": "f"}), "недопустимый путь")
        self.assertEqual(
            self.err("upload_finish_put", {"id": upload_id, "dir": self.root, "name": "f",
                                           "size": 12}),
            "копия неполная: 10 из 12 байт — на диске не хватило места или файл изменился во время "
            "копирования")
        self.assertEqual(os.listdir(self.uploads), [])

    @unittest.skipUnless(os.geteuid() == 0, "needs root (mounting a small tmpfs)")
    def test_full_disk_across_volumes_keeps_the_upload(self):
        small = os.path.join(self.root, "small")
        os.makedirs(small)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", small], check=True)
        try:
            src = os.path.join(self.root, "two.bin")
            with open(src, "wb") as f:
                f.write(os.urandom(2 * CHUNK))
            upload_id = self.send_file(src)
            self.assertTrue(self.err("upload_finish_put", {"id": upload_id, "dir": small, "name": "two.bin"}))
            self.assertEqual(os.listdir(small), [], "no partial file on the full volume")
            self.assertEqual(len(os.listdir(self.uploads)), 1, "the upload stays")
            # The kept upload can still be finished elsewhere, whole.
            done = self.ok("upload_finish_put", {"id": upload_id, "dir": os.path.join(self.root, "big"),
                                                 "name": "two.bin"})
            self.assertEqual(self.sha256sum(done["path"]), self.sha256sum(src))
            mask = os.umask(0)
            os.umask(mask)
            self.assertEqual(os.stat(done["path"]).st_mode & 0o777, 0o666 & ~mask)
            self.assertEqual(os.listdir(self.uploads), [])
        finally:
            subprocess.run(["umount", small], check=False)


class Pool(Bridge):
    def test_save_get_adopt_export(self):
        import base64
        name = self.ok("save_media", {"base64Data": base64.b64encode(b"abc").decode(),
                                      "ext": ".PNG"})
        self.assertEqual(name, "4aa3e4b34416e6c9.png")
        for bad in ("", "a/b", "a\\b", "..", "clip..final.mp4"):
            self.assertEqual(self.err("get_media_path", {"relpath": bad}),
                             "ссылка на медиа недопустима", bad)
        self.assertEqual(self.err("get_media_path", {"relpath": "."}), "файл не найден")
        src = os.path.join(self.root, "src", "a", "b")
        os.makedirs(src)
        with open(os.path.join(src, "photo.JPG"), "wb") as f:
            f.write(b"jpeg bytes")
        from_path = self.ok("save_media_from_path", {"path": os.path.join(src, "photo.JPG")})
        self.assertRegex(from_path, r"^[0-9a-f]{16}\.jpg$")
        self.assertEqual(self.err("save_media_from_path", {"path": "src/photo.JPG"}),
                         "недопустимый путь")
        # What cannot be read to its end is refused at once rather than holding the call.
        fifo = os.path.join(self.root, "pipe.png")
        os.mkfifo(fifo)
        for path in (fifo, "/dev/zero"):
            self.assertEqual(self.err("save_media_from_path", {"path": path}),
                             "это не обычный файл: канал, устройство или сокет не читаются", path)
        adopted = self.ok("pool_adopt", {"root": os.path.join(self.root, "src"),
                                         "names": ["photo.JPG", name, "x..y", "none.png"]})
        self.assertEqual(adopted, {"done": ["photo.JPG"], "missing": ["x..y", "none.png"]})
        out = os.path.join(self.root, "export")
        exported = self.ok("pool_export", {"names": [name, "photo.JPG", "gone.png"], "dir": out})
        self.assertEqual(exported, {"done": [name, "photo.JPG"], "missing": ["gone.png"]})
        with open(os.path.join(out, name), "rb") as f:
            self.assertEqual(f.read(), b"abc")

    def test_a_pool_name_cut_short_is_written_again(self):
        # A copy a power cut broke off can leave a pool name with fewer bytes than its content.
        import base64
        data = os.urandom(300 * 1024 + 7)
        src = os.path.join(self.root, "still.png")
        with open(src, "wb") as f:
            f.write(data)
        pool = os.path.join(self.store, "files", "_media")
        # The digest taken on the way in is the one of the same bytes held in memory.
        name = self.ok("save_media", {"base64Data": base64.b64encode(data).decode(), "ext": "png"})
        for command, args in (("save_media_from_path", lambda: {"path": src}),
                              ("save_media", lambda: {"base64Data": base64.b64encode(data).decode(),
                                                      "ext": "png"}),
                              ("upload_finish_media", lambda: {"id": self.send_file(src), "ext": "png"})):
            with self.subTest(command):
                with open(os.path.join(pool, name), "wb") as f:
                    f.write(data[:4096])
                self.assertEqual(self.ok(command, args()), name)
                with open(os.path.join(pool, name), "rb") as f:
                    self.assertEqual(f.read(), data)
                self.assertEqual(sorted(os.listdir(pool)), [name])

    def test_a_picture_brought_in_again_is_young_to_the_clean_up(self):
        # The page lists what its documents use, then runs the clean-up; a picture whose bytes an
        # old unused pool file holds, inserted meanwhile, must survive it.
        import base64
        data = b"\x89PNG\r\n\x1a\n again"
        src = os.path.join(self.root, "again.png")
        with open(src, "wb") as f:
            f.write(data)
        pool = os.path.join(self.store, "files", "_media")
        for command, args in (("save_media", {"base64Data": base64.b64encode(data).decode(), "ext": "png"}),
                              ("save_media_from_path", {"path": src}),
                              ("upload_finish_media", None)):
            with self.subTest(command):
                name = self.ok("save_media", {"base64Data": base64.b64encode(data).decode(), "ext": "png"})
                subprocess.run(["touch", "-d", "3 days ago", os.path.join(pool, name)], check=True)
                got = self.ok(command, args if args is not None else {"id": self.send_file(src), "ext": "png"})
                self.assertEqual(got, name)
                report = self.ok("media_gc", {"liveMedia": ["in-use.png"], "liveProxies": []})
                self.assertEqual((report["media"], report["too_new"]), (0, 1))
                self.assertTrue(os.path.isfile(os.path.join(pool, name)))

    def test_media_gc_by_age(self):
        pool = os.path.join(self.store, "files", "_media")
        os.makedirs(pool, exist_ok=True)
        ages = {"old.bin": "2 days ago", "live.bin": "2 days ago", "young.bin": "86399 seconds ago"}
        for n, when in ages.items():
            with open(os.path.join(pool, n), "wb") as f:
                f.write(b"12345")
            subprocess.run(["touch", "-d", when, os.path.join(pool, n)], check=True)
        self.assertTrue(self.err("media_gc", {"liveMedia": [], "liveProxies": []})
                        .startswith("Сборка отменена"))
        # A picture brought in from an old file is new to the pool.
        old_source = os.path.join(self.root, "old-photo.png")
        with open(old_source, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n old")
        subprocess.run(["touch", "-d", "3 days ago", old_source], check=True)
        brought = self.ok("save_media_from_path", {"path": old_source})
        # Aged again right before the run: the refused call above must not eat the one second.
        subprocess.run(["touch", "-d", "86399 seconds ago", os.path.join(pool, "young.bin")], check=True)
        report = self.ok("media_gc", {"liveMedia": ["live.bin"], "liveProxies": []})
        self.assertEqual(report, {"media": 1, "proxies": 0, "bytes": 5, "too_new": 2})
        self.assertEqual(sorted(os.listdir(pool)), sorted(["live.bin", "young.bin", brought]))
        self.assertTrue(os.path.isfile(os.path.join(self.store, "files", "_trash", "old.bin")))


if __name__ == "__main__":
    harness.main()
