#!/usr/bin/env python3
"""The support commands through the real program against the local peer: tickets and replies
with a PNG made by zlib, retry keys, the diagnostics dropped after a 400, refusals, the inbox,
message actions, and attachments previewed and saved (sha256sum of the saved file, progress
events, the cache's eviction and its account, size limits, stalls, a cancelled dialog, a save
stopped by its key).

usage: support_test.py VORN_EXECUTABLE"""
import base64
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import zlib

import harness

sys.path.insert(0, harness.PEERS_DIR)
import client  # noqa: E402  (the local peer)

KEY = "sk-support-4242"
WAIT = 120  # seconds an awaited event may take on a loaded machine
SCALE = 20  # the test network's time_scale: a 30 s silence lasts 1.5 s here
MiB = 1 << 20


def png(width=3, height=2):
    """A real PNG: IHDR, one zlib-compressed IDAT of RGB rows, IEND."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    rows = b"".join(b"\x00" + b"".join(bytes((x * 13 % 256, y * 29 % 256, 200))
                                        for x in range(width)) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class Events(harness.Events):
    """The program's event stream, with the support downloads' progress."""

    def progress(self, attachment):
        return [d for d in self.of("support-file-progress") if d["id"] == attachment]

    def wait_last(self, attachment, size):
        """Waits for the event that ends a download of `size` bytes."""
        self.wait_for("support-file-progress",
                      lambda ds: any(d["id"] == attachment and d["done"] == size and
                                     d["total"] == size for d in ds),
                      "the last progress event", WAIT)


class SupportTest(harness.Base, harness.Calls):
    @classmethod
    def setUpClass(cls):
        cls.peer_dir = tempfile.mkdtemp(prefix="vorn-support-peer-")
        cls.peer = client.start(cls.peer_dir)

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()
        shutil.rmtree(cls.peer_dir, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.peer.reset()
        self.set_key(KEY)
        self.app = None

    def tearDown(self):
        if self.app:
            self.app.stop()
        super().tearDown()

    def set_key(self, key):
        folder = os.path.join(self.env["XDG_CONFIG_HOME"], "com.mavrel.quorbapp")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "account.key")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, key.encode())
        os.close(fd)

    def start(self, dialogs=None):
        env = self.peer.env(self.env, time_scale=SCALE)
        if dialogs is not None:
            script = os.path.join(self.root, "dialogs.json")
            harness.write(script, json.dumps(dialogs))
            env["VORN_HEADLESS_DIALOGS"] = script
        self.app = harness.Headless(env)
        return self.app

    def sent(self, path):
        """The requests the peer got on path: (headers lower-cased, raw body text)."""
        return [({k.lower(): v for k, v in e["headers"]}, e["body"])
                for e in self.peer.requests(path)]

    def cache_files(self):
        """Names of the cache's own files: regular files named <something>.bin."""
        folder = os.path.join(self.data, "support_files")
        if not os.path.isdir(folder):
            return []
        return sorted(n for n in os.listdir(folder)
                      if n.endswith(".bin") and n != ".bin" and
                      os.path.isfile(os.path.join(folder, n)) and
                      not os.path.islink(os.path.join(folder, n)))

    # ---- Tickets and replies ---------------------------------------------------------------

    def test_png_made_by_zlib_reaches_the_server_whole(self):
        self.start()
        image = png()
        data = base64.b64encode(image).decode()
        got = self.ok("support_send", {
            "kind": "bugreport", "text": "  Окно не открывается \n", "email": "   ",
            "attachments": [{"mime": "image/png", "data": data, "extra": 1},
                            ["image/jpeg", data]]})
        self.assertEqual(list(got), ["id", "diag_dropped", "message_id"])
        self.assertEqual(got["diag_dropped"], False)
        [(headers, body)] = self.sent("/v1/support")
        self.assertNotIn("x-vorn-key", headers)
        self.assertNotIn("idempotency-key", headers)
        sent = json.loads(body)
        self.assertEqual(list(sent), sorted(sent))  # members in ascending byte order
        self.assertEqual(sent["license_key"], KEY)
        self.assertEqual(sent["text"], "Окно не открывается")
        self.assertIsNone(sent["email"])
        self.assertNotIn("diag", sent)
        self.assertEqual([a["mime"] for a in sent["attachments"]], ["image/png", "image/jpeg"])
        for a in sent["attachments"]:
            self.assertEqual(list(a), ["data", "mime"])
            self.assertEqual(base64.b64decode(a["data"]), image)

    def test_retry_key_goes_with_every_attempt(self):
        self.start()
        # The first answer is lost on its way back: the next entry point asks again with the
        # same key and gets the stored answer.
        self.peer.fault("/v1/support", "close")
        first = self.ok("support_send", {"kind": "support", "text": "a",
                                         "retryKey": "  Ab-12-cd  ", "diag": {"b": 1, "a": 2}})
        tries = self.sent("/v1/support")
        self.assertEqual(len(tries), 2)
        self.assertEqual({h["idempotency-key"] for h, _ in tries}, {"Ab-12-cd"})
        # The diagnostics are forwarded as the page gave them.
        self.assertIn('"diag":{"b":1,"a":2}', tries[0][1])
        again = self.ok("support_send", {"kind": "support", "text": "a", "retryKey": "Ab-12-cd"})
        self.assertEqual(again["id"], first["id"])

        self.peer.answer("/v1/support/reply", method="POST", status=400,
                         json={"error": "diag too big"}, times=1)
        got = self.ok("support_reply", {"ticketId": first["id"], "text": "b",
                                        "retryKey": "r-1", "diag": {"log": [1, 2]}})
        self.assertEqual(got["diag_dropped"], True)
        self.assertEqual(got["ok"], True)
        tries = self.sent("/v1/support/reply")
        self.assertEqual([h["idempotency-key"] for h, _ in tries], ["r-1", "r-1"])
        self.assertEqual(["diag" in json.loads(b) for _, b in tries], [True, False])

        for unusable in ["k" * 65, "a_b", "   ", "ключ"]:
            self.peer.reset()
            self.ok("support_send", {"kind": "support", "text": "c", "retryKey": unusable})
            [(headers, _)] = self.sent("/v1/support")
            self.assertNotIn("idempotency-key", headers, unusable)

    def test_diagnostics_dropped_once(self):
        self.start()
        cases = [
            # (answers of /v1/support in turn, diag given, result, requests, diag in each)
            ([(400, {"error": "x"})], True, {"id": 1, "diag_dropped": True}, 2, [True, False]),
            ([(400, {"error": "x"}), (400, {"error": " слишком много "})], True,
             "support:said:слишком много", 2, [True, False]),
            ([(400, {})], False, "support:too_long", 1, [False]),
            ([(400, {"error": "x"})], None, "support:said:x", 1, [False]),
        ]
        for answers, with_diag, want, count, diags in cases:
            self.peer.reset()
            for status, body in answers:
                self.peer.answer("/v1/support", method="POST", status=status, json=body, times=1)
            args = {"kind": "support", "text": "t"}
            if with_diag:
                args["diag"] = {"cpu": "x"}
            elif with_diag is None:
                args["diag"] = None
            status, got = self.call("support_send", args)
            if isinstance(want, str):
                self.assertEqual((status, got), (400, want), answers)
            else:
                self.assertEqual(status, 200, got)
                self.assertEqual(got["diag_dropped"], want["diag_dropped"])
            sent = self.sent("/v1/support")
            self.assertEqual(len(sent), count, answers)
            self.assertEqual(["diag" in json.loads(b) for _, b in sent], diags, answers)

    def test_checks_before_anything_is_sent(self):
        self.start()
        one = base64.b64encode(png()).decode()
        seven = "A" * 9786708  # 7,340,031 bytes each
        cases = [
            ("support_send", {"kind": "Support", "text": ""}, "support:kind"),
            ("support_send", {"kind": " support", "text": "x"}, "support:kind"),
            ("support_send", {"kind": "support", "text": " \n\t "}, "support:empty"),
            ("support_send", {"kind": "support", "text": "😀" * 4001}, "support:too_long"),
            ("support_reply", {"ticketId": 1, "text": "я" * 4001}, "support:too_long"),
            ("support_send", {"kind": "support", "text": "x",
                              "attachments": [["image/gif", one]] * 11}, "support:att_many"),
            ("support_send", {"kind": "support", "text": "x",
                              "attachments": [["image/gif", one]]}, "support:att_kind"),
            ("support_reply", {"ticketId": 1, "text": "x",
                               "attachments": [["image/PNG", one]]}, "support:att_kind"),
            ("support_send", {"kind": "support", "text": "x",
                              "attachments": [["image/png", "A" * 11184812]]}, "support:att_big"),
            ("support_send", {"kind": "support", "text": "x",
                              "attachments": [["image/png", seven]] * 3}, "support:att_big"),
            ("support_react", {"messageId": 1, "emoji": "\U0001F642"}, "support:react_bad"),
        ]
        for name, args, want in cases:
            self.assertEqual(self.err(name, args), want, (name, want))
        self.assertEqual(self.peer.requests(), [])
        # 4,000 code points go.
        self.ok("support_send", {"kind": "support", "text": " " + "😀" * 4000 + " "})
        [(_, body)] = self.sent("/v1/support")
        self.assertEqual(json.loads(body)["text"], "😀" * 4000)
        # Shapes the shell refuses before the command runs.
        for name, args in [("support_close", {"ticketId": 1.5}),
                           ("support_close", {"ticketId": 2 ** 63}),
                           ("support_send", {"kind": "support", "text": "x",
                                             "attachments": [{"mime": "image/png"}]}),
                           ("support_send", {"kind": "support", "text": "x",
                                             "attachments": [["image/png"]]})]:
            status, got = self.call(name, args)
            self.assertEqual(status, 400)
            self.assertIn(name, got)

    def test_blank_key_refuses_after_the_checks(self):
        self.set_key("  \t")
        self.start()
        cases = [
            ("support_send", {"kind": "x", "text": "t"}, "support:kind"),
            ("support_send", {"kind": "support", "text": "t"}, "support:no_key"),
            ("support_reply", {"ticketId": 3, "text": ""}, "support:empty"),
            ("support_reply", {"ticketId": 3, "text": "t"}, "support:no_key"),
            ("support_inbox", {}, "support:no_key"),
            ("support_react", {"messageId": 1, "emoji": "\U0001F642"}, "support:no_key"),
            ("support_delete", {"messageId": 1}, "support:no_key"),
            ("support_close", {"ticketId": 1}, "support:no_key"),
            ("account_email_delete", {}, "support:no_key"),
            ("support_file_preview", {"id": "1", "mime": "image/png", "inlineSafe": True},
             "support:no_key"),
        ]
        for name, args, want in cases:
            self.assertEqual(self.err(name, args), want, name)
        self.assertEqual(self.peer.requests(), [])

    def test_accepted_answers(self):
        self.start()
        cases = [
            ("/v1/support", {"json": {"id": 17.5}}, "support_send", "net:parse"),
            ("/v1/support", {"json": {"id": 2 ** 63}}, "support_send", "net:parse"),
            ("/v1/support", {"json": {"message_id": 3}}, "support_send", "net:parse"),
            ("/v1/support", {"body": "ok"}, "support_send", "net:parse"),
            ("/v1/support", {"json": {"id": 17}}, "support_send",
             {"id": 17, "diag_dropped": False, "message_id": None}),
            ("/v1/support", {"json": {"id": -4, "message_id": 9.5}}, "support_send",
             {"id": -4, "diag_dropped": False, "message_id": None}),
            # Ids past 2^53 pass through digit for digit.
            ("/v1/support", {"json": {"id": 2 ** 63 - 1, "message_id": 2 ** 53 + 1}}, "support_send",
             {"id": 2 ** 63 - 1, "diag_dropped": False, "message_id": 2 ** 53 + 1}),
            ("/v1/support/reply", {"body": ""}, "support_reply",
             {"ok": True, "diag_dropped": False, "message_id": None}),
            ("/v1/support/reply", {"json": {"ok": False, "message_id": 5}}, "support_reply",
             {"ok": False, "diag_dropped": False, "message_id": 5}),
            ("/v1/support/reply", {"json": {"ok": "no"}, "status": 201}, "support_reply",
             {"ok": True, "diag_dropped": False, "message_id": None}),
            ("/v1/support/delete", {"body": ""}, "support_delete", True),
            ("/v1/support/delete", {"json": {"ok": False}}, "support_delete", False),
            ("/v1/support/react", {"json": {"ok": "false"}}, "support_react", True),
            ("/v1/support/close", {"status": 204}, "support_close", True),
            ("/v1/account/email/delete", {"json": [1]}, "account_email_delete", True),
        ]
        args = {"support_send": {"kind": "support", "text": "t"},
                "support_reply": {"ticketId": 1, "text": "t"},
                "support_delete": {"messageId": 1}, "support_react": {"messageId": 1},
                "support_close": {"ticketId": 1}, "account_email_delete": {}}
        for path, answer, name, want in cases:
            self.peer.reset()
            self.peer.answer(path, method="POST", **answer)
            status, got = self.call(name, args[name])
            self.assertEqual(status, 400 if isinstance(want, str) else 200, (path, answer, got))
            self.assertEqual(got, want, (path, answer))
            if isinstance(got, dict):
                self.assertEqual(list(got), list(want))

    def test_refused_answers(self):
        self.start()
        msg = {"error": " не так "}
        blank = {"error": "   "}
        cases = [
            ("support_send", 404, msg, "support:unknown_key"),
            ("support_send", 409, blank, "support:closed"),
            ("support_send", 409, msg, "support:said:не так"),
            ("support_send", 413, {}, "support:too_long"),
            ("support_send", 401, msg, "http:401"),
            ("support_reply", 409, {}, "support:closed"),
            ("support_close", 409, blank, "support:closed"),
            ("support_close", 409, msg, "support:said:не так"),
            ("support_close", 404, msg, "support:unknown_key"),
            ("support_close", 400, {}, "support:too_long"),
            ("support_delete", 404, {}, "support:msg_gone"),
            ("support_delete", 400, msg, "support:react_bad"),
            ("support_delete", 413, {}, "support:too_long"),
            ("support_delete", 500, {}, "http:500"),
            ("support_react", 404, {}, "support:msg_gone"),
            ("support_react", 409, msg, "http:409"),
            ("account_email_delete", 400, msg, "support:too_long"),
            ("account_email_delete", 409, {}, "http:409"),
            ("account_email_delete", 404, {}, "support:unknown_key"),
            ("support_inbox", 400, msg, "support:too_long"),
            ("support_inbox", 409, msg, "http:409"),
            ("support_inbox", 409, {}, "http:409"),
        ]
        paths = {"support_send": "/v1/support", "support_reply": "/v1/support/reply",
                 "support_close": "/v1/support/close", "support_delete": "/v1/support/delete",
                 "support_react": "/v1/support/react", "support_inbox": "/v1/support/inbox",
                 "account_email_delete": "/v1/account/email/delete"}
        args = {"support_send": {"kind": "support", "text": "t"},
                "support_reply": {"ticketId": 1, "text": "t"},
                "support_delete": {"messageId": 1}, "support_react": {"messageId": 1},
                "support_close": {"ticketId": 1}, "support_inbox": {}, "account_email_delete": {}}
        for name, status, body, want in cases:
            self.peer.reset()
            self.peer.answer(paths[name], method="POST", status=status, json=body)
            self.assertEqual(self.err(name, args[name]), want, (name, status, body))
            self.assertEqual(len(self.peer.requests(paths[name])), 1, (name, status))

    def test_reactions_as_sent(self):
        self.start()
        cases = [({}, None), ({"emoji": None}, None), ({"emoji": ""}, None),
                 ({"emoji": "  "}, None), ({"emoji": "\u2764"}, "\u2764\ufe0f"),
                 ({"emoji": " 👍\ufe0f "}, "👍")]
        for extra, want in cases:
            self.peer.reset()
            self.peer.answer("/v1/support/react", method="POST", json={"ok": True})
            self.assertEqual(self.ok("support_react", {"messageId": 12, **extra}), True)
            [(_, body)] = self.sent("/v1/support/react")
            self.assertEqual(body, json.dumps({"emoji": want, "license_key": KEY,
                                               "message_id": 12},
                                              separators=(",", ":"), ensure_ascii=False), extra)

    def test_ids_past_a_json_number_reach_the_server_whole(self):
        self.start()
        for name, path, arg, member in [
                ("support_close", "/v1/support/close", "ticketId", "ticket_id"),
                ("support_delete", "/v1/support/delete", "messageId", "message_id"),
                ("support_react", "/v1/support/react", "messageId", "message_id")]:
            for big in (2 ** 53 + 1, 2 ** 63 - 1, -(2 ** 63)):
                with self.subTest(name=name, id=big):
                    self.peer.reset()
                    self.peer.answer(path, method="POST", json={"ok": True})
                    self.assertEqual(self.ok(name, {arg: big}), True)
                    [(_, body)] = self.sent(path)
                    self.assertEqual(json.loads(body)[member], big)

    def test_conversation_through_the_server(self):
        self.start()
        ticket = self.ok("support_send", {"kind": "suggestion", "text": "Идея",
                                          "email": " me@example.test "})
        self.assertEqual(json.loads(self.sent("/v1/support")[0][1])["email"], "me@example.test")
        reply = self.ok("support_reply", {"ticketId": ticket["id"], "text": "ещё",
                                          "attachments": [["image/png",
                                                           base64.b64encode(png()).decode()]]})
        items = self.ok("support_inbox")
        self.assertEqual([i["text"] for i in items], ["Идея", "ещё"])
        self.assertEqual(list(items[0]), ["ticket_id", "author", "text", "at", "status", "id",
                                          "deleted", "reactions", "attachments"])
        self.assertEqual(self.ok("support_react", {"messageId": reply["message_id"],
                                                   "emoji": "\u2764"}), True)
        self.assertEqual(self.ok("support_inbox")[1]["reactions"],
                         {"user": "\u2764\ufe0f", "support": None})
        self.assertEqual(self.ok("support_delete", {"messageId": reply["message_id"]}), True)
        gone = self.ok("support_inbox")[1]
        self.assertEqual((gone["deleted"], gone["reactions"], gone["attachments"], gone["text"]),
                         (True, {"user": None, "support": None}, [], "ещё"))
        self.assertEqual(self.err("support_delete", {"messageId": reply["message_id"]}),
                         "support:msg_gone")
        self.assertEqual(self.ok("support_close", {"ticketId": ticket["id"]}), True)
        self.assertEqual(self.err("support_close", {"ticketId": ticket["id"]}), "support:closed")
        self.assertEqual(self.err("support_reply", {"ticketId": ticket["id"], "text": "x"}),
                         "support:closed")
        self.assertEqual(self.ok("account_email_delete"), True)
        self.assertEqual(json.loads(self.sent("/v1/account/email/delete")[0][1]),
                         {"license_key": KEY})

    def test_inbox_shapes(self):
        self.start()
        wrong = [None, True, 1, "x", [], {}, {"ticket_id": "12"}, {"ticket_id": 1.5},
                 {"ticket_id": 2 ** 63}, {"ticket_id": None}]
        item = {"ticket_id": -3, "author": 5, "text": ["t"], "at": 12, "status": {}, "id": "7",
                "deleted": "true", "reactions": {"user": "\u2764", "support": "🙂"},
                "attachments": [None, 1, "a", [], {"id": True}, {"id": ""}, {"id": "x" * 201},
                                {"id": "  a  ", "name": " n ", "size": -5, "mime": " image/PNG ",
                                 "inline_safe": "yes"},
                                {"id": 42, "size": 1.5, "inline_safe": True}]}
        deleted = {"ticket_id": 9, "text": "gone", "deleted": True,
                   "reactions": {"user": "👍"}, "attachments": [{"id": "k"}]}
        self.peer.answer("/v1/support/inbox", method="POST",
                         json={"items": wrong + [item, deleted]})
        got = self.ok("support_inbox")
        self.assertEqual(got, [
            {"ticket_id": -3, "author": "support", "text": "", "at": "12", "status": "",
             "id": None, "deleted": False, "reactions": {"user": "\u2764\ufe0f", "support": None},
             "attachments": [
                 {"id": "a", "name": " n ", "size": 0, "mime": "image/png", "inline_safe": False},
                 {"id": "42", "name": "", "size": 0, "mime": "", "inline_safe": True}]},
            {"ticket_id": 9, "author": "support", "text": "gone", "at": "", "status": "",
             "id": None, "deleted": True, "reactions": {"user": None, "support": None},
             "attachments": []}])
        for answer, want in [({"json": {}}, []), ({"json": []}, []), ({"json": {"items": []}}, []),
                             ({"json": {"items": {}}}, []), ({"body": "<html>"}, "net:parse")]:
            self.peer.reset()
            self.peer.answer("/v1/support/inbox", method="POST", **answer)
            status, value = self.call("support_inbox")
            self.assertEqual((status, value), (400 if want == "net:parse" else 200, want), answer)

    # ---- Attachments -----------------------------------------------------------------------

    def attachment(self, attachment_id, data=None, **desc):
        return self.peer.file("/support-files/" + attachment_id, data, **desc)

    def test_preview_is_the_sniffed_png(self):
        self.start()
        image = png(16, 9)
        self.attachment("42", image)
        got = self.ok("support_file_preview", {"id": "42", "mime": " image/JPEG ",
                                               "inlineSafe": True})
        self.assertEqual(list(got), ["data", "bytes", "cached"])
        prefix = "data:image/png;base64,"
        self.assertTrue(got["data"].startswith(prefix), got["data"][:40])
        self.assertEqual(base64.b64decode(got["data"][len(prefix):], validate=True), image)
        self.assertEqual((got["bytes"], got["cached"]), (len(image), False))
        [(_, body)] = self.sent("/v1/support/attachment")
        self.assertEqual(body, json.dumps({"attachment_id": 42, "license_key": KEY},
                                          separators=(",", ":")))
        again = self.ok("support_file_preview", {"id": "42", "mime": "image/png",
                                                 "inlineSafe": True})
        self.assertEqual((again["data"], again["cached"]), (got["data"], True))
        self.assertEqual(len(self.peer.requests("/v1/support/attachment")), 1)

        # Refused before any download, then after one (the bytes stay cached).
        for args in [{"id": "42", "mime": "image/png", "inlineSafe": False},
                     {"id": "42", "mime": "application/pdf", "inlineSafe": True}]:
            self.assertEqual(self.err("support_file_preview", args), "support:file_not_image")
        self.assertEqual(len(self.peer.requests("/v1/support/attachment")), 1)
        svg = b"<?xml version='1.0'?>\n<SVG xmlns='http://www.w3.org/2000/svg'/>"
        for attachment_id, data in [("s-1", svg), ("b-1", b"BM" + b"\0" * 60)]:
            self.attachment(attachment_id, data)
            self.assertEqual(self.err("support_file_preview", {"id": attachment_id,
                                                               "mime": "image/png",
                                                               "inlineSafe": True}),
                             "support:file_not_image")
        self.assertEqual(len(self.cache_files()), 3)

    def save(self, attachment_id, name="report.bin"):
        """A save through the dialog script's next answer; the answer of the command."""
        return self.call("support_file_save", {"id": attachment_id, "name": name})

    def test_save_streams_with_progress(self):
        targets = [os.path.join(self.root, "out", f"file-{i}.bin") for i in range(2)]
        os.makedirs(os.path.dirname(targets[0]))
        self.start(dialogs=targets)
        events = Events(self.app)
        self.addCleanup(events.close)
        size = 50 * MiB
        for i, chunked in enumerate([False, True]):
            attachment_id = f"big-{i}"
            info = self.attachment(attachment_id, generate={"size": size, "seed": i})
            if chunked:
                self.peer.fault("/v1/support/attachment", "chunked", chunk=65536)
            status, got = self.save(attachment_id)
            self.assertEqual(status, 200, got)
            self.assertEqual(got, {"path": targets[i], "bytes": size})
            digest = subprocess.run(["sha256sum", targets[i]], capture_output=True, text=True,
                                    check=True).stdout.split()[0]
            self.assertEqual(digest, info["sha256"])
            events.wait_last(attachment_id, size)
            seen = events.progress(attachment_id)
            dones = [e["done"] for e in seen]
            self.assertEqual(dones[-1], size)
            for a, b in zip(dones, dones[1:-1]):
                self.assertGreaterEqual(b - a, 256 * 1024)
            self.assertGreaterEqual(dones[0], 256 * 1024)
            totals = {e["total"] for e in seen[:-1]}
            self.assertEqual(totals, {0} if chunked else {size}, attachment_id)
            self.assertEqual(seen[-1]["total"], size)
        # Both fit the cache: a save of a cached file sends no event and asks nothing.
        self.assertEqual(len(self.cache_files()), 2)

    def test_small_save_and_cached_save(self):
        targets = [os.path.join(self.root, n) for n in ("one.png", "two.png")]
        self.start(dialogs=targets)
        events = Events(self.app)
        self.addCleanup(events.close)
        data = os.urandom(102400)
        self.attachment("7", data)
        self.assertEqual(self.save("7")[1]["bytes"], 102400)
        events.wait_last("7", 102400)
        self.assertEqual(events.progress("7"), [{"id": "7", "done": 102400, "total": 102400}])
        self.assertEqual(self.save("7")[1], {"path": targets[1], "bytes": 102400})
        self.assertEqual(harness.read(targets[1], "rb"), data)
        self.assertEqual(len(self.peer.requests("/v1/support/attachment")), 1)
        self.assertEqual(len(events.progress("7")), 1)

    def test_eviction_removes_the_oldest(self):
        self.start(dialogs=[os.path.join(self.root, "new.bin")])
        self.attachment("p", png())
        self.ok("support_file_preview", {"id": "p", "mime": "image/png", "inlineSafe": True})
        folder = os.path.join(self.data, "support_files")
        [fresh_preview] = self.cache_files()

        def aged(name, size, when):
            path = os.path.join(folder, name)
            with open(path, "wb") as f:
                f.truncate(size)
            subprocess.run(["touch", "-d", when, path], check=True)
            return path

        oldest = aged("a" * 64 + ".bin", 100 * MiB, "3 days ago")
        older = aged("b" * 64 + ".bin", 50 * MiB, "2 days ago")
        old = aged("c" * 64 + ".bin", 40 * MiB, "1 day ago")
        others = [aged("notes.txt", 900 * MiB, "10 days ago"),
                  aged(".bin", 900 * MiB, "10 days ago")]
        os.symlink(oldest, os.path.join(folder, "link.bin"))
        os.mkdir(os.path.join(folder, "sub.bin"))
        # The preview was just read: a fresh age, so it stays.
        subprocess.run(["touch", "-d", "5 days ago", os.path.join(folder, fresh_preview)],
                       check=True)
        self.ok("support_file_preview", {"id": "p", "mime": "image/png", "inlineSafe": True})
        self.attachment("n", generate={"size": 20 * MiB, "seed": 3})
        self.assertEqual(self.save("n")[1]["bytes"], 20 * MiB)
        self.assertFalse(os.path.exists(oldest))
        for kept in [older, old, os.path.join(folder, fresh_preview)] + others:
            self.assertTrue(os.path.exists(kept), kept)
        self.assertTrue(os.path.islink(os.path.join(folder, "link.bin")))
        self.assertTrue(os.path.isdir(os.path.join(folder, "sub.bin")))
        self.assertEqual(len(self.cache_files()), 4)

    def test_download_failures(self):
        unwritable = os.path.join(self.root, "a-file", "x.bin")
        harness.write(os.path.join(self.root, "a-file"), "not a folder")
        self.start(dialogs=[os.path.join(self.root, "big.bin"), [], unwritable])
        events = Events(self.app)
        self.addCleanup(events.close)
        self.attachment("25m", generate={"size": 25 * MiB, "seed": 1})
        self.assertEqual(self.err("support_file_preview", {"id": "25m", "mime": "image/png",
                                                           "inlineSafe": True}),
                         "support:file_big")
        self.assertEqual(self.cache_files(), [])
        self.assertEqual(self.save("25m")[1]["bytes"], 25 * MiB)  # within a save's limit
        kept = self.cache_files()
        self.assertEqual(len(kept), 1)

        preview = {"mime": "image/png", "inlineSafe": True}
        self.attachment("s", png())
        cases = [
            ("gone-1", None, "support:file_gone"),
            ("gone-2", {"fault": "status", "status": 410}, "support:file_gone"),
            ("s", {"fault": "status", "status": 500}, "http:500"),
            ("s", {"fault": "status", "status": 413}, "support:too_long"),
            ("s", {"fault": "too_many", "retry_after": "0", "count": 4}, "http:429"),
            ("s", {"fault": "stall_body", "after": 10, "seconds": 600}, "net:timeout"),
            ("s", {"fault": "cut", "after": 10}, "net:other"),
        ]
        for attachment_id, fault, want in cases:
            self.peer.reset()
            self.attachment("s", png())
            if fault:
                self.peer.fault("/v1/support/attachment", **fault)
            self.assertEqual(self.err("support_file_preview", {"id": attachment_id, **preview}),
                             want, fault)
        self.assertEqual(len(self.peer.requests("/v1/support/attachment")), 1)
        self.assertEqual(self.cache_files(), kept)  # a failed fetch stores nothing
        self.peer.reset()
        self.attachment("s", png())
        self.peer.fault("/v1/support/attachment", "too_many", retry_after="+1", count=3)
        self.assertEqual(self.ok("support_file_preview", {"id": "s", **preview})["cached"], False)
        self.assertEqual(len(self.peer.requests("/v1/support/attachment")), 4)

        # A cancelled dialog answers null and downloads nothing.
        self.peer.reset()
        self.attachment("t", png())
        self.assertEqual(self.ok("support_file_save", {"id": "t", "name": "t.png"}), None)
        self.assertEqual(self.peer.requests("/v1/support/attachment"), [])
        details = [e.get("detail") for e in self.ok("actionlog_snapshot")
                   if e.get("name") == "dialog.result"]
        self.assertEqual(details[-1], "kind=save picked=false")
        # A target that cannot be written: the file system's text, no file.
        status, got = self.save("t")
        self.assertEqual(status, 400)
        self.assertTrue(got and not got.startswith("support:"), got)
        self.assertFalse(os.path.exists(unwritable))

    def test_a_running_save_is_stopped_by_its_key(self):
        targets = [os.path.join(self.root, "out", n) for n in ("body.bin", "wait.bin")]
        os.makedirs(os.path.dirname(targets[0]))
        harness.write(targets[0], "kept")
        self.start(dialogs=targets)
        events = Events(self.app)
        self.addCleanup(events.close)

        def save_in_background(attachment_id):
            answer = {}
            worker = threading.Thread(target=lambda: answer.update(got=self.save(attachment_id)))
            worker.start()
            self.addCleanup(worker.join)
            return worker, answer

        def stop(attachment_id, worker, answer):
            self.assertTrue(self.ok("abort_job", {"key": "support-file:" + attachment_id}))
            worker.join(WAIT)
            self.assertEqual(answer.get("got"), (400, "support:cancelled"))
            # The key is released with the answer.
            self.assertFalse(self.ok("abort_job", {"key": "support-file:" + attachment_id}))

        # Stopped while the body arrives (a slow one: minutes at this pace): the old file stays,
        # no part file is left beside it and nothing is cached.
        self.attachment("slow", generate={"size": 64 * MiB, "seed": 5})
        self.peer.fault("/v1/support/attachment", "drip", bytes=16384, interval=0.05)
        worker, answer = save_in_background("slow")
        events.wait_for("support-file-progress",
                        lambda ds: any(d["id"] == "slow" for d in ds), "a progress event", WAIT)
        stop("slow", worker, answer)
        self.assertEqual(os.listdir(os.path.dirname(targets[0])), ["body.bin"])
        self.assertEqual(harness.read(targets[0]), "kept")
        self.assertEqual(self.cache_files(), [])

        # Stopped during the wait a 429 asks for (300 s, 15 s on this clock): no second request.
        self.peer.reset()
        self.attachment("busy", png())
        self.peer.fault("/v1/support/attachment", "too_many", retry_after="300", count=1)
        worker, answer = save_in_background("busy")
        harness.wait_for("the first request", lambda: self.peer.requests("/v1/support/attachment"))
        stop("busy", worker, answer)
        self.assertEqual(len(self.peer.requests("/v1/support/attachment")), 1)
        self.assertFalse(os.path.exists(targets[1]))

    def test_cache_belongs_to_the_account(self):
        self.start()
        self.attachment("9", png())
        args = {"id": "9", "mime": "image/png", "inlineSafe": True}
        self.assertEqual(self.ok("support_file_preview", args)["cached"], False)
        self.assertEqual(self.ok("support_file_preview", args)["cached"], True)
        [first] = self.cache_files()
        self.assertNotEqual(first, hashlib.sha256(b"9").hexdigest() + ".bin")
        # No key: nothing is served, cached or not.
        self.set_key("")
        self.assertEqual(self.err("support_file_preview", args), "support:no_key")
        # Another key: the old account's file is gone and never served.
        self.set_key("sk-someone-else")
        self.assertEqual(self.ok("support_file_preview", args)["cached"], False)
        self.assertEqual(len(self.peer.requests("/v1/support/attachment")), 2)
        self.assertNotIn(first, self.cache_files())
        self.assertEqual(len(self.cache_files()), 1)
        self.assertEqual(json.loads(self.sent("/v1/support/attachment")[1][1])["license_key"],
                         "sk-someone-else")


if __name__ == "__main__":
    harness.main()
