#!/usr/bin/env python3
"""Kills the real executable with SIGKILL at random instants while a stream of tracker writes of a
5 MB document is going on, and checks after each kill that tracker.json parses and is exactly one
of the versions sent (or the one before them).

    tracker_crash.py EXECUTABLE [COUNT] [SEED]

COUNT defaults to 1000. The end-to-end tests run it with a smaller count."""
import hashlib
import http.client
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import env_for  # noqa: E402

DOC_BYTES = 5 * 1024 * 1024
FIRST_ANSWER_LIMIT = 120


def make_tasks():
    tasks, size, i = [], 0, 0
    while size < DOC_BYTES:
        task = json.dumps({"id": i, "title": "задача %d" % i, "done": i % 3 == 0},
                          ensure_ascii=False)
        tasks.append(task)
        size += len(task.encode()) + 1
        i += 1
    return "[" + ",".join(tasks) + "]"


class Versions:
    """Documents that differ in their number; remembers the digest of every one sent. The number
    stands last, so that the digest and the call body of each one cost next to nothing and the
    writer spends its time waiting on writes rather than building them."""

    def __init__(self):
        self.head = '{"schemaVersion":1,"tasks":%s,"version":' % make_tasks()
        self.head_digest = hashlib.sha256(self.head.encode())
        # The body's JSON text of the document's head: a number needs no escape.
        self.body_head = json.dumps({"json": self.head}, ensure_ascii=False).encode()[:-2]
        self.next = 0
        self.sent = set()
        self.lock = threading.Lock()

    def number(self):
        with self.lock:
            n = self.next
            self.next += 1
            tail = "%d}" % n
            digest = self.head_digest.copy()
            digest.update(tail.encode())
            self.sent.add(digest.hexdigest())
        return tail

    def make(self):
        return self.head + self.number()

    def body(self):
        """The call body of write_tracker_json with the next version."""
        return self.body_head + self.number().encode() + b'"}'


def start(exe, env):
    proc = subprocess.Popen([exe, "--headless"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    parts = proc.stdout.readline().split()
    return proc, int(parts[1].rsplit(":", 1)[1]), parts[2]


class Writer(threading.Thread):
    """Sends versions one after another until stopped or refused. `answered` is set at the first
    200 or when the stream ends without one; `busy` tells whether a request is outstanding."""

    def __init__(self, port, token, versions):
        super().__init__(daemon=True)
        self.port, self.token, self.versions = port, token, versions
        self.stop = threading.Event()
        self.answered = threading.Event()
        self.ok = 0
        self.busy = False

    def run(self):
        try:
            while not self.stop.is_set():
                body = self.versions.body()
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
                try:
                    self.busy = True
                    c.request("POST", "/ipc/write_tracker_json", body=body,
                              headers={"x-vorn-ipc-token": self.token,
                                       "Content-Type": "application/json"})
                    r = c.getresponse()
                    r.read()
                    if r.status != 200:
                        return
                    self.busy = False
                    self.ok += 1
                    self.answered.set()
                except (OSError, http.client.HTTPException):
                    return
                finally:
                    c.close()
        finally:
            self.answered.set()


def run(exe, count, seed=None, log=print):
    """Answers (kills, kills that landed after at least one new version, kills that landed while
    a write was outstanding, failures)."""
    rng = random.Random(seed)
    top = tempfile.mkdtemp(prefix="vorn-crash-")
    failures, changed, mid = [], 0, 0
    try:
        env = env_for(top)
        root = os.path.join(top, "root")
        p = subprocess.run([exe, "--invoke", "init_storage_root", json.dumps({"path": root})],
                           env=env, capture_output=True, text=True, timeout=60)
        if p.returncode != 0:
            return 0, 0, 0, ["init_storage_root: " + p.stdout + p.stderr]
        versions = Versions()
        tracker = os.path.join(root, "tracker.json")
        first = versions.make()
        with open(tracker, "w") as f:
            f.write(first)
        last = hashlib.sha256(first.encode()).hexdigest()
        for i in range(count):
            proc, port, token = start(exe, env)
            w = Writer(port, token, versions)
            try:
                w.start()
                # The delay counts from the first answered write, not from start-up, so that
                # however slow the machine the kill falls among later writes. The wait's limit
                # only keeps a broken program from hanging the run.
                if not w.answered.wait(FIRST_ANSWER_LIMIT) or w.ok == 0:
                    failures.append("kill %d: no write was answered" % i)
                else:
                    time.sleep(rng.uniform(0, 0.4))
                    if w.busy:
                        mid += 1
            finally:
                proc.kill()
                proc.wait()
                proc.stdout.close()
            w.stop.set()
            w.join(30)
            with open(tracker, "rb") as f:
                data = f.read()
            digest = hashlib.sha256(data).hexdigest()
            if digest not in versions.sent:
                failures.append("kill %d: tracker.json is none of the versions (%d bytes)"
                                % (i, len(data)))
            else:
                try:
                    json.loads(data)
                except ValueError as e:
                    failures.append("kill %d: tracker.json does not parse: %s" % (i, e))
            if digest != last:
                changed += 1
            last = digest
            # Temporary files of writes cut short stay behind; clear them so the disk does not fill.
            for name in os.listdir(root):
                if name.startswith(".tmp") or name.startswith(".pending-"):
                    os.unlink(os.path.join(root, name))
            if (i + 1) % 100 == 0:
                log("%d kills, %d landed after a new version, %d in mid-write, %d failures"
                    % (i + 1, changed, mid, len(failures)))
        return count, changed, mid, failures
    finally:
        shutil.rmtree(top, ignore_errors=True)


def main():
    exe = os.path.abspath(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else None
    t0 = time.time()
    kills, changed, mid, failures = run(exe, count, seed)
    for f in failures[:20]:
        print(f)
    print("%d kills in %.0f s, %d landed after a new version, %d in mid-write: %d passed, %d failed"
          % (kills, time.time() - t0, changed, mid, kills - len(failures), len(failures)))
    sys.exit(1 if failures or kills != count else 0)


if __name__ == "__main__":
    main()
