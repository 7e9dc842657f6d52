#!/usr/bin/env python3
"""A local stand-in for a model server that speaks the OpenAI chat format over plain HTTP on
127.0.0.1, scripted by the test.

What it answers is set over /_ctl/ (see README.md): per path, a status, headers and either a body
sent whole or pieces sent one by one as chunks of a chunked body, each after an optional delay or
after the test releases it; the body can be cut off. Unscripted, GET /v1/models lists one model
and a POST to a ".../chat/completions" path streams a short answer. Every request is logged with
its body, and whether the client closed the connection before the answer was over.

Run: model_server.py [--port N]; the first line on stdout is {"port": N}; it runs until its
standard input closes. ModelServer below starts and scripts it from a test.
"""
import argparse
import base64
import http.server
import json
import os
import select
import socket
import socketserver
import subprocess
import sys
import threading
import urllib.request

import client


def event(payload):
    """One server-sent event carrying payload (a JSON value, or a text sent as it is)."""
    text = payload if isinstance(payload, str) else json.dumps(payload, ensure_ascii=False)
    return ("data: " + text + "\n\n").encode()


def delta(content=None, tool_calls=None, finish=None):
    """The event of one streamed piece."""
    d = {}
    if content is not None:
        d["content"] = content
    if tool_calls is not None:
        d["tool_calls"] = tool_calls
    choice = {"index": 0, "delta": d}
    if finish is not None:
        choice["finish_reason"] = finish
    return event({"choices": [choice]})


DONE = event("[DONE]")


def _default_answer(method, path):
    if method == "GET" and path.endswith("/models"):
        return {"status": 200, "json": {"object": "list", "data": [{"id": "local-model"}]}}
    if method == "POST" and path.endswith("/chat/completions"):
        pieces = [delta("Готово"), delta(finish="stop"), DONE]
        return {"status": 200, "pieces": [{"b64": base64.b64encode(p).decode()} for p in pieces]}
    return {"status": 404, "json": {"error": {"message": "nothing here"}}}


class State:
    def __init__(self):
        self.lock = threading.Condition()
        self.reset()

    def reset(self):
        self.answers = {}  # (method, path) -> [answer desc]
        self.log = []
        self.released = 0  # holds released so far
        self.holds = 0  # holds reached so far

    def pick(self, method, path):
        for key in ((method, path), ("*", path)):
            queue = self.answers.get(key)
            if queue:
                desc = queue[0]
                if desc.get("times") is not None:
                    desc["times"] -= 1
                    if desc["times"] <= 0:
                        queue.pop(0)
                return desc
        return _default_answer(method, path)


STATE = State()


def _bytes_of(desc):
    if "b64" in desc:
        return base64.b64decode(desc["b64"])
    if "body_b64" in desc:
        return base64.b64decode(desc["body_b64"])
    if "json" in desc:
        return json.dumps(desc["json"], ensure_ascii=False).encode()
    return (desc.get("text") or desc.get("body") or "").encode()


class Closed(Exception):
    """The client went away before the answer was over."""


