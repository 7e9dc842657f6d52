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
import fcntl
import hashlib
import http.server
import itertools
import json
import os
import random
import re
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

    def __init__(self, status=200, headers=(), body=b""):
        self.status = status
        self.headers = list(headers)
        self.body = body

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
        return Answer(self.status, list(self.headers), self.body)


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
DELIVERY_FAULTS = {"stall_head", "stall_body", "cut", "chunked", "drip", "reset", "close"}

# ---- Built-in routes ------------------------------------------------------------------------

# (method, compiled path pattern, function(peer, request) -> Answer or None). Methods are upper
# case; "*" matches any. Scripted answers and files go before these.
ROUTES = []


def route(method, pattern):
    def add(fn):
        ROUTES.append((method, re.compile(pattern), fn))
        return fn
    return add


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


# ---- The peer -------------------------------------------------------------------------------


class Request:
    """What a handler hands to routes: method, raw target, path, query pairs, headers, body,
    host (without port), SNI, the port's kind."""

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
        if name not in ANSWER_FAULTS | DELIVERY_FAULTS:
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
        with self.lock:
            for key in ((method, path), ("*", path)):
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
    # The range faults work on the whole file (or the whole scripted body).
    got = peer.file_for(req.host, req.path)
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

    def read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def serve(self):
        peer = self.server.peer
        body = self.read_body()
        target = self.path
        split = urllib.parse.urlsplit(target)
        host = (self.headers.get("Host") or "").lower()
        host = host[:host.rindex("]") + 1] if host.startswith("[") else host.split(":")[0]
        req = Request(method=self.command, target=target, path=split.path,
                      query=urllib.parse.parse_qsl(split.query, keep_blank_values=True),
                      headers=list(self.headers.items()), body=body, host=host, sni=self.sni,
                      kind=self.server.kind, conn=self.conn_id)
        if split.path.startswith("/_ctl/"):
            return self.deliver(control(peer, req), None, {})
        fault, params = peer.take_fault(req.method, req.path)
        entry = peer.note({
            "kind": "request", "port": req.kind, "conn": req.conn, "sni": req.sni,
            "method": req.method, "target": req.target, "path": req.path,
            "version": self.request_version, "headers": [list(h) for h in req.headers],
            "body_b64": base64.b64encode(body).decode(), "body": _text(body),
            "fault": fault, "replayed": False,
        })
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
        chunked = fault == "chunked"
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
            out.write(body[:after])
            out.flush()
            if fault == "reset":
                self.reset_now()
            if fault == "cut":
                raise Cut()
            peer.wait(float(params.get("seconds", 60)))
            out.write(body[after:])
        elif chunked:
            size = max(1, int(params.get("chunk", 1024)))
            for i in range(0, len(body), size):
                piece = body[i:i + size]
                out.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            out.write(b"0\r\n\r\n")
        elif fault == "drip":
            size = max(1, int(params.get("bytes", 1)))
            for i in range(0, len(body), size):
                out.write(body[i:i + size])
                out.flush()
                peer.wait(float(params.get("interval", 0.05)))
        else:
            out.write(body)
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
