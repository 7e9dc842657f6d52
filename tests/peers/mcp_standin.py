#!/usr/bin/env python3
"""A scripted MCP server over plain HTTP on 127.0.0.1, for the faults real servers do not make:
any status, any body (plain JSON, an event stream, text that is no JSON), notifications before
the answer, JSON-RPC errors. Standard library only; it runs on a thread of the test's own process.

    import mcp_standin
    server = mcp_standin.McpStandIn()             # server.base is "http://127.0.0.1:<port>"
    server.answer("initialize", status=401, body="")
    server.answer("tools/call", events=['{"bad', {"jsonrpc": "2.0", "id": 3, "result": {}}])
    ... the program calls server.base ...
    server.log()                                  # [{"path", "headers", "body"}] as received
    server.stop()

Answers are looked up by the request's JSON-RPC "method" (then "*"); `times` uses one that many
times, then the next in line applies, and the last one without `times` stays. A description holds
`status` (200), `headers`, and `json` (sent as JSON), `events` (each a JSON value or a raw text,
sent as one "data:" event of a text/event-stream body) or `body` (sent as it is); with `hold`
nothing is sent until the test calls release(). Unscripted, it
answers like a small server named "stand-in" with one tool, "echo"; a notification gets 202.
"""
import http.server
import json
import socketserver
import threading


def _default(method, message):
    rid = message.get("id")
    if method == "initialize":
        return {"json": {"jsonrpc": "2.0", "id": rid, "result": {
            "protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
            "serverInfo": {"name": "stand-in", "version": "1"}}}}
    if method == "tools/list":
        return {"json": {"jsonrpc": "2.0", "id": rid, "result": {"tools": [
            {"name": "echo", "description": "Повтор",
             "inputSchema": {"type": "object", "properties": {"message": {"type": "string"}}}}]}}}
    if method == "tools/call":
        args = (message.get("params") or {}).get("arguments") or {}
        return {"json": {"jsonrpc": "2.0", "id": rid, "result": {
            "content": [{"type": "text", "text": "Echo: " + str(args.get("message", ""))}]}}}
    if rid is None:
        return {"status": 202, "body": ""}
    return {"json": {"jsonrpc": "2.0", "id": rid,
                     "error": {"code": -32601, "message": "Method not found"}}}


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        text = raw.decode("utf-8", "replace")
        state = self.server.state
        try:
            message = json.loads(text)
        except ValueError:
            message = {}
        method = message.get("method", "") if isinstance(message, dict) else ""
        with state.lock:
            state.log.append({"path": self.path, "headers": list(self.headers.items()),
                              "body": text})
            desc = state.pick(method) or _default(method, message)
        if desc.get("hold"):
            state.released.wait(300)
        self._send(desc)

    def _send(self, desc):
        headers = dict(desc.get("headers") or {})
        if "events" in desc:
            parts = []
            for e in desc["events"]:
                payload = e if isinstance(e, str) else json.dumps(e, ensure_ascii=False)
                parts.append("event: message\ndata: " + payload + "\n\n")
            body = "".join(parts).encode()
            headers.setdefault("Content-Type", "text/event-stream")
        elif "json" in desc:
            body = json.dumps(desc["json"], ensure_ascii=False).encode()
            headers.setdefault("Content-Type", "application/json")
        else:
            body = desc.get("body", "").encode()
        self.send_response_only(desc.get("status", 200))
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        try:
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up on a held answer


class _State:
    def __init__(self):
        self.lock = threading.Lock()
        self.answers = {}
        self.log = []
        self.released = threading.Event()

    def pick(self, method):
        for key in (method, "*"):
            queue = self.answers.get(key)
            if not queue:
                continue
            desc = queue[0]
            if desc.get("times") is not None:
                desc["times"] -= 1
                if desc["times"] <= 0:
                    queue.pop(0)
            return desc
        return None


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


class McpStandIn:
    def __init__(self):
        self.httpd = _Server(("127.0.0.1", 0), _Handler)
        self.httpd.state = _State()
        self.port = self.httpd.server_address[1]
        self.base = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.release()
        self.httpd.shutdown()
        self.httpd.server_close()

    def answer(self, method="*", times=None, **desc):
        state = self.httpd.state
        with state.lock:
            state.answers.setdefault(method, []).append(dict(desc, times=times))

    def release(self):
        """Every answer held now, and any held later, goes out."""
        self.httpd.state.released.set()

    def reset(self):
        state = self.httpd.state
        with state.lock:
            state.answers.clear()
            state.log.clear()
            state.released.clear()

    def log(self):
        with self.httpd.state.lock:
            return [dict(e) for e in self.httpd.state.log]
