#!/usr/bin/env python3
"""Drives the real executable through the split form and the mirror folder: Python splits a
tracker into a head and parts, the program stores them, and Python joins them back."""
import json
import os
import subprocess
import tempfile
import unittest

import harness
from harness import Base


def read(path):
    with open(path, "rb") as f:
        return f.read()


def split(whole, tag):
    """The head and the parts of a whole tracker; part names carry the tag so they are new."""
    parts, areas, docs = {}, {}, []
    for key, area in whole["areas"].items():
        name = f"a-{key}-{tag}.json"
        parts[name] = json.dumps(area, ensure_ascii=False)
        areas[key] = name
    for i, doc in enumerate(whole["docs"]):
        name = f"d-{i}-{tag}.json"
        parts[name] = json.dumps(doc, ensure_ascii=False)
        docs.append(name)
    head = {"title": whole["title"], "split": {"kind": "vorn-split", "areas": areas, "docs": docs}}
    return json.dumps(head, ensure_ascii=False), parts


def join(root):
    """The whole tracker rebuilt from the head and doc/ alone."""
    head = json.loads(read(os.path.join(root, "tracker.json")))
    part = lambda n: json.loads(read(os.path.join(root, "doc", n)))
    return {"title": head["title"],
            "areas": {k: part(n) for k, n in head["split"]["areas"].items()},
            "docs": [part(n) for n in head["split"]["docs"]]}


def named(root):
    head = json.loads(read(os.path.join(root, "tracker.json")))
    return set(head["split"]["areas"].values()) | set(head["split"]["docs"])


class Split(Base):
    def setUp(self):
        super().setUp()
        self.store = os.path.join(self.root, "store")
        self.assertEqual(self.call("init_storage_root", {"path": self.store}), {"ok": None})

    def call(self, name, args):
        return self.invoke(name, json.dumps(args))[1]

    def write(self, whole, tag, keep=None):
        head, parts = split(whole, tag)
        return self.call("split_write", {"index": head, "parts": parts,
                                         "keep": list(parts) if keep is None else keep})

    def test_parts_join_back_and_unnamed_parts_go(self):
        whole = {"title": "План ✓", "areas": {"work": {"tasks": ["a", "б"]}, "home": {"n": 1}},
                 "docs": [{"text": "x" * 5000}, {"text": "ё"}]}
        r = self.write(whole, "1")
        self.assertEqual(len(r["ok"]), 5, r)
        whole["areas"]["work"]["tasks"].append("c")
        whole["docs"].pop()
        self.assertIn("ok", self.write(whole, "2"))
        self.assertEqual(join(self.store), whole)
        self.assertEqual(set(os.listdir(os.path.join(self.store, "doc"))), named(self.store))
        self.assertEqual(self.call("split_read", {"names": sorted(named(self.store))})["ok"],
                         {n: read(os.path.join(self.store, "doc", n)).decode()
                          for n in named(self.store)})

    def test_missing_kept_part_refuses_and_keeps_the_head(self):
        whole = {"title": "t", "areas": {"w": {}}, "docs": []}
        self.assertIn("ok", self.write(whole, "1"))
        before = read(os.path.join(self.store, "tracker.json"))
        r = self.write({"title": "u", "areas": {"w": {"n": 2}}, "docs": []}, "2",
                       keep=["a-w-2.json", "d-7.json", "A.json"])
        self.assertEqual(r, {"err": "missing:d-7.json,A.json"})
        self.assertEqual(read(os.path.join(self.store, "tracker.json")), before)
        self.assertEqual(set(os.listdir(os.path.join(self.store, "doc"))),
                         {"a-w-1.json", "a-w-2.json"})

    def test_push_to_another_tmpfs_then_pull_into_a_fresh_root(self):
        whole = {"title": "t", "areas": {"w": {"n": 1}}, "docs": [{"d": 1}]}
        self.assertIn("ok", self.write(whole, "1"))
        # /dev/shm is another file system than the temporary folder on most machines.
        other = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
        try:
            mirror = os.path.join(other, "m")
            self.assertEqual(self.call("push_mirror", {"folder": mirror}), {"ok": None})
            for name in ("doc", "tracker.json", ".sync-meta.json"):
                diff = subprocess.run(["diff", "-r", os.path.join(self.store, name),
                                       os.path.join(mirror, name)], capture_output=True, text=True)
                self.assertEqual(diff.returncode, 0, diff.stdout)
            self.assertEqual(sorted(os.listdir(mirror)), [".sync-meta.json", "doc", "tracker.json"])
            fresh = os.path.join(self.root, "fresh")
            self.assertEqual(self.call("init_storage_root", {"path": fresh}), {"ok": None})
            self.assertEqual(self.call("pull_mirror", {"folder": mirror}), {"ok": None})
            self.assertEqual(join(fresh), whole)
            self.assertEqual(self.call("get_local_saved_at", {}),
                             self.call("get_mirror_saved_at", {"folder": mirror}))
            self.assertEqual(self.call("check_external_change", {}), {"ok": False})
        finally:
            subprocess.run(["rm", "-rf", other])

    @unittest.skipIf(os.geteuid() == 0, "permissions do not bind root")
    def test_read_only_mirror_fails_and_changes_nothing(self):
        self.assertIn("ok", self.write({"title": "t", "areas": {"w": {}}, "docs": []}, "1"))
        mirror = os.path.join(self.root, "ro")
        os.makedirs(mirror)
        os.chmod(mirror, 0o555)
        try:
            r = self.call("push_mirror", {"folder": mirror})
            self.assertIn("err", r)
            self.assertEqual(os.listdir(mirror), [])
        finally:
            os.chmod(mirror, 0o755)


if __name__ == "__main__":
    harness.main()
