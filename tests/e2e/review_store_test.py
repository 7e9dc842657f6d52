#!/usr/bin/env python3
"""The review exchange's five engine files through the store driver, against Python's json:
fixture tables written by Python (every field of every record absent, null, of the wrong type,
fractional, out of range, repeated; unknown keys), what each load keeps or sets aside and what the
next save writes (read back with json.load and compared with json.dumps(indent=2)), the journal's
own rules (format version, idempotency keys, the no-space mark), the folder status, and faults:
kill -9 during saves, a file-size limit, a folder where a file should be, no engine folder.

usage: review_store_test.py VORN_REVIEW_DRIVER"""
import concurrent.futures
import copy
import json
import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness

BAD_LINE = "фидбэк: файл движка не читается — отложен в сторону, начат чистый"
U1 = "0f8fad5b-d9cb-469f-a165-70867728950e"
U2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7"
SHA = "ab" * 32
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
DUP = "__DUP__"  # a key replaced by a repeated one in the written text
RAW = "__RAW__"  # a value replaced by raw text (numbers Python does not write)


def run_driver(steps, wrap=(), env=None):
    """One driver process for the steps: their answers in order."""
    text = "".join(json.dumps(s) + "\n" for s in steps)
    p = subprocess.run([*wrap, harness.EXE], input=text, capture_output=True, text=True,
                       timeout=120, env=env)
    answers = [json.loads(line) for line in p.stdout.splitlines()]
    if len(answers) != len(steps):
        raise AssertionError(f"driver: {p.stdout!r} {p.stderr!r}")
    return answers


def pretty(value):
    return json.dumps(value, indent=2, ensure_ascii=False)


def sorted_free(value):
    """A value kept as given, as the store writes it back: every object's keys in byte order."""
    if isinstance(value, dict):
        return {k: sorted_free(value[k]) for k in sorted(value)}
    if isinstance(value, list):
        return [sorted_free(v) for v in value]
    return value


# ---- the records: (key, kind, required, sub-fields) in their declared order ----

REQ = True


def f(key, kind, required=False, sub=None):
    return (key, kind, required, sub)


UP_FILE = [f("file_id", "i64"), f("url", "str"), f("headers", "headers"),
           f("expires_at", "i64"), f("done", "bool"), f("renew", "bool")]
UP_SRC = [f("path", "str", REQ), f("name", "str", REQ), f("mime", "str", REQ),
          f("size", "u64", REQ), f("sha256", "str", REQ), f("role", "str", REQ),
          f("item_id", "str?"), f("group_id", "str?"), f("up", "rec", sub=UP_FILE)]
PREP = [f("kind", "str", REQ), f("snapshot", "any"), f("dur", "num"), f("out", "str"),
        f("done", "bool")]
UP_JOB = [f("id", "str", REQ), f("idem", "idem"), f("kind", "str", REQ), f("session", "str"),
          f("link_id", "i64"), f("title", "str"), f("thread_kind", "str"),
          f("version_id", "i64?"), f("share_effect_settings", "bool"), f("addition", "i64?"),
          f("source", "str?"), f("preset", "str?"), f("layout", "any"), f("thread_id", "i64?"),
          f("declared_id", "i64?"), f("n", "i64?"), f("files", "list", REQ, UP_SRC),
          f("committed", "bool"), f("created_at", "i64"), f("fails", "u32"),
          f("last_err", "str"), f("stuck", "bool"), f("new_thread", "bool"),
          f("prep", "rec?", sub=PREP), f("reupload", "i64?")]
DL_FILE = [f("file_id", "i64", REQ), f("name", "str", REQ), f("mime", "str"), f("role", "str"),
           f("item_id", "str?"), f("group_id", "str?"), f("size", "u64", REQ),
           f("sha256", "str", REQ), f("done", "bool")]
DL_JOB = [f("kind", "dlkind", REQ), f("id", "i64", REQ), f("thread_id", "i64", REQ),
          f("n", "i64", REQ), f("files", "list", sub=DL_FILE), f("expires_at", "i64?"),
          f("layout", "any"), f("created_at", "i64"), f("fails", "u32"), f("last_err", "str"),
          f("no_space", "bool")]
MSG_JOB = [f("id", "str", REQ), f("idem", "idem", REQ), f("thread_id", "i64", REQ),
           f("text", "str", REQ), f("version_id", "i64?"), f("anchor", "any"),
           f("created_at", "i64"), f("fails", "u32"), f("last_err", "str"), f("stuck", "bool")]
JOURNAL = [f("v", "version"), f("ups", "list", sub=UP_JOB), f("dls", "list", sub=DL_JOB),
           f("msgs", "list", sub=MSG_JOB)]

REG_FILE = [f("name", "str", REQ), f("path", "str", REQ), f("size", "u64", REQ),
            f("sha256", "str", REQ), f("role", "str"), f("item_id", "str?"),
            f("group_id", "str?")]
