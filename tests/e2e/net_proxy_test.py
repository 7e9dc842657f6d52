#!/usr/bin/env python3
"""The shared clients' proxies, through the client driver: the general client takes the proxy
from the environment, else the desktop's GSettings (read through the keyfile back end); the local
and pinned clients take none. The report's proxy line hides credentials.

usage: net_proxy_test.py VORN_NET_DRIVER"""
import http.server
import json
import os
import socket
import subprocess
import threading

import harness
from harness import PROXY_VARS, Base


class Recorder(http.server.ThreadingHTTPServer):
    """Answers every GET with its own name and records the request target: a plain HTTP proxy
    sees the absolute URL, a server only the path."""
    daemon_threads = True

    def __init__(self, name):
        self.name = name
        self.seen = []
        super().__init__(("127.0.0.1", 0), Handler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.seen.append(self.path)
        body = self.server.name.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def run_driver(env, steps):
    p = subprocess.run([harness.EXE], input="".join(json.dumps(s) + "\n" for s in steps),
                       env=env, capture_output=True, text=True, timeout=120)
    lines = p.stdout.strip().splitlines()
    if len(lines) != len(steps):
        raise AssertionError(f"driver: {p.stdout!r} {p.stderr!r}")
    return [json.loads(line) for line in lines]


class ProxyTest(Base):
    def setUp(self):
        super().setUp()
        for name in PROXY_VARS:
            self.env.pop(name, None)
        self.env.pop("VORN_TEST_NET", None)
        self.env["GSETTINGS_BACKEND"] = "keyfile"
        self.env["USER"] = self.env["USERNAME"] = "tester"
        self.desktop, self.envproxy, self.site = Recorder("desktop"), Recorder("env"), Recorder("site")

    def tearDown(self):
        for s in (self.desktop, self.envproxy, self.site):
            s.shutdown()
            s.server_close()
        super().tearDown()

    def desktop_proxy(self, mode, host="127.0.0.1", port=0, pac=""):
        folder = os.path.join(self.env["XDG_CONFIG_HOME"], "glib-2.0", "settings")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "keyfile"), "w") as f:
            f.write(f"[system/proxy]\nmode='{mode}'\nautoconfig-url='{pac}'\n"
                    f"ignore-hosts=['localhost']\n\n"
                    f"[system/proxy/https]\nhost='{host}'\nport={port}\n\n"
                    f"[system/proxy/http]\nhost='{host}'\nport={port}\n")

    def test_general_client_takes_the_desktop_proxy_unless_the_environment_names_one(self):
        target = "http://far.invalid/path?x=1"
        self.desktop_proxy("manual", port=self.desktop.port)
        (got,) = run_driver(self.env, [{"op": "get", "client": "general", "url": target}])
        self.assertEqual((got["status"], got["body"]), (200, "desktop"), got)
        self.assertEqual(self.desktop.seen, [target])

        self.env["http_proxy"] = f"http://127.0.0.1:{self.envproxy.port}"
        (got,) = run_driver(self.env, [{"op": "get", "client": "general", "url": target}])
        self.assertEqual(got["body"], "env", got)
        self.assertEqual(self.envproxy.seen, [target])
        self.assertEqual(len(self.desktop.seen), 1)

    def test_local_and_pinned_clients_take_no_proxy(self):
        self.desktop_proxy("manual", port=self.desktop.port)
        self.env["http_proxy"] = f"http://127.0.0.1:{self.envproxy.port}"
        url = f"http://127.0.0.1:{self.site.port}/direct"
        got = run_driver(self.env, [{"op": "get", "client": "local", "url": url},
                                    {"op": "get", "client": "pinned", "url": url},
                                    {"op": "get", "client": "for", "url": url}])
        self.assertEqual([g["body"] for g in got], ["site"] * 3, got)
        self.assertEqual(self.site.seen, ["/direct"] * 3)
        self.assertEqual(self.envproxy.seen + self.desktop.seen, [])

    def test_a_tunnel_that_fails_after_the_proxys_yes_is_a_failure(self):
        # The proxy grants the tunnel, then closes it: no server ever answered, so the handshake's
        # failure is the answer, not the proxy's 200.
        listener = socket.create_server(("127.0.0.1", 0))
        asked = []

        def grant():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                with conn:
                    head = b""
                    while b"\r\n\r\n" not in head:
                        got = conn.recv(4096)
                        if not got:
                            break
                        head += got
                    asked.append(head.split(b"\r\n", 1)[0].decode())
                    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

        threading.Thread(target=grant, daemon=True).start()
        try:
            self.env["https_proxy"] = f"http://127.0.0.1:{listener.getsockname()[1]}"
            (got,) = run_driver(self.env, [{"op": "get", "client": "general",
                                            "url": "https://far.invalid/file"}])
        finally:
            listener.close()
        self.assertEqual(asked, ["CONNECT far.invalid:443 HTTP/1.1"])
        self.assertFalse(got["ok"], got)
        self.assertTrue(got["code"].startswith("net:tls "), got)

    def test_report_proxy_line(self):
        self.desktop_proxy("manual", host="px.corp", port=3128)
        self.env["HTTPS_PROXY"] = self.env["https_proxy"] = "http://tester:secret@px.corp:8080"
        self.env["NO_PROXY"] = "localhost,.corp.example"
        self.env["ALL_PROXY"] = "socks5://px .corp"
        (got,) = run_driver(self.env, [{"op": "report"}])
        line = [l for l in got["text"].splitlines() if l.startswith("прокси: ")]
        self.assertEqual(line, ["прокси: система: px.corp:3128; "
                                "HTTPS_PROXY/https_proxy=http://<скрыто>@px.corp:8080; "
                                "ALL_PROXY=задан, но прочитать его не удалось; "
                                "NO_PROXY=localhost,.corp.example"])
        self.assertNotIn("secret", got["text"])

        self.desktop_proxy("auto", pac="http://wpad.corp/proxy.pac?u=tester")
        for name in PROXY_VARS:
            self.env.pop(name, None)
        (got,) = run_driver(self.env, [{"op": "report"}])
        self.assertIn("прокси: автонастройка: http://wpad.corp/proxy.pac\n", got["text"])

        self.desktop_proxy("none")
        (got,) = run_driver(self.env, [{"op": "report"}])
        self.assertIn("прокси: нет\n", got["text"])


if __name__ == "__main__":
    harness.main()
