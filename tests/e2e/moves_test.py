#!/usr/bin/env python3
"""Moving, placing, trashing and measuring project files through the real program: a same-size
different file at the target, moves onto another volume checked with cmp, the desktop's trash as
`gio trash` lists and restores it, a full volume and a file-size limit in the middle of a copy,
and project_size against sums taken in Python.

The script runs itself again inside a private mount namespace (`unshare -rm`), where it mounts two
memory file systems of its own: one roomy (another volume) and one of 1 MiB (a full one). Where
namespaces are not available it mounts them directly when it runs as root, and is skipped
otherwise."""
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Headless, env_for  # noqa: E402

INSIDE = "VORN_MOVES_INSIDE"
OTHER = None  # a roomy tmpfs: another volume than the temporary folder
SMALL = None  # a 1 MiB tmpfs
HAVE_GIO = shutil.which("gio") is not None and shutil.which("dbus-run-session") is not None


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def unescape(text):
    """A text with \\xNN escapes for the bytes of a UTF-8 path (or the path itself) as the path."""
    return text.encode("utf-8").decode("unicode_escape").encode("latin-1").decode("utf-8")


def cmp(a, b):
    return subprocess.run(["cmp", a, b], capture_output=True).returncode == 0


class LimitedHeadless(Headless):
    """The program started under `prlimit --fsize`, SIGXFSZ ignored (as a shell may leave it), so
    a write past the limit fails with EFBIG instead of ending the process."""

    def __init__(self, env, fsize):
        self.proc = subprocess.Popen(
            ["prlimit", f"--fsize={fsize}", harness.EXE, "--headless"], env=env,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            preexec_fn=lambda: signal.signal(signal.SIGXFSZ, signal.SIG_IGN))
        self.line = self.proc.stdout.readline().strip()
        parts = self.line.split(" ")
        self.url, self.token = parts[1], parts[2]
        self.port = int(self.url.rsplit(":", 1)[1])


