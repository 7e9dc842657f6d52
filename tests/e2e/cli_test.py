#!/usr/bin/env python3
"""Drives the real executable: --invoke and the --headless bridge, with state in temporary XDG folders."""
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

from harness import Base, Headless  # noqa: E402


class InvokeTest(Base):
    def test_answers_and_refusals(self):
        cases = [
            (["job_pending"], 0, {"ok": []}),
            (["job_peek", '{"key":"a"}'], 0, {"ok": None}),
            (["abort_job", '{"key":"a"}'], 0, {"ok": False}),
            (["Job_pending"], 1, {"err": "Command Job_pending not found"}),
            (["job_ack", "[]"], 1,
             {"err": "invalid args `key` for command `job_ack`: command job_ack missing required key key"}),
            (["job_claim", '{"key":"gone"}'], 1,
             {"err": {"code": 0, "message": "прогон не найден: ответ уже забрали или он устарел"}}),
        ]
        for args, code, want in cases:
            with self.subTest(args=args):
                self.assertEqual(self.invoke(*args), (code, want))

    def test_raw_body_and_headers(self):
        body = os.path.join(self.root, "body.bin")
        with open(body, "wb") as f:
            f.write(os.urandom(4096))
        self.assertEqual(self.invoke("upload_channel", "--body-file", body, "--header", "x-upload-id:abc"),
                         (0, {"ok": "raw"}))
        self.assertEqual(self.invoke("job_peek", "--body-file", body)[0], 1)

    def test_waiting_jobs_come_back_at_start(self):
        os.makedirs(self.data, exist_ok=True)
        now = int(time.time() * 1000)
        journal = [
            {"key": "old", "job": "j1", "model": "m", "started_ms": now - 7_200_000, "req": {}},
            # Young, but its request does not read: it cannot be sent again.
            {"key": "young", "job": "j2", "model": "m", "started_ms": now - 1000, "req": {}},
        ]
        path = os.path.join(self.data, "gen_waiting.json")
        with open(path, "w") as f:
            json.dump(journal, f)
        code, out = self.invoke("job_pending")
        self.assertEqual(code, 0)
        by_key = {e["key"]: e for e in out["ok"]}
        self.assertEqual(list(by_key["old"].keys()),
                         ["key", "job", "kind", "done", "page", "started_ms", "expired"])
        self.assertEqual(by_key["old"], {"key": "old", "job": "j1", "kind": "agg", "done": True,
                                         "page": "restored", "started_ms": now - 7_200_000, "expired": True})
        self.assertNotIn("young", by_key)
        self.assertEqual(self.invoke("job_peek", '{"key":"young"}'), (0, {"ok": None}))
        self.assertEqual(self.invoke("job_claim", '{"key":"old"}'),
                         (1, {"err": {"code": 410, "message": "gen:expired", "retry_after_seconds": 0}}))
        # The unreadable record went at the first start; the expired one stays until the page
        # acknowledges it.
        with open(path) as f:
            self.assertEqual([r["key"] for r in json.load(f)], ["old"])
        self.assertEqual(self.invoke("job_ack", '{"key":"old"}'), (0, {"ok": None}))
        with open(path) as f:
            self.assertEqual(json.load(f), [])


