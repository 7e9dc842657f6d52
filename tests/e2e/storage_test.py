#!/usr/bin/env python3
"""Drives the real executable: the storage root, places and pickers and the device lock, with
state in temporary XDG folders. The unprivileged-user and full-disk cases need root."""
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

EXE = None
IS_ROOT = os.geteuid() == 0
NEEDS_ROOT = "needs root (setpriv to another user, mounting a tmpfs)"
DATA_ID = "com.mavrel.quorbapp"


def env_for(root):
    env = dict(os.environ)
    for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                      ("XDG_RUNTIME_DIR", "run")):
        path = os.path.join(root, sub)
        os.makedirs(path, exist_ok=True)
        env[name] = path
    env.pop("VORN_IPC_PORT", None)
    env.pop("VORN_HEADLESS_DIALOGS", None)
    return env


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def write(path, content, mode="w"):
    with open(path, mode) as f:
        f.write(content)


def _has_passwd(pwd, uid):
    try:
        pwd.getpwuid(uid)
        return True
    except KeyError:
        return False


class Base(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vorn-e2e-storage-")
        self.env = env_for(self.root)
        self.data = os.path.join(self.env["XDG_DATA_HOME"], DATA_ID)
        self.config = os.path.join(self.data, "config.json")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def invoke(self, name, args=None, env=None, prefix=()):
        cmd = [*prefix, EXE, "--invoke", name]
        if args is not None:
            cmd.append(json.dumps(args))
        p = subprocess.run(cmd, env=env or self.env, capture_output=True, text=True, timeout=60)
        lines = p.stdout.strip().splitlines()
        self.assertEqual(len(lines), 1, p.stdout + p.stderr)
        return p.returncode, json.loads(lines[0])

    def init_root(self, path):
        self.assertEqual(self.invoke("init_storage_root", {"path": path}), (0, {"ok": None}))


class StorageRootTest(Base):
    def test_new_root_is_laid_out_and_recorded(self):
        root = os.path.join(self.root, "new", "deeper", "root")
        self.assertEqual(self.invoke("get_storage_root"), (0, {"ok": None}))
        self.init_root(root)
        for sub in ("backups", "files", "files/_media"):
            self.assertTrue(os.path.isdir(os.path.join(root, sub)), sub)
        self.assertEqual(read(os.path.join(root, "files", "_index.json")), "{}")
        self.assertFalse(os.path.exists(os.path.join(root, ".vorn-write-check.tmp")))
        # The exact layout, with no line break at the end.
        self.assertEqual(read(self.config, "rb"),
                         b'{\n  "storage_root": ' + json.dumps(root).encode() + b'\n}')
        self.assertEqual(self.invoke("get_storage_root"), (0, {"ok": root}))
        self.assertEqual(self.invoke("disk_places")[1]["ok"]["storage"], root)

    def test_config_is_read_strictly(self):
        os.makedirs(self.data, exist_ok=True)
        cases = [
            ('{"storage_root": "/r", "theme": "dark"}', "/r"),
            ('{"storage_root": ""}', ""),
            ('{"storage_root": null}', None),
            ('{"storage_root": "/a", "storage_root": "/b"}', None),
            ('{"storage_root": "/r"} trailing', None),
            ("", None),
        ]
        for content, want in cases:
            with self.subTest(content=content):
                write(self.config, content)
                self.assertEqual(self.invoke("get_storage_root"), (0, {"ok": want}))
        write(self.config, b'{"storage_root": "/r\xff"}', "wb")
        self.assertEqual(self.invoke("get_storage_root"), (0, {"ok": None}))

    def test_allow_asset_path_refuses_what_is_not_a_file(self):
        picture = os.path.join(self.root, "a.png")
        write(picture, "png")
        self.assertEqual(self.invoke("allow_asset_path", {"path": picture}), (0, {"ok": None}))
        for path in (self.root, os.path.join(self.root, "missing.png")):
            with self.subTest(path=path):
                self.assertEqual(self.invoke("allow_asset_path", {"path": path}),
                                 (1, {"err": "файла нет: " + path}))

    @unittest.skipUnless(IS_ROOT, NEEDS_ROOT)
    def test_unprivileged_user_is_denied_and_config_stays(self):
        first = os.path.join(self.root, "first")
        self.init_root(first)
        before = read(self.config, "rb")
        # The other user may pass through the test folders and use its XDG folders, but the
        # folder that would hold the new root belongs to root alone.
        os.chmod(self.root, 0o755)
        for sub in ("home", "data", "config", "run", os.path.join("data", DATA_ID)):
            os.chmod(os.path.join(self.root, sub), 0o777)
        locked = os.path.join(self.root, "locked")
        os.makedirs(locked, mode=0o755)
        target = os.path.join(locked, "root")
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        self.assertEqual(self.invoke("init_storage_root", {"path": target}, prefix=nobody),
                         (1, {"err": "storage:denied"}))
        self.assertFalse(os.path.exists(target))
        self.assertEqual(read(self.config, "rb"), before)
        self.assertEqual(self.invoke("get_storage_root"), (0, {"ok": first}))

    @unittest.skipUnless(IS_ROOT, NEEDS_ROOT)
    def test_full_disk_leaves_the_old_config_whole(self):
        mount = self.env["XDG_DATA_HOME"]
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mount], check=True)
        try:
            first = os.path.join(self.root, "first")
            self.init_root(first)
            before = read(self.config, "rb")
            # Fill the small disk to the last byte.
            fd = os.open(os.path.join(mount, "filler"), os.O_WRONLY | os.O_CREAT)
            try:
                while os.write(fd, b"\0" * 4096) > 0:
                    pass
            except OSError:
                pass
            finally:
                os.close(fd)
            # A root whose record needs more room than the old one frees: control characters
            # take six bytes each in JSON, so a write in place would run out midway.
            second = os.path.join(self.root, *["\x01" * 200] * 15)
            code, out = self.invoke("init_storage_root", {"path": second})
            self.assertEqual(code, 1, out)
            self.assertTrue(out["err"].startswith("No space left on device (os error 28)"), out)
            self.assertEqual(read(self.config, "rb"), before)
            self.assertEqual(json.loads(before), {"storage_root": first})
            self.assertEqual([n for n in os.listdir(self.data) if n.startswith(".tmp")], [])
            self.assertEqual(self.invoke("get_storage_root"), (0, {"ok": first}))
        finally:
            subprocess.run(["umount", mount], check=True)


