#!/usr/bin/env python3
"""The review store's two large engine files, saved and loaded by the store (through the store
driver, timed inside it) against Python's json on the same data in the same run, round by round:
a journal of 300 upload jobs (3 files each, a 64 KiB layout each) and a registry of 10,000
received entries. Python's figure: json.dump(indent=2) into the file plus fsync, and json.load.
Then the engine's cost of a server fault on a message: 300 passing failures recorded one after
another, each a locked load, change and save of a journal of 300 message jobs, against Python's
json.load, change, json.dump(indent=2) and fsync of the same journal 300 times.
Ratios are ours over Python's per round; the medians are printed with their spread.

usage: review_store_bench.py VORN_REVIEW_DRIVER [--rounds N] [--dir FOLDER]"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import benchlib


def layout(job):
    """A page layout of about 64 KiB: tracks of clips with their effects."""
    clips = []
    i = 0
    while True:
        clips.append({"end": round(i * 1.25 + 1.0, 3), "effects": [
            {"amount": 0.5 + (i % 7) / 10, "kind": "blur"}, {"kind": "lut", "name": f"Тёплый {i}"}],
            "id": f"clip-{job}-{i}", "src": f"/home/user/Видео/съёмка/{i:04d}.mov",
            "start": round(i * 1.25, 3), "track": i % 4})
        i += 1
        if i % 50 == 0 and len(json.dumps({"clips": clips})) >= 64 * 1024:
            return {"clips": clips, "fps": 25, "name": f"Монтаж {job}"}


def journal():
    ups = []
    for job in range(300):
        files = [{"path": f"/home/user/.local/share/review/tmp/{job}-{k}.mp4", "name": f"{k}.mp4",
                  "mime": "video/mp4", "size": 10_000_000 + k, "sha256": "ab" * 32,
                  "role": "video" if k == 0 else "image", "item_id": f"item-{k}", "group_id": None,
                  "up": {"file_id": job * 10 + k, "url": "https://store.example/u/x",
                         "headers": [["x-grant", "token"]], "expires_at": 1700000000,
                         "done": k == 0, "renew": False}} for k in range(3)]
        uid = f"{job:08x}-0000-4000-8000-000000000000"
        ups.append({"id": uid, "idem": uid, "kind": "version", "session": f"s{job}", "link_id": 3,
                    "title": f"Версия {job}", "thread_kind": "video", "version_id": None,
                    "share_effect_settings": False, "addition": None, "source": "export",
                    "preset": None, "layout": layout(job), "thread_id": 42, "declared_id": None,
                    "n": None, "files": files, "committed": False, "created_at": 1700000000,
                    "fails": 0, "last_err": "", "stuck": False, "new_thread": False, "prep": None,
                    "reupload": None})
    return {"v": 1, "ups": ups, "dls": [], "msgs": []}


def registry():
    items = {}
    for i in range(10_000):
        items[f"v:{i}"] = {
            "kind": "version", "id": i, "thread_id": i // 10, "n": i % 10,
            "dir": f"/home/user/review/{i // 10}/v{i % 10}",
            "files": [{"name": f"{k}.png", "path": f"/home/user/review/{i // 10}/v{i % 10}/{k}.png",
                       "size": 100_000 + k, "sha256": "cd" * 32, "role": "image",
                       "item_id": None, "group_id": None} for k in range(2)],
            "layout": {"a": i, "b": [1.5, "x"]}, "expires_at": None, "server_expired": False,
            "local": "ok", "downloaded_at": 1700000000}
    return {"v": 1, "items": dict(sorted(items.items())), "session_threads": {}, "sent": {}}


def messages():
    msgs = []
    for job in range(300):
        uid = f"{job:08x}-0000-4000-8000-000000000001"
        msgs.append({"id": uid, "idem": uid, "thread_id": 40 + job % 7,
                     "text": f"Правка {job}: поправить цвет на 0:{job % 60:02d} и «титр»",
                     "version_id": job if job % 2 else None,
                     "anchor": {"t": job * 0.5, "x": 0.25} if job % 3 else None,
                     "created_at": 1700000000 + job, "fails": 0, "last_err": "", "stuck": False})
    return {"v": 1, "ups": [], "dls": [], "msgs": msgs}


def python_fails(path, data):
    """The same 300 failures in Python: load, count, save with fsync, once per job."""
    with open(path, "w", encoding="utf-8") as fh:
        json.dump(data, fh, indent=2, ensure_ascii=False)
    t0 = time.perf_counter()
    for i in range(len(data["msgs"])):
        with open(path, encoding="utf-8") as fh:
            doc = json.load(fh)
        doc["msgs"][i]["fails"] += 1
        doc["msgs"][i]["last_err"] = "server_error"
        with open(path, "w", encoding="utf-8") as fh:
            json.dump(doc, fh, indent=2, ensure_ascii=False)
            fh.flush()
            os.fsync(fh.fileno())
    return (time.perf_counter() - t0) * 1000


def python_round(path, data):
    t0 = time.perf_counter()
    with open(path, "w", encoding="utf-8") as fh:
        json.dump(data, fh, indent=2, ensure_ascii=False)
        fh.flush()
        os.fsync(fh.fileno())
    t1 = time.perf_counter()
    with open(path, encoding="utf-8") as fh:
        json.load(fh)
    t2 = time.perf_counter()
    return (t2 - t1) * 1000, (t1 - t0) * 1000


class Driver:
    def __init__(self, exe):
        self.p = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def __call__(self, **step):
        self.p.stdin.write(json.dumps(step) + "\n")
        self.p.stdin.flush()
        return json.loads(self.p.stdout.readline())

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def spread(values):
    return f"{statistics.median(values):.2f} [{min(values):.2f} … {max(values):.2f}]"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("driver")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--dir")
    args = ap.parse_args()
    with benchlib.workspace(args.driver, "vorn-review-bench-", args.dir) as work:
        driver = Driver(os.path.abspath(args.driver))
        for name, make, file in (("journal", journal, "journal.json"),
                                 ("registry", registry, "registry.json")):
            data = make()
            ours_dir = os.path.join(work, "ours-" + name)
            os.makedirs(ours_dir)
            with open(os.path.join(ours_dir, file), "w", encoding="utf-8") as fh:
                json.dump(data, fh, indent=2, ensure_ascii=False)
            size = os.path.getsize(os.path.join(ours_dir, file))
            peer_path = os.path.join(work, "python-" + file)
            rows = {"load": [], "save": [], "both": []}
            ours_ms = {"load": [], "save": []}
            py_ms = {"load": [], "save": []}
            for _ in range(args.rounds):
                got = driver(op="time", doc=name, root=ours_dir)
                if not got["ok"]:
                    raise RuntimeError(f"{name}: the store's save failed")
                py_load, py_save = python_round(peer_path, data)
                ours_ms["load"].append(got["load_ms"])
                ours_ms["save"].append(got["save_ms"])
                py_ms["load"].append(py_load)
                py_ms["save"].append(py_save)
                rows["load"].append(got["load_ms"] / py_load)
                rows["save"].append(got["save_ms"] / py_save)
                rows["both"].append((got["load_ms"] + got["save_ms"]) / (py_load + py_save))
            # What the store wrote reads back in Python as the same data.
            with open(os.path.join(ours_dir, file), encoding="utf-8") as fh:
                if json.load(fh) != data:
                    raise RuntimeError(f"{name}: the store wrote other data")
            print(f"{name} ({size / (1 << 20):.1f} MiB), {args.rounds} rounds")
            for what in ("load", "save"):
                print(f"  {what}: ours {spread(ours_ms[what])} ms, Python "
                      f"{spread(py_ms[what])} ms, ratio {spread(rows[what])}")
            print(f"  save+load ratio {spread(rows['both'])}")

        data = messages()
        ours_dir = os.path.join(work, "ours-fails")
        os.makedirs(ours_dir)
        peer_path = os.path.join(work, "python-fails.json")
        ours, peer, ratio = [], [], []
        for _ in range(args.rounds):
            with open(os.path.join(ours_dir, "journal.json"), "w", encoding="utf-8") as fh:
                json.dump(data, fh, indent=2, ensure_ascii=False)
            got = driver(op="msg_fails", root=ours_dir)
            if got["count"] != 300:
                raise RuntimeError("the journal's message jobs were not all found")
            py = python_fails(peer_path, data)
            ours.append(got["ms"])
            peer.append(py)
            ratio.append(got["ms"] / py)
        with open(os.path.join(ours_dir, "journal.json"), encoding="utf-8") as fh:
            counted = json.load(fh)["msgs"]
        if any(m["fails"] != 1 or m["last_err"] != "server_error" for m in counted):
            raise RuntimeError("a failure was not recorded")
        print(f"300 message failures in a journal of 300 jobs, {args.rounds} rounds")
        print(f"  ours {spread(ours)} ms, Python {spread(peer)} ms, ratio {spread(ratio)}")
        driver.close()


if __name__ == "__main__":
    sys.exit(main())
