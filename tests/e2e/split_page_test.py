#!/usr/bin/env python3
"""Files for the page's tracker test, and checks of what the page wrote back.

  split_page_test.py legacy ROOT [--split]   write a tracker.json in the shapes of earlier releases
  split_page_test.py lock ROOT DEVICE         write a fresh device lock of another device
  split_page_test.py check ROOT               join the split form if there is one, then check the document
The check prints one JSON line and exits 1 on the first fault.
"""
import datetime
import json
import os
import re
import sys

VIEWS = ["today", "week", "month", "timeline", "board", "table", "notes", "inbox"]
TOP_KEYS = ["schemaVersion", "projects", "originals", "tasks", "notes", "archive", "frames", "ghosts", "media",
            "mediaFolders", "elementSets", "elementTombs", "spaces", "units", "pages", "pageTemplates", "databases",
            "people", "workspaces", "reviews", "assistant", "trash", "settings"]
LISTS = [k for k in TOP_KEYS if k not in ("schemaVersion", "workspaces", "assistant", "settings")]
GROUPS = {
    "manage": ["projects", "originals", "tasks", "archive", "frames", "ghosts", "people", "spaces"],
    "notes": ["notes", "pages", "databases"], "units": ["units"],
    "media": ["media", "mediaFolders", "elementSets", "elementTombs"], "review": ["reviews"],
    "assistant": ["assistant"], "workspaces": ["workspaces"], "settings": ["settings"], "trash": ["trash"],
}
GROUP_OF = {k: g for g, keys in GROUPS.items() for k in keys}
LONG = "Длинный текст заметки. " * 300  # well over 4,096 UTF-16 units


def fail(what):
    print(json.dumps({"ok": False, "fault": what}, ensure_ascii=False))
    sys.exit(1)


def legacy_doc(split):
    files_tab = json.dumps([{"id": "f1", "kind": "file", "name": "ref.png", "size": 12, "path": "/tmp/ref.png"},
                            {"id": "w1", "kind": "link", "url": "https://example.org"}])
    doc = {
        "schemaVersion": 14,
        "projects": {"p1": {"id": "p1", "name": "Клип", "expenses": {"a": {"sum": 5}}}, "bad": 3},
        "tasks": {"t1": {"id": "t1", "title": "Монтаж", "deps": {"x": "t2"}, "perDay": [], "workDays": "mon",
                         "tabs": [{"id": "tab1", "name": "Заметки", "content": "текст задачи"},
                                  {"id": "tab2", "name": "Файлы", "type": "files", "content": files_tab}]},
                  "t2": {"id": "t2", "title": "Звук", "tabs": [{"id": "tab1", "type": "text", "content": LONG}]}},
        "notes": [{"id": "n1", "type": "text", "content": "старая заметка"}, "мусор"],
        "frames": [{"id": "fr1"}],
        "settings": {
            "views": [{"id": "board", "visible": True}, {"id": "nope"}, {"id": "today"}, {"id": "board"}],
            "statuses": [{"id": "doing", "color": "#F2A33C"}],
            "downloadDir": "/tmp/old", "aiProvider": "x", "mediaGcRuns": 0, "ui": {},
        },
    }
    if split:
        doc["settings"]["features"] = {"gpuEngine": {"enabled": True, "split": True}}
    return doc


def legacy(root, split):
    with open(os.path.join(root, "tracker.json"), "w", encoding="utf-8") as f:
        json.dump(legacy_doc(split), f, ensure_ascii=False)


def lock(root, device):
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    body = {"device": device, "updatedAt": now.isoformat(), "pid": 1}
    with open(os.path.join(root, ".device-lock.json"), "w", encoding="utf-8") as f:
        json.dump(body, f, ensure_ascii=False)


def units16(text):
    return len(text.encode("utf-16-le")) // 2


def cyrb53(text):
    m = 0xFFFFFFFF
    h1, h2 = 0xDEADBEEF, 0x41C6CE57
    data = text.encode("utf-16-le")
    for i in range(0, len(data), 2):
        c = data[i] | (data[i + 1] << 8)
        h1 = ((h1 ^ c) * 0x9E3779B1) & m
        h2 = ((h2 ^ c) * 0x5F356495) & m
    h1 = (((h1 ^ (h1 >> 16)) * 0x85EBCA6B) & m) ^ (((h2 ^ (h2 >> 13)) * 0xC2B2AE35) & m)
    h2 = (((h2 ^ (h2 >> 16)) * 0x85EBCA6B) & m) ^ (((h1 ^ (h1 >> 13)) * 0xC2B2AE35) & m)
    return format((2 ** 32) * (h2 & 0x1FFFFF) + h1, "014x")


def base36(n):
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    out = ""
    while True:
        n, r = divmod(n, 36)
        out = digits[r] + out
        if n == 0:
            return out


def read_part(root, name):
    path = os.path.join(root, "doc", name)
    if not os.path.isfile(path):
        fail("part missing on disk: " + name)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    # Names are content-addressed: the hash and the UTF-16 length of the part's own bytes.
    m = re.fullmatch(r"[ad]-(.+)-([0-9a-f]{14})-([0-9a-z]+)\.json", name)
    if not m or m.group(2) != cyrb53(text) or m.group(3) != base36(units16(text)):
        fail("part name does not match its content: " + name)
    return text


