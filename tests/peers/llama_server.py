#!/usr/bin/env python3
"""A stand-in for the local model server program, as the program starts it: copied (or linked)
by a test under a name that begins with "llama-server", then run with the program's command line

    -m WEIGHTS --host 127.0.0.1 --port N -ngl L -c C --jinja [--cache-type-k q8_0]

It listens on that port at once and answers GET /v1/models with 503 while it "loads", then with
the model list; GET /props gives the context size at /default_generation_settings/n_ctx (the -c
value); POST .../chat/completions streams a short answer as server-sent events. It writes nothing
to its standard streams and runs until it is killed.

Knobs, from the environment it inherits:
  LLAMA_STAND_IN_DELAY       seconds of loading before it answers (0.2)
  LLAMA_STAND_IN_EXIT        exit with this code once loaded, before it ever answers
  LLAMA_STAND_IN_SIGNAL      die by this signal (e.g. SEGV) once loaded, before it answers
  LLAMA_STAND_IN_GRANDCHILD  a file: fork a process that sleeps in the same group, its pid here
  LLAMA_STAND_IN_PROPS       the body of /props as given (JSON text or not)
  LLAMA_STAND_IN_PROPS_STATUS  its status (200)
  LLAMA_STAND_IN_LOG         a file: one line "METHOD PATH" appended per request
Without a readable weights file (-m) it exits with 1 at once, as the real program does. A port in
use is waited for up to 30 s.
"""
import errno
import http.server
import json
import os
import signal
import socketserver
import sys
import threading
import time

ARGS = sys.argv[1:]


def arg(name, default=None):
    if name in ARGS:
        i = ARGS.index(name)
        if i + 1 < len(ARGS):
            return ARGS[i + 1]
    return default


WEIGHTS = arg("-m", "")
PORT = int(arg("--port", "8080"))
CTX = int(arg("-c", "4096"))
LOG = os.environ.get("LLAMA_STAND_IN_LOG")
READY = threading.Event()
LOG_LOCK = threading.Lock()


def note(line):
    if not LOG:
        return
    with LOG_LOCK, open(LOG, "a", encoding="utf-8") as f:
        f.write(line + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and the body go out in two writes: without this a kept-alive client waits for
    # the delayed acknowledgement of the first.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def send(self, status, body, content_type="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        note("GET " + path)
        if not READY.is_set():
            self.send(503, json.dumps({"error": {"code": 503, "message": "Loading model"}}))
        elif path == "/v1/models":
            name = os.path.basename(WEIGHTS)
            self.send(200, json.dumps({"object": "list", "data": [{"id": name}]}))
        elif path == "/props":
            body = os.environ.get("LLAMA_STAND_IN_PROPS")
            if body is None:
                body = json.dumps({"default_generation_settings": {"n_ctx": CTX}})
            self.send(int(os.environ.get("LLAMA_STAND_IN_PROPS_STATUS", "200")), body)
        else:
            self.send(404, json.dumps({"error": "not found"}))

    def do_POST(self):
        path = self.path.split("?", 1)[0]
        note("POST " + path)
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        if not READY.is_set():
            self.send(503, json.dumps({"error": {"code": 503, "message": "Loading model"}}))
            return
        if not path.endswith("/chat/completions"):
            self.send(404, json.dumps({"error": "not found"}))
            return
        events = [{"choices": [{"index": 0, "delta": {"content": "Привет"}}]},
                  {"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}]
        body = "".join("data: " + json.dumps(e, ensure_ascii=False) + "\n\n" for e in events)
        self.send(200, body + "data: [DONE]\n\n", "text/event-stream")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    if not WEIGHTS or not os.path.isfile(WEIGHTS):
        sys.exit(1)
    # A start that replaces an older server is spawned before the older one is killed: the port
    # is waited for a while rather than refused at once.
    for _ in range(600):
        try:
            server = Server(("127.0.0.1", PORT), Handler)
            break
        except OSError as e:
            if e.errno != errno.EADDRINUSE:
                raise
            time.sleep(0.05)
    else:
        sys.exit(1)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    grandchild = os.environ.get("LLAMA_STAND_IN_GRANDCHILD")
    if grandchild:
        pid = os.fork()
        if pid == 0:
            server.socket.close()
            while True:
                time.sleep(3600)
        with open(grandchild + ".part", "w") as f:
            f.write(str(pid))
        os.replace(grandchild + ".part", grandchild)
    time.sleep(float(os.environ.get("LLAMA_STAND_IN_DELAY", "0.2")))
    code = os.environ.get("LLAMA_STAND_IN_EXIT")
    if code is not None:
        os._exit(int(code))
    sig = os.environ.get("LLAMA_STAND_IN_SIGNAL")
    if sig:
        signal.signal(getattr(signal, "SIG" + sig), signal.SIG_DFL)
        os.kill(os.getpid(), getattr(signal, "SIG" + sig))
    READY.set()
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