REG_ENTRY = [f("kind", "dlkind", REQ), f("id", "i64", REQ), f("thread_id", "i64", REQ),
             f("n", "i64", REQ), f("dir", "str", REQ), f("files", "list", REQ, REG_FILE),
             f("layout", "any"), f("expires_at", "i64?"), f("server_expired", "bool"),
             f("local", "local", REQ), f("downloaded_at", "i64")]
SENT_ENTRY = [f("version_id", "i64", REQ), f("thread_id", "i64", REQ), f("n", "i64", REQ),
              f("session", "str"), f("files", "list", REQ, REG_FILE), f("link_id", "i64"),
              f("thread_kind", "str"), f("layout", "any"), f("source", "str?"),
              f("preset", "str?"), f("prep", "rec?", sub=PREP)]
REGISTRY = [f("v", "version"), f("items", "map", sub=REG_ENTRY),
            f("session_threads", "map", sub="i64"), f("sent", "map", sub=SENT_ENTRY)]

MOVE_STATE = [f("to", "str", REQ), f("left", "strs"), f("moved", "u32"), f("started_at", "i64")]
PREFS = [f("files_dir", "str?"), f("moving", "rec?", sub=MOVE_STATE), f("off_at", "i64?"),
         f("notice_at", "i64?")]
CACHE = [f("me", "any"), f("links", "any"), f("threads", "map", sub="object"),
         f("since", "i64"), f("saved_at", "i64"), f("asks", "map", sub="object"),
         f("seen", "map", sub="i64")]

DEFAULTS = {"str": "", "idem": "", "i64": 0, "u32": 0, "u64": 0, "bool": False, "num": 0.0,
            "headers": [], "list": [], "map": {}, "strs": [], "version": 1}


def canonical(fields, record):
    """The record as the store writes it: every field in order, defaults for absent ones, free
    values with sorted keys."""
    out = {}
    for key, kind, _, sub in fields:
        if key not in record:
            if kind == "rec":
                out[key] = canonical(sub, {})
            elif kind in DEFAULTS:
                out[key] = copy.deepcopy(DEFAULTS[kind])
            else:
                out[key] = None
            continue
        v = record[key]
        if kind == "version":
            v = 1
        elif kind == "list" and isinstance(sub, list):
            v = [canonical(sub, e) for e in v]
        elif kind == "map":
            items = {k: v[k] for k in sorted(v)}
            if isinstance(sub, list):
                v = {k: canonical(sub, e) for k, e in items.items()}
            else:
                v = sorted_free(items)
        elif kind in ("rec", "rec?") and v is not None:
            v = canonical(sub, v)
        elif kind == "num":
            v = float(v)
        elif kind == "any":
            v = sorted_free(v)
        out[key] = v
    return out


# ---- full documents: every field given, so that each row changes one thing ----

def up_file():
    return {"file_id": 7, "url": "https://store.example/u/7", "headers": [["x-grant", "t"]],
            "expires_at": 1700000600, "done": False, "renew": True}


def up_src():
    return {"path": "/tmp/review/a.mp4", "name": "a.mp4", "mime": "video/mp4", "size": 1024,
            "sha256": SHA, "role": "video", "item_id": "i-1", "group_id": None, "up": up_file()}


def prep():
    return {"kind": "transcode", "snapshot": {"w": 1280, "input": "/tmp/x.mov", "a": [1, 2.5]},
            "dur": 12.5, "out": "/tmp/review/tmp/o.mp4", "done": False}


def up_job():
    return {"id": U1, "idem": U1, "kind": "version", "session": "sess-1", "link_id": 3,
            "title": "Монтаж «первый»", "thread_kind": "video", "version_id": None,
            "share_effect_settings": True, "addition": None, "source": "export",
            "preset": None, "layout": {"b": 1, "a": 2, "c": {"z": 0.5, "y": [None, "x"]}},
            "thread_id": 42, "declared_id": None, "n": None, "files": [up_src()],
            "committed": False, "created_at": 1700000000, "fails": 2,
            "last_err": "net:timeout", "stuck": False, "new_thread": False, "prep": prep(),
            "reupload": None}


def dl_file():
    return {"file_id": 70, "name": "cut.mp4", "mime": "video/mp4", "role": "video",
            "item_id": None, "group_id": "g-2", "size": 2048, "sha256": SHA.upper(),
            "done": True}


def dl_job():
    return {"kind": "answer", "id": 12, "thread_id": 42, "n": 3, "files": [dl_file()],
            "expires_at": 1800000000, "layout": [{"k": 1, "j": 2}], "created_at": 1700000001,
            "fails": 0, "last_err": "", "no_space": False}


