#!/usr/bin/env python3
"""The real desktop window under Xvfb, driven through WebKitWebDriver: the embedded page, the ipc
scheme, events, the exit road and the second launch."""
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

import harness

EXE = None
DRIVER = "/usr/bin/WebKitWebDriver"


class Driver:
    def __init__(self, env):
        self.port = harness.free_port()
        self.proc = subprocess.Popen([DRIVER, f"--port={self.port}"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 120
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


# The driver's answer to a script sent while the page is between two documents.
NAVIGATING = ("no such frame",)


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

    def until(self, script, what, timeout=240):
        """Polls a sync script until it returns something other than null; a busy machine
        can take far longer than one async script's 30 s to decode video."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.sync(script)
            # A script sent while the page reloads meets no frame: that error answer is not the
            # page's value, so ask again.
            if isinstance(got, dict) and got.get("error") in NAVIGATING:
                got = None
            if got is not None:
                return got
            if time.monotonic() > deadline:
                raise AssertionError(f"{what}: not reached; state {self.sync('return window.__state && window.__state()')}")
            time.sleep(0.2)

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

# A StatusNotifier watcher with a host registered, as a desktop panel that shows tray icons has.
TRAY_HOST = r"""
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib
NODE = Gio.DBusNodeInfo.new_for_xml(
    '<node><interface name="org.kde.StatusNotifierWatcher">'
    '<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>'
    '<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>'
    '<property name="RegisteredStatusNotifierItems" type="as" access="read"/>'
    '<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>'
    '<property name="ProtocolVersion" type="i" access="read"/>'
    '<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>'
    '<signal name="StatusNotifierHostRegistered"/>'
    '</interface></node>')
PROPS = {"RegisteredStatusNotifierItems": GLib.Variant("as", []),
         "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
         "ProtocolVersion": GLib.Variant("i", 0)}
def call(conn, sender, path, iface, method, params, invocation):
    invocation.return_value(None)
def get(conn, sender, path, iface, name):
    return PROPS[name]
def acquired(conn, name):
    conn.register_object("/StatusNotifierWatcher", NODE.interfaces[0], call, get, None)
def owned(conn, name):
    print("ready", flush=True)
Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                 acquired, owned, None)
GLib.MainLoop().run()
"""

COLLECT = """
window.__seen = [];
window.__vornEvent = (name, payload) => window.__seen.push([name, payload]);
return true;
"""


# Clicks by test id and fills React's inputs the way typing does.
PAGE_HELPERS = """
window.__t = {
  click(id) { document.querySelector('[data-testid="' + id + '"]').click(); },
  // What a wait that timed out reports: the screen's error texts.
  state() {
    return [...document.querySelectorAll('[role=alert], [data-testid$=error], [data-testid=notice]')].map((e) => e.textContent);
  },
  fill(name, value) {
    const el = document.querySelector('input[name="' + name + '"]');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, value);
    el.dispatchEvent(new Event('input', {bubbles: true}));
  },
};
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
        harness.accept_terms(self.env)
        # The default application for web, mail and phone addresses writes down what it was given.
        self.opened_file = os.path.join(self.root, "opened")
        recorder = os.path.join(self.root, "recorder.sh")
        with open(recorder, "w") as f:
            f.write(f'#!/bin/sh\necho "$1" >> "{self.opened_file}"\n')
        os.chmod(recorder, 0o755)
        schemes = ["x-scheme-handler/" + s for s in ("http", "https", "mailto", "tel")]
        apps = os.path.join(self.env["XDG_DATA_HOME"], "applications")
        os.makedirs(apps)
        with open(os.path.join(apps, "vorn-test-recorder.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
                    f"Exec={recorder} %u\nMimeType={';'.join(schemes)};\n")
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n" +
                    "".join(f"{s}=vorn-test-recorder.desktop\n" for s in schemes))
        self.tray_host = None
        # The driver starts the program through this wrapper, which keeps its exit status.
        self.status_file = os.path.join(self.root, "status")
        self.wrapper = os.path.join(self.root, "app.sh")
        with open(self.wrapper, "w") as f:
            f.write(f'#!/bin/sh\necho $$ > "{self.root}/pid"\n"{EXE}" "$@"\necho $? > "{self.status_file}.part"\nmv "{self.status_file}.part" "{self.status_file}"\n')
        os.chmod(self.wrapper, 0o755)
        # The engine export draws on lavapipe unless the run names its own driver.
        self.env.setdefault("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json")
        self.driver = Driver(self.env)
        self.session = Session(self.driver, self.wrapper, ["--webdriver-automation"])
        deadline = time.time() + 120
        while self.session.title() != "Vorn Rozirari" and time.time() < deadline:
            time.sleep(0.1)
        # The title is there before the page's script runs; tests that take over the event hook
        # must do it after the page has put its own in place, or the page's would replace theirs.
        deadline = time.time() + 60
        while not self.session.sync("return typeof window.__vornEvent === 'function'") and time.time() < deadline:
            time.sleep(0.1)

    def tearDown(self):
        try:
            self.session.close()
        except Exception:
            pass
        if self.tray_host:
            self.tray_host.kill()
            self.tray_host.wait()
            self.tray_host.stdout.close()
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
        deadline = time.time() + 120
        while self.session.sync("return location.href") != "about:blank" and time.time() < deadline:
            time.sleep(0.1)
        r = self.invoke("job_pending")
        self.assertEqual(r, {"status": 400, "value": "Command job_pending not allowed by ACL"})

    def test_navigation_away_is_refused(self):
        self.session.sync("window.__stayed = 1; location.href = 'https://example.com/'; return 1")
        # The guard notes each refusal in the network log: once it is there, the decision is made.
        refused = "окно: переход главного окна отклонён (схема https)"
        harness.wait_for("the refusal in the network log",
                         lambda: refused in (self.invoke("net_report").get("value") or ""))
        self.assertEqual(self.session.sync("return location.href"), "vorn://localhost/index.html")
        # The same document: it was never left.
        self.assertEqual(self.session.sync("return window.__stayed"), 1)

    def test_exit_road(self):
        self.assertTrue(self.session.sync(COLLECT))
        pid = self.app_pid()
        os.kill(pid, signal.SIGTERM)
        deadline = time.time() + 120
        seen = []
        while time.time() < deadline:
            seen = self.session.sync("return window.__seen")
            if seen:
                break
            time.sleep(0.1)
        self.assertEqual(seen, [["tray-exit-requested", None]])
        self.assertTrue(os.path.exists(f"/proc/{pid}"))
        self.session.run("fetch('ipc://localhost/quit_app', {method: 'POST', body: '{}'}).then(() => arguments[0](1), () => arguments[0](0));")
        deadline = time.time() + 120
        while not os.path.exists(self.status_file) and time.time() < deadline:
            time.sleep(0.1)
        with open(self.status_file) as f:
            self.assertEqual(f.read().strip(), "0")
        # The window state was kept for the next start.
        state_file = os.path.join(self.env["XDG_CONFIG_HOME"], "com.mavrel.quorbapp", ".window-state.json")
        with open(state_file) as f:
            state = json.load(f)
        self.assertEqual((state["main"]["width"], state["main"]["height"]), (1600, 1000))

    def start_tray_host(self):
        # Debian's own Python carries the GIO bindings.
        self.tray_host = subprocess.Popen(["/usr/bin/python3", "-c", TRAY_HOST], env=self.env,
                                          stdout=subprocess.PIPE, text=True)
        self.assertEqual(self.tray_host.stdout.readline().strip(), "ready")

    def wait_for_close_takeover(self):
        deadline = time.time() + 30
        while (not self.session.sync("return document.documentElement.dataset.closeTakeover === '1'")
               and time.time() < deadline):
            time.sleep(0.1)

    def wait_for_status(self):
        deadline = time.time() + 60
        while not os.path.exists(self.status_file) and time.time() < deadline:
            time.sleep(0.1)
        with open(self.status_file) as f:
            return f.read().strip()

    def test_with_a_tray_the_page_hides_the_window_on_close(self):
        # The page asks for the close once it runs: with a tray on the desktop a close request
        # hides the window (the "manage" mode), the program stays in the tray.
        self.start_tray_host()
        self.wait_for_close_takeover()
        self.assertEqual(self.invoke("plugin:window|close"), {"status": 200, "value": None})
        deadline = time.time() + 30
        while time.time() < deadline and self.invoke("plugin:window|is_visible")["value"]:
            time.sleep(0.1)
        self.assertEqual(self.invoke("plugin:window|is_visible"), {"status": 200, "value": False})
        pid = self.app_pid()
        # A later answer shows the program outlived the close.
        self.assertEqual(self.invoke("job_pending")["status"], 200)
        self.assertTrue(os.path.exists(f"/proc/{pid}"))
        self.assertFalse(os.path.exists(self.status_file))

    def test_without_a_tray_close_asks_for_the_exit_and_keeps_the_window(self):
        self.wait_for_close_takeover()
        self.assertTrue(self.session.sync(COLLECT))  # the page itself no longer hears events
        self.assertEqual(self.invoke("plugin:window|close"), {"status": 200, "value": None})
        deadline = time.time() + 30
        seen = []
        while time.time() < deadline and not seen:
            seen = self.session.sync("return window.__seen")
            time.sleep(0.1)
        self.assertEqual(seen, [["tray-exit-requested", None]])
        # Nothing hid the window the user could not get back.
        self.assertEqual(self.invoke("plugin:window|is_visible"), {"status": 200, "value": True})
        self.assertFalse(os.path.exists(self.status_file))
        self.session.run("fetch('ipc://localhost/quit_app', {method: 'POST', body: '{}'})"
                         ".then(() => arguments[0](1), () => arguments[0](0));")
        self.assertEqual(self.wait_for_status(), "0")

    def test_without_a_tray_close_runs_the_pages_exit_sequence(self):
        self.wait_for_close_takeover()
        # The program may be gone before the close is answered.
        self.assertTrue(self.session.sync("fetch('ipc://localhost/plugin:window|close', "
                                          "{method: 'POST', body: '{}'}).catch(() => {}); return true"))
        # The page saves and calls quit_app: the program ends with code 0.
        self.assertEqual(self.wait_for_status(), "0")

    def test_the_last_window_gone_ends_the_program(self):
        # No page is left to ask the exit question, so nothing may wait for its answer.
        self.assertTrue(self.session.sync("fetch('ipc://localhost/plugin:window|destroy', "
                                          "{method: 'POST', body: '{}'}).catch(() => {}); return true"))
        self.assertEqual(self.wait_for_status(), "0")

    def click_link(self, href, key=None):
        """A real click on a link put into the page, with a key held."""
        self.session.sync("""
            document.getElementById('vorn-test-link')?.remove();
            const a = document.createElement('a');
            a.id = 'vorn-test-link'; a.href = arguments[0]; a.textContent = 'link';
            a.style = 'position:fixed;left:10px;top:10px;z-index:99999;font-size:40px;background:#fff';
            document.body.appendChild(a);
            return true;""", href)
        found = self.driver.request("POST", f"/session/{self.session.id}/element",
                                    {"using": "css selector", "value": "#vorn-test-link"})["value"]
        element = next(iter(found.values()))
        idle = {"type": "pause", "duration": 0}
        keys = [{"type": "keyDown", "value": key} if key else idle, idle, idle, idle,
                {"type": "keyUp", "value": key} if key else idle]
        pointer = [idle,
                   {"type": "pointerMove", "duration": 0, "x": 0, "y": 0,
                    "origin": {"element-6066-11e4-a52e-4f735466cecf": element}},
                   {"type": "pointerDown", "button": 0},
                   {"type": "pointerUp", "button": 0},
                   idle]
        self.driver.request("POST", f"/session/{self.session.id}/actions", {"actions": [
            {"type": "key", "id": "keyboard", "actions": keys},
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
             "actions": pointer}]})

    def opened(self, count):
        deadline = time.time() + 30
        lines = []
        while time.time() < deadline and len(lines) < count:
            if os.path.exists(self.opened_file):
                with open(self.opened_file) as f:
                    lines = f.read().splitlines()
            time.sleep(0.1)
        return lines

    def test_links_clicked_with_ctrl_or_shift_open_in_the_default_application(self):
        ctrl, shift = "\ue009", "\ue008"
        cases = [
            ("https://example.com/ctrl", ctrl),
            ("http://example.com/shift", shift),
            ("mailto:someone@example.com", ctrl),
            ("tel:+15550100", shift),
        ]
        for href, key in cases:
            self.click_link(href, key)
            self.assertEqual(self.opened(1)[-1:], [href])
            os.remove(self.opened_file)
        # A plain click stays a navigation of the window: refused there, opened nowhere.
        self.click_link("https://example.com/plain")
        self.click_link("https://example.com/last", ctrl)
        self.assertEqual(self.opened(1), ["https://example.com/last"])
        self.assertEqual(self.session.sync("return location.href"), "vorn://localhost/index.html")

    def test_second_launch_hands_its_file_over(self):
        self.assertTrue(self.session.sync(COLLECT))
        work = os.path.join(self.root, "work")
        os.makedirs(work)
        with open(os.path.join(work, "Plan.VORNPROJECT"), "w") as f:
            f.write("{}")
        second = subprocess.run([EXE, "--autostart", "Plan.VORNPROJECT", "missing.vornd"], cwd=work,
                                env=self.env, capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0)
        deadline = time.time() + 120
        seen = []
        while time.time() < deadline and not seen:
            seen = self.session.sync("return window.__seen")
            time.sleep(0.1)
        self.assertEqual(seen, [["vornproject-open", None]])

    # -- the asset scheme --

    def test_asset_picture_and_ranges_in_the_window(self):
        store = os.path.join(self.root, "store")
        os.makedirs(store)
        self.assertEqual(self.invoke("init_storage_root", {"path": store})["status"], 200)
        pic = os.path.join(store, "кадр #1.png")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=red:s=32x16",
                        "-frames:v", "1", pic], check=True, timeout=300)
        clip = os.path.join(store, "clip.bin")
        data = os.urandom(3 * 1024 * 1024 + 5)
        with open(clip, "wb") as f:
            f.write(data)
        got = self.session.run("""
const [pic, done] = arguments;
const img = new Image();
img.onload = () => done([img.naturalWidth, img.naturalHeight]);
img.onerror = () => done('error');
img.src = 'asset://localhost/' + encodeURIComponent(pic);
document.body.appendChild(img);
""", pic)
        self.assertEqual(got, [32, 16])
        # The answers as the page's scripts see them: one range (its bytes read back), several,
        # none, and a refusal.
        got = self.session.run("""
const [clip, done] = arguments;
(async () => {
  const url = 'asset://localhost/' + encodeURIComponent(clip) + '?v=2';
  const one = await fetch(url, {headers: {Range: 'bytes=2097152-'}});
  const body = new Uint8Array(await one.arrayBuffer());
  const many = await fetch(url, {headers: {Range: 'bytes=0-9,20-29'}});
  const text = await many.text();
  const head = await fetch(url, {method: 'HEAD'});
  const out = await fetch('asset://localhost/' + encodeURIComponent('/etc/hostname'));
  done([one.status, one.headers.get('content-range'), body.length, Array.from(body.slice(0, 8)),
        many.status, many.headers.get('content-type').split(';')[0],
        text.match(/content-range: bytes [0-9-]+/g) || [],
        head.status, head.headers.get('content-length'), out.status]);
})().catch(e => done(String(e)));
""", clip)
        self.assertEqual(got, [206, f"bytes 2097152-3121151/{len(data)}", 1024000,
                               list(data[2097152:2097160]), 206, "multipart/byteranges",
                               ["content-range: bytes 0-9", "content-range: bytes 20-29"], 200,
                               str(len(data)), 403])

    def test_asset_clip_plays_and_seeks_in_the_window(self):
        store = os.path.join(self.root, "store")
        os.makedirs(store)
        self.assertEqual(self.invoke("init_storage_root", {"path": store})["status"], 200)
        clip = os.path.join(store, "clip #1.webm")
        # Noise keeps the encoder from shrinking the clip into a few answers of 1,024,000 bytes.
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=s=160x120:r=10:d=40,noise=alls=40:allf=t", "-c:v", "libvpx",
                        "-b:v", "4M", "-qmin", "0", "-qmax", "4", "-deadline", "realtime",
                        "-cpu-used", "8", "-g", "10", clip], check=True, timeout=300)
        size = os.path.getsize(clip)
        self.assertGreater(size, 4 * 1024000)
        # The web view's media pipeline now and then stalls a seek for good (it stays seeking with
        # every byte it asked for answered), stays loading without its metadata on a busy machine,
        # or reports a decode error on a clip it played before; a fresh player is given the same
        # clip again then, up to three in all. An answer of ours that was wrong would fail every
        # one of them.
        failures = []
        for attempt in range(3):
            got = self.play_and_seek(clip)
            if isinstance(got, list):
                break
            failures.append(got)
        else:
            self.fail(f"the clip never played on after a seek: {failures}")
        self.assertGreaterEqual(got[0], 34)
        self.assertGreaterEqual(got[1], 2)
        # The player's address carries the listener's token; without it, or by another host
        # name, nothing is served.
        url = self.session.sync("return window.__clip.currentSrc")
        parts = urllib.parse.urlsplit(url)
        token = parts.path.split("/")[2]
        self.assertRegex(token, "^[0-9a-f]{32}$")

        def ask(path, host=None):
            c = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
            c.request("GET", path, headers={"Range": "bytes=0-9", **({"Host": host} if host else {})})
            r = c.getresponse()
            out = (r.status, r.getheader("content-range"), r.read())
            c.close()
            return out

        with open(clip, "rb") as f:
            head = f.read(10)
        self.assertEqual(ask(parts.path), (206, f"bytes 0-9/{size}", head))
        self.assertEqual(ask(parts.path.replace(token, "0" * 32))[0], 403)
        self.assertEqual(ask(parts.path, host=f"evil.example:{parts.port}")[0], 421)

    def play_and_seek(self, clip):
        """A new player on the clip: its metadata, then a seek near the end, past what the first
        answers held, and the clip playing on there. The state reached, or what went wrong."""
        self.session.sync("""
const clip = arguments[0];
if (window.__clip) { window.__clip.pause(); window.__clip.remove(); }
const v = document.createElement('video');
v.muted = true;
window.__clip = v;
window.__got = null;
window.__state = () => ({ready: v.readyState, network: v.networkState, time: v.currentTime,
                          seeking: v.seeking, error: v.error && v.error.code, got: window.__got});
v.onerror = () => { window.__got = 'error ' + (v.error && v.error.code); };
v.addEventListener('loadedmetadata', () => { window.__got = [v.duration, v.videoWidth, v.currentSrc]; },
                   {once: true});
v.src = 'asset://localhost/' + encodeURIComponent(clip);
document.body.appendChild(v);
""", clip)
        try:
            got = self.session.until("return window.__got", "the clip's metadata", timeout=100)
        except AssertionError as e:
            return str(e)
        if not isinstance(got, list):
            return f"before the seek: {got}"
        self.assertAlmostEqual(got[0], 40, delta=1)
        self.assertEqual(got[1], 160)
        self.session.sync("""
const v = window.__clip;
window.__got = null;
v.addEventListener('seeked', () => {
  // Where the seek landed: on a busy machine the play promise can come after the clip has run on
  // to its end, and an end reached from there is playing on too.
  const start = v.currentTime;
  v.play().then(() => {
    const tick = () => {
      if (v.currentTime > start + 0.2 || v.ended) window.__got = [start, v.readyState];
      else setTimeout(tick, 50);
    };
    tick();
  }, e => { window.__got = String(e); });
}, {once: true});
v.currentTime = 35;
""")
        try:
            return self.session.until("return window.__got", "playing after the seek", timeout=100)
        except AssertionError as e:
            return str(e)

    def click_when_there(self, selector, what):
        """Clicks the element once the page shows it."""
        self.session.until(f"const e = document.querySelector({json.dumps(selector)}); "
                           "if (!e) return null; e.click(); return true;", what, timeout=120)

    def test_the_first_window_fits_the_screen(self):
        # Run on a large screen and on a 1280 × 800 one (its own test entry): the window opens at
        # 1600 × 1000 where the work area holds it, else at the work area, and the title bar's
        # language buttons and menu (with what it opens) stay on the screen.
        screen = self.session.until(
            "return document.querySelector('[data-testid=app-menu]') ? [screen.availWidth, screen.availHeight] : null;",
            "the title bar")
        want = [1600, 1000] if screen[0] >= 1600 and screen[1] >= 1000 else screen
        rect = self.driver.request("GET", f"/session/{self.session.id}/window/rect")["value"]
        self.assertEqual([rect["width"], rect["height"]], want, (rect, screen))
        self.assertGreaterEqual(rect["x"], 0)
        self.assertGreaterEqual(rect["y"], 0)
        self.assertLessEqual(rect["x"] + rect["width"], screen[0])
        self.assertLessEqual(rect["y"] + rect["height"], screen[1])
        self.session.sync("document.querySelector('[data-testid=app-menu]').click(); return true;")
        boxes = self.session.until("""
const item = document.querySelector('[data-testid=menu-exit]');
if (!item) return null;
const r = (e) => { const b = e.getBoundingClientRect(); return [b.left, b.top, b.right, b.bottom]; };
return { w: innerWidth, h: innerHeight, menu: r(item.closest('[role=menu]') || item),
         langs: [...document.querySelectorAll('[data-lang-choice]')].map(r), button: r(document.querySelector('[data-testid=app-menu]')) };
""", "the opened menu")
        for what, (left, top, right, bottom) in [("menu", boxes["menu"]), ("menu button", boxes["button"])] + \
                [("language button", b) for b in boxes["langs"]]:
            with self.subTest(what):
                self.assertGreaterEqual(left, 0)
                self.assertGreaterEqual(top, 0)
                self.assertLessEqual(right, boxes["w"])
                self.assertLessEqual(bottom, boxes["h"])
        self.assertEqual(len(boxes["langs"]), 2)

    def test_settings_screen_shows_the_ffmpeg_status(self):
        store = os.path.join(self.root, "store")
        os.makedirs(store)
        self.assertEqual(self.invoke("init_storage_root", {"path": store})["status"], 200)
        self.session.sync("setTimeout(() => location.reload(), 0); return true;")
        self.click_when_there("[data-testid=wizard-skip]", "the first-run wizard")
        self.click_when_there("[data-testid=app-menu]", "the menu")
        self.click_when_there("[data-testid=menu-settings]", "the menu's settings entry")
        self.click_when_there("[data-section=ffmpeg]", "the FFmpeg section")
        # The system's ffmpeg is on the search path here.
        got = self.session.until(
            "const e = document.querySelector('[data-testid=ffmpeg-status]');"
            "const o = document.querySelector('[data-testid=ffmpeg-origin]');"
            "return e && o ? [e.textContent, e.dataset.available, o.dataset.origin] : null;",
            "the FFmpeg status")
        # The page speaks the web view's language: either of its two texts.
        self.assertIn(got[0], ("FFmpeg доступен", "FFmpeg is available"))
        self.assertEqual(got[1:], ["true", "path"])
    def test_a_stored_document_shows_its_tasks_at_start(self):
        store = os.path.join(self.root, "store")
        os.makedirs(store)
        self.assertEqual(self.invoke("init_storage_root", {"path": store})["status"], 200)
        today = time.strftime("%Y-%m-%d")
        title = "Монтаж «ролика» 🎬 №7"
        doc = {"schemaVersion": 19, "settings": {"wizardDone": True},
               "tasks": [{"id": "t1", "title": title, "date": today}] +
                        [{"id": f"x{i}", "title": f"Задача {i}", "date": None} for i in range(3000)]}
        with open(os.path.join(store, "tracker.json"), "w", encoding="utf-8") as f:
            json.dump(doc, f, ensure_ascii=False)
        self.session.sync("setTimeout(() => location.reload(), 0); return true;")
        got = self.session.until(
            "const r = document.querySelector('[data-testid=view-today] .task-row .task-title');"
            "return r ? r.textContent : null;", "today's task")
        self.assertEqual(got, title)
        # The first calls are written into the entry document: the window's policy let them run.
        self.assertTrue(self.session.sync("return typeof window.__vornEarly === 'object';"))

    # -- the projects screens in the window --

    def open_on_a_store(self):
        """A fresh storage root, the page reloaded on it and its first-run wizard skipped."""
        store = os.path.join(self.root, "store")
        os.makedirs(store)
        self.assertEqual(self.invoke("init_storage_root", {"path": store})["status"], 200)
        self.session.sync("location.reload()")
        page = self.session
        page.until("return document.querySelector('[data-testid=wizard-skip]') ? true : null", "the wizard")
        page.sync(PAGE_HELPERS + "window.__state = () => window.__t.state(); window.__t.click('wizard-skip')")
        page.until("return document.querySelector('[data-testid=manage]') ? true : null", "the Manage area")
        return page

    def test_project_picture_shows_through_the_asset_scheme(self):
        root = os.path.join(self.root, "projects", "Кадры")
        os.makedirs(root)
        page = self.open_on_a_store()
        # A project made elsewhere: its home file and a picture beside it, handed over by a second launch.
        home = os.path.join(root, "project.vornd")
        manifest = {"v": 2, "kind": "vorn-unit", "id": "u_window1", "name": "Кадры", "at": "2026-01-01T00:00:00.000Z",
                    "editedAt": "2026-01-01T00:00:00.000Z", "savedAt": "2026-01-01T00:00:00.000Z",
                    "areas": {"notes": True, "canvas": True, "edit": True, "three": True, "review": True},
                    "mediaMode": "originals", "root": root}
        wrote = self.invoke("unit_home_write", {"root": root, "file": home,
                                                "entries": {"manifest.json": json.dumps(manifest, indent=2)}})
        self.assertEqual(wrote["status"], 200, wrote)
        pic = os.path.join(root, "кадр #1.png")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=red:s=32x16",
                        "-frames:v", "1", pic], check=True, timeout=300)
        second = subprocess.run([EXE, "--autostart", home], env=self.env, capture_output=True, timeout=60)
        self.assertEqual(second.returncode, 0)
        # The handed-over project opens on its own; asking for the list before that would race it.
        ws = f"[data-testid=project-ws][data-root=\"{root}\"]"
        page.until(f"return document.querySelector('{ws}') ? true : null", "the handed-over project's workspace")
        row = f"[data-testid=ptree-row][data-name=\"{os.path.basename(pic)}\"] .ptree-name"
        page.until(f"return document.querySelector('{row}') ? true : null", "the picture in the tree")
        page.sync(f"document.querySelector('{row}').click()")
        got = page.until("""
const i = document.querySelector('[data-testid=project-preview]');
return i && i.complete && i.naturalWidth > 0 ? [i.naturalWidth, i.naturalHeight, i.getAttribute('src')] : null;
""", "the preview")
        self.assertEqual(got[:2], [32, 16])
        self.assertTrue(got[2].startswith("asset://localhost/"), got[2])

    # -- the Edit area in the window --

    def export_scene_bars(self, page, out):
        """The built-in colour fields exported as "поля" into out: [state, route, the item's text]."""
        page.sync("document.querySelector('.switcher-tab[data-area=edit]').click()")
        page.until("return document.querySelector('[data-comp=scene-bars]') ? true : null", "the Edit area")
        page.sync("document.querySelector('[data-comp=scene-bars]').click(); window.__t.click('open-export')")
        page.until("return document.querySelector('[data-testid=export-start]:not([disabled])') ? true : null",
                   "the export window with ffmpeg found")
        page.sync(PAGE_HELPERS + "window.__t.fill('export-dir', arguments[0]); window.__t.fill('export-name', 'поля')", out)
        page.sync("window.__t.click('export-start')")
        return page.until("""
const i = document.querySelector('[data-testid=queue-item]');
const s = i && i.dataset.state;
const r = i && i.querySelector('[data-testid=queue-route]');
return s && s !== 'waiting' && s !== 'running' ? [s, r && r.dataset.route, i.textContent] : null;
""", "the export's end")

    def test_edit_area_exports_a_composition_as_h264(self):
        out = os.path.join(self.root, "готовое")
        os.makedirs(out)
        page = self.open_on_a_store()
        state = self.export_scene_bars(page, out)
        self.assertEqual(state[0], "done", state[2])
        doc = json.loads(subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json",
                                         os.path.join(out, "поля.mp4")], capture_output=True, text=True,
                                        check=True).stdout)
        video = [x for x in doc["streams"] if x["codec_type"] == "video"][0]
        self.assertEqual((video["codec_name"], video["width"], video["height"], video["r_frame_rate"]),
                         ("h264", 640, 360, "25/1"))
        self.assertAlmostEqual(float(doc["format"]["duration"]), 2.0, delta=0.1)

    def test_edit_area_engine_route_sends_raw_sources_and_frames(self):
        # The engine route's pictures and frames go as raw bodies with their headers through the
        # window's own scheme: a header lost on the way fails the export (no engine refusal, so no
        # fall-back to FFmpeg), a handle lost draws the wrong picture.
        out = os.path.join(self.root, "готовое")
        os.makedirs(out)
        page = self.open_on_a_store()
        page.sync("window.__t.click('app-menu')")
        page.until("return document.querySelector('[data-testid=menu-settings]') ? true : null", "the menu")
        page.sync("window.__t.click('menu-settings')")
        page.until("return document.querySelector('[data-section=engine]') ? true : null", "the settings")
        page.sync("document.querySelector('[data-section=engine]').click()")
        for flag in ("enabled", "export"):
            page.until(f"return document.querySelector('input[data-engine={flag}]') ? true : null", "the engine panel")
            page.sync(f"const s = document.querySelector('input[data-engine={flag}]'); if (!s.checked) s.click()")
            page.until(f"return document.querySelector('input[data-engine={flag}]').checked || null", flag + " on")
        page.sync("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")
        page.until("return document.querySelector('[data-testid=settings]') ? null : true", "the settings closed")
        state = self.export_scene_bars(page, out)
        self.assertEqual(state[:2], ["done", "gpu"], state[2])
        doc = json.loads(subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_streams", "-of", "json",
                                         os.path.join(out, "поля.mp4")], capture_output=True, text=True,
                                        check=True).stdout)
        video = [x for x in doc["streams"] if x["codec_type"] == "video"][0]
        self.assertEqual((video["width"], video["height"], video["nb_read_frames"]), (640, 360, "50"))
        # The first field's picture and the second's, each sent under its handle: a frame of each.
        for n, want in ((5, (0xC0, 0x39, 0x2B)), (45, (0x29, 0x80, 0xB9))):
            px = subprocess.run(["ffmpeg", "-v", "error", "-i", os.path.join(out, "поля.mp4"), "-vf",
                                 f"select=eq(n\\,{n}),crop=2:2:320:180", "-frames:v", "1", "-f", "rawvideo",
                                 "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout
            self.assertTrue(all(abs(a - b) <= 6 for a, b in zip(px[:3], want)), (n, list(px[:3]), want))


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    result = unittest.main(exit=False, verbosity=2).result
    failed = len(result.failures) + len(result.errors)
    print(f"{result.testsRun - failed} passed, {failed} failed")
    sys.exit(1 if failed else 0)
