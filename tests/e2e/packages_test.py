#!/usr/bin/env python3
"""Project packages, unit homes and project documents through the real executable, against
packages made by Python's zipfile and by zip, checked with zipfile and unzip -t: what is read
back, what a rewrite keeps byte for byte, what a hostile package is refused with, and that a
write killed half-way leaves the old file."""
import fcntl
import hashlib
import http.client
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import env_for  # noqa: E402

NOT_A_PACKAGE = "это не файл задачи: "
DAMAGED = "файл проекта повреждён: "
NOT_OPENED = "файл не открылся: "
OWN_PARTS = ("manifest.json", "elements.json", "media.json", "items.json")


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def snapshot(top):
    """Every path below top with its kind, content digest and modification time."""
    out = {}
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            p = os.path.join(folder, name)
            st = os.lstat(p)
            digest = hashlib.sha256(read(p)).hexdigest() if os.path.isfile(p) else None
            out[os.path.relpath(p, top)] = (st.st_mode, digest, st.st_mtime_ns)
    return out


def raw_member(path, info):
    """The stored (compressed) bytes of one member, as they lie in the archive."""
    with open(path, "rb") as f:
        f.seek(info.header_offset)
        head = f.read(30)
        name_len, extra_len = struct.unpack("<HH", head[26:30])
        f.seek(info.header_offset + 30 + name_len + extra_len)
        return f.read(info.compress_size)


def patch_both_headers(path, name, offset_in_local, offset_in_central, value_bytes):
    """Overwrites bytes at a field of one member's local and central headers."""
    data = bytearray(read(path))
    with zipfile.ZipFile(path) as z:
        info = z.getinfo(name)
    data[info.header_offset + offset_in_local:info.header_offset + offset_in_local + len(value_bytes)] = value_bytes
    # The central header of the member: find it by its signature followed by the name.
    at = data.find(b"PK\x01\x02")
    while at >= 0:
        name_len = struct.unpack("<H", data[at + 28:at + 30])[0]
        if bytes(data[at + 46:at + 46 + name_len]) == name.encode():
            data[at + offset_in_central:at + offset_in_central + len(value_bytes)] = value_bytes
            break
        at = data.find(b"PK\x01\x02", at + 4)
    write(path, bytes(data))


def local_records(path, headers_only=()):
    """Each member's local record (header, data and data descriptor) as it lies in the archive,
    by name: from its header to the next one or to the central directory, as its header bytes
    and the digest of the whole record (none for the names in headers_only)."""
    with zipfile.ZipFile(path) as z:
        infos = sorted(z.infolist(), key=lambda i: i.header_offset)
        ends = [i.header_offset for i in infos[1:]] + [z.start_dir]
    with open(path, "rb") as f:
        out = {}
        for info, end in zip(infos, ends):
            f.seek(info.header_offset)
            head = f.read(30)
            name_len, extra_len = struct.unpack("<HH", head[26:30])
            head += f.read(name_len + extra_len)
            if info.filename in headers_only:
                out[info.filename] = (head, None)
                continue
            digest = hashlib.sha256(head)
            left = end - f.tell()
            while left:
                piece = f.read(min(left, 16 << 20))
                digest.update(piece)
                left -= len(piece)
            out[info.filename] = (head, digest.hexdigest())
        return out


def central_facts(info):
    return (info.CRC, info.compress_size, info.file_size, info.compress_type, info.date_time,
            info.external_attr, info.extra, info.flag_bits, info.create_system,
            info.create_version, info.extract_version, info.comment)