def msg_job():
    return {"id": U2, "idem": U2, "thread_id": 42, "text": "Правка на 0:12\nи \"кавычки\"",
            "version_id": 5, "anchor": {"t": 12.25, "x": 0.5, "b": True}, "created_at": 1700000002,
            "fails": 1, "last_err": "http:503", "stuck": False}


def journal():
    return {"v": 1, "ups": [up_job()], "dls": [dl_job()], "msgs": [msg_job()]}


def reg_file(name="a.mp4"):
    return {"name": name, "path": "/data/files/42/v3/" + name, "size": 1024, "sha256": SHA,
            "role": "video", "item_id": "i-1", "group_id": None}


def reg_entry():
    return {"kind": "version", "id": 12, "thread_id": 42, "n": 3, "dir": "/data/files/42/v3",
            "files": [reg_file()], "layout": {"y": 1, "x": {"b": 2, "a": 1}},
            "expires_at": None, "server_expired": False, "local": "ok",
            "downloaded_at": 1700000003}


def sent_entry():
    return {"version_id": 33, "thread_id": 42, "n": 1, "session": "sess-1",
            "files": [reg_file("b.png")], "link_id": 3, "thread_kind": "images",
            "layout": None, "source": "export", "preset": None, "prep": prep()}


def registry():
    return {"v": 1, "items": {"v:12": reg_entry(), "a:7": reg_entry() | {"kind": "answer"}},
            "session_threads": {"sess-1": 42, "sess-0": -1},
            "sent": {"33": sent_entry()}}


def prefs():
    return {"files_dir": "/media/disk/review", "moving": {"to": "/media/disk/review",
            "left": ["v:12", "a:7"], "moved": 2, "started_at": 1700000004},
            "off_at": None, "notice_at": 1700000005}


def cache():
    return {"me": {"name": "Аня", "code": "K7", "limits": {"b": None, "a": 1}},
            "links": {"accept_from": [], "send_to": [{"link_id": 3}]},
            "threads": {"42": {"thread_id": 42, "unread_versions": 1, "title": "Т"},
                        "9": {"thread_id": 9}},
            "since": 995, "saved_at": 1700000006, "asks": {"3": {"asked_at": 1, "retry_at": 2}},
            "seen": {"42": 1000}}


DOCS = {
    "journal": ("journal.json", JOURNAL, journal, [
        (("ups", 0), UP_JOB), (("ups", 0, "files", 0), UP_SRC),
        (("ups", 0, "files", 0, "up"), UP_FILE), (("ups", 0, "prep"), PREP),
        (("dls", 0), DL_JOB), (("dls", 0, "files", 0), DL_FILE), (("msgs", 0), MSG_JOB)]),
    "registry": ("registry.json", REGISTRY, registry, [
        (("items", "v:12"), REG_ENTRY), (("items", "v:12", "files", 0), REG_FILE),
        (("sent", "33"), SENT_ENTRY), (("sent", "33", "files", 0), REG_FILE),
        (("sent", "33", "prep"), PREP)]),
    "prefs": ("prefs.json", PREFS, prefs, [(("moving",), MOVE_STATE)]),
    "cache": ("cache.json", CACHE, cache, []),
}
EMPTY = {
    "journal": '{\n  "v": 1,\n  "ups": [],\n  "dls": [],\n  "msgs": []\n}',
    "registry": '{\n  "v": 1,\n  "items": {},\n  "session_threads": {},\n  "sent": {}\n}',
    "prefs": ('{\n  "files_dir": null,\n  "moving": null,\n  "off_at": null,\n'
              '  "notice_at": null\n}'),
    "drafts": "{}",
}


def at(doc, path):
    for step in path:
        doc = doc[step]
    return doc


# What breaks each kind of field: (label, value); values of the right type but out of range or
# written with a fraction included.
WRONG = {
    "str": [("number", 5), ("list", ["x"])],
    "str?": [("number", 5)],
    "idem": [("number", 5)],
    "i64": [("text", "5"), ("bool", True), ("fraction", 1.5), ("whole fraction", 1.0),
            ("exponent", RAW + "1E2"), ("2^63", 2**63), ("-2^63-1", -2**63 - 1)],
    "u64": [("text", "5"), ("fraction", 2.5), ("-1", -1), ("2^64", 2**64)],
    "u32": [("text", "5"), ("fraction", 0.5), ("-1", -1), ("2^32", 2**32)],
    "bool": [("number", 1), ("text", "true")],
    "num": [("text", "1.5"), ("bool", False)],
    "headers": [("object", {"x": "y"}), ("one-element pair", [["x"]]),
                ("number in a pair", [["x", 1]]), ("three-element pair", [["a", "b", "c"]])],
    "list": [("object", {}), ("text", "x")],
    "rec": [("list", []), ("text", "x")],
    "rec?": [("list", []), ("number", 3)],
    "dlkind": [("capital", "Version"), ("other", "download"), ("number", 1)],
    "local": [("capital", "OK"), ("other", "lost")],
    "strs": [("number item", ["v:1", 5]), ("text", "v:1")],
    "version": [("-1", -1), ("fraction", 1.5), ("2^32", 2**32), ("text", "1")],
    "i64?": [("text", "5"), ("fraction", 1.5), ("2^63", 2**63)],
    "map": [("list", []), ("text", "x")],
}
# Values at the edges of a width that must load.
EDGES = {"i64": [2**63 - 1, -2**63], "i64?": [2**63 - 1, -2**63], "u64": [2**64 - 1, 0],
         "u32": [2**32 - 1], "version": [0, 7, 2**32 - 1], "num": [3, 0.25]}
