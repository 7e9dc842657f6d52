#!/usr/bin/env python3
"""Drives the shell and plugin commands of the real executable through its --headless bridge.

The desktop around it is a temporary one: XDG folders, no session bus, and a stand-in default
application that only writes down what it was asked to open."""
import http.client
import json
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import harness

ID = "com.mavrel.quorbapp"
FAKE_APP = "vorn-fake-open.desktop"
HANDLED = ["x-scheme-handler/mailto", "x-scheme-handler/tel", "x-scheme-handler/http",
           "x-scheme-handler/https", "text/plain", "inode/directory"]


def make_desktop(root):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "VORN_IPC_PORT")}
    for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                      ("XDG_RUNTIME_DIR", "run"), ("XDG_CACHE_HOME", "cache")):
        path = os.path.join(root, sub)
        os.makedirs(path, exist_ok=True)
        env[name] = path
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(root, "no-bus")
    env["XDG_DATA_DIRS"] = "/usr/share"
    env["XDG_CONFIG_DIRS"] = os.path.join(root, "etc-xdg")
    log = os.path.join(root, "opened.log")
    script = os.path.join(root, "fake-open")
    with open(script, "w") as f:
        f.write('#!/bin/sh\nfor a in "$@"; do printf "%%s\\n" "$a" >> "%s"; done\n' % log)
    os.chmod(script, 0o755)
    apps = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps)
    with open(os.path.join(apps, FAKE_APP), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Fake opener\nNoDisplay=true\n"
                'Exec="%s" %%U\nMimeType=%s;\n' % (script, ";".join(HANDLED)))
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n" + "".join(f"{m}={FAKE_APP}\n" for m in HANDLED))
    return env, log


# A stand-in session bus peer: a notification service and a file manager that write down each
# call. Runs under the system Python, which has GObject introspection.
FAKE_SERVICES = r"""
import json, sys
from gi.repository import Gio, GLib
log = open(sys.argv[2], "a", buffering=1)
XML = '''<node>
<interface name="org.freedesktop.Notifications">
 <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
  <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
  <arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
  <arg type="u" direction="out"/></method>
 <method name="GetCapabilities"><arg type="as" direction="out"/></method>
 <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
  <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
</interface>
<interface name="org.freedesktop.FileManager1">
 <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>'''
REPLIES = {"Notify": GLib.Variant("(u)", (7,)), "GetCapabilities": GLib.Variant("(as)", (["body"],)),
           "GetServerInformation": GLib.Variant("(ssss)", ("fake", "vorn", "1", "1.2")), "ShowItems": None}
def on_call(conn, sender, path, iface, method, params, invocation):
    log.write(json.dumps([method, params.unpack()]) + "\n")
    invocation.return_value(REPLIES[method])
conn = Gio.DBusConnection.new_for_address_sync(
    sys.argv[1], Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    None, None)
info = Gio.DBusNodeInfo.new_for_xml(XML)
conn.register_object("/org/freedesktop/Notifications", info.interfaces[0], on_call, None, None)
conn.register_object("/org/freedesktop/FileManager1", info.interfaces[1], on_call, None, None)
for name in ("org.freedesktop.Notifications", "org.freedesktop.FileManager1"):
    conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                   GLib.Variant("(su)", (name, 4)), None, Gio.DBusCallFlags.NONE, -1, None)
print("ready", flush=True)
GLib.MainLoop().run()
"""


def opened_before_marker(case, h, log, root):
    """Opens a plain file and waits until the stand-in application got it; answers what else it
    was handed. A launch started by an earlier call would be in the log by then."""
    marker = os.path.join(root, "marker.txt")
    open(marker, "w").close()
    case.assertEqual(h.call("plugin:opener|open_path", {"path": marker}), (200, None))
    forms = {marker, "file://" + marker}
    deadline = time.time() + 30
    while time.time() < deadline:
        if os.path.exists(log):
            with open(log) as f:
                lines = f.read().splitlines()
            if forms & set(lines):
                return [line for line in lines if line not in forms]
        time.sleep(0.05)
    case.fail("the marker file was never opened")


def have_bus_tools():
    if not shutil.which("dbus-daemon") or not os.path.exists("/usr/bin/python3"):
        return False
    return subprocess.run(["/usr/bin/python3", "-c", "from gi.repository import Gio"],
                          capture_output=True).returncode == 0


def acl(name):
    return "Command " + name + " not allowed by ACL"


