#!/usr/bin/env python3
"""The local model server through the real program: the installed engine tool started only while
it is the build the tool table fixes, the page commands' answers as JSON, and the exit of the
program taking the server's whole process group with it. The server is the stand-in
tests/peers/llama_server.py; `pgrep -g` is the witness."""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import harness
from harness import Calls, Headless

STAND_IN = os.path.join(harness.PEERS_DIR, "llama_server.py")


def group_gone(pgid):
    r = subprocess.run(["pgrep", "-g", str(pgid)], capture_output=True, text=True)
    return r.returncode == 1 and not r.stdout


def pgid_of(pid):
    r = subprocess.run(["ps", "-o", "pgid=", "-p", str(pid)], capture_output=True, text=True)
    return int(r.stdout.strip()) if r.stdout.strip() else None


class LocalServer(unittest.TestCase, Calls):
    call_timeout = 300

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vorn-e2e-")
        self.storage = os.path.join(self.root, "storage")
        os.makedirs(self.storage)
        self.tool = os.path.join(self.storage, "files", "_tools", "llama", "llama-server")
        os.makedirs(os.path.dirname(self.tool))
        shutil.copyfile(STAND_IN, self.tool)
        os.chmod(self.tool, 0o755)
        weights = os.path.join(self.storage, "files", "_models", "m", "w.gguf")
        os.makedirs(os.path.dirname(weights))
        with open(weights, "wb") as f:
            f.write(b"GGUF")
        self.grandchild = os.path.join(self.root, "grandchild")
        self.port = harness.free_port()
        self.app = None

    def tearDown(self):
        if self.app:
            # The program is killed below, which leaves no time for its own clean-up.
            if self.app.proc.poll() is None:
                self.app.call("llama_stop")
            self.app.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def start_app(self, exe_sha256):
        catalogue = os.path.join(self.root, "catalogue.json")
        with open(catalogue, "w", encoding="utf-8") as f:
            json.dump({"tools": [{"id": "llama", "title": "Движок llama.cpp", "exe": "llama-server",
                                  "page": "https://releases.test/llama",
                                  "build": {"build": "b1", "archive": "llama.tar.gz",
                                            "sha256": "", "size": 0, "release_url": "",
                                            "exe_sha256": exe_sha256}}]}, f)
        env = harness.env_for(self.root, VORN_TEST_NET=json.dumps({"catalogue": catalogue}),
                              LLAMA_STAND_IN_GRANDCHILD=self.grandchild,
                              LLAMA_STAND_IN_DELAY="0.05")
        self.app = Headless(env)
        self.assertIsNone(self.ok("init_storage_root", {"path": self.storage}))

    def start_args(self):
        return {"modelId": "m", "file": "w.gguf", "port": self.port}

    def test_the_installed_tool_starts_only_as_the_fixed_build(self):
        with open(self.tool, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        self.start_app("0" * 64)
        refusal = self.err("llama_start", self.start_args())
        self.assertIn(self.tool, refusal)
        self.assertIn("не совпадает с проверенной сборкой", refusal)
        self.assertFalse(os.path.exists(self.grandchild))
        self.app.call("llama_stop")
        self.app.stop()

        self.start_app(digest.upper())
        status = self.ok("llama_start", self.start_args())
        self.assertEqual(list(status), ["running", "ours", "exe", "port", "base_url", "idle_min",
                                        "plan", "ctx"])
        self.assertEqual(status["exe"], self.tool)
        self.assertTrue(status["ours"])
        self.assertEqual(status["base_url"], f"http://127.0.0.1:{self.port}")
        self.assertEqual(self.ok("llama_status")["ctx"], 8192)

    def test_the_exit_takes_the_servers_whole_group(self):
        self.start_app("")
        self.assertTrue(self.ok("llama_start", self.start_args())["running"])
        grand = int(harness.wait_for("the grandchild's pid", lambda: os.path.exists(
            self.grandchild) and open(self.grandchild).read()))
        pgid = pgid_of(grand)
        self.assertIsNotNone(pgid)
        self.assertNotEqual(pgid, pgid_of(self.app.proc.pid))
        self.app.proc.send_signal(signal.SIGTERM)
        self.app.proc.wait(timeout=120)
        harness.wait_for("the server's group to be gone", lambda: group_gone(pgid))


if __name__ == "__main__":
    harness.main()