NULLABLE = {"str?", "i64?", "any", "rec?"}


def rows_for(doc_name):
    """(label, fixture text, expected): expected is the document the next save writes, or None
    when the file is set aside."""
    file, top_fields, make, records = DOCS[doc_name]
    rows = []

    def add(label, doc, expect, raw=None):
        text = json.dumps(doc, indent=1, ensure_ascii=False)
        if raw:
            for marker, replacement in raw:
                text = text.replace(marker, replacement, 1)
        rows.append((label, text, expect))

    def mutate(path, fields, where):
        for key, kind, required, _ in fields:
            label = f"{where}.{key}"
            base = make()
            rec = at(base, path)
            # Absent.
            doc = copy.deepcopy(base)
            del at(doc, path)[key]
            add(label + " absent", doc, None if required else canonical(top_fields, doc))
            # Null.
            doc = copy.deepcopy(base)
            at(doc, path)[key] = None
            add(label + " null", doc, canonical(top_fields, doc) if kind in NULLABLE else None)
            # Wrong types, fractions, out of range.
            for what, value in WRONG.get(kind, []):
                doc = copy.deepcopy(base)
                raw = None
                if isinstance(value, str) and value.startswith(RAW):
                    at(doc, path)[key] = RAW
                    raw = [(json.dumps(RAW), value[len(RAW):])]
                else:
                    at(doc, path)[key] = value
                add(f"{label} {what}", doc, None, raw)
            for value in EDGES.get(kind, []):
                doc = copy.deepcopy(base)
                at(doc, path)[key] = value
                add(f"{label} = {value}", doc, canonical(top_fields, doc))
            # Given twice.
            doc = copy.deepcopy(base)
            at(doc, path)[DUP] = None
            add(label + " repeated", doc, None,
                [(f'"{DUP}": null', f'{json.dumps(key)}: {json.dumps(rec[key])}')])
        # A key the record does not know (holding a repeat of its own) is skipped and lost.
        doc = copy.deepcopy(base)
        at(doc, path)["zz_unknown"] = RAW
        add(where + " unknown key", doc, canonical(top_fields, make()),
            [(json.dumps(RAW), '{"q": 1, "q": [2, {"r": null}]}')])

    for path, fields in records:
        mutate(path, fields, "/".join(map(str, path)))
    mutate((), top_fields, doc_name)

    # Maps keyed by text: a value of the wrong type fails the document, a key given twice keeps
    # its later value.
    for key, kind, _, sub in top_fields:
        if kind != "map":
            continue
        base = make()
        first = next(iter(base[key]))
        wrong = {"i64": ["x", 1.5, 2**63], "object": [5, "x", None]}.get(
            sub if isinstance(sub, str) else "record", [[], None])
        for value in wrong:
            doc = copy.deepcopy(base)
            doc[key][first] = value
            add(f"{key} value {value!r}", doc, None)
        # The later value differs from the first in a field the record keeps.
        later = copy.deepcopy(base[key][first])
        if isinstance(later, int):
            later += 1
        elif sub == "object":
            later["zz"] = 1
        else:
            later["n"] += 1
        doc = copy.deepcopy(base)
        doc[key][DUP] = None
        want = copy.deepcopy(base)
        want[key][first] = later
        add(f"{key} key repeated", doc, canonical(top_fields, want),
            [(f'"{DUP}": null', f"{json.dumps(first)}: {json.dumps(later)}")])

    # The document as a whole.
    for label, text in [("empty file", ""), ("truncated", json.dumps(make())[:-2]),
                        ("text after", "{} x"), ("an array", "[]"), ("null", "null"),
                        ("byte-order mark", "\ufeff{}"), ("not UTF-8", b'{"zz": "\xff"}')]:
        rows.append((label, text, None))
    rows.append(("white space around", " \n{}\t\n", canonical(top_fields, {})))
    rows.append(("{}", "{}", canonical(top_fields, {})))
    return file, rows


