#!/usr/bin/env python3
"""The real desktop window under Xvfb, driven through WebKitWebDriver: the embedded page, the ipc
scheme, events, the exit road and the second launch."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import harness

EXE = None
DRIVER = "/usr/bin/WebKitWebDriver"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Driver:
    def __init__(self, env):
        self.port = free_port()
        self.proc = subprocess.Popen([DRIVER, f"--port={self.port}"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                self.request("GET", "/status")
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("WebKitWebDriver did not start")

    def request(self, method, path, body=None):
        return harness.webdriver_request(self.port, method, path, body, timeout=60)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Session:
    def __init__(self, driver, binary, args):
        self.driver = driver
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        r = driver.request("POST", "/session", caps)
        self.id = r["value"]["sessionId"]

    def run(self, script, *args):
        """Runs an async script; its last argument is the callback."""
        r = self.driver.request("POST", f"/session/{self.id}/execute/async", {"script": script, "args": list(args)})
        return r["value"]

    def sync(self, script, *args):
        return self.driver.request("POST", f"/session/{self.id}/execute/sync",
                                   {"script": script, "args": list(args)})["value"]

    def title(self):
        return self.driver.request("GET", f"/session/{self.id}/title")["value"]

    def close(self):
        self.driver.request("DELETE", f"/session/{self.id}")


INVOKE = """
const [name, body, raw, done] = arguments;
const init = {method: 'POST', headers: {'Content-Type': raw ? 'application/octet-stream' : 'application/json'},
              body: raw ? new Uint8Array(body) : JSON.stringify(body)};
fetch('ipc://localhost/' + name, init)
  .then(async r => done({status: r.status, value: JSON.parse(await r.text())}))
  .catch(e => done({error: String(e)}));
