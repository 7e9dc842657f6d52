#!/usr/bin/env python3
"""web_image_fetch through the real --headless bridge against a local web server."""
import base64
import http.server
import json
import os
import struct
import subprocess
import threading
import zlib

import harness
from harness import Base, Headless

ACCEPT = "image/avif,image/webp,image/apng,image/*,*/*;q=0.8"


def png_bytes(width=3, height=2):
    """A real RGB PNG: signature, IHDR, one IDAT, IEND."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    raw = b"".join(b"\x00" + b"".join(bytes((x * 80, y * 120, 200)) for x in range(width))
                   for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


class Site(http.server.ThreadingHTTPServer):
    """Named routes: (status, headers, body); "redirect" routes take the target from a function."""
    daemon_threads = True

    def __init__(self, routes, host="127.0.0.1"):
        self.routes = routes
        self.seen = []
        super().__init__((host, 0), Handler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.seen.append((self.path, dict(self.headers)))
        route = self.server.routes.get(self.path)
        if route is None:
            self.send_error(404)
            return
        status, headers, body = route(self.server) if callable(route) else route
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        if "Content-Length" not in headers:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def own_ipv4_addresses():
    """The machine's own IPv4 interface addresses besides loopback (iproute2's JSON listing)."""
    try:
        out = subprocess.run(["ip", "-j", "-4", "addr"], capture_output=True, text=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        return []
    return [a["local"] for link in json.loads(out.stdout) for a in link.get("addr_info", [])
            if not a["local"].startswith("127.")]


class WebFetch(Base):
    PNG = png_bytes()
    SVG = b'<?xml version="1.0"?>\n<SVG xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>'
    JSON = json.dumps({"not": "an image"}).encode()

    def setUp(self):
        super().setUp()
        self.other = Site({"/picture.png": (200, {"Content-Type": "image/png"}, self.PNG)})
        to = lambda url: (302, {"Location": url}, b"")
        self.site = Site({
            "/picture.png": (200, {"Content-Type": "image/png"}, self.PNG),
            "/drawing.svg": (200, {"Content-Type": "text/plain; charset=utf-8"}, self.SVG),
            "/data.png": (200, {"Content-Type": "image/png"}, self.JSON),
            "/png-as-html": (200, {"Content-Type": "text/html"}, self.PNG),
            "/blob": (200, {"Content-Type": "application/octet-stream"}, os.urandom(64)),
            "/page.html": (200, {"Content-Type": "text/html"}, b"<html>hello</html>"),
            "/huge": (200, {"Content-Type": "image/png", "Content-Length": str(50 * 1000 * 1000)},
                      b""),
            "/to-same": lambda s: to(s.url("/picture.png")),
            "/to-relative": to("/picture.png"),
            "/to-other-port": to(self.other.url("/picture.png")),
            "/to-localhost": lambda s: to(f"http://localhost:{s.port}/picture.png"),
            "/to-v6": lambda s: to(f"http://[::1]:{s.port}/picture.png"),
            "/to-link-local": to("http://169.254.169.254/latest/meta-data"),
            "/to-ftp": to("ftp://example.com/a.png"),
        })
        harness.without_proxies(self.env)
        self.env["VORN_FETCH_ALLOW_LOOPBACK"] = str(self.site.port)
        self.app = Headless(self.env)

    def tearDown(self):
        self.app.stop()
        for site in (self.site, self.other):
            site.shutdown()
            site.server_close()
        super().tearDown()

    def fetch(self, url):
        return self.app.call("web_image_fetch", {"url": url})

    def sha256sum(self, data):
        path = os.path.join(self.root, "check.bin")
        with open(path, "wb") as f:
            f.write(data)
        out = subprocess.run(["sha256sum", path], capture_output=True, text=True, check=True)
        return out.stdout.split()[0]

    def test_images_come_back_whole_with_their_type(self):
        cases = [
            ("/picture.png", self.PNG, "image/png"),
            ("/png-as-html", self.PNG, "image/png"),  # the signature wins over the header
            ("/drawing.svg", self.SVG, "image/svg+xml"),
            ("/data.png", self.JSON, "image/png"),  # no signature: the declared image type
        ]
        for path, served, mime in cases:
            with self.subTest(path=path):
                status, value = self.fetch("  " + self.site.url(path) + "\n")
                self.assertEqual(status, 200, value)
                self.assertEqual(list(value), ["data", "mime"])
                self.assertEqual(value["mime"], mime)
                got = base64.b64decode(value["data"], validate=True)
                self.assertEqual(self.sha256sum(got), self.sha256sum(served))
        path, headers = self.site.seen[0]
        self.assertEqual(headers.get("Accept"), ACCEPT)
        self.assertRegex(headers.get("User-Agent", ""),
                         r"^Vorn-Rozirari/\d+\.\d+\.\d+ \(Linux; \+https://[^ ()]+\)$")

    def test_failures_have_their_codes(self):
        cases = [
            ("ftp://example.com/a.png", "web:scheme"),
            ("HTTPS://example.com/a.png", "web:scheme"),
            ("Http://example.com/a.png", "web:scheme"),
            ("example.com/a.png", "web:scheme"),
            (self.site.url("/missing"), "http:404"),
            (self.site.url("/huge"), "web:too_big"),
            (self.site.url("/blob"), "web:not_image"),
            (self.site.url("/page.html"), "web:not_image"),
            (self.site.url("/to-ftp"), "web:net:redirect to ftp refused"),
        ]
        for url, code in cases:
            with self.subTest(url=url):
                self.assertEqual(self.fetch(url), (400, code))

    def test_local_addresses_are_refused_on_every_hop(self):
        # The test switch lets the first hop reach this one port; every redirect is judged afresh.
        cases = [
            ("/to-same", "127.0.0.1", "loopback"),
            ("/to-relative", "127.0.0.1", "loopback"),
            ("/to-other-port", "127.0.0.1", "loopback"),
            ("/to-localhost", "localhost", "loopback"),
            ("/to-v6", "::1", "loopback"),
            ("/to-link-local", "169.254.169.254", "link-local"),
        ]
        for path, host, kind in cases:
            with self.subTest(path=path):
                status, value = self.fetch(self.site.url(path))
                self.assertEqual(status, 400, value)
                self.assertTrue(value.startswith(f"web:net:refused to connect to {host}"), value)
                self.assertTrue(value.endswith(f": {kind} address"), value)
        # The redirect targets were never asked for.
        self.assertEqual(self.other.seen, [])
        self.assertNotIn("/picture.png", [p for p, _ in self.site.seen])
        # A start on another loopback port is outside the switch.
        status, value = self.fetch(self.other.url("/picture.png"))
        self.assertEqual((status, value), (400, "web:net:refused to connect to 127.0.0.1: "
                                                "loopback address"))
        self.assertEqual(self.other.seen, [])

    def test_the_machines_own_addresses_are_refused_on_every_hop(self):
        own = own_ipv4_addresses()
        if not own:
            self.skipTest("no interface address besides loopback")
        # A service bound on every interface: reachable through the LAN address of this machine.
        lan = Site({"/picture.png": (200, {"Content-Type": "image/png"}, self.PNG)}, host="0.0.0.0")
        try:
            for address in own:
                target = f"http://{address}:{lan.port}/picture.png"
                self.site.routes["/to-own"] = (302, {"Location": target}, b"")
                for url in (target, self.site.url("/to-own")):
                    with self.subTest(url=url):
                        self.assertEqual(self.fetch(url), (400, f"web:net:refused to connect to "
                                                                f"{address}: own address"))
            self.assertEqual(lan.seen, [])
        finally:
            lan.shutdown()
            lan.server_close()

    def test_without_the_switch_loopback_is_refused(self):
        self.app.stop()
        del self.env["VORN_FETCH_ALLOW_LOOPBACK"]
        self.app = Headless(self.env)
        self.assertEqual(self.fetch(self.site.url("/picture.png")),
                         (400, "web:net:refused to connect to 127.0.0.1: loopback address"))
        self.assertEqual(self.site.seen, [])


if __name__ == "__main__":
    harness.main()
