#!/usr/bin/env python3
"""The account key of the real program: an item in GNOME Keyring (stored with secret-tool, the
way a user does) ahead of the 0600 file, the file alone without a session bus, and the secret
store's module never mapped without a bus. The network report shows the
key's last four characters; the key itself never reaches standard error. The model hub's token
a model install is given is kept in the keyring (and only there) for later installs that are given
none, and an empty token forgets it.

Old model providers' API keys are removed from the keyring once per start.

Run inside its own session bus that starts no services on demand:
dbus-run-session --config-file=session-bus.conf -- keystore_test.py EXE SECRETS_DRIVER"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import harness
from harness import Base, Calls, Headless

ATTRS = ["service", "com.mavrel.quorbapp", "kind", "account-key"]
RING_KEY = "sk-ring-9876"
FILE_KEY = "sk-file-1111"


def key_line(report):
    [line] = [l for l in report.splitlines() if l.startswith("ключ: ")]
    return line[len("ключ: "):]


class Ring(Base):
    """A GNOME Keyring of its own on the test's session bus, for the whole class."""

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
        cls.wait_for_the_daemon()

    @classmethod
    def wait_for_the_daemon(cls):
        # The bus starts nothing on demand, so the secrets name is ours once it has an owner.
        ask = ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
               "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"]
        for _ in range(1200):
            if cls.daemon.poll() is not None:
                raise AssertionError(f"the keyring daemon ended with {cls.daemon.returncode}")
            got = subprocess.run(ask, capture_output=True, text=True, timeout=60)
            if "boolean true" in got.stdout:
                return
            time.sleep(0.05)
        raise AssertionError("the keyring daemon never took the secrets name")

    @classmethod
    def tearDownClass(cls):
        cls.daemon.kill()
        cls.daemon.wait()
        shutil.rmtree(cls.ring_root, ignore_errors=True)

    def secret_tool(self, *args, stdin=None):
        return subprocess.run(["secret-tool", *args], input=stdin, env=self.ring_env, text=True,
                              capture_output=True, timeout=60)

    def store(self, key, attrs=ATTRS):
        # The daemon may still be starting: secret-tool then fails and is tried again.
        for _ in range(200):
            if self.secret_tool("store", "--label=Vorn Rozirari test item", *attrs,
                                stdin=key).returncode == 0:
                return
            time.sleep(0.05)
        raise AssertionError("secret-tool store kept failing")

    def clear(self):
        self.secret_tool("clear", *ATTRS)

    def env_with(self, bus):
        env = dict(self.env)
        if bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
        else:
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)  # and XDG_RUNTIME_DIR holds no bus
        return env


class Keystore(Ring):

    def put_file(self, key, mode=0o600):
        folder = os.path.join(self.env["XDG_CONFIG_HOME"], "com.mavrel.quorbapp")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "account.key")
        with open(path, "w") as f:
            f.write(key + "\n")
        os.chmod(path, mode)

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

    def test_the_module_is_mapped_only_with_a_bus(self):
        self.clear()
        self.store(RING_KEY)
        self.put_file(FILE_KEY)
        for bus in (True, False):
            with self.subTest(bus=bus):
                app = harness.Headless(self.env_with(bus))
                try:
                    def maps():
                        with open(f"/proc/{app.proc.pid}/maps") as f:
                            return f.read()
                    # With a bus the start's removal of old provider keys may map it already.
                    if not bus:
                        self.assertNotIn("libsecret", maps())
                        self.assertNotIn("libvorn-secret", maps())
                    status, report = app.call("net_report")
                    self.assertEqual(status, 200)
                    self.assertEqual(key_line(report), "…9876" if bus else "…1111")
                    self.assertEqual("libvorn-secret.so" in maps(), bus)
                    self.assertEqual("libsecret-1" in maps(), bus)
                finally:
                    app.stop()