class DeviceLockTest(Base):
    def setUp(self):
        super().setUp()
        self.storage = os.path.join(self.root, "storage")
        self.init_root(self.storage)
        self.lock = os.path.join(self.storage, ".device-lock.json")

    # The lock's age is read against VORN_LOCK_NOW, so a slow start never moves a case across
    # the two-minute boundary.
    NOW = datetime.datetime(2026, 3, 10, 12, 0, 0, 500000, tzinfo=datetime.timezone.utc)

    def stamp(self, seconds_ago):
        return (self.NOW - datetime.timedelta(seconds=seconds_ago)).isoformat()

    def headless(self):
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import harness
        harness.EXE = EXE
        return harness.Headless(self.env)

    def own_device(self):
        h = self.headless()
        try:
            self.assertEqual(h.call("touch_device_lock"), (200, None))
            return json.loads(read(self.lock))["device"]
        finally:
            h.stop()

    def test_exit_releases_this_runs_lock(self):
        self.assertEqual(self.invoke("touch_device_lock"), (0, {"ok": None}))
        self.assertFalse(os.path.exists(self.lock))

    def test_touch_writes_a_compact_record(self):
        h = self.headless()
        try:
            self.assertEqual(h.call("touch_device_lock"), (200, None))
            text = read(self.lock)
            self.assertEqual(h.call("check_foreign_lock"), (200, None))
        finally:
            h.stop()
        lock = json.loads(text)
        self.assertEqual(list(lock), ["device", "updatedAt", "pid"])
        self.assertEqual(text, json.dumps(lock, separators=(",", ":"), ensure_ascii=False))
        self.assertTrue(lock["updatedAt"].endswith("+00:00"), lock)
        at = datetime.datetime.fromisoformat(lock["updatedAt"])
        age = (datetime.datetime.now(datetime.timezone.utc) - at).total_seconds()
        self.assertLess(abs(age), 30)
        self.assertEqual(self.invoke("get_device_lock"), (0, {"ok": lock}))

    def test_foreign_locks_by_age_and_device(self):
        own = self.own_device()
        self.env["VORN_LOCK_NOW"] = self.NOW.isoformat()
        cases = [
            ("another device, 119 s", "other-mac", self.stamp(119), True),
            ("another device, 120 s", "other-mac", self.stamp(120), False),
            ("another device, in the future", "other-mac", self.stamp(-600), True),
            ("this device, another process", own, self.stamp(1), False),
            ("not a time", "other-mac", "2024-13-01T00:00:00+00:00", False),
        ]
        for what, device, updated, foreign in cases:
            with self.subTest(what):
                lock = {"device": device, "updatedAt": updated, "pid": 999999}
                write(self.lock, json.dumps(lock))
                self.assertEqual(self.invoke("check_foreign_lock"), (0, {"ok": lock if foreign else None}))
                self.assertEqual(self.invoke("get_device_lock"), (0, {"ok": lock}))

    def test_lenient_and_broken_records(self):
        write(self.lock, json.dumps({"updatedAt": self.stamp(5), "device": "pc", "extra": 1}))
        code, out = self.invoke("get_device_lock")
        self.assertEqual(out["ok"]["pid"], 0)
        self.assertEqual(list(out["ok"]), ["device", "updatedAt", "pid"])
        for broken in ('{"device":"pc"}', '{"device":"pc","updatedAt":"x"} x',
                       '{"device":"pc","device":"pc","updatedAt":"x"}', "not json"):
            with self.subTest(broken=broken):
                write(self.lock, broken)
                self.assertEqual(self.invoke("get_device_lock"), (0, {"ok": None}))
                self.assertEqual(self.invoke("check_foreign_lock"), (0, {"ok": None}))

    def test_without_a_root(self):
        os.remove(self.config)
        self.assertEqual(self.invoke("touch_device_lock"), (1, {"err": "storage root not set"}))
        self.assertEqual(self.invoke("get_device_lock"), (0, {"ok": None}))
        self.assertEqual(self.invoke("check_foreign_lock"), (0, {"ok": None}))