class Cut(Exception):
    """The answer was cut off as scripted."""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def do_GET(self):
        self._serve("GET")

    def do_POST(self):
        self._serve("POST")

    def _serve(self, method):
        body = self._body()
        path = self.path.split("?", 1)[0]
        if path.startswith("/_ctl/"):
            return self._control(method, path[len("/_ctl/"):], body)
        with STATE.lock:
            entry = {"id": len(STATE.log) + 1, "method": method, "path": path,
                     "headers": {k.lower(): v for k, v in self.headers.items()},
                     "body": body.decode("utf-8", "replace"), "closed": False, "cut": False,
                     "done": False}
            STATE.log.append(entry)
            desc = STATE.pick(method, path)
        try:
            self._answer(desc)
            self._mark(entry, "done")
        except Cut:
            self._mark(entry, "cut")
        except (Closed, BrokenPipeError, ConnectionResetError):
            self._mark(entry, "closed")
            self.close_connection = True

    def _mark(self, entry, what):
        with STATE.lock:
            entry[what] = True
            STATE.lock.notify_all()

    def _client_gone(self, timeout):
        """Waits up to timeout seconds; true once the client has closed its end."""
        readable, _, _ = select.select([self.connection], [], [], timeout)
        if not readable:
            return False
        try:
            return self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def _wait(self, piece):
        delay = float(piece.get("delay") or 0)
        if delay > 0 and self._client_gone(delay):
            raise Closed()
        if piece.get("hold"):
            with STATE.lock:
                STATE.holds += 1
                mine = STATE.holds
                STATE.lock.notify_all()
            while True:
                with STATE.lock:
                    if STATE.released >= mine:
                        return
                    STATE.lock.wait(0.05)
                if self._client_gone(0):
                    raise Closed()

    def _answer(self, desc):
        status = int(desc.get("status", 200))
        headers = desc.get("headers") or {}
        pieces = desc.get("pieces")
        self.send_response_only(status)
        if not any(k.lower() == "content-type" for k in headers):
            self.send_header("Content-Type",
                             "text/event-stream" if pieces is not None else "application/json")
        for k, v in headers.items():
            self.send_header(k, v)
        if pieces is None:
            data = _bytes_of(desc)
            cut = desc.get("cut")
            self.send_header("Content-Length", str(len(data) + (1 if cut else 0)))
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()
            if cut:
                self._cut()
            return
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        for piece in pieces:
            self._wait(piece)
            data = _bytes_of(piece)
            if data:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
        if desc.get("cut"):
            self._cut()
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def _cut(self):
        # The answer stops short: the connection closes without the body's end.
        self.connection.shutdown(socket.SHUT_RDWR)
        self.close_connection = True
        raise Cut()

    def _control(self, method, what, body):
        req = json.loads(body or b"null")
        out = {}
        with STATE.lock:
            if what == "reset":
                STATE.reset()
            elif what == "answer":
                for desc in req if isinstance(req, list) else [req]:
                    key = (desc.get("method", "*"), desc["path"])
                    STATE.answers.setdefault(key, []).append(desc)
            elif what == "release":
                STATE.released += int((req or {}).get("count", 1))
                STATE.lock.notify_all()
            elif what == "log":
                out = {"log": STATE.log, "holds": STATE.holds}
            else:
                out = {"error": "unknown control " + what}
        data = json.dumps(out).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    sys.stdin.read()
    os._exit(0)


# ---- From a test -----------------------------------------------------------------------------

HERE = os.path.dirname(os.path.abspath(__file__))


class ModelServer:
    """The stand-in in a process of its own."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "model_server.py")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the model server did not start")
        self.port = json.loads(line)["port"]
        self.base = f"http://127.0.0.1:{self.port}"

    def stop(self):
        client.stop_process(self.proc)

    def ctl(self, what, body=None):
        req = urllib.request.Request(f"{self.base}/_ctl/{what}", method="POST",
                                     data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read())

    def answer(self, path="/v1/chat/completions", method="*", pieces=None, **desc):
        """A scripted answer. pieces: bytes, or dicts {"data": bytes, "delay": s, "hold": True}."""
        desc = {"path": path, "method": method, **desc}
        if "body" in desc and isinstance(desc["body"], bytes):
            desc["body_b64"] = base64.b64encode(desc.pop("body")).decode()
        if pieces is not None:
            out = []
            for p in pieces:
                p = {"data": p} if isinstance(p, bytes) else dict(p)
                p["b64"] = base64.b64encode(p.pop("data", b"")).decode()
                out.append(p)
            desc["pieces"] = out
        return self.ctl("answer", desc)

    def release(self, count=1):
        self.ctl("release", {"count": count})

    def reset(self):
        self.ctl("reset", {})

    def state(self):
        return self.ctl("log", {})

    def log(self, path=None):
        return [e for e in self.state()["log"] if path is None or e["path"] == path]


if __name__ == "__main__":
    main()