class StoreCase(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vorn-review-")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def folder(self, name):
        path = os.path.join(self.root, name)
        os.makedirs(path, exist_ok=True)
        return path

    def bad_copies(self, folder, file):
        return sorted(n for n in os.listdir(folder) if n.startswith(file + ".bad-"))

    def check_aside(self, folder, file, original, answer, t0, t1, label=""):
        """The file set aside under "<file>.bad-<secs>" with its bytes, told once to each log."""
        copies = self.bad_copies(folder, file)
        self.assertEqual(len(copies), 1, f"{label}: {os.listdir(folder)}")
        secs = int(copies[0].rsplit("-", 1)[1])
        self.assertTrue(t0 <= secs <= t1, (label, secs, t0, t1))
        with open(os.path.join(folder, copies[0]), "rb") as fh:
            self.assertEqual(fh.read(), original if isinstance(original, bytes) else
                             original.encode(), label)
        bad = [n for n in answer["notes"] if n["name"] == "fb.store.bad"]
        self.assertEqual(len(bad), 1, label)
        self.assertEqual({k: v for k, v in bad[0].items() if k != "t"},
                         {"area": "review", "kind": "warn", "name": "fb.store.bad", "ok": False})
        self.assertEqual(answer["netlog"].count(BAD_LINE), 1, label)

    def check_kept(self, folder, file, answer, label=""):
        self.assertEqual(self.bad_copies(folder, file), [], label)
        self.assertFalse([n for n in answer["notes"] if n["name"] == "fb.store.bad"], label)
        self.assertNotIn(BAD_LINE, answer["netlog"], label)

    def saved(self, folder, file):
        """The saved text, read back by Python's json as well."""
        with open(os.path.join(folder, file), encoding="utf-8") as fh:
            text = fh.read()
        return text, json.loads(text)


class FixtureTables(StoreCase):
    """Every row: a fixture written by Python's json, loaded and saved again by the store."""

    def run_table(self, doc_name):
        file, rows = rows_for(doc_name)
        jobs = []
        for i, (label, text, expect) in enumerate(rows):
            folder = self.folder(f"{doc_name}-{i}")
            with open(os.path.join(folder, file), "wb") as fh:
                fh.write(text if isinstance(text, bytes) else text.encode())
            jobs.append((label, folder, text, expect))
        t0 = int(time.time())
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            answers = list(pool.map(
                lambda job: run_driver([{"op": "load", "doc": doc_name, "root": job[1],
                                         "save": True}])[0], jobs))
        t1 = int(time.time())
        for (label, folder, text, expect), answer in zip(jobs, answers):
            with self.subTest(label):
                self.assertIsNone(answer["error"])
                saved_text, saved = self.saved(folder, file)
                if expect is None:
                    self.check_aside(folder, file, text, answer, t0, t1, label)
                    expect = canonical(DOCS[doc_name][1], {})
                else:
                    self.check_kept(folder, file, answer, label)
                repaired = [n for n in answer["notes"] if n["name"] == "fb.journal.uuid"]
                if repaired:
                    # The job's key was no UUID: a new one, noted once.
                    self.assertEqual([n.get("detail") for n in repaired], ["records=1"], label)
                    for jobs_key in ("ups", "msgs"):
                        for got, want in zip(saved[jobs_key], expect[jobs_key]):
                            self.assertRegex(got["idem"], UUID)
                            want["idem"] = got["idem"]
                if doc_name == "cache":
                    self.assertTrue(t0 <= saved["saved_at"] <= t1)
                    expect = dict(expect, saved_at=saved["saved_at"])
                self.assertEqual(saved_text, pretty(expect), label)

    def test_journal(self):
        self.run_table("journal")

    def test_registry(self):
        self.run_table("registry")

    def test_prefs(self):
        self.run_table("prefs")

    def test_cache(self):
        self.run_table("cache")


def write_json(folder, name, value):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "w", encoding="utf-8") as fh:
        json.dump(value, fh)


def identity(path):
    st = os.stat(path)
    return st.st_ino, st.st_size, st.st_mtime_ns