class Moves(harness.Calls, unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vorn-e2e-moves-")
        self.env = env_for(self.tmp)
        self.app = Headless(self.env)
        self.here = os.path.join(self.tmp, "work")
        self.there = tempfile.mkdtemp(prefix="other-", dir=OTHER)
        self.small = tempfile.mkdtemp(prefix="small-", dir=SMALL)

    def tearDown(self):
        self.app.stop()
        for d in (self.tmp, self.there, self.small):
            shutil.rmtree(d, ignore_errors=True)

    def gio(self, *args):
        """`gio trash …` in a bus session of its own, seeing the program's data folder."""
        return subprocess.run(["dbus-run-session", "--", "gio", "trash", *args], env=self.env,
                              capture_output=True, text=True, timeout=120)

    def trashed(self):
        """What `gio trash --list` shows: original path -> trash URI."""
        listed = self.gio("--list")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        # gio prints the bytes outside ASCII of an original path as \xNN escapes.
        return {unescape(line.split("\t")[1]): line.split("\t")[0]
                for line in listed.stdout.splitlines() if "\t" in line}

    def test_a_same_size_different_file_at_the_target_keeps_both(self):
        for command in ("projfs_move_file", "projfs_place"):
            with self.subTest(command=command):
                src = os.path.join(self.here, command, "in", "take.mov")
                dest = os.path.join(self.here, command, "out")
                write(src, b"A" * 4096)
                write(os.path.join(dest, "take.mov"), b"B" * 4096)
                args = {"src": src, "dir": dest}
                if command == "projfs_place":
                    args.update(link=False, job=None)
                got = self.ok(command, args)
                self.assertEqual(got, os.path.join(dest, "take (2).mov"))
                self.assertEqual(read(os.path.join(dest, "take.mov")), b"B" * 4096)
                self.assertEqual(read(got), b"A" * 4096)
                self.assertEqual(os.path.exists(src), command == "projfs_place")
        # The same content there: the source goes and nothing is doubled.
        src = os.path.join(self.here, "same", "take.mov")
        write(src, b"C" * 10)
        write(os.path.join(self.here, "same-out", "take.mov"), b"C" * 10)
        self.assertEqual(self.ok("projfs_move_file", {"src": src, "dir": os.path.join(
            self.here, "same-out")}), os.path.join(self.here, "same-out", "take.mov"))
        self.assertFalse(os.path.exists(src))
        self.assertEqual(os.listdir(os.path.join(self.here, "same-out")), ["take.mov"])

    def test_moves_onto_another_volume_match_their_copies(self):
        data = os.urandom((5 << 20) + 123)
        src = os.path.join(self.here, "big.bin")
        write(src, data)
        ref = os.path.join(self.tmp, "ref.bin")
        subprocess.run(["cp", src, ref], check=True)
        moved = self.ok("projfs_move_file", {"src": src, "dir": self.there})
        self.assertEqual(moved, os.path.join(self.there, "big.bin"))
        self.assertTrue(cmp(ref, moved))
        self.assertFalse(os.path.exists(src))

        # A tree, and a project folder: the copy is the same as `cp -a` makes, the source gone.
        for command in ("projfs_move_tree", "vornproject_move"):
            with self.subTest(command=command):
                tree = os.path.join(self.here, command)
                for rel, size in (("a.bin", 70000), ("sub/b.bin", 1), ("sub/deep/c.bin", 0)):
                    write(os.path.join(tree, rel), os.urandom(size))
                os.symlink("sub/b.bin", os.path.join(tree, "link"))
                ref_tree = os.path.join(self.tmp, "ref-" + command)
                subprocess.run(["cp", "-a", tree, ref_tree], check=True)
                if command == "projfs_move_tree":
                    target = os.path.join(self.there, "nested", command)
                    self.assertEqual(self.ok(command, {"src": tree, "dest": target}), 4)
                else:
                    target = self.ok(command, {"from": tree, "toParent": self.there,
                                               "name": command})
                    self.assertEqual(target, os.path.join(self.there, command))
                self.assertFalse(os.path.exists(tree))
                self.assertEqual(subprocess.run(["diff", "-r", "--no-dereference", ref_tree,
                                                 target]).returncode, 0)
                for rel in ("a.bin", "sub/b.bin", "sub/deep/c.bin"):
                    self.assertTrue(cmp(os.path.join(ref_tree, rel), os.path.join(target, rel)))
                self.assertEqual(os.readlink(os.path.join(target, "link")), "sub/b.bin")

    @unittest.skipUnless(HAVE_GIO, "gio or dbus-run-session missing")
    def test_trashed_files_are_listed_and_restored(self):
        root = os.path.join(self.here, "proj")
        on_disk = os.path.join(root, "Render", "cut 1.mov")
        write(on_disk, b"disk" * 1000)
        # A volume without a trash of its own: the home trash by copy, with the program's record.
        far_root = os.path.join(self.there, "proj")
        far = os.path.join(far_root, "far.mov")
        write(far, os.urandom(300000))
        far_ref = os.path.join(self.tmp, "far.ref")
        shutil.copyfile(far, far_ref)
        far_ru = os.path.join(far_root, "Кадр", "кадр 1%.png")
        write(far_ru, b"ru")
        for r, path in ((root, on_disk), (far_root, far), (far_root, far_ru)):
            self.assertIsNone(self.ok("os_trash_in_project", {"root": r, "path": path}))
            self.assertFalse(os.path.exists(path))
        origins = self.trashed()
        self.assertEqual(set(origins), {on_disk, far, far_ru})
        # This gio restores to the escaped text of a non-ASCII path, so only the others here.
        for path in (on_disk, far):
            restored = self.gio("--restore", origins[path])
            self.assertEqual(restored.returncode, 0, restored.stderr)
        self.assertEqual(read(on_disk), b"disk" * 1000)
        self.assertTrue(cmp(far_ref, far))
        self.assertEqual(set(self.trashed()), {far_ru})
        # Refused: a folder, the root, a file outside the root.
        outside = os.path.join(self.here, "outside.txt")
        write(outside, b"x")
        for path in (os.path.dirname(on_disk), root, outside):
            self.assertEqual(self.err("os_trash_in_project", {"root": root, "path": path}),
                             "файл лежит не в папке проекта — его не трогаем")
        self.assertTrue(os.path.exists(outside))

    def test_own_moves_and_copies_are_not_echoed_by_the_watcher(self):
        from projfs_test import Events
        events = Events(self.app)
        self.addCleanup(events.close)
        root = os.path.join(self.here, "watched")
        outside = os.path.join(self.here, "outside")
        for rel in ("moved.mov", "placed.png", "collected.wav", "media.jpg", "tree/a.txt"):
            write(os.path.join(outside, rel), rel.encode())
        write(os.path.join(root, "a", "inner.txt"), b"inner")
        self.assertEqual(self.ok("projfs_watch", {"roots": [root]}), 1)
        quiet = [
            self.ok("projfs_move_file", {"src": os.path.join(outside, "moved.mov"),
                                         "dir": os.path.join(root, "in")}),
            self.ok("projfs_move_file", {"src": os.path.join(root, "a", "inner.txt"),
                                         "dir": os.path.join(root, "b")}),
            os.path.join(root, "a", "inner.txt"),
            self.ok("projfs_place", {"dir": os.path.join(root, "placed"), "link": False,
                                     "src": os.path.join(outside, "placed.png"), "job": "w"}),
            os.path.join(root, self.ok("projfs_collect", {
                "files": [os.path.join(outside, "collected.wav")],
                "dest": os.path.join(root, "got")})["dir"], "collected.wav"),
            os.path.join(root, "proj", self.ok("project_media_put", {
                "dir": os.path.join(root, "proj"), "src": os.path.join(outside, "media.jpg")})),
            os.path.join(root, "tree"),
        ]
        self.assertEqual(self.ok("projfs_move_tree", {"src": os.path.join(outside, "tree"),
                                                      "dest": os.path.join(root, "tree")}), 1)
        marker = os.path.join(root, "outside-write.txt")
        write(marker, b"x")
        events.wait_path(marker)
        seen = events.paths()
        for path in quiet:
            self.assertNotIn(path, seen)
        self.assertFalse([p for p in seen if ".vornpart" in p], seen)

    def test_the_trash_module_is_mapped_on_first_use_only(self):
        def mapped():
            with open(f"/proc/{self.app.proc.pid}/maps") as f:
                return {os.path.basename(line.split()[-1]).split(".so")[0] for line in f
                        if ".so" in line}
        self.assertEqual(self.ok("project_alive", {"dir": self.here}), False)
        self.assertNotIn("libvorn-trash", mapped())
        root = os.path.join(self.here, "p")
        write(os.path.join(root, "a.txt"), b"a")
        self.assertIsNone(self.ok("os_trash_in_project", {"root": root,
                                                          "path": os.path.join(root, "a.txt")}))
        self.assertIn("libvorn-trash", mapped())

    def test_a_full_volume_leaves_the_source_and_no_half_copy(self):
        src = os.path.join(self.here, "two-mib.bin")
        write(src, os.urandom(2 << 20))
        ref = os.path.join(self.tmp, "two-mib.ref")
        shutil.copyfile(src, ref)
        tree = os.path.join(self.here, "tree")
        write(os.path.join(tree, "small.txt"), b"small")
        shutil.copyfile(src, os.path.join(tree, "big.bin"))
        self.assertTrue(self.err("projfs_move_file", {"src": src, "dir": self.small}))
        self.assertTrue(self.err("projfs_move_tree", {"src": tree, "dest": os.path.join(
            self.small, "tree")}))
        self.assertTrue(self.err("vornproject_move", {"from": tree, "toParent": self.small,
                                                      "name": "tree"}))
        got = self.err("project_media_put", {"dir": self.small, "src": src})
        self.assertTrue(got.startswith("файл не копируется: "), got)
        self.assertTrue(cmp(ref, src))
        self.assertTrue(cmp(ref, os.path.join(tree, "big.bin")))
        self.assertEqual(os.listdir(self.small), ["media"])
        self.assertEqual(os.listdir(os.path.join(self.small, "media")), [])

    def test_a_file_size_limit_fails_the_copy_cleanly(self):
        self.app.stop()
        self.app = LimitedHeadless(self.env, 1 << 20)
        src = os.path.join(self.here, "three-mib.bin")
        write(src, os.urandom(3 << 20))
        ref = os.path.join(self.tmp, "three-mib.ref")
        shutil.copyfile(src, ref)
        project = os.path.join(self.here, "project")
        got = self.err("project_media_put", {"dir": project, "src": src})
        self.assertTrue(got.startswith("файл не копируется: "), got)
        self.assertIn("(os error 27)", got)
        self.assertEqual(os.listdir(os.path.join(project, "media")), [])
        placed = os.path.join(self.here, "placed")
        self.assertIn("(os error 27)", self.err("projfs_place", {
            "dir": placed, "src": src, "link": False, "job": "j"}))
        self.assertEqual(os.listdir(placed), [])
        self.assertTrue(self.err("projfs_move_file", {"src": src, "dir": self.there}))
        self.assertEqual(os.listdir(self.there), [])
        self.assertTrue(cmp(ref, src))
        # Under the limit the same commands work.
        small = os.path.join(self.here, "small.bin")
        write(small, b"s" * 1000)
        self.assertEqual(self.ok("project_media_put", {"dir": project, "src": small}),
                         "media/small.bin")

    def test_project_size_matches_the_sums_of_the_tree(self):
        d = os.path.join(self.here, "p")
        write(os.path.join(d, "project.vornd"), b'{"manifest.json":"{}"}')
        for rel, size in (("a.mov", 123457), ("sub/b.png", 4096), ("sub/deep/c.wav", 1),
                          ("empty.txt", 0)):
            write(os.path.join(d, "media", rel), os.urandom(size))
        outside = os.path.join(self.here, "linked")
        write(os.path.join(outside, "x.bin"), os.urandom(777))
        os.symlink(outside, os.path.join(d, "media", "linked"))
        os.symlink("a.mov", os.path.join(d, "media", "file-link"))
        os.symlink(os.path.join(d, "media"), os.path.join(d, "media", "sub", "loop"))
        # Links to folders inside the project are walked; one to the machine's root is not.
        os.symlink(os.path.join(d, "cache"), os.path.join(d, "media", "cached"))
        os.symlink("/", os.path.join(d, "media", "slash"))
        write(os.path.join(d, "cache", "frames", "0001.jpg"), os.urandom(5000))
        inside = os.path.realpath(d) + os.sep

        def sums(top):
            files = size = 0
            seen = set()
            for root, dirs, names in os.walk(top, followlinks=True):
                st = os.stat(root)
                if (st.st_dev, st.st_ino) in seen:
                    dirs[:] = []
                    continue
                seen.add((st.st_dev, st.st_ino))
                # A link is walked only into a folder of the project.
                dirs[:] = [x for x in dirs if not os.path.islink(os.path.join(root, x)) or
                           os.path.realpath(os.path.join(root, x)).startswith(inside)]
                for n in names:
                    files += 1
                    size += os.lstat(os.path.join(root, n)).st_size
                # Links to folders already seen are not walked again; a link to a folder is no
                # file either way.
            return files, size

        media_files, media_bytes = sums(os.path.join(d, "media"))
        _, cache_bytes = sums(os.path.join(d, "cache"))
        self.assertEqual(self.ok("project_size", {"dir": d}), {
            "exists": True, "doc_bytes": os.stat(os.path.join(d, "project.vornd")).st_size,
            "media_bytes": media_bytes, "media_files": media_files, "cache_bytes": cache_bytes})
        # a.mov, b.png, c.wav, empty.txt, file-link and the cache's frame; not x.bin outside.
        self.assertEqual(media_files, 6)
        self.assertTrue(self.ok("project_alive", {"dir": d}))
        os.unlink(os.path.join(d, "project.vornd"))
        self.assertFalse(self.ok("project_alive", {"dir": d}))
        self.assertEqual(self.ok("project_size", {"dir": os.path.join(self.here, "none")}), {
            "exists": False, "doc_bytes": 0, "media_bytes": 0, "media_files": 0,
            "cache_bytes": 0})


def namespaces_work():
    try:
        return subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode == 0
    except OSError:
        return False


def main():
    global OTHER, SMALL
    exe = os.path.abspath(sys.argv[1])
    if os.environ.get(INSIDE) != "1" and namespaces_work():
        env = dict(os.environ, **{INSIDE: "1"})
        sys.exit(subprocess.run(["unshare", "-rm", sys.executable, os.path.abspath(__file__), exe],
                                env=env).returncode)
    inside = os.environ.get(INSIDE) == "1"
    if not inside and os.geteuid() != 0:
        print("0 passed, 0 failed (skipped: no mount namespace and not root)")
        return
    harness.EXE = exe
    OTHER = tempfile.mkdtemp(prefix="vorn-other-")
    SMALL = tempfile.mkdtemp(prefix="vorn-small-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", OTHER], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", SMALL], check=True)
    try:
        sys.argv = sys.argv[:1]
        result = unittest.main(exit=False, verbosity=2).result
    finally:
        for d in (OTHER, SMALL):
            subprocess.run(["umount", d], check=False)
            os.rmdir(d)
    failed = len({getattr(t, "test_case", t).id() for t, _ in result.failures + result.errors})
    print(f"{result.testsRun - failed} passed, {failed} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