"""

COLLECT = """
window.__seen = [];
window.__vornEvent = (name, payload) => window.__seen.push([name, payload]);
return true;
"""


class WebViewTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vorn-webview-")
        self.env = dict(os.environ)
        for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                          ("XDG_RUNTIME_DIR", "run")):
            path = os.path.join(self.root, sub)
            os.makedirs(path, mode=0o700, exist_ok=True)
            self.env[name] = path
        # The driver starts the program through this wrapper, which keeps its exit status.
        self.status_file = os.path.join(self.root, "status")
        self.wrapper = os.path.join(self.root, "app.sh")
        with open(self.wrapper, "w") as f:
            f.write(f'#!/bin/sh\necho $$ > "{self.root}/pid"\n"{EXE}" "$@"\necho $? > "{self.status_file}"\n')
        os.chmod(self.wrapper, 0o755)
        self.driver = Driver(self.env)
        self.session = Session(self.driver, self.wrapper, ["--webdriver-automation"])
        deadline = time.time() + 20
        while self.session.title() != "Vorn Rozirari" and time.time() < deadline:
            time.sleep(0.1)

    def tearDown(self):
        try:
            self.session.close()
        except Exception:
            pass
        self.driver.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def app_pid(self):
        with open(os.path.join(self.root, "pid")) as f:
            shell_pid = int(f.read())
        out = subprocess.run(["pgrep", "-P", str(shell_pid)], capture_output=True, text=True).stdout.split()
        return int(out[0])

    def invoke(self, name, body=None, raw=False):
        return self.session.run(INVOKE, name, body if body is not None else {}, raw)

    def test_page_and_calls(self):
        self.assertEqual(self.session.title(), "Vorn Rozirari")
        self.assertEqual(self.session.sync("return location.href"), "vorn://localhost/index.html")
        # The policy arrives as a header and is enforced: no eval in the page.
        self.assertEqual(self.session.sync("try { eval('1'); return 'ran'; } catch (e) { return e.name; }"),
                         "EvalError")
        self.assertEqual(self.invoke("job_pending"), {"status": 200, "value": []})
        self.assertEqual(self.invoke("nope_nope"), {"status": 400, "value": "Command nope_nope not found"})
        self.assertEqual(self.invoke("upload_channel", list(range(256)) * 64, raw=True),
                         {"status": 200, "value": "raw"})
        self.assertEqual(self.invoke("upload_channel", {}), {"status": 200, "value": "json"})
        self.assertEqual(self.invoke("set_tray_pomodoro_label", {"text": "Помодоро: 24:59"}),
                         {"status": 200, "value": None})

    def test_clipboard_files_come_from_the_clipboard_owner(self):
        # Another program owns the clipboard with a file list; the window learns of the change
        # by itself, and a call answers from what it learnt without waiting on the clipboard.
        picture = os.path.join(self.root, "home", "снимок экрана.png")
        with open(picture, "wb") as f:
            f.write(b"\x89PNG")
        owner_script = (
            "import sys, gi\n"
            "gi.require_version('Gtk', '3.0')\n"
            "from gi.repository import Gtk, Gdk, GLib\n"
            "uri = GLib.filename_to_uri(sys.argv[1], None)\n"
            "owner = Gtk.Invisible()\n"
            "board = Gdk.Atom.intern('CLIPBOARD', False)\n"
            "Gtk.selection_add_target(owner, board, Gdk.Atom.intern('text/uri-list', False), 0)\n"
            "owner.connect('selection-get', lambda w, data, info, t: data.set_uris([uri]))\n"
            "assert Gtk.selection_owner_set(owner, board, Gdk.CURRENT_TIME)\n"
            "print('ready', flush=True)\n"
            "Gtk.main()\n")
        # Debian's own Python carries the GTK bindings.
        owner = subprocess.Popen(["/usr/bin/python3", "-c", owner_script, picture], env=self.env,
                                 stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(owner.stdout.readline().strip(), "ready")
            deadline = time.time() + 60
            answer = None
            while time.time() < deadline:
                answer = self.invoke("read_clipboard_file_paths")
                if answer == {"status": 200, "value": [picture]}:
                    break
                time.sleep(0.1)
            self.assertEqual(answer, {"status": 200, "value": [picture]})
        finally:
            owner.kill()
            owner.wait()

    def test_foreign_origin_is_refused(self):
        self.session.sync("location.href = 'about:blank'; return 1")
        deadline = time.time() + 10
        while self.session.sync("return location.href") != "about:blank" and time.time() < deadline:
            time.sleep(0.1)
        r = self.invoke("job_pending")
        self.assertEqual(r, {"status": 400, "value": "Command job_pending not allowed by ACL"})

    def test_navigation_away_is_refused(self):
        self.session.sync("location.href = 'https://example.com/'; return 1")
        time.sleep(1)
        self.assertEqual(self.session.sync("return location.href"), "vorn://localhost/index.html")

    def test_exit_road(self):
        self.assertTrue(self.session.sync(COLLECT))
        pid = self.app_pid()
        os.kill(pid, signal.SIGTERM)
        deadline = time.time() + 10
        seen = []
        while time.time() < deadline:
            seen = self.session.sync("return window.__seen")
            if seen:
                break
            time.sleep(0.1)
        self.assertEqual(seen, [["tray-exit-requested", None]])
        self.assertTrue(os.path.exists(f"/proc/{pid}"))
        self.session.run("fetch('ipc://localhost/quit_app', {method: 'POST', body: '{}'}).then(() => arguments[0](1), () => arguments[0](0));")
        deadline = time.time() + 10
        while not os.path.exists(self.status_file) and time.time() < deadline:
            time.sleep(0.1)
        with open(self.status_file) as f:
            self.assertEqual(f.read().strip(), "0")
        # The window state was kept for the next start.
        state_file = os.path.join(self.env["XDG_CONFIG_HOME"], "com.mavrel.quorbapp", ".window-state.json")
        with open(state_file) as f:
            state = json.load(f)
        self.assertEqual((state["main"]["width"], state["main"]["height"]), (1600, 1000))

    def test_the_page_takes_the_close_over(self):
        # The page asks for the close once it runs: a close request then hides the window (the
        # "manage" mode), the program stays in the tray.
        deadline = time.time() + 10
        while (not self.session.sync("return document.documentElement.dataset.closeTakeover === '1'")
               and time.time() < deadline):
            time.sleep(0.1)
        self.assertEqual(self.invoke("plugin:window|close"), {"status": 200, "value": None})
        while time.time() < deadline and self.invoke("plugin:window|is_visible")["value"]:
            time.sleep(0.1)
        self.assertEqual(self.invoke("plugin:window|is_visible"), {"status": 200, "value": False})
        pid = self.app_pid()
        # A later answer shows the program outlived the close.
        self.assertEqual(self.invoke("job_pending")["status"], 200)
        self.assertTrue(os.path.exists(f"/proc/{pid}"))
        self.assertFalse(os.path.exists(self.status_file))

    def test_second_launch_hands_its_file_over(self):
        self.assertTrue(self.session.sync(COLLECT))
        work = os.path.join(self.root, "work")
        os.makedirs(work)
        with open(os.path.join(work, "Plan.VORNPROJECT"), "w") as f:
            f.write("{}")
        second = subprocess.run([EXE, "--autostart", "Plan.VORNPROJECT", "missing.vornd"], cwd=work,
                                env=self.env, capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0)
        deadline = time.time() + 10
        seen = []
        while time.time() < deadline and not seen:
            seen = self.session.sync("return window.__seen")
            time.sleep(0.1)
        self.assertEqual(seen, [["vornproject-open", None]])


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    result = unittest.main(exit=False, verbosity=2).result
    failed = len(result.failures) + len(result.errors)
    print(f"{result.testsRun - failed} passed, {failed} failed")
    sys.exit(1 if failed else 0)