def desktop_exec_argv(value):
    """Exec of a desktop entry as a program's argument list: string escapes, then quoting."""
    value = re.sub(r"\\(.)", lambda m: {"s": " ", "n": "\n", "t": "\t", "r": "\r"}.get(m.group(1), m.group(1)),
                   value.replace("\\\\", "\x00")).replace("\x00", "\\")
    return [a.replace("%%", "%") for a in shlex.split(value)]


class PluginsTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vorn-plugins-")
        self.env, self.log = make_desktop(self.root)
        self.h = harness.Headless(self.env)

    def tearDown(self):
        self.h.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def logged(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def opened(self, *forms, timeout=120):
        """Waits until the stand-in application was handed one of the forms (a URI or a path)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if any(f in self.logged() for f in forms):
                return
            time.sleep(0.05)
        self.fail(f"{forms!r} was not opened; log: {self.logged()}")

    def test_permission_authority(self):
        for name in ["plugin:window|set_title", "plugin:window|unminimize", "plugin:window-state|restore_state",
                     "plugin:clipboard-manager|clear", "plugin:fs|read_file"]:
            with self.subTest(name=name):
                self.assertEqual(self.h.call(name, {"title": "x"}), (400, acl(name)))
        remote = {"Origin": "http://evil.example"}
        for name in ["plugin:app|name", "plugin:window|close", "quit_app"]:
            with self.subTest(name=name, origin="remote"):
                self.assertEqual(self.h.call(name, headers=remote), (400, acl(name)))
        self.assertIsNone(self.h.proc.poll())
        # The main window of the configuration answers, and closes when asked.
        self.assertEqual(self.h.call("plugin:window|inner_size"), (200, {"width": 1600, "height": 1000}))
        self.assertEqual(self.h.call("plugin:window|title"), (200, "Vorn Rozirari"))
        self.assertEqual(self.h.call("plugin:window|close", {"label": "main"}), (200, None))
        self.assertEqual(self.h.call("plugin:window|get_all_windows"), (200, []))

    def test_application_queries(self):
        self.assertEqual(self.h.call("plugin:app|name"), (200, "Vorn-Rozirari"))
        self.assertEqual(self.h.call("plugin:app|version"), (200, "0.9.296"))
        self.assertEqual(self.h.call("plugin:app|identifier"), (200, ID))

    def test_path_area(self):
        home = self.env["HOME"]
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOCUMENTS_DIR="$HOME/Документы"\n')
        self.assertEqual(self.h.call("plugin:path|resolve_directory", {"directory": 6}),
                         (200, os.path.join(home, "Документы")))
        self.assertEqual(self.h.call("plugin:path|join", {"paths": [home, "Vorn", "../x"]}),
                         (200, os.path.join(home, "x")))

    def test_opener_uses_the_default_application(self):
        for url in ["mailto:someone@example.com", "https://example.com/a?b=c"]:
            self.assertEqual(self.h.call("plugin:opener|open_url", {"url": url}), (200, None))
            self.opened(url)
        doc = os.path.join(self.root, "заметки.txt")
        with open(doc, "w") as f:
            f.write("текст\n")
        self.assertEqual(self.h.call("plugin:opener|open_path", {"path": doc}), (200, None))
        self.opened(doc, "file://" + self.root + "/%D0%B7%D0%B0%D0%BC%D0%B5%D1%82%D0%BA%D0%B8.txt")
        # No file manager on the bus: the containing folder opens instead.
        self.assertEqual(self.h.call("plugin:opener|reveal_item_in_dir", {"path": doc}), (200, None))
        self.opened(self.root, "file://" + self.root)

    def test_opener_refusals(self):
        for url in ["file:///etc/passwd", "vorn://localhost/index.html", "javascript:alert(1)"]:
            self.assertEqual(self.h.call("plugin:opener|open_url", {"url": url}),
                             (400, "Not allowed to open url " + url))
        program = os.path.join(self.root, "tool")
        shutil.copy("/bin/true", program)
        os.chmod(program, 0o755)
        launcher = os.path.join(self.root, "x.desktop")
        with open(launcher, "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=x\nExec=/bin/true\n")
        status, text = self.h.call("plugin:opener|open_path", {"path": program})
        self.assertEqual((status, text), (400, f"Файл «{program}» не открыт: это программа, её запуск из приложения запрещён"))
        status, text = self.h.call("plugin:opener|open_path", {"path": launcher})
        self.assertEqual(status, 400)
        self.assertIn("ярлык запуска программы (.desktop)", text)
        self.assertEqual(opened_before_marker(self, self.h, self.log, self.root), [],
                         "nothing may have been opened")

    def test_autostart_entry(self):
        entry = os.path.join(self.env["XDG_CONFIG_HOME"], "autostart", ID + ".desktop")
        self.assertEqual(self.h.call("plugin:autostart|is_enabled"), (200, False))
        self.assertEqual(self.h.call("plugin:autostart|enable"), (200, None))
        self.assertEqual(self.h.call("plugin:autostart|is_enabled"), (200, True))
        if shutil.which("desktop-file-validate"):
            p = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        with open(entry) as f:
            lines = dict(l.split("=", 1) for l in f.read().splitlines() if "=" in l)
        self.assertEqual(lines["Type"], "Application")
        self.assertEqual(desktop_exec_argv(lines["Exec"]), [os.path.realpath(harness.EXE), "--autostart"])
        self.assertEqual(self.h.call("plugin:autostart|disable"), (200, None))
        self.assertFalse(os.path.exists(entry))
        self.assertEqual(self.h.call("plugin:autostart|is_enabled"), (200, False))

    def test_notification_without_a_service(self):
        self.assertEqual(self.h.call("plugin:notification|is_permission_granted"), (200, True))
        status, text = self.h.call("plugin:notification|notify", {"options": {"title": "Экспорт", "body": "Готово"}})
        self.assertEqual(status, 400)
        self.assertTrue(text.startswith("Уведомление не показано: служба уведомлений не отвечает ("), text)
        self.assertIsNone(self.h.proc.poll())

    def test_clipboard_and_events(self):
        _, seq = self.h.call("clipboard_seq")
        self.assertEqual(self.h.call("plugin:clipboard-manager|write_text", {"text": "привет"}), (200, None))
        self.assertEqual(self.h.call("plugin:clipboard-manager|read_text"), (200, "привет"))
        self.assertEqual(self.h.call("clipboard_seq"), (200, seq + 1))

        got = []
        opened = threading.Event()

        def read_events():
            c = http.client.HTTPConnection("127.0.0.1", self.h.port, timeout=30)
            c.request("GET", "/ipc/events", headers={"x-vorn-ipc-token": self.h.token})
            r = c.getresponse()
            buf = b""
            while b"page-ping" not in buf:
                chunk = r.read1(4096)
                if not chunk:
                    break
                buf += chunk
                opened.set()
            c.close()
            got.append(buf.decode())

        t = threading.Thread(target=read_events, daemon=True)
        t.start()
        self.assertTrue(opened.wait(10))
        self.assertEqual(self.h.call("plugin:event|emit", {"event": "page-ping", "payload": {"n": 1}}), (200, None))
        t.join(10)
        self.assertIn('event: page-ping\ndata: {"n":1}\n\n', got[0])


@unittest.skipUnless(have_bus_tools(), "dbus-daemon or Python GObject introspection missing")
class SessionBusTest(unittest.TestCase):
    """With a session bus: notifications reach the notification service, reveal asks the file manager."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vorn-bus-")
        self.env, self.log = make_desktop(self.root)
        self.calls = os.path.join(self.root, "bus-calls.log")
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        address = self.daemon.stdout.readline().strip()
        self.services = subprocess.Popen(["/usr/bin/python3", "-c", FAKE_SERVICES, address, self.calls],
                                         stdout=subprocess.PIPE, text=True)
        self.assertEqual(self.services.stdout.readline().strip(), "ready")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.h = harness.Headless(self.env)

    def tearDown(self):
        self.h.stop()
        for p in (self.services, self.daemon):
            p.kill()
            p.wait()
            p.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def bus_calls(self, method):
        deadline = time.time() + 120
        while time.time() < deadline:
            if os.path.exists(self.calls):
                with open(self.calls) as f:
                    found = [c[1] for c in map(json.loads, f.read().splitlines()) if c[0] == method]
                if found:
                    return found
            time.sleep(0.05)
        self.fail(method + " was never called")

    def test_notify_and_reveal(self):
        self.assertEqual(self.h.call("plugin:notification|notify",
                                     {"options": {"title": "Экспорт", "body": "Готово"}}), (200, None))
        notify = self.bus_calls("Notify")[0]
        self.assertEqual((notify[0], notify[3], notify[4]), ("Vorn-Rozirari", "Экспорт", "Готово"))
        doc = os.path.join(self.root, "a b.txt")
        open(doc, "w").close()
        self.assertEqual(self.h.call("plugin:opener|reveal_item_in_dir", {"path": doc}), (200, None))
        self.assertEqual(self.bus_calls("ShowItems")[0], [["file://" + self.root + "/a%20b.txt"], ""])
        self.assertEqual(opened_before_marker(self, self.h, self.log, self.root), [],
                         "the folder fallback must not run")


if __name__ == "__main__":
    harness.main()