class PlacesAndPickersTest(Base):
    def test_disk_places(self):
        home = self.env["HOME"]
        code, out = self.invoke("disk_places")
        places = out["ok"]
        self.assertEqual(list(places), ["storage", "desktop", "downloads", "home", "drives"])
        self.assertEqual(places["storage"], None)
        self.assertEqual(places["home"], home)
        self.assertEqual(places["desktop"], os.path.join(home, "Desktop"))
        self.assertEqual(places["downloads"], os.path.join(home, "Downloads"))
        drives = places["drives"]
        self.assertEqual(drives[0], "/")
        self.assertEqual(drives[1:], sorted(drives[1:], key=lambda s: s.encode()))
        user = os.environ.get("USER", "")
        want = []
        for folder in ("/media/" + user, "/run/media/" + user, "/mnt"):
            if user or folder == "/mnt":
                try:
                    want += [os.path.join(folder, n) for n in os.listdir(folder)]
                except OSError:
                    pass
        self.assertEqual(drives[1:], sorted(want, key=lambda s: s.encode()))

        write(os.path.join(self.env["XDG_CONFIG_HOME"], "user-dirs.dirs"),
              '# xdg-user-dirs\nXDG_DESKTOP_DIR="$HOME/Рабочий стол"\nXDG_DOWNLOAD_DIR="/srv/загрузки"\n')
        places = self.invoke("disk_places")[1]["ok"]
        self.assertEqual(places["desktop"], os.path.join(home, "Рабочий стол"))
        self.assertEqual(places["downloads"], "/srv/загрузки")

    @unittest.skipUnless(IS_ROOT, NEEDS_ROOT)
    def test_disk_places_without_a_home(self):
        import pwd
        uid = next(u for u in range(54321, 60000) if not _has_passwd(pwd, u))
        os.chmod(self.root, 0o755)
        for sub in ("data", "config", "run"):
            os.chmod(os.path.join(self.root, sub), 0o777)
        env = {k: v for k, v in self.env.items() if k != "HOME"}
        stranger = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]
        code, out = self.invoke("disk_places", env=env, prefix=stranger)
        self.assertEqual(code, 0, out)
        places = out["ok"]
        self.assertEqual((places["desktop"], places["downloads"], places["home"]), (None, None, None))
        self.assertEqual(places["drives"][0], "/")

    def pick(self, answers, name, args):
        script = os.path.join(self.root, "dialogs.json")
        write(script, json.dumps(answers))
        env = dict(self.env, VORN_HEADLESS_DIALOGS=script)
        return self.invoke(name, args, env=env)

    def test_dialog_answers(self):
        cases = [
            (["/chosen/Папка"], "/chosen/Папка"),
            (["file:///chosen/a%20b"], "/chosen/a b"),
            ([None], None),
            ([], None),
        ]
        for answers, want in cases:
            for name, args in (("pick_directory", {"title": "Куда сохранить"}),
                               ("pick_save_file", {"defaultName": "кадр.png", "ext": "PNG"})):
                with self.subTest(name=name, answers=answers):
                    self.assertEqual(self.pick(answers, name, args), (0, {"ok": want}))
        code, out = self.invoke("pick_save_file", {"ext": "png"})
        self.assertEqual(code, 1)
        self.assertIn("defaultName", out["err"])


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    if not IS_ROOT:
        print("skipping the unprivileged-user and full-disk cases: " + NEEDS_ROOT)
    result = unittest.main(exit=False, verbosity=2).result
    failed = len(result.failures) + len(result.errors)
    print(f"{result.testsRun - failed} passed, {failed} failed")
    sys.exit(1 if failed else 0)
