#!/usr/bin/env python3
"""The update offer, the announced check and the release notes against the local peer."""
import json
import urllib.parse

import harness

PLATFORM = "linux-x86_64"


def offer(version="1.2.10", url="https://releases.test/vorn-1.2.10.tar.gz", signature="c2ln", **extra):
    platforms = {PLATFORM: {"signature": signature, "url": url}}
    platforms.update(extra)
    return {"version": version, "notes": "<b>Новое</b>", "platforms": platforms, "pub_date": "x"}


class UpdateTest(harness.Base, harness.Calls):
    def setUp(self):
        super().setUp()
        self.peer = harness.start_peer(self)
        self.app = harness.Headless(self.peer.env(self.env))
        self.addCleanup(self.app.stop)

    def ask(self, path, **answer):
        self.peer.answer(path, method="GET", times=1, **answer)

    def net_lines(self, needle):
        return [l for l in self.ok("net_report").splitlines() if needle in l]

    def test_offer_cases(self):
        good = "https://releases.test/vorn-1.2.10.tar.gz"
        cases = [
            ("numbers, not texts", {"json": offer()}, {"version": "1.2.10", "notes": "<b>Новое</b>", "url": good}),
            ("same version", {"json": offer("1.2.3")}, None),
            ("same with a zero", {"json": offer("1.2.3.0")}, None),
            ("a suffix", {"json": offer("1.2.3-beta")}, None),
            ("v2 reads as 0", {"json": offer("v2.0")}, None),
            ("another platform only", {"json": {"version": "9", "platforms": {"darwin-x86_64": {"signature": "s", "url": "u"}}}}, None),
            ("blank signature", {"json": offer(signature="  ")}, None),
            ("no known ending", {"json": offer(url="https://releases.test/latest")}, {"version": "1.2.10", "notes": "<b>Новое</b>", "url": "https://releases.test/latest"}),
            ("204", {"status": 204, "body": ""}, None),
            ("an empty object", {"json": {}}, None),
        ]
        for what, answer, want in cases:
            with self.subTest(what):
                self.ask("/v1/updater/linux/x86_64/1.2.3", **answer)
                self.assertEqual(self.ok("update_offer", {"current": " 1.2.3 "}), want)

    def test_offer_errors(self):
        cases = [
            ({"status": 404, "json": {}}, "http:404"),
            ({"body": ""}, "net:parse"),
            ({"body": "null"}, "net:parse"),
            ({"json": {"version": 5}}, "net:parse"),
            ({"json": offer(**{"windows-x86_64": {"url": 5}})}, "net:parse"),
            ({"body": '{"version":"2","version":"3"}'}, "net:parse"),
        ]
        for answer, code in cases:
            with self.subTest(code=code, answer=answer):
                self.ask("/v1/updater/linux/x86_64/1.2.3", **answer)
                self.assertEqual(self.err("update_offer", {"current": "1.2.3"}), code)

    def test_a_download_for_another_system_is_skipped_with_one_line(self):
        url = "https://releases.test/vorn.AppImage.msi"
        self.ask("/v1/updater/linux/x86_64/1.0", json=offer("2.0", url=url))
        self.assertIsNone(self.ok("update_offer", {"current": "1.0"}))
        self.assertEqual(len(self.net_lines(f"обновление: {url} не для этой системы (linux) — пропущено")), 1)

    def test_a_version_that_would_change_the_path_asks_nothing(self):
        for current in ("1.0/../../x", "1.0?a=b", "1 0", "", "1.0#x"):
            with self.subTest(current=current):
                self.assertIsNone(self.ok("update_offer", {"current": current}))
        self.assertEqual([r for r in self.peer.requests() if r["path"].startswith("/v1/updater")], [])

    def test_check_writes_one_line_per_call_and_asks_nothing(self):
        for n in (1, 2):
            self.assertIsNone(self.ok("update_check", {"current": "x"}))
            self.assertEqual(len(self.net_lines("проверка обновлений: /v1/update только для Windows")), n)
        self.assertEqual(self.peer.requests(), [])

    def test_release_notes(self):
        items = [{"version": "1.1", "notes": "а", "notes_en": "a", "released_at": 5},
                 {"version": "  ", "notes": "dropped"},
                 {"version": "1.2"}]
        self.ask("/v1/release-notes", json={"items": items})
        got = self.ok("release_notes", {"from": " 1.0 beta ", "to": "2.0+1"})
        self.assertEqual(got, [items[0], {"version": "1.2", "notes": "", "notes_en": "", "released_at": 0}])
        [r] = self.peer.requests("/v1/release-notes")
        want = urllib.parse.urlencode([("platform", "linux"), ("from", "1.0 beta"), ("to", "2.0+1")])
        self.assertEqual(r["target"], "/v1/release-notes?" + want)
        # Blank versions ask nothing.
        self.assertEqual(self.ok("release_notes", {"from": "  ", "to": "2"}), [])
        self.assertEqual(len(self.peer.requests("/v1/release-notes")), 1)
        for answer, want in [({"status": 204, "body": ""}, []), ({"json": {}}, [])]:
            self.ask("/v1/release-notes", **answer)
            self.assertEqual(self.ok("release_notes", {"from": "1", "to": "2"}), want)
        for answer, code in [({"status": 500, "json": {}}, "http:500"),
                             ({"json": {"items": [{"notes": "x"}]}}, "net:parse"),
                             ({"json": [{"version": "1"}]}, "net:parse")]:
            self.ask("/v1/release-notes", **answer)
            self.assertEqual(self.err("release_notes", {"from": "1", "to": "2"}), code)


if __name__ == "__main__":
    harness.main()