def sparse_package(path, size):
    """A package by hand as zip lays out large files: an own part, a stored entry of `size` zero
    bytes left as a hole in the file (sizes in ZIP64 fields), then a small entry past 4 GiB (its
    offset in a ZIP64 field), and the ZIP64 end records."""
    crc, left, block = 0, size, memoryview(bytes(16 << 20))
    while left:
        n = min(left, len(block))
        crc = zlib.crc32(block[:n], crc)
        left -= n
    big = 0xFFFFFFFF
    members = [("areas/old.json", b'{"old":1}'), ("media/huge.bin", None), ("media/after.txt", b"after the hole")]
    central, at = [], 0
    with open(path, "wb") as f:
        for name, data in members:
            raw = name.encode()
            offset = f.tell()
            if data is None:
                extra = struct.pack("<HHQQ", 1, 16, size, size)
                f.write(struct.pack("<IHHHHHIIIHH", 0x04034b50, 45, 0, 0, 0, 0x21, crc, big, big,
                                    len(raw), len(extra)) + raw + extra)
                f.seek(size, os.SEEK_CUR)
                cextra = struct.pack("<HHQQ", 1, 16, size, size)
                central.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 0x031e, 45, 0, 0, 0,
                                           0x21, crc, big, big, len(raw), len(cextra), 0, 0, 0,
                                           0o100644 << 16, offset) + raw + cextra)
                continue
            c = zlib.crc32(data)
            f.write(struct.pack("<IHHHHHIIIHH", 0x04034b50, 10, 0, 0, 0, 0x21, c, len(data),
                                len(data), len(raw), 0) + raw + data)
            far = offset >= big
            cextra = struct.pack("<HHQ", 1, 8, offset) if far else b""
            central.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 0x031e, 45 if far else 10,
                                       0, 0, 0, 0x21, c, len(data), len(data), len(raw),
                                       len(cextra), 0, 0, 0, 0o100644 << 16,
                                       big if far else offset) + raw + cextra)
        cd_at = f.tell()
        f.write(b"".join(central))
        cd_len = f.tell() - cd_at
        z64_at = f.tell()
        f.write(struct.pack("<IQHHIIQQQQ", 0x06064b50, 44, 0x031e, 45, 0, 0, 3, 3, cd_len, cd_at))
        f.write(struct.pack("<IIQI", 0x07064b50, 0, z64_at, 1))
        f.write(struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 3, 3, cd_len, big, 0))


