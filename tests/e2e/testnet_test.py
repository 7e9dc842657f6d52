#!/usr/bin/env python3
"""The program's test network settings: VORN_TEST_NET sends its clients to the local peer by host
name over TLS with the test CA, and a setting that could leave the machine is refused whole."""
import base64
import json
import subprocess

import harness
from harness import Base
from webfetch_test import png_bytes

USER_AGENT = "Vorn-Rozirari/0.9.296 (Linux; +https://mavrel.app)"


class TestNetwork(Base):
    PNG = png_bytes()

    def setUp(self):
        super().setUp()
        self.peer = harness.start_peer(self)
        self.peer.file("/p.png", self.PNG, content_type="image/png")

    def fetch(self, env, url):
        """web_image_fetch through --invoke: (the answer line, stderr lines about the setting)."""
        p = subprocess.run([harness.EXE, "--invoke", "web_image_fetch", json.dumps({"url": url})],
                           env=env, capture_output=True, text=True, timeout=120)
        told = [line for line in p.stderr.splitlines() if "VORN_TEST_NET" in line]
        return json.loads(p.stdout.strip().splitlines()[-1]), told

    def net_env(self, kind="tls", **extra):
        env = self.peer.env(self.env, kind=kind, **extra)
        # The image fetch refuses loopback addresses but for this one port of the first hop.
        env["VORN_FETCH_ALLOW_LOOPBACK"] = str(self.peer.port(kind))
        return env

    def test_a_mapped_host_name_reaches_the_peer_over_tls_with_the_test_ca(self):
        answer, told = self.fetch(self.net_env(), self.peer.url("other.test", "/p.png"))
        self.assertEqual(told, [])
        self.assertIn("ok", answer, answer)
        self.assertEqual(answer["ok"]["mime"], "image/png")
        self.assertEqual(base64.b64decode(answer["ok"]["data"]), self.PNG)
        [request] = self.peer.requests("/p.png")
        self.assertEqual((request["port"], request["sni"]), ("tls", "other.test"))
        headers = {k.lower(): v for k, v in request["headers"]}
        self.assertEqual(headers["host"], f"other.test:{self.peer.port()}")
        self.assertEqual(headers["user-agent"], USER_AGENT)

    def test_certificates_the_test_ca_does_not_vouch_for_are_refused(self):
        cases = [
            ("untrusted", {}, "SSL certificate problem: unable to get local issuer certificate"),
            ("wrong_name", {}, "no alternative certificate subject name matches"),
            ("bad_handshake", {}, "handshake failure"),
            # Without the test CA only the system's trust store counts: the peer is refused.
            ("tls", {"ca_file": ""}, "SSL certificate problem"),
        ]
        for kind, extra, text in cases:
            with self.subTest(kind=kind, **extra):
                answer, told = self.fetch(self.net_env(kind, **extra),
                                          self.peer.url("other.test", "/p.png", kind))
                self.assertEqual(told, [])
                self.assertIn("err", answer, answer)
                self.assertTrue(answer["err"].startswith("web:net:"), answer)
                self.assertIn(text, answer["err"])
        self.assertEqual(self.peer.requests(), [])

    def test_a_setting_with_an_address_off_the_machine_is_refused_whole(self):
        port = self.peer.port()
        cases = [
            ({"resolve": [f"other.test:{port}:127.0.0.1", f"hub.test:{port}:192.0.2.10"]},
             'resolve entry "hub.test:' + str(port) + ':192.0.2.10": "192.0.2.10" is not a '
             "loopback address"),
            ({"fixed_ip": "10.1.2.3"}, 'fixed_ip "10.1.2.3" is not a loopback address'),
            ({"server_host": "api.example.com"},
             'server_host "api.example.com" is neither a loopback address nor mapped by resolve'),
        ]
        for extra, reason in cases:
            with self.subTest(reason):
                answer, told = self.fetch(self.net_env(**extra),
                                          self.peer.url("other.test", "/p.png"))
                self.assertEqual(told, ["VORN_TEST_NET refused: " + reason])
                # Nothing of the setting applies: the test host name is unknown to the system.
                self.assertEqual(answer, {"err": "web:net:Could not resolve host: other.test"})
        self.assertEqual(self.peer.requests(), [])


if __name__ == "__main__":
    harness.main()