class JournalRules(StoreCase):
    def load(self, folder, save=False, doc="journal"):
        return run_driver([{"op": "load", "doc": doc, "root": folder, "save": save}])[0]

    def test_the_empty_journal_is_six_lines(self):
        folder = self.folder("empty")
        self.load(folder, save=True)
        text, _ = self.saved(folder, "journal.json")
        self.assertEqual(text.split("\n"), ["{", '  "v": 1,', '  "ups": [],', '  "dls": [],',
                                            '  "msgs": []', "}"])

    def test_values_kept_as_given_come_back_with_sorted_keys(self):
        cases = [("journal", "journal.json", journal(), lambda d: d["ups"][0]["layout"]),
                 ("registry", "registry.json", registry(),
                  lambda d: d["items"]["v:12"]["layout"])]
        for doc, name, value, layout in cases:
            with self.subTest(doc):
                folder = self.folder("sorted-" + doc)
                write_json(folder, name, value)
                self.load(folder, save=True, doc=doc)
                text, saved = self.saved(folder, name)
                # {"b": 1, "a": 2, …} as the page gave it, {"a": 2, "b": 1, …} as written.
                self.assertNotEqual(list(layout(value)), sorted(layout(value)))
                self.assertEqual(list(layout(saved)), sorted(layout(value)))
                self.assertEqual(layout(saved), layout(value))

    def test_loading_writes_only_to_repair_keys(self):
        cases = [("journal", "journal.json", {}), ("journal", "journal.json", journal()),
                 ("registry", "registry.json", {"v": 7}), ("registry", "registry.json", registry())]
        for doc, name, value in cases:
            with self.subTest(doc=doc, value=value):
                folder = self.folder(f"{doc}-{len(value)}")
                write_json(folder, name, value)
                before = identity(os.path.join(folder, name))
                answer = self.load(folder, doc=doc)
                self.assertEqual(identity(os.path.join(folder, name)), before)
                self.assertEqual(answer["notes"], [])
        # No file: nothing is made.
        folder = self.folder("none")
        self.load(folder)
        self.assertEqual(os.listdir(folder), [])

    def test_keys_that_are_no_uuid_are_replaced_and_saved_once(self):
        folder = self.folder("repair")
        doc = journal()
        second = up_job() | {"id": U2}
        del doc["ups"][0]["idem"], second["idem"]
        doc["ups"].append(second)
        doc["msgs"][0]["idem"] = "not-a-uuid"
        write_json(folder, "journal.json", doc)
        answer = self.load(folder)
        notes = [n for n in answer["notes"] if n["name"] == "fb.journal.uuid"]
        self.assertEqual([(n["area"], n["kind"], n.get("detail"), "ok" in n) for n in notes],
                         [("review", "net", "records=3", False)])
        _, saved = self.saved(folder, "journal.json")
        keys = [saved["ups"][0]["idem"], saved["ups"][1]["idem"], saved["msgs"][0]["idem"]]
        for key in keys:
            self.assertRegex(key, UUID)
        self.assertEqual(len(set(keys) | {U1, U2}), 5)
        self.assertEqual([j["id"] for j in saved["ups"]], [U1, U2])
        # Repaired once: the next load neither writes nor notes.
        before = identity(os.path.join(folder, "journal.json"))
        self.assertEqual(self.load(folder)["notes"], [])
        self.assertEqual(identity(os.path.join(folder, "journal.json")), before)

    def test_which_keys_count_as_uuids(self):
        cases = [(U1.upper(), True), ("0F8FAD5B-d9cb-469f-a165-70867728950E", True),
                 ("00000000-0000-0000-0000-000000000000", True), (U1.replace("-", ""), False),
                 (U1[:-1] + "g", False), (U1 + "-0", False), ("-" + U1, False),
                 ("0f8fad5b-d9cb-469f-a16-570867728950e", False), ("", False)]
        for key, kept in cases:
            with self.subTest(key=key):
                folder = self.folder("key-" + str(abs(hash(key))))
                doc = journal()
                doc["ups"][0]["idem"] = key
                doc["msgs"][0]["idem"] = key
                write_json(folder, "journal.json", doc)
                answer = self.load(folder, save=True)
                _, saved = self.saved(folder, "journal.json")
                if kept:
                    self.assertEqual(saved["ups"][0]["idem"], key)
                    self.assertEqual(saved["msgs"][0]["idem"], key)
                    self.assertEqual(answer["notes"], [])
                else:
                    self.assertRegex(saved["ups"][0]["idem"], UUID)
                    self.assertRegex(saved["msgs"][0]["idem"], UUID)
                    self.assertEqual([n.get("detail") for n in answer["notes"]], ["records=2"])

    def test_no_space_marks_the_first_matching_download_only(self):
        folder = self.folder("space")
        doc = journal()
        doc["dls"] = [dl_job() | {"kind": "version", "id": 5},
                      dl_job() | {"kind": "version", "id": 5},
                      dl_job() | {"kind": "answer", "id": 5}]
        write_json(folder, "journal.json", doc)
        answer = run_driver([{"op": "mark", "root": folder, "kind": "version", "id": 5}])[0]
        self.assertIsNone(answer["error"])
        _, saved = self.saved(folder, "journal.json")
        self.assertEqual([d["no_space"] for d in saved["dls"]], [True, False, False])
        # No such job: the file is not written.
        before = identity(os.path.join(folder, "journal.json"))
        for kind, job in (("answer", 6), ("version", 12)):
            run_driver([{"op": "mark", "root": folder, "kind": kind, "id": job}])
        self.assertEqual(identity(os.path.join(folder, "journal.json")), before)
        empty = self.folder("space-none")
        run_driver([{"op": "mark", "root": empty, "kind": "version", "id": 5}])
        self.assertEqual(os.listdir(empty), [])

    def test_a_second_failure_within_the_second_replaces_the_bad_copy(self):
        folder = self.folder("twice")
        path = os.path.join(folder, "cache.json")
        for text in ("A", "B"):
            with open(path, "w") as fh:
                fh.write(text)
            self.load(folder, doc="cache")
        copies = self.bad_copies(folder, "cache.json")
        held = {}
        for name in copies:
            with open(os.path.join(folder, name)) as fh:
                held[name] = fh.read()
        # The copy of the later second holds the later text; one second for both leaves one copy.
        self.assertEqual(held[max(copies, key=lambda n: int(n.rsplit("-", 1)[1]))], "B")
        self.assertEqual(sorted(held.values()), ["A", "B"] if len(copies) == 2 else ["B"])


