"""What the end-to-end tests share: temporary XDG folders, the real executable driven through
--invoke and through the --headless bridge, and the closing summary line."""
import http.client
import json
import os
import pwd
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

EXE = None


def env_for(root, **extra):
    """An environment whose per-user folders all lie under root."""
    env = dict(os.environ)
    for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                      ("XDG_RUNTIME_DIR", "run")):
        path = os.path.join(root, sub)
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[name] = path
    env.pop("VORN_IPC_PORT", None)
    env.update(extra)
    return env


# The terms as the page finds them once the user accepted them, for tests of other screens.
ACCEPTED_TERMS = {"accepted": {"license": {"version": "1.1", "ui_text_sha256": "0" * 64, "lang": "ru",
                                           "at": "2026-01-01T00:00:00+00:00"}}}


def accept_terms(env):
    """Writes legal.json with the terms accepted, so the page opens straight on its screens."""
    folder = os.path.join(env["XDG_DATA_HOME"], "com.mavrel.quorbapp")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "legal.json"), "w", encoding="utf-8") as f:
        json.dump(ACCEPTED_TERMS, f)


def write_account_key(env, key):
    """Stores the account key as the user's 0600 file "account.key" of the configuration folder."""
    folder = os.path.join(env["XDG_CONFIG_HOME"], "com.mavrel.quorbapp")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "account.key")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(key + "\n")


def invoke(env, *args, cwd=None, timeout=60):
    """One --invoke call: (exit code, the parsed line)."""
    p = subprocess.run([EXE, "--invoke", *args], env=env, capture_output=True, text=True,
                       timeout=timeout, cwd=cwd)
    lines = p.stdout.strip().splitlines()
    if len(lines) != 1:
        raise AssertionError(f"expected one line, got {p.stdout!r} {p.stderr!r}")
    return p.returncode, json.loads(lines[0])


class Headless:
    """The program with its loopback bridge."""

    def __init__(self, env, port=None, extra_args=()):
        env = dict(env)
        if port:
            env["VORN_IPC_PORT"] = str(port)
        self.proc = subprocess.Popen([EXE, "--headless", *extra_args], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.line = self.proc.stdout.readline().strip()
        parts = self.line.split(" ")
        self.url, self.token = parts[1], parts[2]
        self.port = int(self.url.rsplit(":", 1)[1])

    def call(self, name, args=None, headers=None, content_type="application/json", timeout=90):
        """POST /ipc/<name>: (status, parsed answer). args: a dict (sent as JSON), a text or bytes."""
        if args is None:
            body = "{}"
        elif isinstance(args, (str, bytes)):
            body = args
        else:
            body = json.dumps(args)
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        h = {"x-vorn-ipc-token": self.token, "Content-Type": content_type}
        h.update(headers or {})
        c.request("POST", "/ipc/" + name, body=body, headers=h)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, json.loads(data)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def free_port():
    """A loopback port nothing listens on (bound, read and let go)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def listens(port):
    """Whether something accepts connections on the loopback port."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return True
    except OSError:
        return False


def start_http_server(test_class):
    """Python's own http.server on a free loopback port, serving an empty folder of its own, once
    it listens; its port. Stopped and removed when the test class is done."""
    folder = tempfile.mkdtemp(prefix="vorn-web-")
    port = free_port()
    proc = subprocess.Popen(
        [sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1"],
        cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    test_class.addClassCleanup(shutil.rmtree, folder, ignore_errors=True)
    test_class.addClassCleanup(proc.wait)
    test_class.addClassCleanup(proc.kill)
    wait_for("http.server", lambda: listens(port))
    return port


# Every variable that sends a program's requests through a proxy, and the list of exceptions.
PROXY_VARS = ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
              "NO_PROXY", "no_proxy")


def without_proxies(env):
    """env with every proxy variable removed, so loopback requests go straight to their server."""
    for name in PROXY_VARS:
        env.pop(name, None)
    return env


class LineDriver:
    """A test driver program: one JSON request per line on its standard input, one JSON answer
    per line on its standard output; wrap runs it through another command (unshare …)."""

    def __init__(self, env, wrap=()):
        self.p = subprocess.Popen([*wrap, EXE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=env, text=True)

    def __call__(self, **step):
        self.write_step(**step)
        return self.read_answer()

    def write_step(self, **step):
        """The request alone, for a test that acts while the driver works on it."""
        self.p.stdin.write(json.dumps(step) + "\n")
        self.p.stdin.flush()

    def read_answer(self):
        line = self.p.stdout.readline()
        if not line:
            raise AssertionError("driver ended: " + self.p.stderr.read())
        return json.loads(line)

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=60)
        self.p.stdout.close()
        self.p.stderr.close()


def start_nginx(work, www, dav=False, server="", tls=False):
    """Debian's nginx on a free loopback port serving www (with dav, taking PUT as WebDAV
    does; over TLS with tls, the certificate named in `server`, which adds directives to its
    server block), its files under work: (process, port) once it answers."""
    port = free_port()
    conf = os.path.join(work, "nginx.conf")
    dav_rules = "location / { dav_methods PUT; create_full_put_path on; client_max_body_size 0; }"
    with open(conf, "w") as f:
        f.write(f"""daemon off;
user {pwd.getpwuid(os.getuid()).pw_name};
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  access_log off; sendfile on;
  client_body_temp_path {work}/t1; proxy_temp_path {work}/t2;
  fastcgi_temp_path {work}/t3; uwsgi_temp_path {work}/t4; scgi_temp_path {work}/t5;
  server {{ listen 127.0.0.1:{port}{" ssl" if tls else ""}; root {www};
    {dav_rules if dav else ""} {server} }}
}}
""")
    proc = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-p", work], stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
            return proc, port
        except OSError:
            if time.monotonic() > deadline or proc.poll() is not None:
                proc.kill()
                raise
            time.sleep(0.05)


def sha256sum(path):
    """The file's digest as Debian's sha256sum reports it."""
    out = subprocess.run(["sha256sum", path], capture_output=True, text=True, check=True).stdout
    return out.split()[0]


def make_media(prefix, fixtures):
    """A fresh folder of media files made by Debian's ffmpeg from {name: its arguments before the
    output}; the caller removes it."""
    folder = tempfile.mkdtemp(prefix=prefix)
    for name, args in fixtures.items():
        subprocess.run(["ffmpeg", "-v", "error", "-y", *args, os.path.join(folder, name)],
                       check=True)
    return folder


def ffprobe(path):
    """ffprobe's JSON of the file's format and streams."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_format", "-show_streams", "-of", "json",
                          path], capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def wait_for(what, fn, timeout=180):
    """fn() once it is truthy; polls, never asserts on how long it took."""
    deadline = time.monotonic() + timeout
    while True:
        got = fn()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def close_early(port, request, read=4096):
    """Sends request, reads the first bytes of the answer and resets the connection with the rest
    unread, as a media element that seeks or stops a load does; the client's port."""
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(request)
    assert s.recv(read), "no answer began"
    client = s.getsockname()[1]
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    return client


def server_end_open(pid, port, client):
    """Whether the process still holds its end of the connection from client to port."""
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                rows = f.readlines()[1:]
        except FileNotFoundError:
            return False
        for row in rows:
            local, remote = row.split()[1:3]
            if int(local.rsplit(":", 1)[1], 16) == port and int(remote.rsplit(":", 1)[1], 16) == client:
                return True
    return False


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def write(path, content, mode="w"):
    """Writes a file, making its folders."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode) as f:
        f.write(content)


class Calls:
    """Calls to the program of self.app (a Headless) that must answer, or be refused."""

    call_timeout = 90

    def call(self, name, args=None):
        return self.app.call(name, args, timeout=self.call_timeout)

    def ok(self, name, args=None):
        status, value = self.call(name, args)
        self.assertEqual(status, 200, f"{name} {args}: {value}")
        return value

    def err(self, name, args=None):
        status, value = self.call(name, args)
        self.assertEqual(status, 400, f"{name} {args}: {value}")
        return value


def webdriver_request(port, method, path, body=None, timeout=60):
    """One WebDriver request to a driver on 127.0.0.1:port; the parsed answer, errors included."""
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return json.loads(e.read() or b"null")


class Base(unittest.TestCase):
    """A test with its own folders; self.data is the application data folder."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vorn-e2e-")
        self.env = env_for(self.root)
        self.data = os.path.join(self.env["XDG_DATA_HOME"], "com.mavrel.quorbapp")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def invoke(self, *args, **kw):
        return invoke(self.env, *args, **kw)


def main():
    """Runs the module's tests with the executable from argv[1] and prints the summary line."""
    global EXE
    EXE = os.path.abspath(sys.argv.pop(1))
    result = unittest.main(module="__main__", exit=False, verbosity=2).result
    failed = len(result.failures) + len(result.errors)
    print(f"{result.testsRun - failed} passed, {failed} failed")
    sys.exit(1 if failed else 0)


# ---- The local peer (tests/peers): the maker's server and the other remote services ----------

PEERS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "peers")