class HeadlessTest(Base):
    def test_first_line_and_calls(self):
        h = Headless(self.env)
        try:
            self.assertRegex(h.line, r"^vorn-ipc http://127\.0\.0\.1:\d+ [0-9a-f]{32}$")
            self.assertEqual(h.call("job_pending"), (200, []))
            self.assertEqual(h.call("nope_cmd"), (400, "Command nope_cmd not found"))
            self.assertEqual(h.call("upload_channel", b"\x00\x01", content_type="application/octet-stream"),
                             (200, "raw"))
            self.assertEqual(h.call("job_pending", headers={"Origin": "http://evil.example"}),
                             (400, "Command job_pending not allowed by ACL"))
            status, _ = h.call("job_pending", headers={"x-vorn-ipc-token": "0" * 32})
            self.assertEqual(status, 403)
            other = Headless(self.env)
            try:
                self.assertNotEqual(other.token, h.token)
                self.assertNotEqual(other.port, h.port)
            finally:
                other.stop()
        finally:
            h.stop()

    def test_fixed_port(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        h = Headless(self.env, port)
        try:
            self.assertEqual(h.port, port)
            self.assertEqual(h.call("job_pending"), (200, []))
        finally:
            h.stop()

    def test_quit_app_exits_with_code_zero_without_asking(self):
        h = Headless(self.env)
        try:
            self.assertEqual(h.call("quit_app"), (200, None))
            self.assertEqual(h.proc.wait(10), 0)
        finally:
            h.stop()

    def test_first_sigterm_asks_the_page_second_exits(self):
        h = Headless(self.env)
        try:
            got = []
            opened = threading.Event()

            def read_events():
                c = http.client.HTTPConnection("127.0.0.1", h.port, timeout=30)
                c.request("GET", "/ipc/events", headers={"x-vorn-ipc-token": h.token})
                r = c.getresponse()
                buf = b""
                while b"tray-exit-requested" not in buf:
                    chunk = r.read1(4096) if hasattr(r, "read1") else r.read(1)
                    if not chunk:
                        break
                    buf += chunk
                    opened.set()
                got.append(buf.decode())

            t = threading.Thread(target=read_events, daemon=True)
            t.start()
            self.assertTrue(opened.wait(10))
            h.proc.send_signal(signal.SIGTERM)
            t.join(10)
            self.assertIn("event: tray-exit-requested\ndata: null\n\n", got[0])
            # An answer after the event shows the first SIGTERM did not end the program.
            self.assertEqual(h.call("job_pending"), (200, []))
            self.assertIsNone(h.proc.poll(), "the first request must be held back")
            h.proc.send_signal(signal.SIGTERM)
            self.assertEqual(h.proc.wait(10), 0)
        finally:
            h.stop()

    def test_a_stop_with_no_page_exits_at_once(self):
        # As a service manager stops it: one SIGTERM, no page connected, nobody to ask.
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                h = Headless(self.env)
                try:
                    self.assertEqual(h.call("job_pending"), (200, []))
                    h.proc.send_signal(sig)
                    self.assertEqual(h.proc.wait(60), 0)
                finally:
                    h.stop()

    def test_idle_connections_under_an_address_space_limit(self):
        # As under systemd's LimitAS, a container's limit or ulimit -v: a thousand connections
        # that never finish a head must neither end the program nor keep the page out.
        proc = subprocess.Popen(["prlimit", f"--as={2 << 30}", harness.EXE, "--headless"],
                                env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True)
        idle = []
        try:
            _, url, token = proc.stdout.readline().split()
            port = int(url.rsplit(":", 1)[1])

            def threads():
                with open(f"/proc/{proc.pid}/status") as f:
                    return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
            before = threads()
            for _ in range(1000):
                s = socket.create_connection(("127.0.0.1", port), timeout=60)
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
                idle.append(s)
            harness.wait_for("a thread for each connection",
                             lambda: proc.poll() is not None or threads() >= before + 1000)
            self.assertIsNone(proc.poll())
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            c.request("POST", "/ipc/job_pending", body="{}", headers={"x-vorn-ipc-token": token})
            r = c.getresponse()
            self.assertEqual((r.status, json.loads(r.read())), (200, []))
            c.close()
        finally:
            for s in idle:
                s.close()
            proc.kill()
            proc.wait()
            proc.stdout.close()

    def test_large_libraries_are_mapped_on_first_use_only(self):
        h = Headless(self.env)

        def mapped():
            with open(f"/proc/{h.proc.pid}/maps") as f:
                return {os.path.basename(line.split()[-1]).split(".so")[0] for line in f
                        if ".so" in line}
        try:
            self.assertEqual(h.call("job_pending"), (200, []))
            at_start = mapped()
            for lib in ("libpoppler", "libpoppler-glib", "libxml2", "libzip", "libcurl",
                        "libnotify", "libgdk_pixbuf-2", "libwebkit2gtk-4", "libgtk-3",
                        "libvorn-docs", "libvorn-net", "libvorn-desktop", "libvorn-render",
                        "libvulkan", "libvorn-image", "libgif", "libwebp"):
                self.assertNotIn(lib, at_start)
            # The first document command loads the document module and answers from it.
            path = os.path.join(self.root, "note.docx")
            self.assertEqual(h.call("docx_write", {"path": path, "doc": {"title": "Заметка",
                                                                         "rows": []}}),
                             (200, None))
            self.assertEqual(h.call("read_document", {"path": path}),
                             (200, {"text": "Заметка", "chars": 7, "kind": "docx", "pages": 0}))
            self.assertTrue({"libvorn-docs", "libpoppler-glib", "libxml2", "libzip"} <= mapped())
            self.assertNotIn("libcurl", mapped())
            # The first web request loads the network module.
            self.assertEqual(h.call("web_image_fetch", {"url": "http://127.0.0.1:9/a.png"}),
                             (400, "web:net:refused to connect to 127.0.0.1: loopback address"))
            self.assertTrue({"libvorn-net", "libcurl"} <= mapped())
        finally:
            h.stop()

    def test_a_held_ctrl_c_says_how_to_quit(self):
        proc = subprocess.Popen([harness.EXE, "--headless"], env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            line = proc.stdout.readline()
            url = line.split()[1]
            # An answered call: the program is up and its signal handling is in place.
            port = int(url.rsplit(":", 1)[1])
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            c.request("POST", "/ipc/job_pending", body="{}",
                      headers={"x-vorn-ipc-token": line.split()[2]})
            self.assertEqual(c.getresponse().status, 200)
            c.close()
            # A page is there to answer.
            page = socket.create_connection(("127.0.0.1", port), timeout=30)
            page.sendall(f"GET /ipc/events HTTP/1.1\r\nHost: x\r\n"
                         f"x-vorn-ipc-token: {line.split()[2]}\r\n\r\n".encode())
            opened = b""
            while b": open" not in opened:
                got = page.recv(4096)
                self.assertTrue(got, opened)
                opened += got
            proc.send_signal(signal.SIGINT)
            self.assertEqual(proc.stderr.readline(),
                             "Выход ждёт ответа страницы; чтобы выйти сразу, нажмите Ctrl+C ещё раз.\n")
            self.assertIsNone(proc.poll())
            proc.send_signal(signal.SIGINT)
            self.assertEqual(proc.wait(30), 0)
            self.assertEqual(proc.stderr.read(), "")  # one line, once
            page.close()
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()


if __name__ == "__main__":
    harness.main()
