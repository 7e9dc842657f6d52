#!/usr/bin/env python3
"""Attachments on a full disk: the storage root lies on a 1 MiB tmpfs that is filled to the last
page, and renaming or deleting an attachment must either happen whole or change nothing.

The script runs itself again inside a private mount namespace (`unshare -rm`), so the small
tmpfs exists for this process tree only; where namespaces are not available it mounts the tmpfs
directly when it runs as root, and is skipped otherwise."""
import base64
import errno
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Headless, env_for  # noqa: E402

INSIDE = "VORN_FULLDISK_INSIDE"
SMALL = None  # the mounted 1 MiB tmpfs


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


class FullDisk(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vorn-e2e-fulldisk-")
        self.app = Headless(env_for(self.tmp))
        self.root = tempfile.mkdtemp(prefix="root-", dir=SMALL)
        self.files = os.path.join(self.root, "files")
        self.store = os.path.join(self.files, "_attachments")
        self.filler = os.path.join(SMALL, "filler")
        self.ok("init_storage_root", {"path": self.root})

    def tearDown(self):
        self.app.stop()
        if os.path.exists(self.filler):
            os.unlink(self.filler)
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def call(self, name, args):
        return self.app.call(name, args)

    def ok(self, name, args):
        status, value = self.call(name, args)
        self.assertEqual(status, 200, f"{name} {args}: {value}")
        return value

    def err(self, name, args):
        status, value = self.call(name, args)
        self.assertEqual(status, 400, f"{name} {args}: {value}")
        return value

    def save(self, object_id, name, data):
        return self.ok("save_attachment", {"objectId": object_id, "filename": name,
                                           "base64Data": base64.b64encode(data).decode()})

    def fill(self):
        """Writes the filler until not one byte more fits."""
        fd = os.open(self.filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        try:
            for size in (1 << 16, 4096, 1):
                block = b"\0" * size
                while True:
                    try:
                        os.write(fd, block)
                    except OSError as e:
                        self.assertEqual(e.errno, errno.ENOSPC)
                        break
        finally:
            os.close(fd)
        with self.assertRaises(OSError):
            with open(os.path.join(SMALL, "probe"), "wb") as f:
                f.write(b"x")
                f.flush()
        if os.path.exists(os.path.join(SMALL, "probe")):
            os.unlink(os.path.join(SMALL, "probe"))

    def empty(self):
        os.unlink(self.filler)

    def refs_text(self):
        return read(os.path.join(self.store, "_refs.json"))

    def test_rename_is_undone_when_the_map_cannot_be_written(self):
        a = self.ok("ensure_folder", {"objectId": "a", "name": "A"})
        stored = self.save("a", "one.txt", b"one")["hash"]
        before = self.refs_text()
        self.fill()
        self.assertTrue(self.err("rename_attachment", {"objectId": "a", "from": "one.txt",
                                                       "to": "two.txt"}))
        self.assertEqual(sorted(os.listdir(a)), [".folder-id", "one.txt"])
        self.assertEqual(self.refs_text(), before)
        self.empty()
        self.assertEqual(self.ok("rename_attachment", {"objectId": "a", "from": "one.txt",
                                                       "to": "two.txt"}), "two.txt")
        self.assertEqual(sorted(os.listdir(a)), [".folder-id", "two.txt"])
        self.assertEqual(json.loads(self.refs_text()), {"a::two.txt": stored})

    def test_delete_changes_nothing_until_it_can_change_everything(self):
        a = self.ok("ensure_folder", {"objectId": "a", "name": "A"})
        self.ok("ensure_folder", {"objectId": "b", "name": "B"})
        shared = self.save("a", "shared.txt", b"shared")["hash"]
        self.save("b", "shared.txt", b"shared")
        only = self.save("a", "only.txt", b"only")["hash"]
        self.save("a", "gone.txt", b"gone")
        os.unlink(os.path.join(a, "gone.txt"))
        before = self.refs_text()
        self.fill()
        # The last reference (content to the trash first), one of two references (the map
        # alone), and a display file already gone (its reference alone).
        for name in ("only.txt", "shared.txt", "gone.txt"):
            with self.subTest(name=name):
                self.assertTrue(self.err("delete_attachment", {"objectId": "a", "filename": name}))
                self.assertEqual(self.refs_text(), before)
        self.assertEqual(sorted(os.listdir(a)), [".folder-id", "only.txt", "shared.txt"])
        self.assertTrue(os.path.exists(os.path.join(self.store, only)))
        trash = os.path.join(self.files, "_trash")
        self.assertFalse(os.path.exists(os.path.join(trash, only)))

        self.empty()
        for name in ("only.txt", "shared.txt", "gone.txt"):
            self.assertIsNone(self.ok("delete_attachment", {"objectId": "a", "filename": name}))
        self.assertEqual(os.listdir(a), [".folder-id"])
        self.assertEqual(json.loads(self.refs_text()), {"b::shared.txt": shared})
        self.assertTrue(os.path.exists(os.path.join(trash, only)))
        self.assertIn(only, json.loads(read(os.path.join(trash, "_meta.json"))))
        self.assertTrue(os.path.exists(os.path.join(self.store, shared)))


def namespaces_work():
    try:
        return subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode == 0
    except OSError:
        return False


def main():
    global SMALL
    exe = os.path.abspath(sys.argv[1])
    if os.environ.get(INSIDE) != "1" and namespaces_work():
        env = dict(os.environ, **{INSIDE: "1"})
        sys.exit(subprocess.run(["unshare", "-rm", sys.executable, os.path.abspath(__file__), exe],
                                env=env).returncode)
    inside = os.environ.get(INSIDE) == "1"
    if not inside and os.geteuid() != 0:
        print("0 passed, 0 failed (skipped: no mount namespace and not root)")
        return
    EXE = harness.EXE = exe  # noqa: F841
    SMALL = tempfile.mkdtemp(prefix="vorn-small-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", SMALL], check=True)
    try:
        sys.argv = sys.argv[:1]
        result = unittest.main(exit=False, verbosity=2).result
    finally:
        subprocess.run(["umount", SMALL], check=False)
        os.rmdir(SMALL)
    failed = len({getattr(t, "test_case", t).id() for t, _ in result.failures + result.errors})
    print(f"{result.testsRun - failed} passed, {failed} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
