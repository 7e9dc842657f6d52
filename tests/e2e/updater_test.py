#!/usr/bin/env python3
"""The updater plugin against the local peer: a release signed with the build's own key installs
beside the installed tree; a bad or missing signature, a cut download or a closed folder installs
nothing."""
import fcntl
import glob
import io
import json
import os
import shutil
import stat
import subprocess
import tarfile
import threading

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
KEY_SCRIPT = os.path.join(HERE, os.pardir, os.pardir, "scripts", "updater_key.py")
VERSION = "0.9.300"
ARCHIVE_PATH = f"/vorn-{VERSION}.tar.gz"


def proc_args(pid):
    """The command line of a running process, as its arguments; none once it is gone."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0")]
    except OSError:
        return []


class UpdaterTest(harness.Base, harness.Calls):
    def setUp(self):
        super().setUp()
        build = os.path.dirname(harness.EXE)
        self.key_folder = os.path.join(build, "updater-key")
        self.peer = harness.start_peer(self)
        # An installed tree: the program, its modules and the marker.
        self.parent = os.path.join(self.root, "opt")
        self.tree = os.path.join(self.parent, "vorn")
        self.make_tree(self.tree, "installed")
        self.exe = os.path.join(self.tree, os.path.basename(harness.EXE))
        self.app = None

    def tearDown(self):
        if self.app:
            self.app.stop()
        subprocess.run(["umount", self.parent], capture_output=True)
        os.chmod(self.parent, 0o755)
        super().tearDown()

    def make_tree(self, folder, label, runnable=True):
        """The program's tree; a release's tree only needs a file in the program's place."""
        build = os.path.dirname(harness.EXE)
        os.makedirs(folder)
        if runnable:
            for path in [harness.EXE] + glob.glob(os.path.join(build, "libvorn-*.so")):
                target = os.path.join(folder, os.path.basename(path))
                try:
                    os.link(path, target)  # the install renames folders, never these files
                except OSError:
                    shutil.copy2(path, target)
        else:
            harness.write(os.path.join(folder, os.path.basename(harness.EXE)), "#!/bin/sh\n")
        harness.write(os.path.join(folder, ".vorn-tree"), "")
        harness.write(os.path.join(folder, "release.txt"), label)

    def release(self, label=VERSION, runnable=False):
        staging = os.path.join(self.root, "release-" + label)
        self.make_tree(os.path.join(staging, "vorn"), label, runnable)
        archive = os.path.join(self.root, f"vorn-{label}.tar.gz")
        with tarfile.open(archive, "w:gz", compresslevel=1) as t:
            t.add(os.path.join(staging, "vorn"), arcname="vorn")
        with open(archive, "rb") as f:
            return archive, f.read()

    def sign(self, path):
        return subprocess.run(["python3", KEY_SCRIPT, self.key_folder, "sign", path],
                              capture_output=True, text=True, check=True).stdout.strip()

    def offer(self, signature, url=None):
        self.peer.answer(f"/v1/updater/linux/x86_64/0.9.296", method="GET", json={
            "version": VERSION, "notes": "Исправления", "pub_date": "2026-12-01T00:00:00Z",
            "platforms": {"linux-x86_64": {"signature": signature,
                                           "url": url or self.peer.url("releases.test", ARCHIVE_PATH)},
                          "windows-x86_64": {"signature": "x", "url": "https://x/a.msi"}}})

    def start(self):
        env = self.peer.env(self.env)
        harness_exe = harness.EXE
        harness.EXE = self.exe
        try:
            self.app = harness.Headless(env)
        finally:
            harness.EXE = harness_exe
        self.events = harness.Events(self.app)
        self.addCleanup(self.events.close)

    def plugin(self, command, args=None):
        return self.app.call("plugin:updater|" + command, args or {})

    def installed_label(self):
        return harness.read(os.path.join(self.tree, "release.txt"))

    def test_a_signed_release_installs_and_keeps_the_old_tree(self):
        archive, data = self.release(runnable=True)
        self.peer.file(ARCHIVE_PATH, data, host="releases.test")
        self.offer(self.sign(archive))
        self.start()
        found = self.ok("plugin:updater|check", {})
        self.assertEqual((found["version"], found["currentVersion"], found["body"]),
                         (VERSION, "0.9.296", "Исправления"))
        self.assertIsNone(self.ok("plugin:updater|download_and_install", {"rid": found["rid"]}))
        self.assertEqual(self.installed_label(), VERSION)
        [old] = glob.glob(self.tree + ".old-*")
        self.assertEqual(harness.read(os.path.join(old, "release.txt")), "installed")
        steps = [e["event"] for e in self.events.of("updater-download")]
        self.assertEqual((steps[0], steps[-1]), ("Started", "Finished"))
        started = self.events.of("updater-download")[0]
        self.assertEqual(started["data"]["contentLength"], len(data))
        received = sum(e["data"]["chunkLength"] for e in self.events.of("updater-download")
                       if e["event"] == "Progress")
        self.assertEqual(received, len(data))
        # Nothing was left beside the tree but the old one, and it goes at the next start.
        self.assertEqual(sorted(os.listdir(self.parent)), sorted(["vorn", os.path.basename(old)]))
        self.app.stop()
        self.app = None
        self.start()
        self.ok("legal_state")
        self.assertFalse(os.path.exists(old))

    def stagings(self):
        return sorted(n for n in os.listdir(self.parent) if n.startswith(".vorn.update-"))

    def test_an_install_killed_half_way_leaves_nothing_for_good(self):
        # A release large enough that its unpacking can be caught under way.
        archive, data = self.release()
        with tarfile.open(archive, "w:gz", compresslevel=1) as t:
            t.add(os.path.join(self.root, "release-" + VERSION, "vorn"), arcname="vorn")
            info = tarfile.TarInfo("vorn/big.bin")
            big = os.urandom(64 << 20)
            info.size = len(big)
            t.addfile(info, io.BytesIO(big))
        with open(archive, "rb") as f:
            data = f.read()
        self.peer.file(ARCHIVE_PATH, data, host="releases.test")
        self.offer(self.sign(archive))
        self.start()
        found = self.ok("plugin:updater|check", {})
        self.assertIsNone(self.ok("plugin:updater|download", {"rid": found["rid"]}))
        caught = False

        def install():
            try:
                self.app.call("plugin:updater|install", {"rid": found["rid"]})
            except OSError:  # killed under the call
                pass
        for _ in range(20):
            call = threading.Thread(target=install, daemon=True)
            call.start()
            while call.is_alive() and not self.stagings():
                pass
            if self.stagings():
                self.app.proc.kill()
                caught = True
            call.join()
            if caught:
                break
            self.restore_tree()
        self.assertTrue(caught, "the install was never caught unpacking")
        self.app.stop()
        self.app = None
        # The unpacking child may outlive the program; it ends on its own.
        harness.wait_for("the unpacking to end", lambda: not any(
            self.stagings()[0] in arg for pid in os.listdir("/proc") if pid.isdigit()
            for arg in proc_args(pid)))
        self.assertEqual(len(self.stagings()), 1)
        # The next start takes it away.
        self.start()
        self.ok("legal_state")
        self.assertEqual(self.stagings(), [])
        # So does an update check; a folder another install holds stays.
        stale = os.path.join(self.parent, ".vorn.update-stale1")
        held = os.path.join(self.parent, ".vorn.update-held01")
        os.makedirs(os.path.join(stale, "vorn"))
        os.makedirs(held)
        fd = os.open(held, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            self.ok("plugin:updater|check", {})
            self.assertEqual(self.stagings(), [".vorn.update-held01"])
        finally:
            os.close(fd)

    def restore_tree(self):
        """The installed tree as it was, should an install have got to its end."""
        if self.installed_label() != "installed":
            for old in glob.glob(self.tree + ".old-*"):
                shutil.rmtree(self.tree)
                os.rename(old, self.tree)

    def test_nothing_installs_without_a_good_signature(self):
        archive, data = self.release()
        other, _ = self.release("other")
        self.peer.file(ARCHIVE_PATH, data, host="releases.test")
        tampered = bytearray(data)
        tampered[len(data) // 2] ^= 1
        cases = [
            ("signature of another file", self.sign(other), data),
            ("file changed after signing", self.sign(archive), bytes(tampered)),
            ("not a signature", "bm90IGEgc2lnbmF0dXJl", data),
        ]
        self.start()
        for what, signature, served in cases:
            with self.subTest(what):
                self.peer.file(ARCHIVE_PATH, served, host="releases.test")
                self.offer(signature)
                found = self.ok("plugin:updater|check", {})
                err = self.err("plugin:updater|download_and_install", {"rid": found["rid"]})
                self.assertTrue(err.startswith("подпись обновления не принята"), err)
                self.assertEqual(self.installed_label(), "installed")
                self.assertEqual(glob.glob(self.tree + ".*"), [])
                # The scripted offer is replaced for the next case.
                self.peer.reset()

    def test_a_missing_signature_is_no_update(self):
        self.start()
        self.offer("   ")
        err = self.err("plugin:updater|check", {})
        self.assertIn("нет подписанной сборки", err)

    def test_a_cut_download_resumes(self):
        archive, data = self.release()
        self.peer.file(ARCHIVE_PATH, data, host="releases.test")
        self.peer.fault(ARCHIVE_PATH, "cut", after=len(data) // 3)
        self.offer(self.sign(archive))
        self.start()
        found = self.ok("plugin:updater|check", {})
        err = self.err("plugin:updater|download", {"rid": found["rid"]})
        self.assertTrue(err.startswith("обновление не скачано"), err)
        self.assertEqual(self.installed_label(), "installed")
        self.assertIsNone(self.ok("plugin:updater|download", {"rid": found["rid"]}))
        ranges = [dict((k.lower(), v) for k, v in r["headers"]).get("range")
                  for r in self.peer.requests(ARCHIVE_PATH)]
        self.assertEqual(ranges[0], None)
        self.assertTrue(ranges[-1] and ranges[-1].startswith("bytes="), ranges)
        self.assertIsNone(self.ok("plugin:updater|install", {"rid": found["rid"]}))
        self.assertEqual(self.installed_label(), VERSION)

    def test_a_closed_folder_installs_nothing(self):
        archive, data = self.release()
        self.peer.file(ARCHIVE_PATH, data, host="releases.test")
        self.offer(self.sign(archive))
        self.start()
        found = self.ok("plugin:updater|check", {})
        os.chmod(self.parent, stat.S_IRUSR | stat.S_IXUSR)
        if os.access(self.parent, os.W_OK):
            # A user who may write anywhere meets a read-only file system instead.
            mounted = subprocess.run(["mount", "--bind", self.parent, self.parent],
                                     capture_output=True).returncode == 0
            if not mounted:
                self.skipTest("the folder cannot be closed to this user")
            if subprocess.run(["mount", "-o", "remount,bind,ro", self.parent],
                              capture_output=True).returncode != 0:
                self.skipTest("no read-only mount here")
        err = self.err("plugin:updater|download_and_install", {"rid": found["rid"]})
        self.assertIn("нет права записи в папку программы", err)
        self.assertEqual(self.peer.requests(ARCHIVE_PATH), [])
        self.assertEqual(self.installed_label(), "installed")

    def test_a_program_outside_an_installed_tree_installs_nothing(self):
        app = harness.Headless(self.peer.env(self.env))
        self.addCleanup(app.stop)
        self.offer(self.sign(self.release()[0]))
        status, found = app.call("plugin:updater|check", {})
        self.assertEqual(status, 200)
        status, err = app.call("plugin:updater|download_and_install", {"rid": found["rid"]})
        self.assertEqual(status, 400)
        self.assertIn("не из своей папки установки", err)


if __name__ == "__main__":
    harness.main()
