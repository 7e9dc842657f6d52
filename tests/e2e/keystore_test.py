#!/usr/bin/env python3
"""The account key of the real program: an item in GNOME Keyring (stored with secret-tool, the
way a user does) ahead of the 0600 file, the file alone without a session bus, and the secret
store's module mapped only once a key is looked up with a bus there. The network report shows the
key's last four characters; the key itself never reaches standard error.

Run inside its own session bus: dbus-run-session -- keystore_test.py EXE"""
import json
import os
import shutil
import subprocess
import tempfile
import time

import harness
from harness import Base

ATTRS = ["service", "com.mavrel.quorbapp", "kind", "account-key"]
RING_KEY = "sk-ring-9876"
FILE_KEY = "sk-file-1111"


def key_line(report):
    [line] = [l for l in report.splitlines() if l.startswith("ключ: ")]
    return line[len("ключ: "):]


class Keystore(Base):
    @classmethod
    def setUpClass(cls):
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            raise AssertionError("run inside dbus-run-session")
        cls.ring_root = tempfile.mkdtemp(prefix="vorn-ring-")
        cls.ring_env = harness.env_for(cls.ring_root)
        cls.ring_env["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
        cls.daemon = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=cls.ring_env)
        cls.daemon.stdin.write(b"test-password")
        cls.daemon.stdin.close()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.kill()
        cls.daemon.wait()
        shutil.rmtree(cls.ring_root, ignore_errors=True)

    def secret_tool(self, *args, stdin=None):
        return subprocess.run(["secret-tool", *args], input=stdin, env=self.ring_env, text=True,
                              capture_output=True, timeout=60)

    def store(self, key):
        # The daemon may still be starting: secret-tool then fails and is tried again.
        for _ in range(200):
            if self.secret_tool("store", "--label=Vorn Rozirari account key", *ATTRS,
                                stdin=key).returncode == 0:
                return
            time.sleep(0.05)
        raise AssertionError("secret-tool store kept failing")

    def clear(self):
        self.secret_tool("clear", *ATTRS)

    def put_file(self, key, mode=0o600):
        folder = os.path.join(self.env["XDG_CONFIG_HOME"], "com.mavrel.quorbapp")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "account.key")
        with open(path, "w") as f:
            f.write(key + "\n")
        os.chmod(path, mode)

    def env_with(self, bus):
        env = dict(self.env)
        if bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
        else:
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)  # and XDG_RUNTIME_DIR holds no bus
        return env

    def report(self, env):
        p = subprocess.run([harness.EXE, "--invoke", "net_report"], env=env, text=True,
                           capture_output=True, timeout=120)
        self.assertNotIn(RING_KEY, p.stderr)
        self.assertNotIn(FILE_KEY, p.stderr)
        return key_line(json.loads(p.stdout)["ok"])

    def test_where_the_key_comes_from(self):
        cases = [
            ("keyring ahead of the file", True, True, FILE_KEY, 0o600, "…9876"),
            ("keyring alone", True, True, None, 0o600, "…9876"),
            ("no item: the file", True, False, FILE_KEY, 0o600, "…1111"),
            ("no item, a file others can read", True, False, FILE_KEY, 0o644, "нет"),
            ("no bus: the file, not the keyring", False, True, FILE_KEY, 0o600, "…1111"),
            ("no bus, no file", False, True, None, 0o600, "нет"),
        ]
        for what, bus, ring, file_key, mode, want in cases:
            with self.subTest(what):
                self.clear()
                if ring:
                    self.store(RING_KEY)
                path = os.path.join(self.env["XDG_CONFIG_HOME"], "com.mavrel.quorbapp",
                                    "account.key")
                if os.path.exists(path):
                    os.remove(path)
                if file_key:
                    self.put_file(file_key, mode)
                self.assertEqual(self.report(self.env_with(bus)), want)

    def test_the_module_is_mapped_only_for_a_lookup_with_a_bus(self):
        self.clear()
        self.store(RING_KEY)
        self.put_file(FILE_KEY)
        for bus, mapped_after in ((True, True), (False, False)):
            with self.subTest(bus=bus):
                app = harness.Headless(self.env_with(bus))
                try:
                    maps = lambda: open(f"/proc/{app.proc.pid}/maps").read()
                    self.assertNotIn("libsecret", maps())
                    self.assertNotIn("libvorn-secret", maps())
                    status, report = app.call("net_report")
                    self.assertEqual(status, 200)
                    self.assertEqual(key_line(report), "…9876" if bus else "…1111")
                    self.assertEqual("libvorn-secret.so" in maps(), mapped_after)
                    self.assertEqual("libsecret-1" in maps(), mapped_after)
                finally:
                    app.stop()


if __name__ == "__main__":
    harness.main()
