#!/usr/bin/env python3
"""The page's own files as the real executable serves them on its --headless bridge, held against
the files of the front folder (hashes made here with hashlib)."""
import base64
import hashlib
import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

EXE = None
FRONT = None


def front_files():
    out = {}
    for folder, _, names in os.walk(FRONT):
        for name in names:
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, FRONT).replace(os.sep, "/")
            with open(full, "rb") as f:
                out["/" + rel] = f.read()
    return out


def directive(policy, name):
    for piece in policy.split(";"):
        words = piece.split()
        if words and words[0] == name:
            return words[1:]
    return None


class Bridge:
    def __init__(self, root):
        env = dict(os.environ)
        for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"),
                          ("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "run")):
            os.makedirs(os.path.join(root, sub), exist_ok=True)
            env[name] = os.path.join(root, sub)
        for name in ("VORN_IPC_PORT", "VORN_BENCH", "VORN_WASM", "VORN_COEP"):
            env.pop(name, None)
        self.proc = subprocess.Popen([EXE, "--headless"], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().split()
        assert line and line[0] == "vorn-ipc", line
        self.origin = line[1]
        self.port = int(self.origin.rsplit(":", 1)[1])

    def get(self, path):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.request("GET", path)
        r = c.getresponse()
        body = r.read()
        headers = {k.lower(): v for k, v in r.getheaders()}
        c.close()
        return r.status, headers, body

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class FrontendTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vorn-e2e-front-")
        cls.bridge = Bridge(cls.root)
        cls.files = front_files()

    @classmethod
    def tearDownClass(cls):
        cls.bridge.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_root_serves_the_page_with_its_policy(self):
        index = self.files["/index.html"]
        digest = lambda data: "'sha256-" + base64.b64encode(hashlib.sha256(data).digest()).decode() + "'"
        scripts = {digest(data) for path, data in self.files.items() if path.endswith(".js")}
        self.assertTrue(scripts)
        # The entry document's own inline scripts (the first calls, the kept first screen) count too.
        inline = re.findall(rb"<script>(.*?)</script>", index, re.S)
        self.assertEqual(len(inline), 2)
        scripts |= {digest(text) for text in inline}
        for path in ("/", "/index.html", "/no/such/route", "/assets/", "/%69ndex.html"):
            with self.subTest(path=path):
                status, headers, body = self.bridge.get(path)
                self.assertEqual(status, 200)
                self.assertEqual(body, index)
                self.assertEqual(headers["content-type"], "text/html")
                self.assertEqual(headers["access-control-allow-origin"], self.bridge.origin)
                policy = headers["content-security-policy"]
                script_src = directive(policy, "script-src")
                self.assertEqual(script_src[:2], ["'self'", "blob:"])
                self.assertEqual(len(script_src) - 2, len(scripts))
                self.assertEqual(set(script_src[2:]), scripts)
                self.assertEqual(directive(policy, "object-src"), ["'none'"])
                self.assertEqual(directive(policy, "style-src"), ["'self'", "'unsafe-inline'"])

    def test_every_file_comes_back_byte_for_byte(self):
        types = {".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml",
                 ".woff2": "application/font-woff", ".html": "text/html"}
        for path, data in sorted(self.files.items()):
            with self.subTest(path=path):
                status, headers, body = self.bridge.get(path)
                self.assertEqual(status, 200)
                self.assertEqual(body, data)
                self.assertEqual(headers["content-type"], types[os.path.splitext(path)[1]])
                self.assertEqual("content-security-policy" in headers, path.endswith(".html"))

    def test_page_references_resolve_to_files(self):
        # What the page asks for must be in the table, not fall back to the page itself.
        index = self.files["/index.html"].decode()
        refs = re.findall(r'(?:src|href)="(/[^"]+)"', index)
        self.assertTrue(any(r.startswith("/assets/") and r.endswith(".js") for r in refs), refs)
        self.assertTrue(any(r.startswith("/assets/") and r.endswith(".css") for r in refs), refs)
        self.assertIn("/favicon.svg", refs)
        for ref in refs:
            self.assertIn(ref, index)
            status, headers, _ = self.bridge.get(ref)
            self.assertEqual(status, 200)
            self.assertNotEqual(headers["content-type"], "text/html", ref)


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    FRONT = os.path.abspath(sys.argv.pop(1))
    result = unittest.main(exit=False, verbosity=2).result
    failed = len(result.failures) + len(result.errors)
    print(f"{result.testsRun - failed} passed, {failed} failed")
    sys.exit(1 if failed else 0)
