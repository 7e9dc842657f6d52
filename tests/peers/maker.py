#!/usr/bin/env python3
"""A local stand-in for the maker's server and the other remote services the program talks to.

One process, 127.0.0.1 only:
- a TLS port that picks its certificate by SNI, one per test host name, all signed by a test CA
  made with openssl under the caller's folder;
- a plain HTTP port with the same answers;
- extra TLS ports whose certificate comes from another CA, names another host, or whose handshake
  always fails.

What it answers is scripted over /_ctl/ (see README.md): answers per method and path, files served
with byte ranges, faults by count per path. Every request is logged with its raw target, headers,
body, SNI and connection id. Built-in routes (ROUTES) play the services' own behaviour; later tests
add theirs there.

Run: maker.py --dir FOLDER [--host NAME ...]; the first line on stdout is a JSON object with the
ports and the CA file.
"""
import argparse
import array
import base64
import contextlib
import datetime
import fcntl
import hashlib
import http.server
import itertools
import json
import os
import random
import re
import shutil
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import time
import traceback
import urllib.parse
import zlib

# Host names the certificates cover unless the caller names its own: the maker's server, the
# model hub, the release site, the package registry, Google, and a spare host for redirects.
DEFAULT_HOSTS = ["maker.test", "hub.test", "releases.test", "packages.test", "google.test",
                 "other.test"]
WRONG_NAME = "wrong-name.test"
SIOCOUTQ = 0x5411  # bytes not yet acknowledged by the other end (linux/sockios.h)

# ---- Certificates ---------------------------------------------------------------------------


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def _make_ca(folder, name, subject):
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "3", "-subj", subject,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)


def _make_leaf(folder, name, ca, names):
    def kind(n):
        return "IP:" if re.fullmatch(r"[0-9.]+|[0-9a-fA-F:]*:[0-9a-fA-F:]*", n) else "DNS:"
    alt = ",".join(kind(n) + n for n in names)
    with open(os.path.join(folder, f"{name}.ext"), "w") as f:
        f.write(f"basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                f"extendedKeyUsage=serverAuth\nsubjectAltName={alt}\n")
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={names[0]}",
             cwd=folder)
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
             "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext",
             cwd=folder)


def make_certs(folder, hosts):
    """The test CA (ca.pem), one leaf per host, a default leaf for localhost and the loopback
    addresses, a leaf naming another host, and a leaf of another CA for every name. Returns the
    path of ca.pem. Made once per folder."""
    os.makedirs(folder, exist_ok=True)
    ca_file = os.path.join(folder, "ca.pem")
    if os.path.exists(os.path.join(folder, "done")):
        return ca_file
    local = ["localhost", "127.0.0.1", "::1"]
    _make_ca(folder, "ca", "/CN=Vorn test CA")
    _make_ca(folder, "other-ca", "/CN=Vorn other CA")
    _make_leaf(folder, "default", "ca", local)
    for host in hosts:
        _make_leaf(folder, "host-" + host, "ca", [host])
    _make_leaf(folder, "wrong-name", "ca", [WRONG_NAME])
    _make_leaf(folder, "untrusted", "other-ca", [*hosts, *local])
    open(os.path.join(folder, "done"), "w").close()
    return ca_file


def _context(folder, name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(folder, f"{name}.pem"), os.path.join(folder, f"{name}.key"))
    return ctx


# ---- Answers --------------------------------------------------------------------------------


class Answer:
    """Status, headers (ordered pairs) and body bytes; `total` is the full size when the body is
    one range of a larger file."""

    def __init__(self, status=200, headers=(), body=b"", source=None):
        self.status = status
        self.headers = list(headers)
        self.body = body  # bytes, or a FileBody sent from disk as it goes out
        self.source = source  # the whole file a ranged body was cut from, for the range faults

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def set_header(self, name, value):
        self.headers = [(k, v) for k, v in self.headers if k.lower() != name.lower()]
        if value is not None:
            self.headers.append((name, value))

    def copy(self):
        return Answer(self.status, list(self.headers), self.body, self.source)


class FileBody:
    """Bytes of a file on disk, `length` of them from `start`: sliced like bytes and read only as
    they are sent, so a large stored file never sits in memory. The file stays open (and
    readable after an unlink) while a slice of it lives."""
    PIECE = 1 << 20

    def __init__(self, path_or_file, start=0, length=None):
        self.file = open(path_or_file, "rb") if isinstance(path_or_file, str) else path_or_file
        self.start = start
        self.length = os.fstat(self.file.fileno()).st_size - start if length is None else length

    def __len__(self):
        return self.length

    def __getitem__(self, s):
        begin, end, _ = s.indices(self.length)
        return FileBody(self.file, self.start + begin, max(0, end - begin))

    def __bytes__(self):
        return os.pread(self.file.fileno(), self.length, self.start) if self.length else b""

    def write_to(self, out):
        buf = bytearray(min(self.PIECE, self.length))
        view = memoryview(buf)
        at, left = self.start, self.length
        while left:
            n = os.preadv(self.file.fileno(), [view[:min(left, len(buf))]], at)
            if n <= 0:
                raise Cut()  # the file shrank under us
            out.write(view[:n])
            at, left = at + n, left - n


def send_bytes(out, data):
    if isinstance(data, FileBody):
        data.write_to(out)
    else:
        out.write(data)


def json_answer(value, status=200):
    return Answer(status, [("Content-Type", "application/json")], json.dumps(value).encode())


def answer_from_desc(desc):
    """{"status", "headers": {name: value} or [[name, value]], "body" | "body_b64" | "json"}."""
    headers = desc.get("headers") or []
    if isinstance(headers, dict):
        headers = list(headers.items())
    a = Answer(int(desc.get("status", 200)), [(str(k), str(v)) for k, v in headers])
    if "json" in desc:
        a.body = json.dumps(desc["json"]).encode()
        if a.header("Content-Type") is None:
            a.headers.append(("Content-Type", "application/json"))
    elif "body_b64" in desc:
        a.body = base64.b64decode(desc["body_b64"])
    else:
        a.body = str(desc.get("body", "")).encode()
    return a


def body_from_desc(desc):
    """File bytes: "body_b64", "body", or "generate": {"size", "seed"} (deterministic bytes)."""
    if "generate" in desc:
        g = desc["generate"]
        rng, size = random.Random(g.get("seed", 0)), int(g["size"])
        if size < 1 << 28:
            return rng.randbytes(size)
        # randbytes takes at most 2^31 bits at once.
        return b"".join(rng.randbytes(min(1 << 24, size - at)) for at in range(0, size, 1 << 24))
    if "body_b64" in desc:
        return base64.b64decode(desc["body_b64"])
    return str(desc.get("body", "")).encode()


BAD_BODIES = {
    "not_json": (b"ok", "text/plain"),
    "empty": (b"", "application/json"),
    "html": (b"<!doctype html><html><head><title>502</title></head><body>Bad gateway</body>"
             b"</html>", "text/html; charset=utf-8"),
    "null": (b"null", "application/json"),
    "wrong_shape": (b'[{"unexpected": true}, 1, "two"]', "application/json"),
}

# Faults that change what the server answers; the rest change how the answer travels.
ANSWER_FAULTS = {"status", "too_many", "bad_body", "redirect", "status_416", "ignore_range",
                 "wrong_offset", "wrong_digest", "wrong_length"}
# Faults a route plays itself (the review storage's PUT).
ROUTE_FAULTS = {"stall_read", "lose"}
DELIVERY_FAULTS = {"stall_head", "stall_body", "cut", "chunked", "drip", "reset", "close",
                   "endless"}

# ---- Built-in routes ------------------------------------------------------------------------

# (method, compiled path pattern, function(peer, request) -> Answer or None). Methods are upper
# case; "*" matches any. Scripted answers and files go before these.
ROUTES = []
# (method, compiled pattern) of the routes that read the request body themselves, piece by piece,
# from req.reader (req.body is None for them); see BodyReader.
STREAMED = []


def route(method, pattern, stream=False):
    def add(fn):
        ROUTES.append((method, re.compile(pattern), fn))
        if stream:
            STREAMED.append((method, re.compile(pattern)))
        return fn
    return add


def streamed(method, path):
    return any(m == method and p.fullmatch(path) for m, p in STREAMED)


# ---- Support service: tickets, replies, the inbox, message actions, attachments -------------
# Tickets and messages live in peer.state["support"]; attachment bytes are files registered
# under "/support-files/<id>" (POST /_ctl/file), served with the file rules and every fault.


def _support(peer):
    return peer.state.setdefault("support", {"tickets": {}, "messages": [], "next": 1})


def _support_key(req):
    try:
        body = req.json()
    except ValueError:
        return None, None
    if not isinstance(body, dict):
        return None, None
    key = body.get("license_key")
    return (key if isinstance(key, str) and key.strip() else None), body


def _support_message(s, ticket, body, author="user"):
    n = s["next"]
    s["next"] += 1
    s["messages"].append({"ticket_id": ticket, "author": author, "text": body.get("text", ""),
                          "at": f"2026-12-15T10:00:{n % 60:02d}Z", "status": "open", "id": n,
                          "deleted": False, "reactions": {"user": None, "support": None},
                          "attachments": [{"id": f"{n}-{i}", "name": f"image-{i}",
                                           "size": len(a.get("data", "")) * 3 // 4,
                                           "mime": a.get("mime", ""), "inline_safe": True}
                                          for i, a in enumerate(body.get("attachments") or [])]})
    return n


def support_route(pattern, with_state=True):
    """A POST route of the support service. The JSON body must carry the license key, else 404
    "unknown key". fn(body, s, req, peer) runs with the support state s under the peer's lock
    (with_state=False: without the lock, s is None) and gives an Answer or a value sent as JSON."""
    def add(fn):
        @route("POST", pattern)
        def handle(peer, req):
            key, body = _support_key(req)
            if key is None:
                return json_answer({"error": "unknown key"}, 404)
            def answer(got):
                return got if isinstance(got, Answer) else json_answer(got)
            if not with_state:
                return answer(fn(body, None, req, peer))
            with peer.lock:  # the state is written out before another request changes it
                return answer(fn(body, _support(peer), req, peer))
        return fn
    return add


@support_route(r"/v1/support")
def support_ticket(body, s, req, peer):
    ticket = len(s["tickets"]) + 1
    s["tickets"][ticket] = {"kind": body.get("kind"), "closed": False}
    return {"id": ticket, "message_id": _support_message(s, ticket, body)}


def _open_ticket(s, body, closed_text):
    """(the ticket the body names, None), or (None, the refusal): 404 for no such ticket, 409 with
    closed_text for a closed one."""
    ticket = s["tickets"].get(body.get("ticket_id"))
    if ticket is None:
        return None, json_answer({"error": "no such ticket"}, 404)
    if ticket["closed"]:
        return None, json_answer({"error": closed_text}, 409)
    return ticket, None


@support_route(r"/v1/support/reply")
def support_reply(body, s, req, peer):
    ticket, refusal = _open_ticket(s, body, "")
    if refusal:
        return refusal
    return {"ok": True, "message_id": _support_message(s, body["ticket_id"], body)}


@support_route(r"/v1/support/inbox")
def support_inbox(body, s, req, peer):
    return {"items": s["messages"]}


def _support_find(s, body):
    for m in s["messages"]:
        if m["id"] == body.get("message_id") and not m["deleted"]:
            return m
    return None