def join(root, index):
    split = index["split"]
    if split.get("v") != 1 or index.get("schemaVersion") != 20:
        fail("index version")
    areas = {g: json.loads(read_part(root, n)) for g, n in split["areas"].items()}
    docs = {n: read_part(root, n) for n in split["docs"]}
    if len(set(split["docs"])) != len(split["docs"]):
        fail("docs repeat a name")
    on_disk = set(os.listdir(os.path.join(root, "doc")))
    if on_disk != set(split["areas"].values()) | set(docs):
        fail("doc/ holds other parts than the index names: " + ", ".join(sorted(on_disk ^ (set(split["areas"].values()) | set(docs)))))

    def restore(h):
        if isinstance(h, dict) and isinstance(h.get("content"), dict) and "$doc" in h["content"]:
            return {**h, "content": docs[h["content"]["$doc"]]}
        return h

    doc = {}
    for k in split["keys"]:
        group = GROUP_OF.get(k, "other")
        if group not in areas or k not in areas[group]:
            fail("key %s not in its part" % k)
        v = areas[group][k]
        if isinstance(v, list):
            v = [restore(i) for i in v]
            v = [{**i, "tabs": [restore(t) for t in i["tabs"]]} if isinstance(i, dict) and isinstance(i.get("tabs"), list) else i for i in v]
        doc[k] = v
    for group, part in areas.items():
        for k, v in part.items():
            if GROUP_OF.get(k, "other") != group:
                fail("key %s in the wrong part %s" % (k, group))
            if isinstance(v, list):
                for item in v:
                    if isinstance(item, dict) and isinstance(item.get("content"), str) and units16(item["content"]) >= 4096:
                        fail("a long text stayed inside the part of " + group)
    return doc


def check_doc(doc):
    if list(doc.keys())[:len(TOP_KEYS)] != TOP_KEYS:
        fail("top-level keys: %s" % list(doc.keys()))
    if doc["schemaVersion"] != 19:
        fail("schemaVersion %r" % doc["schemaVersion"])
    for k in LISTS:
        if not isinstance(doc[k], list):
            fail(k + " is not a list")
    s = doc["settings"]
    if [v["id"] for v in s["views"]] != ["board", "today"] + [v for v in VIEWS if v not in ("board", "today")]:
        fail("views: %s" % [v["id"] for v in s["views"]])
    if [x["id"] for x in s["statuses"]] != ["todo", "doing", "done"] or s["statuses"][1]["color"] != "#4C8DFF":
        fail("statuses: %s" % s["statuses"])
    for gone in ("downloadDir", "aiProvider"):
        if gone in s:
            fail("retired setting kept: " + gone)
    for key, want in (("pomoWork", 30), ("trashRetentionDays", 30), ("wizardDone", True), ("appMode", "manage")):
        if s.get(key) != want:
            fail("setting %s = %r" % (key, s.get(key)))
    if [p["id"] for p in doc["projects"]] != ["p1"] or doc["projects"][0]["expenses"] != [{"sum": 5}]:
        fail("projects: %s" % doc["projects"])
    t1, t2 = doc["tasks"]
    # Fields equal to their defaults are left out of the file: every reader fills them in.
    if t1["deps"] != ["t2"] or t1.get("perDay", {}) != {} or t1.get("workDays") is not None or t1.get("estimate", 1) != 1:
        fail("task repair: %s" % t1)
    if t2["tabs"][0]["content"] not in ("", LONG):
        fail("long text changed")
    if len(doc["notes"]) != 1 or "type" in doc["notes"][0] or "content" in doc["notes"][0]:
        fail("notes: %s" % doc["notes"])
    owners = sorted(p["ownerId"] for p in doc["pages"] if p["parentId"] is None)
    if owners != ["n1", "t1", "t2"]:
        fail("root pages: %s" % owners)
    if not any(p["content"] == LONG for p in doc["pages"]):
        fail("the long text did not reach its page")
    media = [m for m in doc["media"] if m.get("ownerId") == "t1"]
    files = json.loads(t1["tabs"][1]["content"])
    if len(media) != 1 or files[0] != {"id": "f1", "kind": "ref", "mediaId": media[0]["id"]} or files[1]["kind"] != "link":
        fail("files tab: %s / %s" % (files, media))
    if doc["frames"][0].get("title") != "Этап":
        fail("frame defaults")


def check(root):
    with open(os.path.join(root, "tracker.json"), encoding="utf-8") as f:
        head = json.load(f)
    split = isinstance(head.get("split"), dict) and head["split"].get("kind") == "vorn-split"
    doc = join(root, head) if split else head
    check_doc(doc)
    summary = {"ok": True, "split": split, "mediaGcRuns": doc["settings"]["mediaGcRuns"]}
    # The daily snapshot is the file as it was on disk before the load wrote it back.
    daily = sorted(n for n in os.listdir(os.path.join(root, "backups")) if re.fullmatch(r"\d{4}-\d\d-\d\d\.json", n))
    if not daily:
        fail("no daily snapshot")
    with open(os.path.join(root, "backups", daily[-1]), encoding="utf-8") as f:
        if json.load(f) != legacy_doc(split):
            fail("the daily snapshot is not the file as it was")
    if split:
        summary["parts"] = len(head["split"]["areas"]) + len(head["split"]["docs"])
        summary["docs"] = len(head["split"]["docs"])
    print(json.dumps(summary))


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "legacy":
        legacy(sys.argv[2], "--split" in sys.argv[3:])
    elif len(sys.argv) == 4 and sys.argv[1] == "lock":
        lock(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "check":
        check(sys.argv[2])
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