class Drafts(StoreCase):
    def test_drafts_map(self):
        cases = [
            ("sorted on save", '{"42": "a", "-5": "b", "10": "в «ё»\\n"}',
             {"-5": "b", "10": "в «ё»\n", "42": "a"}),
            ("a key given twice keeps the later text", '{"1": "old", "2": "x", "1": "new"}',
             {"1": "new", "2": "x"}),
            ("any key text is kept", '{"x": "y", "": "z"}', {"": "z", "x": "y"}),
            ("a number", '{"1": 5}', None), ("null", '{"1": null}', None),
            ("a list", '{"1": ["a"]}', None), ("an array document", '["a"]', None),
            ("nothing", "", None),
        ]
        for label, text, want in cases:
            with self.subTest(label):
                folder = self.folder(label)
                with open(os.path.join(folder, "drafts.json"), "w", encoding="utf-8") as fh:
                    fh.write(text)
                t0 = int(time.time())
                answer = run_driver([{"op": "load", "doc": "drafts", "root": folder,
                                      "save": True}])[0]
                t1 = int(time.time())
                saved_text, saved = self.saved(folder, "drafts.json")
                if want is None:
                    self.check_aside(folder, "drafts.json", text, answer, t0, t1, label)
                    want = {}
                self.assertEqual(saved_text, pretty(want))
                self.assertEqual(list(saved), list(want))


class Folders(StoreCase):
    def status(self, folder):
        return run_driver([{"op": "status", "root": folder}, {"op": "current", "root": folder}])

    def test_files_folder_and_status(self):
        files = lambda folder: os.path.join(folder, "files")
        cases = [
            ("no preferences", None, lambda d: files(d), True, None),
            ("empty text", {"files_dir": ""}, lambda d: files(d), False, None),
            ("blanks", {"files_dir": " \u3000\t"}, lambda d: files(d), False, None),
            ("a chosen folder, padded, not there", {"files_dir": " /nowhere/review "},
             lambda d: " /nowhere/review ", False, None),
            ("null", {"files_dir": None}, lambda d: files(d), True, None),
            ("a move with only to and moved", {"moving": {"to": "/x", "moved": 3}},
             lambda d: files(d), True, {"left": 0, "moved": 3}),
            ("a move", {"moving": {"to": "/x", "left": ["v:1", "v:2"], "moved": 0}},
             lambda d: files(d), True, {"left": 2, "moved": 0}),
            ("a move without to: nothing at all", {"files_dir": "/y", "moving": {"left": []}},
             lambda d: files(d), True, None),
        ]
        for label, prefs_doc, want_files, default, moving in cases:
            with self.subTest(label):
                folder = self.folder(label)
                if prefs_doc is not None:
                    write_json(folder, "prefs.json", prefs_doc)
                status, current = self.status(folder)
                self.assertEqual(current, {"root": folder, "files": want_files(folder)})
                self.assertEqual(status, {"path": want_files(folder), "default": default,
                                          "default_path": files(folder), "elsewhere": 0,
                                          "moving": moving})

    def test_elsewhere_counts_intact_entries_outside_the_files_folder(self):
        folder = self.folder("count")
        os.makedirs(os.path.join(folder, "files", "42"))
        os.symlink(os.path.join(folder, "files", "42"), os.path.join(folder, "into-files"))
        def entry(where, local="ok"):
            return reg_entry() | {"dir": where, "local": local}
        items = {"v:1": entry(os.path.join(folder, "files", "42", "v1")),
                 "v:2": entry(os.path.join(folder, "into-files", "v2")),
                 "v:3": entry("/elsewhere/v3"), "v:4": entry("/elsewhere/v4", "missing"),
                 "v:5": entry(""), "v:6": entry(os.path.join(folder, "Files", "v6")),
                 "v:7": entry(os.path.join(folder, "files"))}
        write_json(folder, "registry.json", {"items": items})
        status, _ = self.status(folder)
        self.assertEqual(status["elsewhere"], 3)

    def test_the_start_folder_is_feedback_in_the_application_data_folder(self):
        env = harness.env_for(self.root)
        start = run_driver([{"op": "start"}], env=env)[0]
        root = os.path.join(env["XDG_DATA_HOME"], "com.mavrel.quorbapp", "feedback")
        self.assertEqual(start, {"root": root, "files": os.path.join(root, "files")})