class Base(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vorn-e2e-pkg-")
        self.env = env_for(self.tmp)
        self.work = os.path.join(self.tmp, "work")
        os.makedirs(self.work)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def call(self, name, args):
        code, out = harness.invoke(self.env, name, json.dumps(args), timeout=600)
        return out

    def ok(self, name, args):
        out = self.call(name, args)
        self.assertIn("ok", out, f"{name}: {out}")
        return out["ok"]

    def err(self, name, args):
        out = self.call(name, args)
        self.assertIn("err", out, f"{name}: {out}")
        return out["err"]

    def path(self, *parts):
        return os.path.join(self.work, *parts)


class PackageFormat(Base):
    def test_zipfile_package_reads_back_whole_and_rewrite_keeps_extras(self):
        pkg = self.path("Tour.vornproject")
        picture = bytes(range(256)) * 64
        texts = {
            "manifest.json": '{"id":"tour","savedAt":"2024-05-01"}',
            "areas/notes.json": '{"notes":["первая"]}',
            "items.json": "[]",
            "notes/идея.txt": "текст заметки\n",
            "empty.txt": "",
        }
        with zipfile.ZipFile(pkg, "w") as z:
            for i, (name, text) in enumerate(texts.items()):
                z.writestr(name, text, zipfile.ZIP_DEFLATED if i % 2 == 0 else zipfile.ZIP_STORED)
            z.writestr("media/a.png", picture, zipfile.ZIP_DEFLATED)
            z.writestr("media/", b"")
        self.assertEqual(self.ok("vornproject_read", {"path": pkg}), texts)

        with zipfile.ZipFile(pkg) as z:
            old = {i.filename: (i, raw_member(pkg, i)) for i in z.infolist()}
        entries = {"manifest.json": '{"id":"tour","savedAt":"2024-05-02"}', "elements.json": "{}",
                   "notes/идея.txt": "переписано"}
        self.assertIsNone(self.ok("vornproject_write", {"path": pkg, "entries": entries}))

        self.assertEqual(subprocess.run(["unzip", "-tq", pkg], capture_output=True).returncode, 0)
        with zipfile.ZipFile(pkg) as z:
            self.assertIsNone(z.testzip())
            infos = z.infolist()
            names = [i.filename for i in infos]
            # The map's entries in byte order, then the kept extras in their former order; the
            # own part that the map no longer names is gone, and so is the folder entry.
            self.assertEqual(names, ["elements.json", "manifest.json", "notes/идея.txt",
                                     "empty.txt", "media/a.png"])
            for info in infos[:3]:
                self.assertEqual(info.date_time, (1980, 1, 1, 0, 0, 0))
                self.assertEqual(info.external_attr >> 16, 0o100644)
                self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED)
                self.assertEqual(info.extra, b"")
                self.assertEqual(z.read(info).decode(), entries[info.filename])
            for info in infos[3:]:
                was, raw = old[info.filename]
                self.assertEqual((info.CRC, info.compress_size, info.file_size, info.compress_type,
                                  info.date_time, info.external_attr),
                                 (was.CRC, was.compress_size, was.file_size, was.compress_type,
                                  was.date_time, was.external_attr))
                self.assertEqual(raw_member(pkg, info), raw)
            self.assertEqual(z.read("media/a.png"), picture)
        self.assertEqual(oct(os.stat(pkg).st_mode & 0o777), oct(0o666 & ~self.umask()))

    def umask(self):
        mask = os.umask(0)
        os.umask(mask)
        return mask

    def test_media_made_by_zip_survives_rewrites_raw(self):
        src = self.path("src")
        os.makedirs(os.path.join(src, "media"))
        write(os.path.join(src, "media", "clip.mp4"), os.urandom(3 << 20))  # zip stores it
        write(os.path.join(src, "media", "log.txt"), "строка журнала\n" * 5000)  # zip deflates it
        write(os.path.join(src, "manifest.json"), '{"id":"z"}')
        pkg = self.path("Z.vornproject")
        # As zip makes it: media left stored (-n), texts deflated.
        subprocess.run(["zip", "-qr", "-n", ".mp4", pkg, "manifest.json", "media"], cwd=src, check=True)
        with zipfile.ZipFile(pkg) as z:
            before = {n: (z.getinfo(n).CRC, z.getinfo(n).compress_type, raw_member(pkg, z.getinfo(n)))
                      for n in ("media/clip.mp4", "media/log.txt")}
        self.assertEqual(before["media/clip.mp4"][1], zipfile.ZIP_STORED)
        self.assertEqual(before["media/log.txt"][1], zipfile.ZIP_DEFLATED)
        for round_ in range(2):
            self.ok("vornproject_write", {"path": pkg, "entries": {"manifest.json": f'{{"r":{round_}}}'}})
            with zipfile.ZipFile(pkg) as z:
                for n, (crc, method, raw) in before.items():
                    info = z.getinfo(n)
                    self.assertEqual((info.CRC, info.compress_type), (crc, method), n)
                    self.assertEqual(raw_member(pkg, info), raw, n)
                self.assertIsNone(z.testzip())
            self.assertEqual(subprocess.run(["unzip", "-tq", pkg], capture_output=True).returncode, 0)

    def test_rewrite_carries_local_records_as_they_lie(self):
        src = self.path("src")
        write(os.path.join(src, "media", "clip.mp4"), os.urandom(2 << 20))
        write(os.path.join(src, "media", "log.txt"), "строка журнала\n" * 5000)
        write(os.path.join(src, "areas", "old.json"), '{"old":1}')
        pkg = self.path("Z.vornproject")
        # zip's own headers (time and owner extra fields); the own part lies between two media,
        # so the carried records are not all neighbours; a streamed member has a data descriptor
        # and ZIP64 sizes in its local header.
        subprocess.run(["zip", "-qr", "-n", ".mp4", pkg, "media/clip.mp4", "areas/old.json",
                        "media/log.txt"], cwd=src, check=True)
        subprocess.run(["zip", "-q", "-fd", pkg, "-"], cwd=src, input=b"streamed bytes" * 100,
                       check=True)
        with zipfile.ZipFile(pkg) as z:
            self.assertTrue(z.getinfo("-").flag_bits & 0x08)
            before = {i.filename: central_facts(i) for i in z.infolist()}
            contents = {i.filename: z.read(i) for i in z.infolist()}
        records = local_records(pkg)
        carried = ["media/clip.mp4", "media/log.txt", "-"]
        for round_ in range(2):
            entries = {"manifest.json": f'{{"r":{round_}}}', "items.json": "[]"}
            self.assertIsNone(self.ok("vornproject_write", {"path": pkg, "entries": entries}))
            self.assertEqual(subprocess.run(["unzip", "-tq", pkg], capture_output=True).returncode, 0)
            info = subprocess.run(["zipinfo", "-v", pkg], capture_output=True, text=True)
            self.assertEqual(info.returncode, 0, info.stderr)
            for name in carried:
                self.assertIn(f"{name}\n", info.stdout)
            with zipfile.ZipFile(pkg) as z:
                self.assertIsNone(z.testzip())
                self.assertEqual(z.namelist(), ["items.json", "manifest.json"] + carried)
                for name in carried:
                    self.assertEqual(central_facts(z.getinfo(name)), before[name], name)
                    self.assertEqual(z.read(name), contents[name], name)
            now = local_records(pkg)
            for name in carried:
                self.assertEqual(now[name], records[name], name)

    def test_entry_past_4_gib_is_carried_as_zip64_and_stays_sparse(self):
        pkg = self.path("Huge.vornproject")
        size = (4 << 30) + 12345
        sparse_package(pkg, size)
        with zipfile.ZipFile(pkg) as z:
            self.assertGreater(z.getinfo("media/after.txt").header_offset, 0xFFFFFFFF)
        # The huge entry's data are a hole that unzip's CRC check below reads whole.
        records = local_records(pkg, headers_only=("media/huge.bin",))
        self.assertIsNone(self.ok("vornproject_write", {"path": pkg, "entries": {"manifest.json": "{}"}}))
        # The hole stayed a hole: the rewrite wrote no gigabytes of zeros.
        self.assertLess(os.stat(pkg).st_blocks * 512, 64 << 20)
        with zipfile.ZipFile(pkg) as z:
            self.assertEqual(z.namelist(), ["manifest.json", "media/huge.bin", "media/after.txt"])
            huge, after = z.getinfo("media/huge.bin"), z.getinfo("media/after.txt")
            self.assertEqual((huge.file_size, huge.compress_size), (size, size))
            self.assertGreater(after.header_offset, 0xFFFFFFFF)
            self.assertEqual(z.read("media/after.txt"), b"after the hole")
            self.assertEqual(z.read("manifest.json"), b"{}")
        now = local_records(pkg, headers_only=("media/huge.bin",))
        for name in ("media/huge.bin", "media/after.txt"):
            self.assertEqual(now[name], records[name], name)
        info = subprocess.run(["zipinfo", "-v", pkg], capture_output=True, text=True)
        self.assertEqual(info.returncode, 0, info.stderr)
        self.assertIn(f"{size} bytes", info.stdout)
        # unzip reads the whole entry and checks its CRC.
        test = subprocess.run(["unzip", "-tq", pkg], capture_output=True, text=True, timeout=900)
        self.assertEqual(test.returncode, 0, test.stdout + test.stderr)

    def test_new_and_empty_packages(self):
        pkg = self.path("sub", "New.vornproject")
        self.ok("vornproject_write", {"path": pkg, "entries": {"b": "2", "B": "1", "a": "0"}})
        with zipfile.ZipFile(pkg) as z:
            self.assertEqual(z.namelist(), ["B", "a", "b"])
        empty = self.path("Empty.vornproject")
        self.ok("vornproject_write", {"path": empty, "entries": {}})
        with zipfile.ZipFile(empty) as z:
            self.assertEqual(z.namelist(), [])
        self.assertEqual(self.ok("vornproject_read", {"path": empty}), {})
        # A file that is no archive is replaced without carrying anything over.
        junk = self.path("Junk.vornproject")
        write(junk, "not a zip")
        self.ok("vornproject_write", {"path": junk, "entries": {"x.txt": "x"}})
        self.assertEqual(self.ok("vornproject_read", {"path": junk}), {"x.txt": "x"})

    def test_documents_in_both_forms(self):
        doc = self.path("demo.VORND")
        write(doc, json.dumps({"manifest.json": "{}"}))
        self.assertEqual(self.ok("vornproject_read", {"path": doc}), {"manifest.json": "{}"})
        with zipfile.ZipFile(doc, "w") as z:
            z.writestr("items.json", "[1]")
        self.assertEqual(self.ok("vornproject_read", {"path": doc}), {"items.json": "[1]"})
        # Writing a document keeps the old document's extra entries it does not name.
        plain = self.path("plain.vornd")
        write(plain, json.dumps({"img/1.txt": "keep", "areas/a.json": "drop"}))
        self.ok("vornproject_write", {"path": plain, "entries": {"manifest.json": "{}"}})
        self.assertEqual(json.loads(read(plain)), {"img/1.txt": "keep", "manifest.json": "{}"})

    def test_kill_during_write_leaves_the_old_file(self):
        pkg = self.path("Big.vornproject")
        with zipfile.ZipFile(pkg, "w") as z:
            z.writestr("manifest.json", '{"id":"big"}')
            z.writestr("media/big.bin", os.urandom(64 << 20), zipfile.ZIP_STORED)
        before = read(pkg)
        body = json.dumps({"path": pkg, "entries": {"manifest.json": '{"id":"new"}'}})
        caught = False
        # Stopped while its temporary file is still there (the rename not yet done), then killed;
        # a write that got to its rename before the stop is tried again.
        for _ in range(20):
            p = subprocess.Popen([harness.EXE, "--invoke", "vornproject_write", body], env=self.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            temp = None
            while p.poll() is None and temp is None:
                temp = next((n for n in os.listdir(self.work) if n.startswith(".tmp")), None)
            if temp is not None:
                os.kill(p.pid, signal.SIGSTOP)
                if os.path.exists(os.path.join(self.work, temp)):
                    caught = True
                os.kill(p.pid, signal.SIGKILL)
            p.wait()
            if caught:
                break
            write(pkg, before)
        self.assertTrue(caught, "the write was never stopped before its rename")
        self.assertEqual(read(pkg), before)
        self.assertEqual(self.ok("vornproject_read", {"path": pkg}), {"manifest.json": '{"id":"big"}'})
        # The killed write's temporary file names its package; nobody holds it, so the next write
        # of that package takes it away. One another writer holds (locked) stays.
        self.assertTrue(temp.endswith("-Big.vornproject") and len(temp) == 10 + len("-Big.vornproject"),
                        temp)
        self.assertTrue(os.path.exists(os.path.join(self.work, temp)))
        held = os.path.join(self.work, ".tmpHELD01-Big.vornproject")
        write(held, b"being written")
        with open(held, "rb") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            self.ok("vornproject_write", {"path": pkg, "entries": {"manifest.json": '{"id":"new"}'}})
            self.assertEqual(sorted(n for n in os.listdir(self.work) if n.startswith(".tmp")),
                             [os.path.basename(held)])
        self.assertEqual(self.ok("vornproject_read", {"path": pkg}), {"manifest.json": '{"id":"new"}'})


class HostilePackages(Base):
    def refused(self, path, prefix, name="vornproject_read"):
        top = self.work
        before = snapshot(top)
        got = self.err(name, {"path": path} if name == "vornproject_read"
                       else {"path": path, "entries": {"manifest.json": "{}"}})
        self.assertTrue(got.startswith(prefix) and len(got) > len(prefix), got)
        self.assertEqual(snapshot(top), before)
        return got

    def zip_of(self, name, members, method=zipfile.ZIP_DEFLATED):
        path = self.path(name)
        with zipfile.ZipFile(path, "w", method) as z:
            for n, data in members:
                z.writestr(n, data)
        return path

    def test_damaged_files(self):
        good = self.zip_of("good.vornproject", [("manifest.json", "{}"), ("a.txt", "x" * 1000)])
        data = read(good)
        cases = [
            ("truncated.vornproject", data[:len(data) - 30], NOT_A_PACKAGE),
            ("json.vornproject", b'{"manifest.json":"{}"}', NOT_A_PACKAGE),
            ("garbage.vornd", b"PK" + os.urandom(500), NOT_A_PACKAGE),
            ("array.vornd", b'["manifest.json"]', DAMAGED),
            ("number.vornd", b'{"manifest.json":1}', DAMAGED),
            ("bytes.vornd", b'{"manifest.json":"\xff\xfe"}', DAMAGED),
        ]
        for name, content, prefix in cases:
            with self.subTest(name=name):
                write(self.path(name), content)
                self.refused(self.path(name), prefix)
        self.refused(self.path("missing.vornproject"), NOT_OPENED)

    def test_entries_a_package_never_holds(self):
        bomb = self.zip_of("bomb.vornproject", [("manifest.json", "{}"),
                                                ("elements.json", b"\x00" * (300 << 20))])
        self.assertLess(os.path.getsize(bomb), 2 << 20)
        self.assertIn("would inflate", self.refused(bomb, NOT_A_PACKAGE))

        twice = self.path("twice.vornproject")
        with zipfile.ZipFile(twice, "w") as z:
            z.writestr("manifest.json", '{"id":"a"}')
            with self.assertWarns(UserWarning):
                z.writestr("manifest.json", '{"id":"b"}')
        self.assertIn("two entries", self.refused(twice, NOT_A_PACKAGE))

        bzip = self.zip_of("bzip.vornproject", [("manifest.json", "{}")], zipfile.ZIP_BZIP2)
        self.assertIn("compression method 12", self.refused(bzip, NOT_A_PACKAGE))

        crc = self.zip_of("crc.vornproject", [("manifest.json", '{"id":"crc"}')])
        patch_both_headers(crc, "manifest.json", 14, 16, b"\x01\x02\x03\x04")
        self.assertIn("CRC", self.refused(crc, NOT_A_PACKAGE))

        src = self.path("plain")
        write(os.path.join(src, "manifest.json"), "{}")
        locked = self.path("locked.vornproject")
        subprocess.run(["zip", "-q", "-P", "secret", locked, "manifest.json"], cwd=src, check=True)
        self.assertIn("encrypted", self.refused(locked, NOT_A_PACKAGE))
        # A write over such a package leaves it as it is rather than stripping what it holds.
        for path in (twice, bzip, locked):
            self.refused(path, NOT_A_PACKAGE, "vornproject_write")

    def read_with_peak(self, path):
        """vornproject_read in a child of its own: (the parsed line, its peak resident KiB). It is
        started by a small Python of its own: a child forked from this large test process would
        count this process's pages as its own peak."""
        starter = ("import os, subprocess, sys\n"
                   "p = subprocess.Popen(sys.argv[1:])\n"
                   "_, _, usage = os.wait4(p.pid, 0)\n"
                   "print(usage.ru_maxrss, file=sys.stderr)\n")
        r = subprocess.run([sys.executable, "-c", starter, harness.EXE, "--invoke", "vornproject_read",
                            json.dumps({"path": path})], env=self.env, capture_output=True,
                           text=True, timeout=600)
        return json.loads(r.stdout), int(r.stderr.strip().splitlines()[-1])

    def test_many_empty_entries_cost_no_memory_each(self):
        cases = [
            # entries, what the read answers; a buffer of 64 KiB kept with each entry would take
            # 1.3 GiB for the first, and past the cap the package is refused at the same cost
            (20_000, lambda got: self.assertEqual(len(got["ok"]), 20_000)),
            (100_000, lambda got: self.assertEqual(got, {"err": NOT_A_PACKAGE + "в архиве 100000 "
                                                         "записей — больше 65536, столько в файле "
                                                         "задачи не бывает"})),
        ]
        for count, check in cases:
            with self.subTest(count):
                path = self.path(f"many-{count}.vornproject")
                with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
                    z.writestr("manifest.json", "{}")
                    for i in range(count - 1):
                        z.writestr(f"notes/n{i}.txt", "")
                got, peak = self.read_with_peak(path)
                check(got)
                self.assertLess(peak, 256 << 10, "peak resident KiB")

    def test_entries_that_are_no_text_are_left_out(self):
        path = self.path("mixed.vornproject")
        with zipfile.ZipFile(path, "w") as z:
            z.writestr("manifest.json", "{}")
            z.writestr("half.txt", "ok".encode() + b"\xe2\x82")  # cut in the middle of "€"
            z.writestr("latin1.txt", "café".encode("latin-1"))
            z.writestr("media/a.png", b"\x89PNG\r\n\x1a\n" + os.urandom(4096))
        before = snapshot(self.work)
        self.assertEqual(self.ok("vornproject_read", {"path": path}), {"manifest.json": "{}"})
        self.assertEqual(snapshot(self.work), before)
        # One of the document's own parts that is no text is refused: left out, the next write
        # would drop it.
        own = self.zip_of("own.vornproject", [("manifest.json", "{}"), ("elements.json", b"\xff{}")])
        self.assertIn('"elements.json" is not UTF-8 text', self.refused(own, NOT_A_PACKAGE))


class UnitHomes(Base):
    def package(self, path, entries, extra=()):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            for n, t in entries.items():
                z.writestr(n, t)
            for n, data in extra:
                z.writestr(n, data)

    def test_first_save_backs_up_and_aligns_then_later_saves_write_the_document(self):
        home = self.path("home")
        pkg = os.path.join(home, "Tour.vornproject")
        self.package(pkg, {"manifest.json": '{"id":"t"}'}, [("media/a.bin", os.urandom(1000))])
        write(os.path.join(home, "project.vornd"), json.dumps({"img.txt": "kept", "items.json": "[0]"}))
        old_pkg, old_doc = read(pkg), read(os.path.join(home, "project.vornd"))
        entries = {"manifest.json": '{"id":"t","savedAt":"1"}', "items.json": "[1]"}
        got = self.ok("unit_home_write", {"root": home, "file": pkg, "entries": entries})
        self.assertEqual(got, os.path.join(home, "Tour.vornd"))
        backup = os.path.join(home, ".vorn", "backup")
        self.assertEqual(sorted(os.listdir(backup)), ["Tour.vornproject", "project.vornd"])
        self.assertEqual(read(os.path.join(backup, "Tour.vornproject")), old_pkg)
        self.assertEqual(read(os.path.join(backup, "project.vornd")), old_doc)
        self.assertFalse(os.path.exists(os.path.join(home, ".vorn", "backup.part")))
        merged = dict(entries, **{"img.txt": "kept"})
        self.assertEqual(json.loads(read(got)), merged)
        self.assertEqual(json.loads(read(os.path.join(home, "project.vornd"))), merged)
        with zipfile.ZipFile(pkg) as z:
            self.assertEqual(z.namelist(), ["img.txt", "items.json", "manifest.json", "media/a.bin"])

        pkg_now, doc_now = read(pkg), read(os.path.join(home, "project.vornd"))
        backup_now = snapshot(backup)
        second = {"manifest.json": '{"id":"t","savedAt":"2"}'}
        self.assertEqual(self.ok("unit_home_write", {"root": home, "file": pkg, "entries": second}), got)
        self.assertEqual((read(pkg), read(os.path.join(home, "project.vornd"))), (pkg_now, doc_now))
        self.assertEqual(snapshot(backup), backup_now)
        self.assertEqual(json.loads(read(got))["manifest.json"], second["manifest.json"])
        self.assertEqual(self.ok("unit_home_read", {"root": home, "file": pkg}), json.loads(read(got)))

    def test_bound_reads_and_writes(self):
        home = self.path("home")
        pkg = self.path("elsewhere", "Tour.vornproject")
        doc = os.path.join(home, "Tour.vornd")
        mine = {"manifest.json": '{"id":"t","savedAt":"2024-05-02T10:00:00Z"}', "items.json": "[\"home\"]"}
        write(doc, json.dumps(mine))
        os.makedirs(os.path.join(home, ".vorn", "backup"))
        cases = [  # package manifest, which map a bound read answers
            ('{"id":"t","savedAt":"2024-05-03T10:00:00Z"}', "package"),
            ('{"id":"t","savedAt":"2024-05-01T10:00:00Z"}', "home"),
            ('{"id":"t","savedAt":"2024-05-02T10:00:00Z"}', "home"),
            ('{"id":"other","savedAt":"2000"}', "package"),
            ('{"savedAt":"2030"}', "home"),
        ]
        for manifest, which in cases:
            with self.subTest(manifest=manifest):
                theirs = {"manifest.json": manifest, "items.json": "[\"package\"]"}
                self.package(pkg, theirs)
                before = snapshot(self.work)
                got = self.ok("unit_home_read", {"root": home, "file": pkg, "bind": True})
                self.assertEqual(got, theirs if which == "package" else mine)
                self.assertEqual(snapshot(self.work), before)
                plain = self.ok("unit_home_read", {"root": home, "file": pkg})
                self.assertEqual(plain, mine)

        # A bound save for another project's package writes the package alone.
        self.package(pkg, {"manifest.json": '{"id":"other"}'}, [("media/x.bin", b"\x00\xff" * 100)])
        home_before = snapshot(home)
        entries = {"manifest.json": '{"id":"other","savedAt":"9"}'}
        self.assertEqual(self.ok("unit_home_write", {"root": home, "file": pkg, "entries": entries,
                                                      "bind": True}), pkg)
        self.assertEqual(snapshot(home), home_before)
        with zipfile.ZipFile(pkg) as z:
            self.assertEqual(z.read("manifest.json").decode(), entries["manifest.json"])
            self.assertEqual(z.read("media/x.bin"), b"\x00\xff" * 100)

    def test_reading_a_home(self):
        home = self.path("home")
        self.assertEqual(self.err("unit_home_read", {"root": home, "file": self.path("none.vornproject")}),
                         "файла задачи нет: " + self.path("none.vornproject"))
        write(os.path.join(home, "project.vornd"), "[1]")
        self.assertTrue(self.err("unit_home_read", {"root": home, "file": "x.vornproject"}).startswith(DAMAGED))
        self.package(os.path.join(home, "project.vornd"), {"manifest.json": "{}"})
        self.assertEqual(self.ok("unit_home_read", {"root": home, "file": "x.vornproject"}),
                         {"manifest.json": "{}"})


class UnitHomeAnswers(Base):
    """What the page's fetch receives for a home: the document's own bytes when it lies in the
    program's written form, else the compact writing of its entries; the same value either way."""

    def raw_call(self, app, name, args):
        c = http.client.HTTPConnection("127.0.0.1", app.port, timeout=600)
        c.request("POST", "/ipc/" + name, body=json.dumps(args),
                  headers={"x-vorn-ipc-token": app.token, "Content-Type": "application/json"})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, data

    def test_answer_bytes_over_the_bridge(self):
        home = self.path("home")
        doc = os.path.join(home, "project.vornd")
        entries = {"areas/b.json": 'пр"о\\ект\n\t\x01/' * 50_000, "manifest.json": '{"id":"t"}',
                   "z": "€😀\x7f"}
        compact = json.dumps(entries, ensure_ascii=False, separators=(",", ":"), sort_keys=True).encode()
        forms = {
            "written form": compact,
            "indented": json.dumps(entries, ensure_ascii=False, indent=1).encode(),
            "ascii escapes": json.dumps(entries).encode(),
            "names out of order": json.dumps(dict(reversed(list(entries.items()))), ensure_ascii=False,
                                             separators=(",", ":")).encode(),
        }
        app = harness.Headless(self.env)
        try:
            for form, text in forms.items():
                with self.subTest(form=form):
                    write(doc, text)
                    status, data = self.raw_call(app, "unit_home_read", {"root": home, "file": doc})
                    self.assertEqual(status, 200, data[:200])
                    self.assertEqual(data, compact)
                    self.assertEqual(self.ok("unit_home_read", {"root": home, "file": doc}), entries)
        finally:
            app.stop()


class ProjectFolders(Base):
    def test_make_read_and_write(self):
        parent = self.path("new", "parent")
        first = self.ok("project_make", {"parent": parent, "name": "a/b"})
        self.assertEqual(first, os.path.join(parent, "a_b"))
        os.makedirs(os.path.join(parent, "a_b (2)"))
        third = self.ok("project_make", {"parent": parent, "name": "a/b"})
        self.assertEqual(third, os.path.join(parent, "a_b (3)"))
        self.assertEqual(sorted(os.listdir(third)), ["cache", "media"])
        self.assertEqual(self.ok("project_make", {"parent": parent, "name": "  "}),
                         os.path.join(parent, "Без названия"))

        self.assertIsNone(self.ok("project_read", {"dir": self.path("missing")}))
        for text in ("", "документ\n", "{\"x\":1}"):
            self.ok("project_write", {"dir": self.path("p", "q"), "text": text})
            self.assertEqual(self.ok("project_read", {"dir": self.path("p", "q")}), text)
        write(self.path("p", "q", "project.vornd"), b"\xff")
        self.assertEqual(self.err("project_read", {"dir": self.path("p", "q")}),
                         "project.vornd не читается: файл повреждён")
        self.ok("hub_write", {"path": self.path("hub"), "text": "хаб"})
        self.assertEqual(self.ok("hub_read", {"path": self.path("hub")}), "хаб")
        self.assertEqual(os.listdir(self.path("hub")), ["hub.vornhub"])

    def test_roots_areas_and_names(self):
        got = self.ok("vornproject_create", {"parent": self.work, "folder": " my/proj. ", "fileStem": "Tour",
                                             "areas": ["review", "notes", "notes", "zz"]})
        root = self.path("my_proj")
        self.assertEqual(got, {"root": root, "file": os.path.join(root, "Tour.vornproject"),
                               "folders": [os.path.join(root, "Заметки"), os.path.join(root, "Фидбек")]})
        flat = self.ok("vornproject_create", {"parent": self.work, "folder": "..", "fileStem": "F",
                                              "areas": ["edit"], "flat": True})
        self.assertEqual(flat, {"root": self.path("Задача"), "file": self.path("Задача", "F.vornd"),
                                "folders": []})
        self.assertEqual(self.err("vornproject_create", {"parent": self.path("nope"), "folder": "x",
                                                         "fileStem": "x", "areas": []}),
                         "папки размещения нет на диске")
        os.makedirs(os.path.join(root, "Монтаж", "Звук"))
        self.assertEqual(self.ok("vornproject_add_area", {"root": root, "area": "edit"}),
                         os.path.join(root, "Монтаж"))
        self.assertEqual(sorted(os.listdir(os.path.join(root, "Монтаж"))),
                         sorted(["Звук", "Исходники", "Рендер", "Сохранения"]))
        self.assertEqual(self.err("vornproject_add_area", {"root": root, "area": "Edit"}),
                         "нет такой области: Edit")
        self.assertEqual(self.err("vornproject_add_area", {"root": self.path("x"), "area": "edit"}),
                         "папки задачи нет на диске")
        os.makedirs(self.path("Project (2)"))
        os.makedirs(self.path("Project"))
        self.assertEqual(self.ok("vornproject_free_name", {"parent": self.work, "name": "Project"}),
                         "Project (3)")
        self.assertEqual(self.ok("vornproject_roots_exist",
                                 {"roots": [root, self.path("nope"), self.path("Задача", "F.vornd"), root]}),
                         [True, False, False, True])
        self.assertTrue(self.ok("vornproject_inside", {"root": self.path("A"), "path": self.path("a", "B")}))
        self.assertFalse(self.ok("vornproject_inside", {"root": root, "path": root}))
        write(self.path("home", "project.vornd"), "{}")
        self.assertEqual(self.ok("proj_home_find", {"dir": self.path("home")}),
                         self.path("home", "project.vornd"))
        write(self.path("home", "Other.vornd"), "{}")
        self.assertEqual(self.ok("proj_home_find", {"dir": self.path("home")}), self.path("home", "Other.vornd"))
        self.assertIsNone(self.ok("proj_home_find", {"dir": self.path("nope")}))

    def test_pending_files_from_the_command_line(self):
        pkg = self.path("b.VORNPROJECT")
        write(pkg, "x")
        app = harness.Headless(self.env, extra_args=("-psn_0_1", pkg, pkg, self.path("missing.vornd")))
        try:
            # Taken from the command line by the setup hook, once, in order.
            deadline = time.monotonic() + 60
            got = []
            while not got and time.monotonic() < deadline:
                got = app.call("vornproject_pending")[1]
            self.assertEqual(got, [pkg])
            self.assertEqual(app.call("vornproject_pending")[1], [])
        finally:
            app.stop()


if __name__ == "__main__":
    harness.main()