class LegacyKeys(Ring):
    """Old model providers' API keys, items with the program's service and an "api-key-"
    account, removed once per start; other items stay."""

    LINE = "старые API-ключи удалены из хранилища ОС: "

    def setUp(self):
        super().setUp()
        self.items = [("com.mavrel.quorbapp", "api-key-" + p)
                      for p in ("anthropic", "openai", "gemini", "deepseek", "grok", "mistral")]
        self.items.append(("com.other.app", "api-key-openai"))
        for service, account in self.items:
            self.secret_tool("clear", "service", service, "account", account)

    def put(self, service, account):
        self.store("old-key", ["service", service, "account", account])

    def left(self):
        return [(s, a) for s, a in self.items
                if self.secret_tool("lookup", "service", s, "account", a).returncode == 0]

    def purge(self, bus=True):
        """One run of the removal to its end: what it wrote to standard error."""
        p = subprocess.run([DRIVER], env=self.env_with(bus), capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stderr

    def test_the_listed_providers_keys_go_once(self):
        for item in [("com.mavrel.quorbapp", "api-key-grok"),
                     ("com.mavrel.quorbapp", "api-key-openai"),
                     ("com.mavrel.quorbapp", "api-key-mistral"),
                     ("com.other.app", "api-key-openai")]:
            self.put(*item)
        self.assertEqual(self.purge(), self.LINE + "openai, grok\n")
        self.assertEqual(self.left(), [("com.mavrel.quorbapp", "api-key-mistral"),
                                       ("com.other.app", "api-key-openai")])
        self.assertEqual(self.purge(), "")

    def test_without_a_session_bus_nothing_is_asked(self):
        self.put("com.mavrel.quorbapp", "api-key-gemini")
        self.assertEqual(self.purge(bus=False), "")
        self.assertIn(("com.mavrel.quorbapp", "api-key-gemini"), self.left())
        self.assertEqual(self.purge(), self.LINE + "gemini\n")

    def test_the_program_removes_them_at_start(self):
        self.put("com.mavrel.quorbapp", "api-key-anthropic")
        self.put("com.mavrel.quorbapp", "api-key-deepseek")
        proc = subprocess.Popen([harness.EXE, "--headless"], env=self.env_with(True),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            for line in proc.stderr:
                if line.startswith(self.LINE):
                    break
            self.assertEqual(line, self.LINE + "anthropic, deepseek\n")
            self.assertEqual(self.left(), [])
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()


class KeptFromThePage(Ring):
    """The key the user pastes into the settings: kept in the keyring where a bus is there, else in
    the 0600 file; only its tail comes back; removed from both places; never in an answer, a
    file of the program's or standard error."""

    PASTED = "  sk-pasted-5533\n"
    put_file = Keystore.put_file
    report = Keystore.report

    def lookup(self):
        p = self.secret_tool("lookup", *ATTRS)
        return p.stdout if p.returncode == 0 else None

    def key_file(self):
        return os.path.join(self.env["XDG_CONFIG_HOME"], "com.mavrel.quorbapp", "account.key")

    def test_set_shows_the_tail_and_removes(self):
        for bus, place in ((True, "secret"), (False, "file")):
            with self.subTest(bus=bus):
                self.clear()
                if os.path.exists(self.key_file()):
                    os.remove(self.key_file())
                app = harness.Headless(self.env_with(bus))
                try:
                    self.assertEqual(app.call("account_key_state"), (200, {"tail": None, "place": None}))
                    for bad, code in (("   ", "account:empty"), ("sk-a\nsk-b", "account:bad"), ("x" * 513, "account:bad")):
                        self.assertEqual(app.call("account_key_set", {"key": bad}), (400, code))
                    answer = app.call("account_key_set", {"key": self.PASTED})
                    self.assertEqual(answer, (200, {"tail": "…5533", "place": place}))
                    if bus:
                        self.assertEqual(self.lookup(), "sk-pasted-5533")
                        self.assertFalse(os.path.exists(self.key_file()))
                    else:
                        self.assertEqual(harness.read(self.key_file()), "sk-pasted-5533\n")
                        self.assertEqual(os.stat(self.key_file()).st_mode & 0o777, 0o600)
                    self.assertEqual(key_line(app.call("net_report")[1]), "…5533")
                    # Kept where the next start reads it.
                    self.assertEqual(self.report(self.env_with(bus)), "…5533")
                    self.assertEqual(app.call("account_key_clear"), (200, {"tail": None, "place": None}))
                    self.assertIsNone(self.lookup())
                    self.assertFalse(os.path.exists(self.key_file()))
                    self.assertEqual(key_line(app.call("net_report")[1]), "нет")
                finally:
                    app.stop()
                # Removed, the key is in no file of the program's folders (its logs included).
                for folder, _, names in os.walk(self.root):
                    for name in names:
                        path = os.path.join(folder, name)
                        if os.path.isfile(path):
                            self.assertNotIn(b"sk-pasted-5533", harness.read(path, "rb"), path)

    def test_a_key_set_without_a_bus_replaces_a_file_others_can_read(self):
        # A file of the wrong rights counts as none; the new key is written 0600 in its place.
        self.clear()
        self.put_file(FILE_KEY, 0o644)
        app = harness.Headless(self.env_with(False))
        try:
            self.assertEqual(app.call("account_key_state"), (200, {"tail": None, "place": None}))
            self.assertEqual(app.call("account_key_set", {"key": "sk-new-7777"}), (200, {"tail": "…7777", "place": "file"}))
            self.assertEqual(os.stat(self.key_file()).st_mode & 0o777, 0o600)
        finally:
            app.stop()


HUB_ATTRS = ["service", "com.mavrel.quorbapp", "kind", "hub-token"]
HUB_TOKEN = "hf_kept_4242"
REV = "0123456789abcdef0123456789abcdef01234567"


class HubToken(Ring, Calls):
    """Installs of a model whose hub source wants a token, with and without the keyring."""

    call_timeout = 300

    def setUp(self):
        super().setUp()
        self.store("probe", HUB_ATTRS)  # the keyring answers before the program asks it
        self.secret_tool("clear", *HUB_ATTRS)
        self.peer = harness.start_peer(self)
        self.storage = os.path.join(self.root, "storage")
        self.weights = os.urandom(20_000)
        self.path = f"/gated/chat/resolve/{REV}/chat.gguf"
        self.peer.file("/_gate/gated/chat", HUB_TOKEN.encode(), host="hub.test")
        self.peer.file("/_gated" + self.path, self.weights, host="hub.test")
        hub = self.peer.url("hub.test", "")
        cat = {"hub": hub, "models": [
            {"id": "chat", "label": "Чат", "role": "llm", "manual_url": "https://hub.test/gated/chat",
             "assets": [{"path": "chat.gguf", "url": hub + self.path,
                         "sha256": hashlib.sha256(self.weights).hexdigest(),
                         "size": len(self.weights), "file_size": len(self.weights)}]}]}
        self.catalogue = os.path.join(self.root, "catalogue.json")
        harness.write(self.catalogue, json.dumps(cat))
        self.app = None
        self.addCleanup(lambda: self.app and self.app.stop())

    def restart(self, bus=True):
        """A fresh program, so nothing of an earlier run's memory is left."""
        if self.app:
            self.app.stop()
        self.app = Headless(self.peer.env(self.env_with(bus), catalogue=self.catalogue))
        self.assertIsNone(self.ok("init_storage_root", {"path": self.storage}))

    def kept(self):
        p = self.secret_tool("lookup", *HUB_ATTRS)
        return p.stdout if p.returncode == 0 else None

    def install(self, **args):
        """(ok, answer) of one install of the model, its folder removed first; and the
        Authorization headers the hub saw for it."""
        self.ok("model_remove", {"id": "chat"})
        before = len(self.peer.requests(self.path))
        status, value = self.call("model_install", {"id": "chat", **args})
        seen = [[v for k, v in r["headers"] if k.lower() == "authorization"]
                for r in self.peer.requests(self.path)[before:]]
        return status == 200, value, seen

    def assert_refused(self, got):
        ok, value, seen = got
        self.assertFalse(ok)
        self.assertTrue(value.startswith("Источник закрыт доступом (401)"), value)
        self.assertEqual(seen, [[]])

    def test_a_given_token_is_kept_in_the_keyring_and_used_when_none_is_given(self):
        self.restart()
        self.assert_refused(self.install())  # nothing kept yet
        ok, value, seen = self.install(token=f" {HUB_TOKEN} ")
        self.assertTrue(ok, value)
        self.assertEqual(seen, [[f"Bearer {HUB_TOKEN}"]])
        self.assertEqual(self.kept(), HUB_TOKEN)
        # Another run of the program, given no token (missing or null): the kept one goes.
        self.restart()
        for args in ({}, {"token": None}):
            with self.subTest(args=args):
                ok, value, seen = self.install(**args)
                self.assertTrue(ok, value)
                self.assertEqual(seen, [[f"Bearer {HUB_TOKEN}"]])
        self.assertEqual(harness.sha256sum(os.path.join(self.storage, "files", "_models", "chat",
                                                        "chat.gguf")),
                         hashlib.sha256(self.weights).hexdigest())
        # A newer token replaces the kept one.
        self.assertFalse(self.install(token="hf_other")[0])
        self.assertEqual(self.kept(), "hf_other")
        # The token lies in no file of the program's folders nor in the network log.
        self.install(token=HUB_TOKEN)
        for folder, _, names in os.walk(self.root):
            for name in names:
                path = os.path.join(folder, name)
                if os.path.isfile(path) and not path.startswith(os.path.join(self.root, "peer")):
                    with self.subTest(file=path):
                        self.assertNotIn(HUB_TOKEN.encode(), harness.read(path, "rb"))
        self.assertNotIn(HUB_TOKEN, self.ok("net_report"))

    def test_an_empty_token_forgets_the_kept_one(self):
        self.restart()
        for empty in ("", "   "):
            with self.subTest(token=empty):
                self.store(HUB_TOKEN, HUB_ATTRS)
                self.assertEqual(self.kept(), HUB_TOKEN)
                self.assert_refused(self.install(token=empty))
                self.assertIsNone(self.kept())
                self.assert_refused(self.install())

    def test_a_token_stored_by_the_user_counts_and_without_a_bus_nothing_is_kept(self):
        # Stored with secret-tool, the way a user does, with a trailing line break.
        self.store(HUB_TOKEN + "\n", HUB_ATTRS)
        self.restart()
        ok, value, seen = self.install()
        self.assertTrue(ok, value)
        self.assertEqual(seen, [[f"Bearer {HUB_TOKEN}"]])
        # No session bus: the keyring is neither read nor written, a given token still works.
        self.secret_tool("clear", *HUB_ATTRS)
        self.restart(bus=False)
        ok, value, seen = self.install(token=HUB_TOKEN)
        self.assertTrue(ok, value)
        self.assertEqual(seen, [[f"Bearer {HUB_TOKEN}"]])
        self.assertIsNone(self.kept())
        self.store(HUB_TOKEN, HUB_ATTRS)
        self.assert_refused(self.install())


if __name__ == "__main__":
    DRIVER = os.path.abspath(sys.argv.pop(2))
    harness.main()