def start_peer(test, hosts=None):
    """The local peer for one test, its certificates under the test's folder, stopped at cleanup.
    peer.env(test.env) gives the environment with VORN_TEST_NET pointing the program at it."""
    if PEERS_DIR not in sys.path:
        sys.path.insert(0, PEERS_DIR)
    import client
    peer = client.start(os.path.join(test.root, "peer"), hosts)
    test.addCleanup(peer.stop)
    return peer


class Events:
    """The program's event stream over the bridge, kept as a list of (name, payload), and the
    monotonic time each arrived (`times`, for benchmarks)."""

    def __init__(self, h):
        self.items = []
        self.times = []
        self.cv = threading.Condition()
        self.conn = http.client.HTTPConnection("127.0.0.1", h.port, timeout=600)
        self.conn.request("GET", "/ipc/events", headers={"x-vorn-ipc-token": h.token})
        self.resp = self.conn.getresponse()
        first = self.resp.read1(4096)
        assert b": open" in first, first
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        buf = b""
        while True:
            try:
                chunk = self.resp.read1(65536)
            except Exception:  # the stream closed under the reader
                return
            if not chunk:
                return
            buf += chunk
            while b"\n\n" in buf:
                block, buf = buf.split(b"\n\n", 1)
                name, data = None, None
                for line in block.decode().split("\n"):
                    if line.startswith("event: "):
                        name = line[7:]
                    elif line.startswith("data: "):
                        data = json.loads(line[6:])
                if name:
                    with self.cv:
                        self.items.append((name, data))
                        self.times.append(time.monotonic())
                        self.cv.notify_all()

    def of(self, name):
        with self.cv:
            return [d for n, d in self.items if n == name]

    def wait_for(self, name, pred, what, timeout=120):
        """Waits until pred(payloads of that event) holds; fails naming what was awaited."""
        end = time.monotonic() + timeout
        with self.cv:
            while not pred([d for n, d in self.items if n == name]):
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {name} event for {what}; got {self.items!r}")
                self.cv.wait(left)

    def close(self):
        self.conn.close()
