"""What the Python benchmarks share: a scratch folder on the disk to measure, the real program
started on fresh per-user folders, a kept-alive bridge connection as the page's fetches use,
Debian's nginx as a peer, a process's memory figures, and medians with the spread of the
per-round ratios."""
import contextlib
import hashlib
import http.client
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
from harness import start_nginx  # noqa: E402,F401  (the benches' one nginx)

MIB = 1 << 20


@contextlib.contextmanager
def workspace(exe, prefix, folder=None):
    """A scratch folder (in `folder`, else the system's), removed afterwards; the program to
    measure is `exe`."""
    harness.EXE = os.path.abspath(exe)
    work = tempfile.mkdtemp(prefix=prefix, dir=os.path.abspath(folder) if folder else None)
    try:
        yield work
    finally:
        shutil.rmtree(work, ignore_errors=True)


@contextlib.contextmanager
def program(work, folders="home"):
    """The program with its loopback bridge, its per-user folders under work/folders."""
    app = harness.Headless(harness.env_for(os.path.join(work, folders)))
    try:
        yield app
    finally:
        app.stop()


def home_with_root(work):
    """Per-user folders under work/home (the cache among them) with a storage root at work/root
    recorded: (environment, root)."""
    home = os.path.join(work, "home")
    env = harness.env_for(home, XDG_CACHE_HOME=os.path.join(home, "cache"))
    store = os.path.join(work, "root")
    data = os.path.join(env["XDG_DATA_HOME"], "com.mavrel.quorbapp")
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump({"storage_root": store}, f)
    return env, store


def ok(app, name, args=None, timeout=3600):
    """One call that must succeed: its answer."""
    status, value = app.call(name, args, timeout=timeout)
    if status != 200:
        raise RuntimeError(f"{name}: {status} {value}")
    return value


class Bridge:
    """One kept-alive connection to the bridge."""

    def __init__(self, app, timeout=600):
        self.app = app
        self.conn = http.client.HTTPConnection("127.0.0.1", app.port, timeout=timeout)

    def call(self, name, body, headers=None, content_type="application/json"):
        h = {"x-vorn-ipc-token": self.app.token, "Content-Type": content_type}
        h.update(headers or {})
        self.conn.request("POST", "/ipc/" + name, body=body, headers=h)
        r = self.conn.getresponse()
        data = r.read()
        if r.status != 200:
            raise RuntimeError(f"{name}: {r.status} {data[:200]!r}")
        return json.loads(data)


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no " + field)


def random_file(path, mib):
    """mib MiB of random bytes in which every MiB differs, so no layer can shortcut repeated
    content; their SHA-256 (hexadecimal)."""
    h = hashlib.sha256()
    with open(path, "wb") as f:
        block = os.urandom(MIB)
        for i in range(mib):
            b = i.to_bytes(8, "little") + block[8:]
            h.update(b)
            f.write(b)
    return h.hexdigest()


def median(xs):
    return statistics.median(xs)


def ratio(ours, peer):
    """The ratio of the medians and the spread of the per-round ratios, as a text."""
    rounds = sorted(o / p for o, p in zip(ours, peer))
    return median(ours) / median(peer), f"{rounds[0]:.2f}-{rounds[-1]:.2f}"


def times_ms(xs):
    return f"median {median(xs) * 1000:9.1f} ms (min {min(xs) * 1000:.1f}, max {max(xs) * 1000:.1f})"


class AnonWatch(threading.Thread):
    """The largest anonymous resident size seen while something runs (the kernel keeps no peak of
    it alone; VmHWM also counts the file pages of the linked libraries). Set `done` to stop."""

    def __init__(self, pid, every=0.005):
        super().__init__(daemon=True)
        self.pid, self.every, self.peak, self.done = pid, every, 0, threading.Event()

    def run(self):
        while not self.done.wait(self.every):
            self.peak = max(self.peak, status_kib(self.pid, "RssAnon"))
