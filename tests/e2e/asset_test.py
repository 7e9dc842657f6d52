#!/usr/bin/env python3
"""The asset route of the headless bridge against nginx serving the same files: ranges byte for
byte, multipart bodies parsed with the email package, the refusals, and a 5 GiB sparse file
streamed with the program's memory flat."""
import email.parser
import email.policy
import http.client
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import unittest
import urllib.parse

import harness

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"


class Nginx:
    """nginx in the foreground serving `root` on a free loopback port."""

    def __init__(self, root, work):
        self.port = harness.free_port()
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
user root;
worker_processes 2;
daemon off;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {work}/body; proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fcgi; uwsgi_temp_path {work}/uwsgi; scgi_temp_path {work}/scgi;
  default_type application/octet-stream;
  sendfile on;
  max_ranges 100;
  server {{ listen 127.0.0.1:{self.port}; root {root}; }}
}}
""")
        self.proc = subprocess.Popen([NGINX, "-c", conf, "-p", work], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        for _ in range(600):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError("nginx did not start: " + open(f"{work}/error.log").read())
                threading.Event().wait(0.05)
        raise RuntimeError("nginx did not listen")

    def stop(self):
        self.proc.send_signal(signal.SIGQUIT)
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def fetch(port, path, headers=None, method="GET"):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    c.request(method, path, headers=headers or {})
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, body


def parts_of(content_type, body):
    """(content-range, bytes) of each part of a multipart/byteranges body."""
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    assert msg.is_multipart(), content_type
    return [(p["content-range"], p.get_payload(decode=True)) for p in msg.iter_parts()]


class AssetTest(harness.Base):
    def setUp(self):
        super().setUp()
        self.store = os.path.join(self.root, "store")
        self.outside = os.path.join(self.root, "outside")
        os.makedirs(self.store)
        os.makedirs(self.outside)
        with open(os.path.join(self.store, "clip.bin"), "wb") as f:
            f.write(os.urandom(3 * 1024 * 1024 + 17))
        open(os.path.join(self.store, "empty.txt"), "wb").close()
        with open(os.path.join(self.outside, "secret.txt"), "w") as f:
            f.write("secret")
        os.symlink(os.path.join(self.outside, "secret.txt"), os.path.join(self.store, "out.txt"))
        self.h = harness.Headless(self.env)
        self.assertEqual(self.h.call("init_storage_root", {"path": self.store}), (200, None))
        self.auth = {"x-vorn-ipc-token": self.h.token}

    def tearDown(self):
        self.h.stop()
        super().tearDown()

    def asset(self, path, headers=None, method="GET"):
        h = dict(self.auth)
        h.update(headers or {})
        return fetch(self.h.port, "/asset/" + urllib.parse.quote(path, safe=""), h, method)

    def test_ranges_equal_nginx_on_the_same_file(self):
        work = tempfile.mkdtemp(dir=self.root)
        nginx = Nginx(self.store, work)
        try:
            clip = os.path.join(self.store, "clip.bin")
            size = os.path.getsize(clip)
            for rng in ("bytes=0-9", "bytes=-100", "bytes=3145700-", "bytes=0-0",
                        "bytes=1000-1024999", f"bytes={size - 1}-"):
                ours = self.asset(clip, {"Range": rng})
                theirs = fetch(nginx.port, "/clip.bin", {"Range": rng})
                self.assertEqual(ours[0], 206, rng)
                self.assertEqual(ours[0], theirs[0], rng)
                self.assertEqual(ours[1]["content-range"], theirs[1]["content-range"], rng)
                self.assertEqual(ours[1]["content-length"], theirs[1]["content-length"], rng)
                self.assertEqual(ours[2], theirs[2], rng)
            # A longer range is cut to 1,024,000 bytes; the player asks again for the rest.
            ours = self.asset(clip, {"Range": "bytes=100-99999999"})
            theirs = fetch(nginx.port, "/clip.bin", {"Range": "bytes=100-99999999"})
            self.assertEqual(ours[1]["content-range"], f"bytes 100-1024099/{size}")
            self.assertEqual(ours[2], theirs[2][:1024000])
            # Several ranges, as curl asks for them.
            outs = []
            for url, extra in ((f"{self.h.url}/asset/{urllib.parse.quote(clip, safe='')}",
                                ["-b", f"vorn-ipc-token={self.h.token}"]),
                               (f"http://127.0.0.1:{nginx.port}/clip.bin", [])):
                p = subprocess.run(["curl", "-s", "-D", "-", "-r", "0-9,20-29,3145728-3145740",
                                    *extra, url], capture_output=True, timeout=120, check=True)
                head, _, body = p.stdout.partition(b"\r\n\r\n")
                ctype = [line.split(b":", 1)[1].strip().decode() for line in head.split(b"\r\n")
                         if line.lower().startswith(b"content-type:")][0]
                self.assertTrue(head.startswith(b"HTTP/1.1 206"), head)
                outs.append(parts_of(ctype, body))
            self.assertEqual(len(outs[0]), 3)
            self.assertEqual(outs[0], outs[1])
            # Ranges asking for more than the file together get it once, whole, as nginx sends it.
            many = "bytes=" + ",".join(["0-"] * 2600)
            ours = self.asset(clip, {"Range": many})
            theirs = fetch(nginx.port, "/clip.bin", {"Range": many})
            self.assertEqual((ours[0], ours[1]["content-length"]), (200, str(size)))
            self.assertEqual((ours[0], ours[2]), (theirs[0], theirs[2]))
            # Past the end the same way; any range of an empty file lies past its end (nginx
            # answers that one whole).
            ours = self.asset(clip, {"Range": f"bytes={size}-"})
            theirs = fetch(nginx.port, "/clip.bin", {"Range": f"bytes={size}-"})
            self.assertEqual((ours[0], ours[1]["content-range"]),
                             (416, theirs[1]["content-range"]))
            ours = self.asset(os.path.join(self.store, "empty.txt"), {"Range": "bytes=0-"})
            self.assertEqual((ours[0], ours[1]["content-range"]), (416, "bytes */0"))
            for path in ("/clip.bin", "/empty.txt"):
                ours = self.asset(self.store + path, method="HEAD")
                theirs = fetch(nginx.port, path, method="HEAD")
                self.assertEqual((ours[0], ours[1]["content-length"], ours[2]),
                                 (200, theirs[1]["content-length"], b""), path)
                ours = self.asset(self.store + path)
                self.assertEqual(ours[2], fetch(nginx.port, path)[2], path)
        finally:
            nginx.stop()

    def test_refusals(self):
        clip = os.path.join(self.store, "clip.bin")
        os.chmod(os.path.join(self.outside, "secret.txt"), 0)
        cases = [
            (os.path.join(self.store, "sub", "..", "clip.bin"), {}, 403),
            (os.path.join(self.outside, "secret.txt"), {}, 403),
            (os.path.join(self.store, "out.txt"), {}, 403),
            (os.path.join(self.store, "none.png"), {}, 404),
            (clip, {"Range": "bytes=abc"}, 416),
            (clip, {"Range": "bytes=99999999-"}, 416),
        ]
        for path, headers, status in cases:
            got = self.asset(path, headers)
            self.assertEqual(got[0], status, path)
            if status != 416:
                self.assertEqual(got[1]["access-control-allow-origin"], self.h.url)
        # The token is needed, as the header or as the page's cookie; nothing else.
        target = "/asset/" + urllib.parse.quote(clip, safe="")
        self.assertEqual(fetch(self.h.port, target, {"Range": "bytes=0-1"})[0], 403)
        self.assertEqual(fetch(self.h.port, target, {"Cookie": "vorn-ipc-token=" + "0" * 32})[0],
                         403)
        self.assertEqual(fetch(self.h.port, target, {
            "Cookie": f"theme=dark; vorn-ipc-token={self.h.token}", "Range": "bytes=0-1"})[0], 206)
        # Another site's origin is never echoed.
        got = self.asset(clip, {"Origin": "https://evil.example", "Range": "bytes=0-1"})
        self.assertEqual(got[1]["access-control-allow-origin"], self.h.url)

    def test_clients_that_stop_reading_end_only_their_own_connection(self):
        clip = os.path.join(self.store, "big.bin")
        with open(clip, "wb") as f:
            f.write(os.urandom(8 << 20))
        target = "/asset/" + urllib.parse.quote(clip, safe="")
        auth = f"x-vorn-ipc-token: {self.h.token}\r\n"
        events = f"GET /ipc/events HTTP/1.1\r\nHost: x\r\n{auth}\r\n"
        cases = [
            ("whole body", f"GET {target} HTTP/1.1\r\nHost: x\r\n{auth}\r\n"),
            ("one range", f"GET {target} HTTP/1.1\r\nHost: x\r\n{auth}Range: bytes=0-\r\n\r\n"),
            ("several ranges", f"GET {target} HTTP/1.1\r\nHost: x\r\n{auth}"
                               "Range: bytes=0-9,100-2000000,3000000-\r\n\r\n"),
            ("the token as the cookie", f"GET {target} HTTP/1.1\r\nHost: x\r\n"
                                        f"Cookie: vorn-ipc-token={self.h.token}\r\n\r\n"),
            ("a call's answer", f"POST /ipc/plugin:clipboard-manager%7Cread_text HTTP/1.1\r\n"
                                f"Host: x\r\n{auth}Content-Length: 2\r\n\r\n{{}}"),
            ("the page", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
        ]
        big = "x" * (1 << 20)
        self.assertEqual(self.h.call("plugin:clipboard-manager|write_text", {"text": big}), (200, None))
        for what, request in cases:
            with self.subTest(what):
                client = harness.close_early(self.h.port, request.encode(), read=1)
                harness.wait_for(what, lambda: not harness.server_end_open(
                    self.h.proc.pid, self.h.port, client) or self.h.proc.poll() is not None)
                self.assertIsNone(self.h.proc.poll(), what)
        # An event stream whose reader is gone: the next events find it closed.
        client = harness.close_early(self.h.port, events.encode())
        for n in range(4):
            self.assertEqual(self.h.call("plugin:event|emit", {"event": "page-ping", "payload": big}),
                             (200, None))
        harness.wait_for("the stream's end", lambda: not harness.server_end_open(
            self.h.proc.pid, self.h.port, client) or self.h.proc.poll() is not None)
        self.assertIsNone(self.h.proc.poll())
        self.assertEqual(self.asset(clip, {"Range": "bytes=0-3"})[0], 206)

    def test_a_5_gib_sparse_file_streams_with_flat_memory(self):
        big = os.path.join(self.store, "sparse.bin")
        size = 5 << 30
        with open(big, "wb") as f:
            f.truncate(size)

        def rss_kib():
            with open(f"/proc/{self.h.proc.pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
            return 0

        before = rss_kib()
        c = http.client.HTTPConnection("127.0.0.1", self.h.port, timeout=300)
        c.request("GET", "/asset/" + urllib.parse.quote(big, safe=""), headers=self.auth)
        r = c.getresponse()
        self.assertEqual(r.status, 200)
        self.assertEqual(r.getheader("content-length"), str(size))
        got, peak = 0, before
        while True:
            chunk = r.read(8 << 20)
            if not chunk:
                break
            got += len(chunk)
            if got % (256 << 20) < len(chunk):
                peak = max(peak, rss_kib())
        c.close()
        self.assertEqual(got, size)
        # A whole read would take 5 GiB; a stream takes no more than its buffers.
        self.assertLess(peak - before, 64 * 1024, (before, peak))


class MediaServerTest(harness.Base):
    """The loopback server for the design-tool plug-in, on a port of the test's own."""

    def setUp(self):
        super().setUp()
        self.store = os.path.join(self.root, "store")
        os.makedirs(self.store)
        self.pic = os.path.join(self.store, "photo.JPG")
        with open(self.pic, "wb") as f:
            f.write(b"\xff\xd8\xff" + os.urandom(300000))
        self.port = harness.free_port()
        self.h = None

    def tearDown(self):
        if self.h:
            self.h.stop()
        super().tearDown()

    def start(self, port):
        self.h = harness.Headless(dict(self.env, VORN_MEDIA_PORT=str(port)))
        self.assertEqual(self.h.call("init_storage_root", {"path": self.store}), (200, None))

    def curl(self, url, *args):
        p = subprocess.run(["curl", "-s", "-g", "-D", "-", *args, url], capture_output=True,
                           timeout=120)
        head, _, body = p.stdout.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        headers = {k.lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
        return (int(lines[0].split()[1]) if lines[0] else 0), headers, body

    def test_shared_files_are_served_to_any_origin_by_loopback_name_only(self):
        self.start(self.port)
        status, urls = self.h.call("figma_share_media", {"paths": [self.pic, self.pic]})
        self.assertEqual(status, 200, urls)
        self.assertEqual(urls[0], urls[1])
        prefix = f"http://localhost:{self.port}/media/"
        self.assertTrue(urls[0].startswith(prefix), urls)
        self.assertRegex(urls[0][len(prefix):], "^[0-9a-f]{32}$")
        self.assertEqual(self.h.call("figma_share_media", {"paths": [self.pic]}), (200, urls[:1]))
        with open(self.pic, "rb") as f:
            data = f.read()
        for url in (urls[0], urls[0] + "?t=1", urls[0].replace("localhost", "127.0.0.1")):
            status, headers, body = self.curl(url)
            self.assertEqual(status, 200, url)
            self.assertEqual(headers["content-type"], "image/jpeg")
            self.assertEqual(headers["cache-control"], "no-store")
            self.assertEqual(headers["access-control-allow-origin"], "*")
            self.assertEqual(headers["content-length"], str(len(data)))
            self.assertEqual(body, data)
        # IPv6 loopback answers too where the machine has it.
        if socket.has_ipv6 and subprocess.run(["curl", "-s", "-g", "-o", "/dev/null",
                                               urls[0].replace("localhost", "[::1]")]).returncode == 0:
            self.assertEqual(self.curl(urls[0].replace("localhost", "[::1]"))[2], data)
        # Another host name pointed at loopback (a rebinding page) is refused.
        status, headers, body = self.curl(urls[0], "-H", f"Host: evil.example:{self.port}")
        self.assertEqual((status, body), (421, b""))
        self.assertNotIn("access-control-allow-origin", headers)
        self.assertEqual(self.curl(prefix + "0" * 32)[0], 404)
        # A path outside the scope registers nothing, and neither do the others of its list.
        outside = os.path.join(self.root, "secret.png")
        with open(outside, "wb") as f:
            f.write(b"x")
        self.assertEqual(self.h.call("figma_share_media", {"paths": [self.pic, outside]}),
                         (400, "файл вне области, разрешённой окну, — мост отдаёт только медиа приложения"))
        # A registered file deleted afterwards is gone, and its URL with it.
        os.remove(self.pic)
        self.assertEqual(self.curl(urls[0])[0:3:2], (404, b""))

    def test_a_client_that_stops_reading_ends_only_its_own_connection(self):
        self.start(self.port)
        with open(self.pic, "ab") as f:
            f.write(os.urandom(8 << 20))
        _, urls = self.h.call("figma_share_media", {"paths": [self.pic]})
        path = urls[0][len(f"http://localhost:{self.port}"):]
        client = harness.close_early(
            self.port, f"GET {path} HTTP/1.1\r\nHost: localhost:{self.port}\r\n\r\n".encode())
        harness.wait_for("the server's end", lambda: not harness.server_end_open(
            self.h.proc.pid, self.port, client) or self.h.proc.poll() is not None)
        self.assertIsNone(self.h.proc.poll())
        status, _, body = self.curl(urls[0])
        self.assertEqual((status, len(body)), (200, os.path.getsize(self.pic)))

    def test_a_busy_port_fails_every_share_of_the_run(self):
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        self.start(port)
        want = (400, f"порт {port} занят: Address already in use (os error 98)")
        self.assertEqual(self.h.call("figma_share_media", {"paths": [self.pic]}), want)
        busy.close()
        self.assertEqual(self.h.call("figma_share_media", {"paths": [self.pic]}), want)

    def test_read_media_limit(self):
        self.start(self.port)
        exact = os.path.join(self.store, "exact.bin")
        with open(exact, "wb") as f:
            f.truncate(25165824)
        status, text = self.h.call("figma_read_media", {"path": exact})
        self.assertEqual((status, len(text)), (200, 33554432))
        with open(exact, "ab") as f:
            f.write(b"!")
        self.assertEqual(self.h.call("figma_read_media", {"path": exact, "limit": None}),
                         (400, "файл 24 МБ — больше отведённого на буфер обмена"))
        small = os.path.join(self.store, "small.png")
        with open(small, "wb") as f:
            f.write(b"abcd")
        self.assertEqual(self.h.call("figma_read_media", {"path": small, "limit": 4}),
                         (200, "YWJjZA=="))
        self.assertEqual(self.h.call("figma_read_media", {"path": small, "limit": 3}),
                         (400, "файл 0 МБ — больше отведённого на буфер обмена"))
        self.assertEqual(self.h.call("figma_read_media", {"path": os.path.join(self.store, "no.png")})[1],
                         "файл не читается: No such file or directory (os error 2)")
        self.assertEqual(self.h.call("figma_read_media", {"path": "/etc/hostname"})[0], 400)
        # The plug-in lies in the program's own folder.
        self.assertEqual(self.h.call("figma_plugin_dir"),
                         (200, os.path.join(os.path.dirname(harness.EXE), "figma-plugin")))

def collection(fonts):
    """A font collection of whole fonts, each font's table offsets moved to where it now starts."""
    import struct
    out = bytearray(b"ttcf" + struct.pack(">II", 0x00010000, len(fonts)) + b"\0" * 4 * len(fonts))
    for i, f in enumerate(fonts):
        while len(out) % 4:
            out += b"\0"
        at = len(out)
        struct.pack_into(">I", out, 12 + 4 * i, at)
        f = bytearray(f)
        for t in range(struct.unpack_from(">H", f, 4)[0]):
            off = 12 + 16 * t + 8
            struct.pack_into(">I", f, off, struct.unpack_from(">I", f, off)[0] + at)
        out += f
    return bytes(out)


class FontsTest(harness.Base):
    def test_families_equal_the_font_configuration(self):
        self.env["XDG_CACHE_HOME"] = os.path.join(self.root, "cache")
        mine = os.path.join(self.env["XDG_DATA_HOME"], "fonts")
        os.makedirs(mine)
        dejavu = "/usr/share/fonts/truetype/dejavu/"
        with open(dejavu + "DejaVuSerif-Italic.ttf", "rb") as a, \
                open(dejavu + "DejaVuSansMono.ttf", "rb") as b:
            whole = a.read()
            with open(os.path.join(mine, "pair.ttc"), "wb") as f:
                f.write(collection([whole, b.read()]))
        with open(os.path.join(mine, "broken.ttf"), "wb") as f:
            f.write(os.urandom(5000))
        with open(os.path.join(mine, "cut.otf"), "wb") as f:
            f.write(whole[:2000])

        def configured():
            out = subprocess.run(["fc-list", "--format", "%{family}\n"], env=self.env,
                                 capture_output=True, text=True, check=True).stdout
            return {line.split(",")[0] for line in out.splitlines() if line}

        h = harness.Headless(self.env)
        try:
            status, first = h.call("list_system_fonts")
            self.assertEqual(status, 200, first)
            self.assertEqual({f["name"] for f in first}, configured())
            for fam in first:
                self.assertEqual(list(fam), ["name", "variants"])
                for v in fam["variants"]:
                    self.assertEqual(list(v), ["label", "css", "weight", "italic"])
                    self.assertIsInstance(v["weight"], int)
                    self.assertIsInstance(v["italic"], bool)
            self.assertEqual(h.call("list_system_fonts"), (200, first))
            # A font file added to a font folder shows up at the next call.
            # (a copy of an installed font under a family name of its own, of the same length)
            with open(dejavu + "DejaVuSansMono.ttf", "rb") as f:
                font = f.read()
            for a, b in ((b"DejaVu Sans", b"DejaVu Zans"),):
                font = font.replace(a, b).replace(a.decode().encode("utf-16-be"),
                                                  b.decode().encode("utf-16-be"))
            with open(os.path.join(mine, "zans.ttf"), "wb") as f:
                f.write(font)
            status, second = h.call("list_system_fonts")
            names = {f["name"] for f in second}
            self.assertEqual(names, configured())
            self.assertEqual(names - {f["name"] for f in first}, {"DejaVu Zans Mono"})
        finally:
            h.stop()

if __name__ == "__main__":
    harness.main()