class Faults(StoreCase):
    DOCS = [("journal", "journal.json"), ("registry", "registry.json"), ("cache", "cache.json"),
            ("prefs", "prefs.json"), ("drafts", "drafts.json")]

    def test_no_engine_folder(self):
        root = os.path.join(self.root, "not", "there")
        loads = run_driver([{"op": "load", "doc": d, "root": root} for d, _ in self.DOCS])
        self.assertEqual(loads[-1]["notes"], [])
        self.assertFalse(os.path.exists(os.path.join(self.root, "not")))
        saves = run_driver([{"op": "load", "doc": d, "root": root, "save": True}
                            for d, _ in self.DOCS])
        self.assertEqual([a["error"] for a in saves], [None] * 5)
        self.assertEqual(sorted(os.listdir(root)), sorted(n for _, n in self.DOCS))
        for _, name in self.DOCS:
            self.saved(root, name)
        self.assertEqual(stat_mode(os.path.join(root, "journal.json")), 0o600)

    def test_a_folder_where_prefs_should_be(self):
        folder = self.folder("dir")
        os.makedirs(os.path.join(folder, "prefs.json", "inner"))
        load, status = run_driver([{"op": "load", "doc": "prefs", "root": folder},
                                   {"op": "status", "root": folder}])
        self.assertEqual(load["notes"], [])
        self.assertNotIn(BAD_LINE, load["netlog"])
        self.assertTrue(status["default"])
        saved = run_driver([{"op": "load", "doc": "prefs", "root": folder, "save": True}])[0]
        self.assertIsNotNone(saved["error"])
        self.assertTrue(os.path.isdir(os.path.join(folder, "prefs.json", "inner")))
        self.assertEqual(sorted(os.listdir(folder)), ["prefs.json"])

    def test_kill_during_saves_leaves_a_whole_file(self):
        folder = self.folder("kill")
        path = os.path.join(folder, "journal.json")
        rng = random.Random(7)
        caught_writing = 0
        for round in range(16):
            # Odd rounds kill once a temporary file is seen: in the middle of a save.
            mid_save = round % 2 == 1
            p = subprocess.Popen([harness.EXE], stdin=subprocess.PIPE, text=True,
                                 stdout=subprocess.DEVNULL if mid_save else subprocess.PIPE)
            p.stdin.write(json.dumps({"op": "forever", "root": folder}) + "\n")
            p.stdin.flush()
            last = None
            if mid_save:
                harness.wait_for("a save under way", lambda: any(
                    n.startswith(".tmp") for n in os.listdir(folder)), timeout=60)
            else:
                for _ in range(rng.randint(1, 5)):
                    got = json.loads(p.stdout.readline())
                    self.assertTrue(got["ok"])
                    last = got["saved"]
            os.kill(p.pid, signal.SIGKILL)
            p.wait()
            p.stdin.close()
            if p.stdout:
                p.stdout.close()
            caught_writing += any(n.startswith(".tmp") for n in os.listdir(folder))
            with open(path, encoding="utf-8") as fh:
                doc = json.load(fh)
            fails = doc["ups"][0]["fails"]
            # The last save it told of, or the one under way if that one got its rename done.
            if last is not None:
                self.assertIn(fails, (last, last + 1), round)
            self.assertGreater(fails, 0)
        answer = run_driver([{"op": "load", "doc": "journal", "root": folder}])[0]
        self.assertEqual(answer["notes"], [])
        self.assertGreater(caught_writing, 0)

    def test_a_full_volume_keeps_the_old_file_and_says_so(self):
        old, big = self.folder("old"), self.folder("big")
        write_json(old, "journal.json", journal())
        with open(os.path.join(old, "journal.json"), "rb") as fh:
            before = fh.read()
        large = journal()
        large["ups"][0]["layout"] = {f"k{i}": "x" * 100 for i in range(2000)}
        write_json(big, "journal.json", large)
        answer = run_driver([{"op": "load", "doc": "journal", "root": big, "out": old,
                              "save": True}], wrap=["prlimit", "--fsize=65536"])[0]
        self.assertIsNotNone(answer["error"])
        self.assertIn("os error 27", answer["error"])
        with open(os.path.join(old, "journal.json"), "rb") as fh:
            self.assertEqual(fh.read(), before)
        self.assertEqual(os.listdir(old), ["journal.json"])


def stat_mode(path):
    return os.stat(path).st_mode & 0o777


if __name__ == "__main__":
    harness.main()