@support_route(r"/v1/support/(delete|react)")
def support_message_action(body, s, req, peer):
    m = _support_find(s, body)
    if m is None:
        return json_answer({"error": "no such message"}, 404)
    if req.path.endswith("/delete"):
        m["deleted"] = True
    else:
        m["reactions"]["user"] = body.get("emoji")
    return {"ok": True}


@support_route(r"/v1/support/close")
def support_close(body, s, req, peer):
    ticket, refusal = _open_ticket(s, body, "  ")
    if refusal:
        return refusal
    ticket["closed"] = True
    for m in s["messages"]:
        if m["ticket_id"] == body.get("ticket_id"):
            m["status"] = "closed"
    return {"ok": True}


def support_answer(peer, desc):
    """The support team answers in a ticket: {"ticket_id", "text", "file"?: {"id", "name", "mime",
    "body_b64"}}; the file is served as that attachment."""
    with peer.lock:
        s = _support(peer)
        n = _support_message(s, desc["ticket_id"], {"text": desc["text"]}, author="support")
        file = desc.get("file")
        if file:
            data = base64.b64decode(file["body_b64"])
            s["messages"][-1]["attachments"] = [{"id": file["id"], "name": file["name"], "size": len(data),
                                                 "mime": file["mime"], "inline_safe": True}]
    if file:
        peer.add_file({"path": "/support-files/" + file["id"], "body_b64": file["body_b64"],
                       "content_type": file["mime"]})
    return {"id": n}


@support_route(r"/v1/account/email/delete", with_state=False)
def account_email_delete(body, s, req, peer):
    return {"ok": True}


# The attachment's bytes are a served file: read without the support state (file_for locks).
@support_route(r"/v1/support/attachment", with_state=False)
def support_attachment(body, s, req, peer):
    got = peer.file_for(req.host, "/support-files/" + str(body.get("attachment_id")))
    if got is None:
        return json_answer({"error": "gone"}, 404)
    return file_answer(req, *got, honour_range=False)


# The maker's telemetry service: presence, usage reports and crash reports are taken as sent.
@route("POST", r"/v1/(presence|telemetry|crash-report)")
def telemetry_take(peer, req):
    return json_answer({"ok": True})
# ---- The maker's AI service: generation requests --------------------------------------------
# POST /v1/ai/generate answers what /_ctl/answer scripts for it, else an answer of its own for the
# body's "kind" (one small picture for "image", a line of text otherwise), and 401 to a blank
# "key". The body's "idempotency_key" keys its answers as an Idempotency-Key header keys others:
# a repeat gets the stored 2xx answer again and costs nothing. Each fresh 2xx answer is one
# charge for its key (GET /_ctl/ai-charges).
AI_KEYED = {("POST", "/v1/ai/generate")}


def _ai_picture():
    """A 1x1 PNG as base64."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(b"\x00\xff\x80\x00")) + chunk(b"IEND", b""))
    return base64.b64encode(png).decode()


def ai_idempotency_key(req):
    """The body's idempotency key of a request to the AI service; None for other requests."""
    if (req.method, req.path) not in AI_KEYED:
        return None
    try:
        body = req.json()
    except ValueError:
        return None
    key = body.get("idempotency_key") if isinstance(body, dict) else None
    return key if isinstance(key, str) else None


def ai_charge(peer, req, key):
    """A fresh 2xx answer to the AI service: one charge for the key (under the peer's lock)."""
    if (req.method, req.path) in AI_KEYED:
        charges = peer.state.setdefault("ai_charges", {})
        charges[key] = charges.get(key, 0) + 1


@route("POST", r"/v1/ai/generate")
def ai_generate(peer, req):
    try:
        body = req.json()
    except ValueError:
        body = None
    if not isinstance(body, dict):
        return json_answer({"detail": "тело не JSON"}, 400)
    key = body.get("key")
    if not isinstance(key, str) or not key.strip():
        return json_answer({"detail": "unknown key"}, 401)
    if body.get("kind") == "image":
        result = {"data": [{"b64_json": _ai_picture()}]}
    else:
        result = {"text": "Готово"}
    return json_answer({"result": result, "credits_charged": 1, "credits_left": 99,
                        "tokens_in": 0, "tokens_out": 0, "tokens_charged": None,
                        "token_rate_kopecks": None})


# ---- Model hub, the maker's mirror list and the release site (model and tool installs) ------

# The hub's gated repositories: a file registered at "/_gate/<owner>/<repo>" holds the token the
# repository wants, and its files are registered under "/_gated" + their real path. Without an
# Authorization header the hub answers 401, with another token 403. Open repositories' files are
# plain files at their real path.
@route("GET", r"/[^/]+/[^/]+/resolve/.+")
def hub_resolve(peer, req):
    repo = "/".join(req.path.split("/")[1:3])
    gate = peer.file_for(req.host, "/_gate/" + repo)
    held = peer.file_for(req.host, "/_gated" + req.path)
    if gate is None or held is None:
        return None
    auth = req.header("Authorization")
    if auth is None:
        return json_answer({"error": "Access to this repository requires a token"}, 401)
    if auth != "Bearer " + gate[0].decode():
        return json_answer({"error": "Access to this repository is restricted"}, 403)
    return file_answer(req, *held)


# The maker's mirror list: every file registered under "/assets/models/" on this host, as
# {id, name, url, sha256, size} with the id and name "<model>/<path>".
@route("GET", r"/v1/assets")
def mirror_list(peer, req):
    prefix = "/assets/models/"
    with peer.lock:
        files = [(path, data) for (host, path), (data, _) in peer.files.items()
                 if path.startswith(prefix) and host in ("", req.host)]
    scheme = "http" if req.kind == "plain" else "https"
    port = peer.ports()[req.kind]
    items = [{"id": path[len(prefix):], "name": path[len(prefix):],
              "url": f"{scheme}://{req.host}:{port}{path}",
              "sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}
             for path, data in sorted(files)]
    return json_answer(items)


# The release site sends downloads on to its file host: a release file registered at
# "/_cdn" + its path is answered with a 302 to other.test, which serves it there.
@route("GET", r"/[^/]+/[^/]+/releases/download/.+")
def release_download(peer, req):
    if peer.file_for("", "/_cdn" + req.path) is None:
        return None
    scheme = "http" if req.kind == "plain" else "https"
    port = peer.ports()[req.kind]
    return Answer(302, [("Location", f"{scheme}://other.test:{port}/_cdn{req.path}")], b"")


# ---- Review service (maker's server): accounts, links, threads, versions, answers, messages ----
# Everything lives in peer.state["fb"] (see _fb); stored file bytes lie under the peer's folder in
# "fb-store", one subfolder per state, and go out through /fb-store/<file_id> on the TLS port.
# Accounts are made by POST /_ctl/fb/account and named by "x-vorn-key". Times are the service's
# clock: whole seconds since the epoch plus an offset, or held still, as the tests set it
# (POST /_ctl/fb/clock). Ids of every kind come from one counter, so one kind's id never names
# another's thing.

FB_LIMITS = ("video_bytes", "answer_bytes", "image_bytes", "images_max", "per_day",
             "video_bytes_high", "keep_days", "keep_days_high")
FB_EMOJI = ["👍", "❤️", "😂", "😮", "🔥", "👀", "✅", "❌"]
FB_CONFIG = {"grant_seconds": 3600, "ask_extend_every": 86400, "keep_seconds": 7 * 86400}
FB_LIVE = ("waiting", "downloaded")  # a version's statuses while its files are offered


class FbRefusal(Exception):
    """A refusal of the review service: the HTTP status, the "error" code and the other members
    of its body."""

    def __init__(self, status, code, headers=(), **data):
        super().__init__(code)
        self.status, self.code, self.headers, self.data = status, code, list(headers), data

    def answer(self):
        a = json_answer({"error": self.code, **self.data}, self.status)
        a.headers += self.headers
        return a


def _fb(peer):
    """The service's state, made (and the previous state's stored bytes removed) on first use
    after a reset. Call with peer.lock held."""
    s = peer.state.get("fb")
    if s is None:
        root = os.path.join(peer.folder, "fb-store")
        shutil.rmtree(root, ignore_errors=True)
        s = {"people": {}, "keys": {}, "codes": {}, "links": {}, "threads": {}, "versions": {},
             "answers": {}, "files": {}, "messages": {}, "grants": {}, "next": 1, "offset": 0,
             "held": None, "dir": os.path.join(root, os.urandom(4).hex()), **FB_CONFIG}
        os.makedirs(s["dir"])
        peer.state["fb"] = s
    return s


def _fb_id(s):
    n = s["next"]
    s["next"] += 1
    return n


def _fb_now(s):
    return (int(time.time()) if s["held"] is None else s["held"]) + s["offset"]


def _fb_code():
    """A new personal code, "XXXX-XXXX", of letters and digits that read unambiguously."""
    letters = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
    pick = "".join(letters[b % len(letters)] for b in os.urandom(8))
    return pick[:4] + "-" + pick[4:]


def _fb_get(body, key, kinds, default=..., check=None, code="bad_request"):
    """body[key] when it has one of the JSON kinds (None for null; a bool is no int here) and
    passes check; the default when it is absent; else a 400 with code {"field": key}."""
    if key not in body:
        if default is ...:
            raise FbRefusal(400, code, field=key)
        return default
    v = body[key]
    ok = any((isinstance(v, k) and not (k is int and isinstance(v, bool))) if k is not None
             else v is None for k in kinds)
    if not ok or (check and v is not None and not check(v)):
        raise FbRefusal(400, code, field=key)
    return v


class FbCall:
    """One request to the service, under the peer's lock: the state, the caller's account, the
    service's time, the JSON body (an object) and the request."""

    def __init__(self, peer, req, s, me, now, body):
        self.peer, self.req, self.s, self.me, self.now, self.body = peer, req, s, me, now, body

    def person(self, pid):
        return self.s["people"][pid]

    def other(self, thread_or_link):
        return (thread_or_link["receiver"] if thread_or_link["sender"] == self.me["id"]
                else thread_or_link["sender"])

    def store_url(self, f, query=""):
        return (f"https://{self.req.host}:{self.peer.ports()['tls']}/fb-store/{f['id']}"
                + query)


def fb_route(method, pattern):
    """A route of the review service: the caller's account from "x-vorn-key" (401 "unauthorized"
    without a known one, 403 "fb_disabled" for a disabled one), the body as a JSON object (400
    "bad_request" otherwise), expiry brought up to the service's time, then fn(call, *ids) under
    the peer's lock; fn gives a value sent as JSON or raises FbRefusal."""
    compiled = re.compile(pattern)

    def add(fn):
        @route(method, pattern)
        def handle(peer, req):
            ids = [int(g) for g in compiled.fullmatch(req.path).groups()]
            try:
                with peer.lock:
                    s = _fb(peer)
                    now = _fb_now(s)
                    me = s["people"].get(s["keys"].get(req.header("x-vorn-key")))
                    if me is None:
                        raise FbRefusal(401, "unauthorized")
                    if me["disabled"]:
                        raise FbRefusal(403, "fb_disabled")
                    try:
                        body = json.loads(req.body) if (req.body or b"").strip() else {}
                    except ValueError:
                        body = None
                    if not isinstance(body, dict):
                        raise FbRefusal(400, "bad_request", field="body")
                    _fb_expire_due(s, now)
                    return json_answer(fn(FbCall(peer, req, s, me, now, body), *ids))
            except FbRefusal as r:
                return r.answer()
        return fn
    return add


# -- Time: expiry of versions and answers, and what the inbox's `since` sees change.

def _fb_touch(s, thread, at):
    thread["changed_at"] = max(thread["changed_at"], at)


def _fb_expire_due(s, now):
    """Versions and answers whose keeping time is over become "expired", dated at that time, so a
    poll with an earlier `since` sees the change whenever it is first noticed."""
    for v in s["versions"].values():
        if v["expires_at"] is not None and now >= v["expires_at"] and v["status"] in FB_LIVE:
            v["status"] = "expired"
            _fb_touch(s, s["threads"][v["thread_id"]], v["expires_at"])
    for a in s["answers"].values():
        if a["expires_at"] is not None and now >= a["expires_at"] and a["status"] in (
                "sent", "downloaded"):
            a["status"] = "expired"
            _fb_touch(s, s["threads"][a["thread_id"]], a["expires_at"])


def _fb_keep(s, person):
    days = person["limits"].get("keep_days")
    return days * 86400 if days is not None else s["keep_seconds"]


# -- Accounts.

def _fb_me(c):
    p = c.me
    return {"code": p["code"], "name": p["name"], "email": p["email"],
            "requests_enabled": p["requests_enabled"], "folder_hint": None,
            "limits": {k: p["limits"].get(k) for k in FB_LIMITS}, "server_time": c.now}


def fb_account(s, desc):
    """POST /_ctl/fb/account: makes the account of `key`, or changes the members given."""
    key = _fb_get(desc, "key", [str], check=bool)
    pid = s["keys"].get(key)
    p = s["people"].get(pid)
    if p is None:
        pid = _fb_id(s)
        p = {"id": pid, "key": key, "name": "", "code": None, "email": None,
             "requests_enabled": True, "limits": {}, "disabled": False, "deleted": False}
    code = _fb_get(desc, "code", [str], p["code"] or _fb_code(), check=bool)
    if s["codes"].get(code, pid) != pid:
        raise FbRefusal(409, "code_taken")
    limits = _fb_get(desc, "limits", [dict], p["limits"])
    for k, v in limits.items():
        if k not in FB_LIMITS or not (v is None or (isinstance(v, int) and
                                                    not isinstance(v, bool) and v >= 0)):
            raise FbRefusal(400, "bad_request", field="limits." + k)
    p.update(name=_fb_get(desc, "name", [str], p["name"]),
             email=_fb_get(desc, "email", [str, None], p["email"]),
             requests_enabled=_fb_get(desc, "requests_enabled", [bool], p["requests_enabled"]),
             disabled=_fb_get(desc, "disabled", [bool], p["disabled"]),
             limits={k: v for k, v in limits.items() if v is not None})
    s["codes"].pop(p["code"], None)
    p["code"] = code
    s["codes"][code] = pid
    s["people"][pid] = p
    s["keys"][key] = pid
    return {"code": code}


@fb_route("GET", r"/v1/fb/me")
def fb_me_get(c):
    return _fb_me(c)


@fb_route("POST", r"/v1/fb/me")
def fb_me_save(c):
    name = _fb_get(c.body, "name", [str], c.me["name"], check=lambda v: len(v) <= 60)
    c.me["requests_enabled"] = _fb_get(c.body, "requests_enabled", [bool],
                                       c.me["requests_enabled"])
    c.me["name"] = name
    return _fb_me(c)


@fb_route("POST", r"/v1/fb/me/rotate-code")
def fb_rotate_code(c):
    s = c.s
    s["codes"].pop(c.me["code"], None)
    c.me["code"] = _fb_code()
    s["codes"][c.me["code"]] = c.me["id"]
    return {"code": c.me["code"]}


@fb_route("DELETE", r"/v1/fb/me")
def fb_me_delete(c):
    """The account goes with its links. A thread whose other party still has an account is kept
    for them; the others go with their versions, answers, messages and stored bytes."""
    s, pid = c.s, c.me["id"]
    deleted = kept = 0
    for t in list(s["threads"].values()):
        if pid not in (t["sender"], t["receiver"]):
            continue
        if not c.person(c.other(t))["deleted"]:
            kept += 1
            _fb_touch(s, t, c.now)
            continue
        deleted += 1
        for vid in t["versions"]:
            v = s["versions"].pop(vid)
            _fb_drop_files(s, v["files"])
            if v["answer"] is not None:
                _fb_drop_files(s, s["answers"].pop(v["answer"])["files"])
        for mid in t["messages"]:
            s["messages"].pop(mid)
        del s["threads"][t["id"]]
    for lid, link in list(s["links"].items()):
        if pid in (link["sender"], link["receiver"]):
            del s["links"][lid]
    s["keys"].pop(c.me["key"], None)
    s["codes"].pop(c.me["code"], None)
    c.me["deleted"] = True
    return {"threads_deleted": deleted, "threads_kept_by_peer": kept}


# -- Links: the sender of versions asks the receiver by code (or the receiver approves the
# sender's code beforehand); the receiver decides, sets the end and a label; either side keeps an
# alias of its own.

def _fb_until(text):
    """The end of a link, in the service's seconds: "YYYY-MM-DD" (through that day, UTC) or a
    date and time with its offset; None for none; a 400 "bad_until" for anything else."""
    if text is None:
        return None
    try:
        if re.fullmatch(r"\d{4}-\d{2}-\d{2}", text):
            day = datetime.date.fromisoformat(text)
            return int(datetime.datetime(day.year, day.month, day.day,
                                         tzinfo=datetime.timezone.utc).timestamp()) + 86400
        at = datetime.datetime.fromisoformat(text)
        if at.tzinfo is None:
            raise ValueError(text)
        return int(at.timestamp())
    except ValueError:
        raise FbRefusal(400, "bad_until") from None


def _fb_link_status(link, now):
    if link["status"] == "allowed" and link["until_at"] is not None and now >= link["until_at"]:
        return "expired"
    return link["status"]


def _fb_link_view(c, link):
    mine = link["receiver"] == c.me["id"]
    v = {"link_id": link["id"], "status": _fb_link_status(link, c.now),
         "extend_asked_at": link["extend_asked_at"], "name": c.person(c.other(link))["name"],
         "label": link["label"] if mine else None, "until": link["until"],
         "alias": link["alias"].get(c.me["id"])}
    if mine and link["email"] is not None:
        v["email"] = link["email"]
    return v


def _fb_by_code(c, code):
    pid = c.s["codes"].get(code)
    if pid is None:
        raise FbRefusal(404, "not_found")
    if pid == c.me["id"]:
        raise FbRefusal(409, "own_code")
    return pid


def _fb_pair(c, sender, receiver):
    for link in c.s["links"].values():
        if (link["sender"], link["receiver"]) == (sender, receiver):
            return link
    return None


def _fb_new_link(c, sender, receiver):
    link = {"id": _fb_id(c.s), "sender": sender, "receiver": receiver, "status": "pending",
            "until": None, "until_at": None, "label": None, "alias": {}, "email": None,
            "extend_asked_at": None, "asked_last": None}
    c.s["links"][link["id"]] = link
    return link


def _fb_mine(c, table, xid, role=None):
    """A link or thread of the caller's (404 "not_found" for another's), the caller in `role`
    ("sender" or "receiver") when one is named (409 "not_<role>" otherwise)."""
    x = c.s[table].get(xid)
    if x is None or c.me["id"] not in (x["sender"], x["receiver"]):
        raise FbRefusal(404, "not_found")
    if role is not None and x[role] != c.me["id"]:
        raise FbRefusal(409, "not_" + role)
    return x


def _fb_link(c, lid, role=None):
    return _fb_mine(c, "links", lid, role)


def _fb_end(c):
    """What a body sets of a link's end: `until` (required, text or null) and `label` (only when
    given), checked before anything changes."""
    until = _fb_get(c.body, "until", [str, None])
    end = {"until": until, "until_at": _fb_until(until)}
    label = _fb_get(c.body, "label", [str], None)
    if label is not None:
        end["label"] = label
    return end


def _fb_link_answer(link, c):
    return {"link_id": link["id"], "status": _fb_link_status(link, c.now)}


@fb_route("GET", r"/v1/fb/links")
def fb_links(c):
    mine = sorted(c.s["links"].values(), key=lambda link: link["id"])
    return {"accept_from": [_fb_link_view(c, x) for x in mine if x["receiver"] == c.me["id"]],
            "send_to": [_fb_link_view(c, x) for x in mine if x["sender"] == c.me["id"]]}


@fb_route("POST", r"/v1/fb/links/request")
def fb_link_request(c):
    """A request to a receiver who approved the caller beforehand is allowed at once; otherwise
    it waits for the receiver's decision (a refused one may ask again)."""
    receiver = _fb_by_code(c, _fb_get(c.body, "code", [str]))
    share = _fb_get(c.body, "share_email", [bool], False)
    email = _fb_get(c.body, "email", [str], None) if share else None
    link = _fb_pair(c, c.me["id"], receiver)
    if link is None or link["status"] != "allowed":
        if not c.person(receiver)["requests_enabled"]:
            raise FbRefusal(403, "requests_disabled")
        link = link or _fb_new_link(c, c.me["id"], receiver)
        link["status"] = "pending"
    link["email"] = email
    return _fb_link_answer(link, c)


@fb_route("POST", r"/v1/fb/links/preapprove")
def fb_link_preapprove(c):
    sender = _fb_by_code(c, _fb_get(c.body, "code", [str]))
    end = _fb_end(c)
    link = _fb_pair(c, sender, c.me["id"]) or _fb_new_link(c, sender, c.me["id"])
    link.update(end, status="allowed")
    return _fb_link_answer(link, c)


@fb_route("POST", r"/v1/fb/links/(-?\d+)/decide")
def fb_link_decide(c, lid):
    link = _fb_link(c, lid, "receiver")
    if link["status"] != "pending":
        raise FbRefusal(409, "not_pending", status=link["status"])
    if _fb_get(c.body, "allow", [bool]):
        link.update(_fb_end(c), status="allowed")
    else:
        link["status"] = "refused"
    return _fb_link_answer(link, c)


@fb_route("POST", r"/v1/fb/links/(-?\d+)/until")
def fb_link_until(c, lid):
    link = _fb_link(c, lid, "receiver")
    if link["status"] != "allowed":
        raise FbRefusal(409, "not_allowed", status=link["status"])
    link.update(_fb_end(c), extend_asked_at=None)  # the ask is answered
    return {**_fb_link_answer(link, c), "until": link["until"]}


@fb_route("POST", r"/v1/fb/links/(-?\d+)/alias")
def fb_link_alias(c, lid):
    link = _fb_link(c, lid)
    alias = _fb_get(c.body, "alias", [str, None], check=lambda v: len(v) <= 40)
    if alias is None:
        link["alias"].pop(c.me["id"], None)
    else:
        link["alias"][c.me["id"]] = alias
    return {"link_id": lid, "alias": alias}


@fb_route("POST", r"/v1/fb/links/(-?\d+)/ask-extend")
def fb_link_ask_extend(c, lid):
    link = _fb_link(c, lid, "sender")
    if link["status"] != "allowed":
        raise FbRefusal(409, "not_allowed", status=link["status"])
    every = c.s["ask_extend_every"]
    if link["asked_last"] is not None and c.now - link["asked_last"] < every:
        wait = every - (c.now - link["asked_last"])
        raise FbRefusal(429, "rate_limited", [("Retry-After", str(wait))], retry_after=wait)
    link["asked_last"] = link["extend_asked_at"] = c.now
    return {"asked_at": c.now}


@fb_route("POST", r"/v1/fb/links/(-?\d+)/remove")
def fb_link_remove(c, lid):
    del c.s["links"][_fb_link(c, lid)["id"]]
    return {"ok": True}


# -- Threads: opened by the sender of an allowed link, closed and reopened by the receiver.

def _fb_thread(c, tid, role=None):
    return _fb_mine(c, "threads", tid, role)


def _fb_linked(c, link_id):
    """The caller's allowed, unexpired link as its sender, else a 403 "not_linked"."""
    link = c.s["links"].get(link_id)
    if (link is None or link["sender"] != c.me["id"] or
            _fb_link_status(link, c.now) != "allowed"):
        raise FbRefusal(403, "not_linked")
    return link


def _fb_open_thread(t):
    if t["status"] != "open":
        raise FbRefusal(409, "thread_closed")


@fb_route("POST", r"/v1/fb/threads")
def fb_thread_new(c):
    link = _fb_linked(c, _fb_get(c.body, "link_id", [int]))
    tid = _fb_id(c.s)
    c.s["threads"][tid] = {
        "id": tid, "link_id": link["id"], "sender": link["sender"],
        "receiver": link["receiver"], "title": _fb_get(c.body, "title", [str], ""),
        "kind": _fb_get(c.body, "kind", [str], ""), "status": "open", "changed_at": c.now,
        "seen": {}, "read": {}, "versions": [], "messages": []}
    return {"thread_id": tid}


@fb_route("POST", r"/v1/fb/threads/(-?\d+)/(?:close|reopen)")
def fb_thread_close(c, tid):
    t = _fb_thread(c, tid, "receiver")
    t["status"] = "closed" if c.req.path.endswith("/close") else "open"
    _fb_touch(c.s, t, c.now)
    return {"thread_id": tid, "status": t["status"]}


@fb_route("POST", r"/v1/fb/threads/(-?\d+)/(?:seen|read)")
def fb_thread_mark(c, tid):
    """Seen marks are the service's times (unread versions and answers), read marks message ids
    (unread messages); both only rise."""
    t = _fb_thread(c, tid)
    which = "seen" if c.req.path.endswith("/seen") else "read"
    upto = _fb_get(c.body, "upto", [int])
    t[which][c.me["id"]] = max(t[which].get(c.me["id"], 0), upto)
    _fb_touch(c.s, t, c.now)
    return {"thread_id": tid, which + "_upto": t[which][c.me["id"]]}


# -- Versions and answers: a declaration names the files and gets one upload grant per file; the
# bytes go to the storage; the commit checks that every file arrived whole.

def _fb_decl_files(c, owner_kind, owner_id):
    files = _fb_get(c.body, "files", [list], check=bool)
    made = []
    for index, d in enumerate(files):
        if not isinstance(d, dict):
            raise FbRefusal(400, "bad_request", field=f"files[{index}]")
        sha = _fb_get(d, "sha256", [str],
                      check=lambda v: re.fullmatch(r"[0-9a-fA-F]{64}", v) is not None)
        made.append({"id": _fb_id(c.s), "kind": owner_kind, "owner": owner_id, "index": index,
                     "name": _fb_get(d, "name", [str]), "mime": _fb_get(d, "mime", [str], ""),
                     "size": _fb_get(d, "size", [int], check=lambda v: v >= 0),
                     "sha256": sha.lower(), "role": _fb_get(d, "role", [str], ""),
                     "item_id": _fb_get(d, "item_id", [str, None], None),
                     "group_id": _fb_get(d, "group_id", [str, None], None),
                     "uploader": c.me["id"], "path": None, "stored_sha": None,
                     "dl_token": os.urandom(12).hex()})
    for f in made:
        c.s["files"][f["id"]] = f
    return [f["id"] for f in made]


def _fb_grant(c, fid):
    f = c.s["files"][fid]
    token = os.urandom(16).hex()
    expires = c.now + c.s["grant_seconds"]
    c.s["grants"][token] = {"file_id": fid, "expires_at": expires}
    url = (c.s["storage_base"] + "/" + str(fid) if c.s.get("storage_base") else c.store_url(f))
    return {"file_id": fid, "index": f["index"], "sha256": f["sha256"], "method": "PUT",
            "url": url, "headers": {"x-fb-grant": token}, "expires_at": expires}


def _fb_drop_files(s, fids):
    for fid in fids:
        f = s["files"].pop(fid, None)
        if f and f["path"]:
            try:
                os.unlink(f["path"])
            except OSError:
                pass


def _fb_commit_check(c, fids):
    if c.s.get("storage_dir"):
        for fid in fids:
            f, there = c.s["files"][fid], os.path.join(c.s["storage_dir"], str(fid))
            if f["path"] is None and os.path.isfile(there):
                with open(there, "rb") as got:
                    f["path"], f["stored_sha"] = there, hashlib.file_digest(got, "sha256").hexdigest()
    missing = [fid for fid in fids if c.s["files"][fid]["path"] is None]
    if missing:
        raise FbRefusal(409, "upload_incomplete", missing=missing)
    for fid in fids:
        f = c.s["files"][fid]
        if f["stored_sha"] != f["sha256"]:
            raise FbRefusal(409, "size_mismatch", file_id=fid)


def _fb_parent(s, f):
    return (s["versions"] if f["kind"] == "version" else s["answers"])[f["owner"]]


def _fb_version(c, vid, role=None):
    v = c.s["versions"].get(vid)
    if v is None:
        raise FbRefusal(404, "not_found")
    t = _fb_thread(c, v["thread_id"])
    if v["status"] == "uploading" and t["receiver"] == c.me["id"]:
        raise FbRefusal(404, "not_found")  # the receiver sees a version once it is committed
    if role is not None and t[role] != c.me["id"]:
        raise FbRefusal(409, "not_" + role)
    return v, t


def _fb_answer(c, aid, role=None):
    a = c.s["answers"].get(aid)
    if a is None:
        raise FbRefusal(404, "not_found")
    t = _fb_thread(c, a["thread_id"])
    if a["status"] == "uploading" and t["sender"] == c.me["id"]:
        raise FbRefusal(404, "not_found")
    if role is not None and t[role] != c.me["id"]:
        raise FbRefusal(409, "not_" + role)
    return a, t


def _fb_declare(c, v, t):
    """New files and grants for a version in "uploading" (a new version or a re-upload)."""
    v["files"] = _fb_decl_files(c, "version", v["id"])
    v["layout"] = c.body.get("layout")
    v["preset"] = _fb_get(c.body, "preset", [str, None], None)
    _fb_touch(c.s, t, c.now)
    return {"version_id": v["id"], "n": v["n"], "uploads": [_fb_grant(c, f) for f in v["files"]]}


@fb_route("POST", r"/v1/fb/threads/(-?\d+)/versions")
def fb_version_new(c, tid):
    t = _fb_thread(c, tid, "sender")
    _fb_open_thread(t)
    _fb_linked(c, t["link_id"])
    vid = _fb_id(c.s)
    v = {"id": vid, "thread_id": tid, "n": len(t["versions"]) + 1, "status": "uploading",
         "files": [], "source": _fb_get(c.body, "source", [str, None], None),
         "sent_at": None, "expires_at": None, "answer": None}
    out = _fb_declare(c, v, t)
    c.s["versions"][vid] = v
    t["versions"].append(vid)
    return out


def _fb_reuploadable(s, v):
    """An expired version that no committed answer answers."""
    a = s["answers"].get(v["answer"])
    return v["status"] == "expired" and (a is None or a["status"] == "uploading")


@fb_route("POST", r"/v1/fb/versions/(-?\d+)/reupload")
def fb_version_reupload(c, vid):
    """New files for an expired version; an answer to the old files still uploading goes."""
    v, t = _fb_version(c, vid, "sender")
    if not _fb_reuploadable(c.s, v):
        raise FbRefusal(409, "not_expired", status=v["status"])
    _fb_open_thread(t)
    _fb_linked(c, t["link_id"])
    old = v["files"]
    out = _fb_declare(c, v, t)
    _fb_drop_files(c.s, old)
    if v["answer"] is not None:
        _fb_drop_files(c.s, c.s["answers"].pop(v["answer"])["files"])
        v["answer"] = None
    v.update(status="uploading", sent_at=None, expires_at=None)
    return out


@fb_route("POST", r"/v1/fb/files/(-?\d+)/upload-url")
def fb_upload_url(c, fid):
    f = c.s["files"].get(fid)
    if f is None or f["uploader"] != c.me["id"]:
        raise FbRefusal(404, "not_found")
    if _fb_parent(c.s, f)["status"] != "uploading":
        raise FbRefusal(409, "not_uploading")
    return _fb_grant(c, fid)


@fb_route("POST", r"/v1/fb/versions/(-?\d+)/commit")
def fb_version_commit(c, vid):
    v, t = _fb_version(c, vid, "sender")
    if v["status"] == "uploading":
        _fb_commit_check(c, v["files"])
        v.update(status="waiting", sent_at=c.now,
                 expires_at=c.now + _fb_keep(c.s, c.person(t["sender"])))
        _fb_touch(c.s, t, c.now)
    elif v["status"] not in ("waiting", "downloaded", "answered"):
        raise FbRefusal(409, "bad_status", status=v["status"])
    return {"version_id": vid, "status": v["status"], "expires_at": v["expires_at"]}


@fb_route("POST", r"/v1/fb/versions/(-?\d+)/withdraw")
def fb_version_withdraw(c, vid):
    v, t = _fb_version(c, vid, "sender")
    if v["status"] in ("uploading", *FB_LIVE):
        v["status"] = "withdrawn"
        _fb_drop_files(c.s, v["files"])
        v["files"] = []
        _fb_touch(c.s, t, c.now)
    elif v["status"] != "withdrawn":
        raise FbRefusal(409, "bad_status", status=v["status"])
    return {"version_id": vid, "status": v["status"]}


def _fb_listing(c, item, layout):
    if item["status"] in ("uploading", "withdrawn"):
        raise FbRefusal(404, "not_found")
    if item["expires_at"] is not None and c.now >= item["expires_at"]:
        raise FbRefusal(410, "expired")
    files = []
    for fid in item["files"]:
        f = c.s["files"][fid]
        files.append({k: f[k] for k in ("name", "mime", "role", "item_id", "group_id", "size",
                                        "sha256")} |
                     {"file_id": fid, "url": (c.s["storage_base"] + "/" + str(fid)
                                              if c.s.get("storage_base")
                                              else c.store_url(f, "?t=" + f["dl_token"])),
                      "expires_at": item["expires_at"]})
    return {"files": files, "layout": layout}


@fb_route("GET", r"/v1/fb/versions/(-?\d+)/files")
def fb_version_files(c, vid):
    v, _ = _fb_version(c, vid)
    return _fb_listing(c, v, v["layout"])


@fb_route("GET", r"/v1/fb/answers/(-?\d+)/files")
def fb_answer_files(c, aid):
    a, _ = _fb_answer(c, aid)
    return _fb_listing(c, a, None) | {"share_effect_settings": a["share_effect_settings"],
                                      "addition": a["addition"]}


def _fb_downloaded(c, item, t, fresh, id_key):
    """The recipient has the files: a fresh item (status `fresh`) becomes "downloaded"."""
    _fb_listing(c, item, None)
    if item["status"] == fresh:
        item["status"] = "downloaded"
        _fb_touch(c.s, t, c.now)
    return {id_key: item["id"], "status": item["status"]}


@fb_route("POST", r"/v1/fb/versions/(-?\d+)/downloaded")
def fb_version_downloaded(c, vid):
    return _fb_downloaded(c, *_fb_version(c, vid, "receiver"), "waiting", "version_id")


@fb_route("POST", r"/v1/fb/answers/(-?\d+)/downloaded")
def fb_answer_downloaded(c, aid):
    return _fb_downloaded(c, *_fb_answer(c, aid, "sender"), "sent", "answer_id")


@fb_route("POST", r"/v1/fb/versions/(-?\d+)/answer")
def fb_answer_new(c, vid):
    v, t = _fb_version(c, vid, "receiver")
    _fb_open_thread(t)
    if c.person(t["sender"])["deleted"]:
        raise FbRefusal(409, "peer_gone")
    if v["status"] not in FB_LIVE:
        raise FbRefusal(410 if v["status"] == "expired" else 409,
                        "expired" if v["status"] == "expired" else "bad_status",
                        status=v["status"])
    old = c.s["answers"].get(v["answer"])
    if old is not None and old["status"] != "uploading":
        raise FbRefusal(409, "already_answered", answer_id=old["id"])
    addition = _fb_get(c.body, "addition", [dict], None)
    if addition is not None:
        _fb_get(addition, "seconds", [int])
    aid = _fb_id(c.s)
    a = {"id": aid, "version_id": vid, "thread_id": t["id"], "status": "uploading",
         "files": _fb_decl_files(c, "answer", aid),
         "share_effect_settings": _fb_get(c.body, "share_effect_settings", [bool], False),
         "addition": addition, "sent_at": None, "expires_at": None}
    if old is not None:  # an answer never committed gives way to the new one
        _fb_drop_files(c.s, old["files"])
        del c.s["answers"][old["id"]]
    c.s["answers"][aid] = a
    v["answer"] = aid
    _fb_touch(c.s, t, c.now)
    return {"answer_id": aid, "uploads": [_fb_grant(c, f) for f in a["files"]]}


@fb_route("POST", r"/v1/fb/answers/(-?\d+)/commit")
def fb_answer_commit(c, aid):
    a, t = _fb_answer(c, aid, "receiver")
    if a["status"] == "uploading":
        _fb_commit_check(c, a["files"])
        a.update(status="sent", sent_at=c.now,
                 expires_at=c.now + _fb_keep(c.s, c.person(t["receiver"])))
        v = c.s["versions"][a["version_id"]]
        if v["status"] in FB_LIVE:
            v["status"] = "answered"
        _fb_touch(c.s, t, c.now)
    elif a["status"] not in ("sent", "downloaded"):
        raise FbRefusal(409, "bad_status", status=a["status"])
    return {"answer_id": aid, "status": a["status"], "expires_at": a["expires_at"]}


# -- The inbox.

def _fb_waiting_on(c, t, versions):
    """Who the thread waits on: the receiver while the newest committed version is unanswered,
    the sender once it is answered; None before any and once it expired."""
    sent = [v for v in versions if v["status"] not in ("uploading", "withdrawn")]
    newest = max(sent, key=lambda v: v["n"])["status"] if sent else None
    role = {"waiting": "receiver", "downloaded": "receiver", "answered": "sender"}.get(newest)
    return None if role is None else "me" if t[role] == c.me["id"] else "peer"


def _fb_thread_view(c, t):
    s, me, receiver = c.s, c.me["id"], t["receiver"] == c.me["id"]
    seen = t["seen"].get(me, 0)
    versions = [s["versions"][vid] for vid in t["versions"]]
    shown = [v for v in versions if not (receiver and v["status"] == "uploading")]
    out = []
    for v in shown:
        item = {"version_id": v["id"], "n": v["n"], "status": v["status"],
                "expires_at": v["expires_at"],
                "can_reupload": not receiver and _fb_reuploadable(s, v)}
        a = s["answers"].get(v["answer"])
        if a is not None and (receiver or a["status"] != "uploading"):
            item["answer"] = {"answer_id": a["id"], "status": a["status"],
                              "expires_at": a["expires_at"]}
        out.append(item)
    answers = [s["answers"][v["answer"]] for v in versions if v["answer"] is not None]
    read = t["read"].get(me, 0)
    return {
        "thread_id": t["id"], "direction": "in" if receiver else "out", "status": t["status"],
        "title": t["title"], "kind": t["kind"], "link_id": t["link_id"],
        "name": c.person(c.other(t))["name"],
        "unread_versions": sum(1 for v in versions if receiver and v["sent_at"] is not None
                               and v["status"] != "withdrawn" and v["sent_at"] > seen),
        "unread_answers": sum(1 for a in answers if not receiver and a["sent_at"] is not None
                              and a["sent_at"] > seen),
        "unread_messages": sum(1 for mid in t["messages"] if mid > read and
                               s["messages"][mid]["author"] != me and
                               not s["messages"][mid]["deleted"]),
        "waiting_on": _fb_waiting_on(c, t, versions), "changed_at": t["changed_at"],
        "versions": out}


@fb_route("GET", r"/v1/fb/inbox")
def fb_inbox(c):
    q = dict(c.req.query)
    try:
        since = int(q.get("since", "0"))
    except ValueError:
        raise FbRefusal(400, "bad_request", field="since") from None
    threads = [t for t in sorted(c.s["threads"].values(), key=lambda t: t["id"])
               if c.me["id"] in (t["sender"], t["receiver"]) and t["changed_at"] >= since]
    return {"threads": [_fb_thread_view(c, t) for t in threads], "server_time": c.now}


# -- Messages.

def _fb_message_view(c, m):
    return {"id": m["id"], "from": c.person(m["author"])["name"], "mine": m["author"] == c.me["id"],
            "deleted": m["deleted"], "text": "" if m["deleted"] else m["text"],
            "anchor": None if m["deleted"] else m["anchor"], "version_id": m["version_id"],
            "reactions": [{"emoji": e, "mine": pid == c.me["id"]}
                          for pid, e in sorted(m["reactions"].items())],
            "created_at": m["created_at"]}


@fb_route("GET", r"/v1/fb/threads/(-?\d+)/messages")
def fb_messages(c, tid):
    t = _fb_thread(c, tid)
    try:
        q = {k: int(v) for k, v in c.req.query if k in ("after", "changes_since")}
    except ValueError:
        raise FbRefusal(400, "bad_request", field="after") from None
    after, since = q.get("after", 0), q.get("changes_since")
    ms = [c.s["messages"][mid] for mid in t["messages"]]
    ms = [m for m in ms if m["id"] > after or (since is not None and m["changed_at"] >= since)]
    return {"messages": [_fb_message_view(c, m) for m in ms],
            "read_upto_peer": t["read"].get(c.other(t), 0),
            "read_upto_me": t["read"].get(c.me["id"], 0), "server_time": c.now,
            "reactions_allowed": FB_EMOJI}


@fb_route("POST", r"/v1/fb/threads/(-?\d+)/messages")
def fb_message_post(c, tid):
    t = _fb_thread(c, tid)
    _fb_open_thread(t)
    if c.person(c.other(t))["deleted"]:
        raise FbRefusal(409, "peer_gone")
    text = _fb_get(c.body, "text", [str], check=lambda v: 1 <= len(v) <= 4000)
    vid = _fb_get(c.body, "version_id", [int, None], None)
    if vid is not None and vid not in t["versions"]:
        raise FbRefusal(400, "bad_request", field="version_id")
    mid = _fb_id(c.s)
    c.s["messages"][mid] = {"id": mid, "thread_id": tid, "author": c.me["id"], "text": text,
                            "anchor": c.body.get("anchor"), "version_id": vid, "deleted": False,
                            "reactions": {}, "created_at": c.now, "changed_at": c.now}
    t["messages"].append(mid)
    _fb_touch(c.s, t, c.now)
    return {"id": mid, "created_at": c.now}


def _fb_message(c, mid):
    m = c.s["messages"].get(mid)
    if m is None:
        raise FbRefusal(404, "not_found")
    return m, _fb_thread(c, m["thread_id"])


@fb_route("POST", r"/v1/fb/messages/(-?\d+)/delete")
def fb_message_delete(c, mid):
    m, t = _fb_message(c, mid)
    if m["author"] != c.me["id"]:
        raise FbRefusal(409, "not_author")
    if not m["deleted"]:
        m.update(deleted=True, changed_at=c.now)
        _fb_touch(c.s, t, c.now)
    return {"id": mid, "deleted": True}


@fb_route("POST", r"/v1/fb/messages/(-?\d+)/react")
def fb_message_react(c, mid):
    m, t = _fb_message(c, mid)
    emoji = _fb_get(c.body, "emoji", [str, None], None, check=lambda v: v in FB_EMOJI,
                    code="bad_emoji")
    if emoji is None:
        m["reactions"].pop(c.me["id"], None)
    else:
        m["reactions"][c.me["id"]] = emoji
    m["changed_at"] = c.now
    _fb_touch(c.s, t, c.now)
    return {"id": mid, "reactions": _fb_message_view(c, m)["reactions"]}


# -- Storage: PUT with a grant, GET with the listing's address.

def _fb_put_target(s, fid, token, now, length):
    f = s["files"].get(fid)
    grant = s["grants"].get(token or "")
    if f is None:
        raise FbRefusal(404, "not_found")
    if grant is None or grant["file_id"] != fid:
        raise FbRefusal(403, "bad_grant")
    if now >= grant["expires_at"]:
        raise FbRefusal(403, "grant_expired")
    if _fb_parent(s, f)["status"] != "uploading":
        raise FbRefusal(409, "not_uploading")
    if length is None:
        raise FbRefusal(411, "length_required")
    if length != f["size"]:
        raise FbRefusal(400, "length_mismatch", expected=f["size"])
    return f


@route("PUT", r"/fb-store/(\d+)", stream=True)
def fb_store_put(peer, req):
    """The bytes go to a part file while their SHA-256 is taken, and replace the stored copy only
    once all of them arrived; a client gone early leaves the stored copy as it was."""
    fid = int(req.path.rsplit("/", 1)[1])
    with peer.lock:
        s = _fb(peer)
        try:
            size = _fb_put_target(s, fid, req.header("x-fb-grant"), _fb_now(s),
                                  req.reader.length)["size"]
        except FbRefusal as r:
            return r.answer()
        part = os.path.join(s["dir"], f"{fid}-{os.urandom(6).hex()}.part")
    digest, got = hashlib.sha256(), 0
    view = memoryview(bytearray(1 << 20))
    # stall_read: the storage takes `after` bytes, then stops reading for `seconds` and drops
    # the connection, so the sender's bytes pile up unsent.
    stall_at = (int(req.fault_params.get("after", 0)) if req.fault == "stall_read" else None)
    with open(part, "wb") as out:
        while got < size:
            if stall_at is not None and got >= stall_at:
                peer.wait(float(req.fault_params.get("seconds", 60)))
                break
            want = view if stall_at is None else view[:max(1, min(len(view), stall_at - got))]
            n = req.reader.readinto(want)
            if n == 0:
                break
            digest.update(view[:n])
            out.write(view[:n])
            got += n
    with peer.lock:
        f = peer.state.get("fb") is s and s["files"].get(fid)
        if got < size or not f or _fb_parent(s, f)["status"] != "uploading" or stall_at is not None:
            with contextlib.suppress(FileNotFoundError):  # the peer's folder may be gone
                os.unlink(part)
            if got < size or stall_at is not None:
                raise Cut()
            return FbRefusal(409, "not_uploading").answer()
        if req.fault == "lose":  # a storage that answers yes and keeps nothing
            with contextlib.suppress(FileNotFoundError):
                os.unlink(part)
            return json_answer({"file_id": fid, "size": size, "sha256": digest.hexdigest()})
        final = os.path.join(s["dir"], f"{fid}.bin")
        os.replace(part, final)
        f["path"], f["stored_sha"] = final, digest.hexdigest()
    return json_answer({"file_id": fid, "size": size, "sha256": f["stored_sha"]})


@route("GET", r"/fb-store/(\d+)")
@route("HEAD", r"/fb-store/(\d+)")
def fb_store_get(peer, req):
    fid = int(req.path.rsplit("/", 1)[1])
    with peer.lock:
        s = _fb(peer)
        f = s["files"].get(fid)
        if f is None or f["path"] is None:
            return FbRefusal(404, "not_found").answer()
        if dict(req.query).get("t") != f["dl_token"]:
            return FbRefusal(403, "forbidden").answer()
        _fb_expire_due(s, _fb_now(s))
        parent = _fb_parent(s, f)
        if parent["status"] in ("uploading", "withdrawn"):
            return FbRefusal(404, "not_found").answer()
        if parent["expires_at"] is not None and _fb_now(s) >= parent["expires_at"]:
            return FbRefusal(410, "expired").answer()
        body = FileBody(f["path"])
        mime = f["mime"] or "application/octet-stream"
    a = file_answer(req, body, mime)
    a.source = body
    return a


# -- Controls (/_ctl/fb/...).

def fb_control(peer, method, path, desc):
    with peer.lock:
        s = _fb(peer)
        now = _fb_now(s)
        try:
            if (method, path) == ("POST", "/account"):
                return json_answer(fb_account(s, desc))
            if (method, path) == ("POST", "/clock"):
                if "offset" in desc:
                    s["offset"] = _fb_get(desc, "offset", [int])
                s["offset"] += _fb_get(desc, "advance", [int], 0)
                hold = _fb_get(desc, "hold", [bool], s["held"] is not None)
                if hold and s["held"] is None:
                    s["held"] = int(time.time())
                elif not hold and s["held"] is not None:  # runs on from the reading it held
                    s["offset"] += s["held"] - int(time.time())
                    s["held"] = None
                return json_answer({"server_time": _fb_now(s), "offset": s["offset"],
                                    "held": s["held"] is not None})
            if (method, path) == ("POST", "/config"):
                for k in FB_CONFIG:
                    s[k] = _fb_get(desc, k, [int], s[k], check=lambda v: v >= 0)
                # Another storage for the grants: PUTs go to storage_base + "/<file_id>" and the
                # commit reads what arrived from storage_dir/<file_id>.
                for k in ("storage_base", "storage_dir"):
                    s[k] = _fb_get(desc, k, [str, None], s.get(k))
                return json_answer({k: s.get(k) for k in (*FB_CONFIG, "storage_base",
                                                          "storage_dir")})
            if (method, path) == ("POST", "/expire"):
                kind = "version_id" if "version_id" in desc else "answer_id"
                item = (s["versions"] if kind == "version_id" else s["answers"]).get(
                    _fb_get(desc, kind, [int]))
                if item is None:
                    raise FbRefusal(404, "not_found")
                item["expires_at"] = now
                if item["status"] == "uploading":
                    item["status"] = "expired"
                    _fb_touch(s, s["threads"][item["thread_id"]], now)
                _fb_expire_due(s, now)
                return json_answer({"status": item["status"], "expires_at": now})
            if (method, path) == ("POST", "/corrupt"):
                f = s["files"].get(_fb_get(desc, "file_id", [int]))
                if f is None or f["path"] is None or f["size"] == 0:
                    raise FbRefusal(404, "not_found")
                with open(f["path"], "r+b") as out:
                    at = f["size"] // 2
                    byte = os.pread(out.fileno(), 1, at)
                    os.pwrite(out.fileno(), bytes([byte[0] ^ 0xFF]), at)
                with open(f["path"], "rb") as src:
                    f["stored_sha"] = hashlib.file_digest(src, "sha256").hexdigest()
                return json_answer({"file_id": f["id"], "sha256": f["stored_sha"]})
        except FbRefusal as r:
            return r.answer()
    return json_answer({"error": f"no control {method} /_ctl/fb{path}"}, 404)


# ---- The maker's AI service: quotes, reference data, audio and video jobs -------------------
# The three price paths answer a quote made from their query; the capability list and the cost
# statistics are fixed; POST /v1/ai/audio and /v1/ai/video are keyed by the body's
# "idempotency_key" like /v1/ai/generate. A transcription answers the size of the sound it got; any
# other audio kind answers the file registered at /_ai/sound (POST /_ctl/file, its content type the
# answer's "mime_type"). A video start makes a job "pending"; POST /_ctl/ai-video {"job_id",
# "status"?, "file"?} moves it on and names the file on disk that its "/content" serves. The job
# paths want the account key in "x-vorn-key" (401 without one) and match the raw path, so a job
# id arrives exactly as the program encoded it.
AI_KEYED.update({("POST", "/v1/ai/audio"), ("POST", "/v1/ai/video")})
AI_CAPABILITIES = {"image": {"models": ["m-1"], "sizes": ["1024x1024"]},
                   "audio": {"kinds": ["transcribe", "speech"]},
                   "video": {"models": ["v-1"], "durations": [5, 10]}}


def _ai_query(req):
    return dict(req.query)


@route("GET", r"/v1/ai/price")
def ai_price(peer, req):
    q = _ai_query(req)
    refs = int(q.get("references", "0") or 0)
    tokens = 1000 + 250 * refs
    return json_answer({"priced": True, "tokens": tokens, "token_rate_kopecks": 2,
                        "price_kopecks": tokens * 2, "reason": ""})


@route("GET", r"/v1/ai/audio/price")
def ai_audio_price(peer, req):
    chars = int(_ai_query(req).get("characters", "0") or 0)
    return json_answer({"priced": True, "tokens": chars / 10, "price_kopecks": chars,
                        "token_rate_kopecks": 10, "characters": chars})


@route("GET", r"/v1/ai/video/price")
def ai_video_price(peer, req):
    seconds = int(_ai_query(req).get("duration", "0") or 0)
    return json_answer({"priced": seconds > 0, "max_tokens": 400 * seconds,
                        "max_price_kopecks": 800 * seconds, "billable_seconds": seconds,
                        "durations": [5, 10], "resolutions": ["720p", "1080p"],
                        "aspect_ratios": ["16:9", "9:16"], "token_rate_kopecks": 2,
                        "reason": "" if seconds > 0 else "длительность не задана"})


@route("GET", r"/v1/ai/capabilities")
def ai_capabilities(peer, req):
    return json_answer(AI_CAPABILITIES)


@route("GET", r"/v1/models/avg-cost")
def ai_avg_cost(peer, req):
    return json_answer({"models": [{"model": "m-1", "avg_tokens": 1200},
                                   {"model": "v-1", "avg_tokens": 30500.5}]})


def _ai_keyed_body(req):
    """The JSON body of a keyed POST, or the refusal: 400 for no object, 401 for a blank key."""
    try:
        body = req.json()
    except ValueError:
        body = None
    if not isinstance(body, dict):
        return None, json_answer({"detail": "тело не JSON"}, 400)
    key = body.get("key")
    if not isinstance(key, str) or not key.strip():
        return None, json_answer({"detail": "unknown key"}, 401)
    return body, None


@route("POST", r"/v1/ai/audio")
def ai_audio(peer, req):
    body, refusal = _ai_keyed_body(req)
    if refusal:
        return refusal
    params = body.get("params")
    usage = {"seconds": 1.5, "tokens_charged": 3, "credits_charged": 1, "credits_left": 99,
             "token_rate_kopecks": 10}
    if body.get("kind") == "transcribe":
        sound = params.get("audio") if isinstance(params, dict) else None
        if not isinstance(sound, str):
            return json_answer({"detail": "нет звука"}, 400)
        size = len(base64.b64decode(sound, validate=True))
        return json_answer({"result": {"text": f"распознано {size} байт"}, "characters": 0,
                            **usage})
    got = peer.file_for(req.host, "/_ai/sound")
    if got is None:
        return json_answer({"detail": "звук не задан"}, 500)
    data, ctype = got
    return json_answer({"result": {"audio_b64": base64.b64encode(bytes(data)).decode(),
                                   "mime_type": ctype}, "characters": 12, **usage})


def _ai_videos(peer):
    return peer.state.setdefault("ai_videos", {"jobs": {}, "next": 1})


@route("POST", r"/v1/ai/video")
def ai_video_start(peer, req):
    body, refusal = _ai_keyed_body(req)
    if refusal:
        return refusal
    with peer.lock:
        v = _ai_videos(peer)
        job = f"vj-{v['next']}"
        v["next"] += 1
        v["jobs"][job] = {"status": "pending", "file": None}
    return json_answer({"job_id": job, "status": "pending", "reserved_tokens": 4000})


def _ai_video_job(peer, req, job):
    """The job the raw path names, or the refusal: 401 without a key, 404 for no such job."""
    key = req.header("x-vorn-key")
    if not key or not key.strip():
        return None, json_answer({"detail": "unknown key"}, 401)
    with peer.lock:
        found = _ai_videos(peer)["jobs"].get(job)
        found = dict(found) if found else None
    if found is None:
        return None, json_answer({"detail": "нет такого задания", "job": job}, 404)
    return found, None


@route("GET", r"/v1/ai/video/([^/]*)")
def ai_video_status(peer, req):
    job_id = req.path[len("/v1/ai/video/"):]
    job, refusal = _ai_video_job(peer, req, job_id)
    if refusal:
        return refusal
    done = job["status"] == "done"
    return json_answer({"status": job["status"], "reserved_tokens": 4000,
                        "charged_tokens": 3900 if done else None,
                        "charged_kopecks": 7800 if done else None,
                        "content_url": f"/v1/ai/video/{job_id}/content" if done else "",
                        "credits_left": 99})


@route("GET", r"/v1/ai/video/([^/]*)/content")
def ai_video_content(peer, req):
    job_id = req.path[len("/v1/ai/video/"):-len("/content")]
    job, refusal = _ai_video_job(peer, req, job_id)
    if refusal:
        return refusal
    if job["status"] != "done" or not job["file"]:
        return json_answer({"detail": "ролик ещё не готов"}, 409)
    body = FileBody(job["file"])
    a = file_answer(req, body, "video/mp4")
    a.source = body
    return a


def ai_video_control(peer, desc):
    """POST /_ctl/ai-video: {"job_id", "status"?, "file"?} (the file's path on disk)."""
    with peer.lock:
        job = _ai_videos(peer)["jobs"].setdefault(desc["job_id"], {"status": "pending",
                                                                   "file": None})
        if "status" in desc:
            job["status"] = str(desc["status"])
        if "file" in desc:
            job["file"] = desc["file"]
        return dict(job)


# ---- The peer -------------------------------------------------------------------------------


class Request:
    """What a handler hands to routes: method, raw target, path, query pairs, headers, body,
    host (without port), SNI, the port's kind; for a streamed route body None and `reader`."""

    def __init__(self, **kw):
        self.__dict__.update(kw)

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        return json.loads(self.body or b"null")


class Peer:
    def __init__(self, folder, hosts=DEFAULT_HOSTS):
        self.folder = folder
        self.hosts = list(hosts)
        self.cert_dir = os.path.join(folder, "certs")
        self.ca_file = make_certs(self.cert_dir, self.hosts)
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.release_gate = threading.Event()
        self.conn_ids = itertools.count(1)
        self.servers = {}
        self.reset()

    # State, all behind self.lock.
    def reset(self):
        with self.lock:
            self.answers = {}     # (host or "", method or "*", path) -> [[Answer, times or None]]
            self.files = {}       # (host or "", path) -> (bytes, content type)
            self.faults = {}      # (method or "*", path) -> [[name, params, count]]
            self.replays = {}     # (method, path, key) -> Answer
            self.state = {}       # free for built-in routes
            self.log = []
            self.next_id = 1
        self.hold_handshakes(False)

    def start(self):
        tls = _context(self.cert_dir, "default")
        by_name = {h: _context(self.cert_dir, "host-" + h) for h in self.hosts}

        def pick(sock, name, _ctx):
            sock.vorn_sni = name
            if name in by_name:
                sock.context = by_name[name]

        tls.sni_callback = pick

        def record(sock, name, _ctx):
            sock.vorn_sni = name
        kinds = {
            "tls": tls,
            "plain": None,
            "untrusted": _context(self.cert_dir, "untrusted"),
            "wrong_name": _context(self.cert_dir, "wrong-name"),
            "bad_handshake": "alert",
        }
        for kind, ctx in kinds.items():
            if isinstance(ctx, ssl.SSLContext) and ctx is not tls:
                ctx.sni_callback = record
            server = Server(self, kind, ctx)
            self.servers[kind] = server
            threading.Thread(target=server.serve_forever, daemon=True).start()
        return self

    def ports(self):
        return {kind: s.server_address[1] for kind, s in self.servers.items()}

    def stop(self):
        self.stopping.set()
        for s in self.servers.values():
            s.shutdown()
            s.server_close()

    def wait(self, seconds):
        """A stall that ends early when the peer stops or the stalls are released."""
        with self.lock:
            release = self.release_gate
        end = time.monotonic() + seconds
        while not self.stopping.is_set() and not release.is_set():
            left = end - time.monotonic()
            if left <= 0:
                return
            release.wait(min(left, 0.2))

    # POST /_ctl/release_stalls: every stall running now ends at once; later ones stall again.
    def release_stalls(self):
        with self.lock:
            old, self.release_gate = self.release_gate, threading.Event()
        old.set()

    # Held handshakes (POST /_ctl/hold_handshakes): while held, TLS handshakes on the main port
    # wait, each noted as "handshake_held", until the hold is lifted (or the peer is reset).
    def hold_handshakes(self, hold):
        with self.lock:
            old = getattr(self, "handshake_gate", None)
            self.handshake_gate = threading.Event() if hold else None
        if old is not None:
            old.set()

    def wait_handshake_gate(self):
        with self.lock:
            gate = self.handshake_gate
        if gate is None:
            return
        self.note({"kind": "handshake_held", "port": "tls"})
        while not gate.wait(0.2) and not self.stopping.is_set():
            pass

    def note(self, entry):
        with self.lock:
            entry["id"] = self.next_id
            self.next_id += 1
            self.log.append(entry)
            return entry

    # Scripting.
    def add_answer(self, desc):
        key = (desc.get("host", "").lower(), desc.get("method", "*").upper(), desc["path"])
        times = desc.get("times")
        with self.lock:
            self.answers.setdefault(key, []).append([answer_from_desc(desc), times])

    def add_file(self, desc):
        data = body_from_desc(desc)
        ctype = desc.get("content_type", "application/octet-stream")
        with self.lock:
            self.files[(desc.get("host", "").lower(), desc["path"])] = (data, ctype)
        return {"size": len(data), "sha256": hashlib.sha256(data).hexdigest()}

    def add_fault(self, desc):
        name = desc["fault"]
        if name not in ANSWER_FAULTS | DELIVERY_FAULTS | ROUTE_FAULTS:
            raise ValueError(f"unknown fault {name}")
        params = {k: v for k, v in desc.items() if k not in ("fault", "method", "path", "count")}
        if name == "bad_body" and params.get("kind", "not_json") not in BAD_BODIES:
            raise ValueError(f"unknown bad_body kind {params['kind']}")
        if name == "redirect" and not (params.get("to") or params.get("host")):
            raise ValueError("redirect needs host or to")
        key = (desc.get("method", "*").upper(), desc["path"])
        with self.lock:
            self.faults.setdefault(key, []).append([name, params, int(desc.get("count", 1))])

    def take_fault(self, method, path):
        # A fault's path ending in "/*" stands for every path below that folder, for faults on
        # paths a test cannot know beforehand (a file id the service hands out).
        folder = path.rsplit("/", 1)[0] + "/*"
        with self.lock:
            for key in ((method, path), ("*", path), (method, folder), ("*", folder)):
                queue = self.faults.get(key)
                if queue:
                    name, params, _ = queue[0]
                    queue[0][2] -= 1
                    if queue[0][2] <= 0:
                        queue.pop(0)
                    return name, params
        return None, {}

    def scripted(self, host, method, path):
        with self.lock:
            for key in ((host, method, path), (host, "*", path), ("", method, path),
                        ("", "*", path)):
                queue = self.answers.get(key)
                if not queue:
                    continue
                answer, times = queue[0]
                if times is not None:
                    queue[0][1] -= 1
                    if queue[0][1] <= 0:
                        queue.pop(0)
                return answer.copy()
        return self.file_for(host, path)

    def file_for(self, host, path):
        """(bytes, content type) of a file served at path, or None."""
        with self.lock:
            for key in ((host, path), ("", path)):
                if key in self.files:
                    return self.files[key]
        return None

    def answer(self, req):
        """The server's own answer, before any fault."""
        got = self.scripted(req.host, req.method, req.path)
        if isinstance(got, Answer):
            return got
        if isinstance(got, tuple):
            return file_answer(req, *got)
        for method, pattern, fn in ROUTES:
            if method in ("*", req.method) and pattern.fullmatch(req.path):
                a = fn(self, req)
                if a is not None:
                    return a
        return json_answer({"error": "not found", "path": req.path}, 404)


def parse_range(value, size):
    """(start, end inclusive) of a single "bytes=" range; "unsatisfiable"; or None to ignore."""
    m = re.fullmatch(r"\s*bytes=(\d*)-(\d*)\s*", value or "")
    if not m or (not m.group(1) and not m.group(2)):
        return None
    if m.group(1):
        start = int(m.group(1))
        end = int(m.group(2)) if m.group(2) else size - 1
    else:
        start, end = max(0, size - int(m.group(2))), size - 1
    if start >= size or end < start:
        return "unsatisfiable"
    return start, min(end, size - 1)


def file_answer(req, data, ctype, honour_range=True):
    base = [("Content-Type", ctype), ("Accept-Ranges", "bytes")]
    r = parse_range(req.header("Range"), len(data)) if honour_range else None
    if r == "unsatisfiable":
        return Answer(416, [("Content-Range", f"bytes */{len(data)}")], b"")
    if r is None:
        return Answer(200, base, data)
    start, end = r
    return Answer(206, base + [("Content-Range", f"bytes {start}-{end}/{len(data)}")],
                  data[start:end + 1])


def apply_answer_fault(peer, req, name, params, answer):
    """The answer a fault of ANSWER_FAULTS turns the server's answer into."""
    if name == "status":
        return answer_from_desc({"status": params.get("status", 500), **params})
    if name == "too_many":
        where = params.get("where", "header")
        hint = str(params.get("retry_after", "7"))
        a = json_answer({"error": "too many requests"}, params.get("status", 429))
        if where in ("header", "both"):
            a.headers.append(("Retry-After", hint))
        if where in ("body", "both"):
            value = int(hint) if re.fullmatch(r"\d+", hint) else hint
            a.body = json.dumps({"error": "too many requests", "retry_after": value}).encode()
        return a
    if name == "bad_body":
        body, ctype = BAD_BODIES[params.get("kind", "not_json")]
        return Answer(int(params.get("status", 200)), [("Content-Type", ctype)], body)
    if name == "redirect":
        to = params.get("to")
        if not to:
            scheme = "http" if req.kind == "plain" else "https"
            port = peer.ports()[req.kind]
            to = f"{scheme}://{params['host']}:{port}{req.target}"
        return Answer(int(params.get("status", 307)), [("Location", to)], b"")
    if isinstance(answer.body, FileBody):
        answer = answer.copy()
        answer.body = bytes(answer.body)
    # The range faults work on the whole file (or the whole scripted body).
    got = peer.file_for(req.host, req.path)
    if got is None and answer.source is not None:
        got = (bytes(answer.source), answer.header("Content-Type") or "application/octet-stream")
    data = got[0] if got else answer.body
    ctype = got[1] if got else (answer.header("Content-Type") or "application/octet-stream")
    if name == "status_416":
        return Answer(416, [("Content-Range", f"bytes */{len(data)}")], b"")
    if name == "ignore_range":
        return Answer(200, [("Content-Type", ctype)], data)
    if name == "wrong_offset":
        offset = int(params.get("offset", 0))
        end = len(data) - 1
        return Answer(206, [("Content-Type", ctype),
                            ("Content-Range", f"bytes {offset}-{end}/{len(data)}")],
                      data[offset:])
    if name == "wrong_digest":
        a = answer.copy()
        if a.body:
            at = int(params.get("at", len(a.body) // 2)) % len(a.body)
            a.body = a.body[:at] + bytes([a.body[at] ^ 0xFF]) + a.body[at + 1:]
        return a
    if name == "wrong_length":
        a = answer.copy()
        delta = int(params.get("delta", 1))
        a.body = a.body + b"\0" * delta if delta > 0 else a.body[:len(a.body) + delta]
        return a
    raise ValueError(name)


class Cut(Exception):
    """The connection ends here, on purpose."""


class BodyReader:
    """A request body as it arrives: read whole (`read_all`, chunked bodies decoded) or, for the
    streamed routes, piece by piece (`readinto`, Content-Length bodies only). `finish` settles
    what a route left unread, so the next request on the connection starts at its head."""
    DRAIN_MAX = 64 << 20  # left unread beyond this, the connection is closed instead

    def __init__(self, rfile, headers):
        self.rfile = rfile
        self.chunked = "chunked" in (headers.get("Transfer-Encoding") or "").lower()
        self.length = None if self.chunked else int(headers.get("Content-Length") or 0)
        self.left = self.length or 0
        self.taken = 0  # bytes handed to a streamed route
        self.whole = None
        self.drained = True

    def read_all(self):
        if self.whole is not None:
            return self.whole
        if self.chunked:
            out = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                out += self.rfile.read(size)
                self.rfile.readline()
            self.whole = bytes(out)
        else:
            self.whole = self.rfile.read(self.left) if self.left else b""
            self.left = 0
        return self.whole

    def readinto(self, view):
        """Up to len(view) bytes of a Content-Length body; 0 at its end or when the client is
        gone."""
        if self.left <= 0:
            return 0
        n = self.rfile.readinto(view[:min(len(view), self.left)]) or 0
        self.left -= n
        self.taken += n
        if n == 0:
            self.left = 0
            self.drained = False
        return n

    def finish(self):
        """The body read whole when a route never touched it and it is small enough (bytes), else
        None; a large unread rest leaves `drained` false."""
        if self.taken == 0 and self.whole is None and (self.chunked or
                                                       self.left <= self.DRAIN_MAX):
            return self.read_all()
        if self.left > self.DRAIN_MAX:
            self.drained = False
            return None
        while self.left > 0:
            n = len(self.rfile.read(min(self.left, 1 << 20)))
            if n == 0:
                self.drained = False
                break
            self.left -= n
        return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VornPeer"
    sys_version = ""

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.conn_id = next(self.server.peer.conn_ids)
        self.sni = getattr(self.request, "vorn_sni", None)

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except Cut:
            self.close_connection = True
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, TimeoutError):
            self.close_connection = True
        except Exception as e:  # a route or a fault's parameters went wrong: say so, loudly
            traceback.print_exc()
            self.close_connection = True
            try:
                self.deliver(json_answer({"error": f"peer: {type(e).__name__}: {e}"}, 500),
                             None, {})
            except OSError:
                pass

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.serve
        raise AttributeError(name)

    def serve(self):
        peer = self.server.peer
        target = self.path
        split = urllib.parse.urlsplit(target)
        reader = BodyReader(self.rfile, self.headers)
        stream = streamed(self.command, split.path)
        body = None if stream else reader.read_all()
        host = (self.headers.get("Host") or "").lower()
        host = host[:host.rindex("]") + 1] if host.startswith("[") else host.split(":")[0]
        req = Request(method=self.command, target=target, path=split.path,
                      query=urllib.parse.parse_qsl(split.query, keep_blank_values=True),
                      headers=list(self.headers.items()), body=body, host=host, sni=self.sni,
                      kind=self.server.kind, conn=self.conn_id, reader=reader if stream else None)
        if split.path.startswith("/_ctl/"):
            return self.deliver(control(peer, req), None, {})
        fault, params = peer.take_fault(req.method, req.path)
        req.fault, req.fault_params = fault, params  # the faults a route plays itself
        entry = peer.note({
            "kind": "request", "port": req.kind, "conn": req.conn, "sni": req.sni,
            "method": req.method, "target": req.target, "path": req.path,
            "version": self.request_version, "headers": [list(h) for h in req.headers],
            "body_b64": base64.b64encode(body or b"").decode(), "body": _text(body or b""),
            "fault": fault, "replayed": False, "sent": None,
        })
        self.entry = entry
        key = req.header("Idempotency-Key")
        if key is None:
            key = ai_idempotency_key(req)
        replay_key = (req.method, req.path, key)
        with peer.lock:
            stored = peer.replays.get(replay_key) if key is not None else None
        if stored is not None:
            answer = stored.copy()
            answer.set_header("Idempotent-Replayed", "true")
            entry["replayed"] = True
        else:
            answer = peer.answer(req)
            if fault in ANSWER_FAULTS:
                answer = apply_answer_fault(peer, req, fault, params, answer)
            if key is not None and 200 <= answer.status < 300:
                with peer.lock:
                    peer.replays[replay_key] = answer.copy()
                    ai_charge(peer, req, key)
        if stream:
            rest = reader.finish()
            with peer.lock:
                if rest is not None:
                    entry["body_b64"], entry["body"] = base64.b64encode(rest).decode(), _text(rest)
                else:
                    entry["body_size"] = reader.taken
            if not reader.drained:
                self.close_connection = True  # a large body left unread: the connection goes
        entry["status"] = answer.status
        self.deliver(answer, fault if fault in DELIVERY_FAULTS else None, params)

    # Delivery, with the faults that change how an answer travels.
    def deliver(self, answer, fault, params):
        peer = self.server.peer
        body = answer.body if self.command != "HEAD" else b""
        if fault == "reset" and params.get("after") is None:
            self.reset_now()
        if fault == "close":
            raise Cut()
        if fault == "stall_head":
            peer.wait(float(params.get("seconds", 60)))
        chunked = fault in ("chunked", "endless")
        self.send_response_only(answer.status)
        for k, v in answer.headers:
            if k.lower() not in ("content-length", "transfer-encoding", "connection"):
                self.send_header(k, v)
        if "date" not in (k.lower() for k, _ in answer.headers):
            self.send_header("Date", self.date_time_string())
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif answer.status not in (204, 304) and not (100 <= answer.status < 200):
            self.send_header("Content-Length", str(len(answer.body)))
        self.end_headers()
        out = self.wfile
        if fault in ("stall_body", "cut") or (fault == "reset" and params.get("after") is not None):
            after = int(params.get("after", len(body) // 2))
            send_bytes(out, body[:after])
            out.flush()
            if fault == "reset":
                self.reset_now()
            if fault == "cut":
                raise Cut()
            peer.wait(float(params.get("seconds", 60)))
            send_bytes(out, body[after:])
        elif fault == "endless":
            # The answer's body again and again (zeros for an empty one) until the client goes or
            # `limit` bytes are out; the bytes sent are kept in the log entry.
            piece = (body if isinstance(body, bytes) else b"") or b"\0" * 65536
            limit, sent = int(params.get("limit", 1 << 30)), 0
            self.entry["sent"] = 0
            try:
                while sent < limit:
                    n = min(len(piece), limit - sent)
                    out.write(b"%x\r\n%s\r\n" % (n, piece[:n]))
                    sent += n
                    self.entry["sent"] = sent
                out.write(b"0\r\n\r\n")
            finally:
                self.entry["sent"] = sent
        elif chunked:
            size = max(1, int(params.get("chunk", 1024)))
            for i in range(0, len(body), size):
                piece = bytes(body[i:i + size])
                out.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            out.write(b"0\r\n\r\n")
        elif fault == "drip":
            size = max(1, int(params.get("bytes", 1)))
            for i in range(0, len(body), size):
                out.write(bytes(body[i:i + size]))
                out.flush()
                peer.wait(float(params.get("interval", 0.05)))
        else:
            send_bytes(out, body)
        out.flush()

    def reset_now(self):
        """A TCP reset: linger 0 and close, once what was written has reached the client (a
        reset drops whatever the sender still holds)."""
        sock = self.request
        unacked = array.array("i", [0])
        for _ in range(1000):
            try:
                fcntl.ioctl(sock.fileno(), SIOCOUTQ, unacked)
            except OSError:
                break
            if unacked[0] == 0:
                break
            self.server.peer.wait(0.01)
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            # Detached, so the reader still holding the socket cannot keep the descriptor open.
            socket.socket(fileno=sock.detach()).close()
        except OSError:
            pass
        raise Cut()


def _text(body):
    try:
        return body.decode("utf-8")
    except UnicodeDecodeError:
        return None


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    block_on_close = False  # a client may keep its pooled connection open past the test
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, peer, kind, ctx):
        self.peer = peer
        self.kind = kind
        self.ctx = ctx
        super().__init__(("127.0.0.1", 0), Handler)

    def finish_request(self, request, client_address):
        # Every write leaves at once: small writes before a stall, a cut or a reset must arrive.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # The handshake runs here, on the connection's own thread, so a slow or failed one never
        # holds up the accept loop.
        if self.ctx == "alert":
            request.settimeout(30)
            try:
                request.recv(16384)
                request.sendall(b"\x15\x03\x03\x00\x02\x02\x28")  # fatal handshake_failure
            except OSError:
                pass
            self.peer.note({"kind": "handshake", "port": self.kind, "error": "refused on purpose"})
            return
        if self.kind == "tls":
            self.peer.wait_handshake_gate()
        if self.ctx is not None:
            request.settimeout(30)
            request = self.ctx.wrap_socket(request, server_side=True,
                                           do_handshake_on_connect=False)
            try:
                request.do_handshake()
                request.settimeout(None)
            except (ssl.SSLError, OSError) as e:
                self.peer.note({"kind": "handshake", "port": self.kind,
                                "sni": getattr(request, "vorn_sni", None), "error": str(e)})
                request.close()
                return
        try:
            self.RequestHandlerClass(request, client_address, self)
        finally:
            if self.ctx is not None:
                self.shutdown_request(request)  # the wrapped socket; the accepted one is detached

    def shutdown_request(self, request):
        try:
            super().shutdown_request(request)
        except OSError:
            pass

    def handle_error(self, request, client_address):
        pass


# ---- /_ctl/ ---------------------------------------------------------------------------------


def control(peer, req):
    try:
        desc = json.loads(req.body) if req.body.strip() else {}
        path = req.path[len("/_ctl"):]
        if (req.method, path) == ("GET", "/info"):
            return json_answer({"ports": peer.ports(), "hosts": peer.hosts,
                                "ca_file": peer.ca_file, "wrong_name": WRONG_NAME})
        if (req.method, path) == ("POST", "/reset"):
            peer.reset()
            return json_answer({"ok": True})
        if (req.method, path) == ("POST", "/answer"):
            for one in desc if isinstance(desc, list) else [desc]:
                peer.add_answer(one)
            return json_answer({"ok": True})
        if (req.method, path) == ("GET", "/ai-charges"):
            with peer.lock:
                return json_answer(dict(peer.state.get("ai_charges", {})))
        if path.startswith("/fb/"):
            return fb_control(peer, req.method, path[3:], desc)
        if (req.method, path) == ("POST", "/support-answer"):
            return json_answer(support_answer(peer, desc))
        if (req.method, path) == ("POST", "/file"):
            return json_answer(peer.add_file(desc))
        if (req.method, path) == ("POST", "/fault"):
            for one in desc if isinstance(desc, list) else [desc]:
                peer.add_fault(one)
            return json_answer({"ok": True})
        if (req.method, path) == ("POST", "/release_stalls"):
            peer.release_stalls()
            return json_answer({"ok": True})
        if (req.method, path) == ("POST", "/hold_handshakes"):
            peer.hold_handshakes(bool(desc.get("hold", True)))
            return json_answer({"ok": True})
        if (req.method, path) == ("GET", "/log"):
            q = dict(req.query)
            since = int(q.get("since", 0))
            with peer.lock:
                entries = [e for e in peer.log if e["id"] > since and
                           ("path" not in q or e.get("path") == q["path"]) and
                           ("kind" not in q or e.get("kind") == q["kind"])]
            return json_answer(entries)
        if (req.method, path) == ("POST", "/ai-video"):
            return json_answer(ai_video_control(peer, desc))
        return json_answer({"error": f"no control {req.method} {req.path}"}, 404)
    except (ValueError, KeyError, TypeError) as e:
        return json_answer({"error": f"{type(e).__name__}: {e}"}, 400)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dir", required=True, help="folder for the certificates")
    ap.add_argument("--host", action="append", help="a test host name (repeatable)")
    args = ap.parse_args()
    peer = Peer(args.dir, args.host or DEFAULT_HOSTS).start()
    print(json.dumps({"ports": peer.ports(), "ca_file": peer.ca_file, "hosts": peer.hosts}),
          flush=True)
    try:
        sys.stdin.read()  # runs until the parent closes our stdin or kills us
    except KeyboardInterrupt:
        pass
    peer.stop()


if __name__ == "__main__":
    main()
