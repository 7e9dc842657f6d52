#!/usr/bin/env python3
"""The chat with a model server and its probe, through the real program's bridge against the
model-server stand-in (tests/peers/model_server.py) and Python's own http.server: the streamed
pieces as llm:delta events, the request body as sent, every failure text, cancellation, claims,
the probe's answers, proxies that must not touch loopback, and a remote server that streams past
the general client's time-out."""
import base64
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import shutil
import unittest

import harness
from harness import Calls, Events, Headless

sys.path.insert(0, harness.PEERS_DIR)
import model_server as ms  # noqa: E402


def first_paragraph(text):
    return text.split("\n\n", 1)[0]


class Running:
    """One page call running on a thread of its own: its (status, answer) once it is over."""

    def __init__(self, app, name, args):
        self.result = None
        self.thread = threading.Thread(target=self._run, args=(app, name, args), daemon=True)
        self.thread.start()

    def _run(self, app, name, args):
        self.result = app.call(name, args, timeout=300)

    def wait(self):
        self.thread.join(300)
        assert self.result is not None, "the call never answered"
        return self.result


class Chat(unittest.TestCase, Calls):
    """One program and one stand-in for the whole class; every test uses jobs of its own."""

    call_timeout = 300

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vorn-e2e-")
        cls.server = ms.ModelServer()
        cls.app = Headless(harness.env_for(cls.root))
        cls.events = Events(cls.app)

    @classmethod
    def tearDownClass(cls):
        cls.events.close()
        cls.app.stop()
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.server.reset()

    def req(self, job, **extra):
        return {"req": {"kind": "local", "job": job, "base_url": self.server.base,
                        "messages": [{"role": "user", "text": "Привет"}], **extra}}

    def deltas(self, job):
        return [d for d in self.events.of("llm:delta") if d["job"] == job]

    def flush_events(self):
        """Every event sent before now is in: events travel on a stream of their own, in order, so
        a marker chat's piece arriving means all that came before it has arrived too."""
        self.marks = getattr(self, "marks", 0) + 1
        job = f"j-mark-{self.marks}"
        # At an address of its own, so the test's scripted answers and its log stay as they are.
        self.server.answer(path="/mark/v1/chat/completions", pieces=[ms.delta("."), ms.DONE],
                           times=1)
        self.ok("llm_chat", self.req(job, base_url=self.server.base + "/mark"))
        self.events.wait_for("llm:delta", lambda d: any(x["job"] == job for x in d), "the marker")

    def wait_holds(self, n):
        harness.wait_for(f"{n} holds at the stand-in", lambda: self.server.state()["holds"] >= n)

    def test_pieces_arrive_as_they_are_written_and_join_to_the_answer(self):
        letter = "Ж".encode()
        self.server.answer(pieces=[
            ms.delta("При") + b'data: {"choices":[{"delta":{"content":"' + letter[:1],
            {"data": letter[1:] + ' и ещё"}}]}\n\n'.encode(), "hold": True},
            ms.delta(tool_calls=[{"index": 0, "id": "c1",
                                  "function": {"name": "echo", "arguments": '{"text":'}}]),
            ms.delta(tool_calls=[{"index": 0, "function": {"arguments": '"hi"}'}}]),
            ms.delta("!", finish="length"),
            ms.DONE,
        ])
        chat = Running(self.app, "llm_chat", self.req(
            "j-stream", system="Будь краток", temperature=0.7, think=False, model="qwen",
            tools=[{"name": "echo", "description": "повтор",
                    "parameters": {"type": "object", "properties": {"text": {"type": "string"}}}}]))
        # The first piece is on the page before the rest of the stream has been sent.
        self.events.wait_for("llm:delta", lambda d: any(x["job"] == "j-stream" for x in d),
                             "the first piece")
        self.wait_holds(1)
        self.assertEqual(self.deltas("j-stream"), [{"job": "j-stream", "text": "При", "start": True}])
        self.server.release()
        status, answer = chat.wait()
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer, {
            "text": "ПриЖ и ещё!",
            "calls": [{"id": "c1", "name": "echo", "args": {"text": "hi"}}],
            "truncated": True, "charged": 0, "left": 0, "tokens_in": 0, "tokens_out": 0,
            "tokens_charged": None, "token_rate_kopecks": None})
        self.flush_events()
        got = self.deltas("j-stream")
        self.assertEqual([d["text"] for d in got], ["При", "Ж и ещё", "!"])
        self.assertEqual([d["start"] for d in got], [True, False, False])
        self.assertEqual("".join(d["text"] for d in got), answer["text"])
        [sent] = self.server.log("/v1/chat/completions")
        self.assertEqual(sent["method"], "POST")
        self.assertEqual(sent["headers"]["content-type"], "application/json")
        self.assertNotIn("authorization", sent["headers"])
        self.assertEqual(sent["body"], json.dumps({
            "chat_template_kwargs": {"enable_thinking": False},
            "max_tokens": 2048,
            "messages": [{"content": "Будь краток", "role": "system"},
                         {"content": "Привет", "role": "user"}],
            "model": "qwen",
            "stream": True,
            "temperature": 0.699999988079071,
            "tool_choice": "auto",
            "tools": [{"function": {"description": "повтор", "name": "echo", "parameters": {
                "type": "object", "properties": {"text": {"type": "string"}}}},
                "type": "function"}],
        }, ensure_ascii=False, separators=(",", ":")))
        # The network log names the address and the status, never what was said.
        report = self.ok("net_report")
        self.assertIn("чат: http://127.0.0.1/v1/chat/completions -> 200", report)
        self.assertNotIn("Привет", report)
        self.assertNotIn("краток", report)

    def test_tool_call_pieces_and_plain_answers_send_no_delta(self):
        tool = ms.delta(tool_calls=[{"index": 0, "id": "t", "function": {"name": "f"}}])
        cases = [
            ("j-tools-first", {"pieces": [tool, ms.delta("после"), ms.DONE]}, "после",
             [{"job": "j-tools-first", "text": "после", "start": True}]),
            ("j-tools-only", {"pieces": [tool, ms.DONE]}, "", []),
            ("j-plain", {"json": {"choices": [{"finish_reason": "stop", "message": {
                "content": "целиком", "tool_calls": [
                    {"id": "p", "function": {"name": "g", "arguments": {"a": 1}}}]}}]}},
             "целиком", []),
        ]
        for job, answer, text, deltas in cases:
            with self.subTest(job):
                self.server.answer(**answer, times=1)
                got = self.ok("llm_chat", self.req(job))
                self.assertEqual(got["text"], text)
                self.assertEqual(len(got["calls"]), 1)
                self.flush_events()
                self.assertEqual(self.deltas(job), deltas)

    def test_attached_files_reach_the_model_as_text_blocks_and_pictures(self):
        folder = tempfile.mkdtemp(dir=self.root)
        note = os.path.join(folder, "note.txt")
        harness.write(note, "Заметка\nвторая строка")
        small = os.path.join(folder, "small.png")
        big = os.path.join(folder, "big.jpg")
        convert = shutil.which("convert-im6.q16") or "/usr/bin/convert"
        subprocess.run([convert, "-size", "40x30", "gradient:", small], check=True)
        subprocess.run([convert, "-size", "2048x1536", "gradient:red-blue", big], check=True)
        files = [{"path": note, "name": "note.txt", "kind": "text"},
                 {"path": small, "name": "small.png", "kind": "image"},
                 {"path": os.path.join(folder, "gone.pdf"), "name": "gone.pdf", "kind": "other"},
                 {"path": big, "name": "big.jpg", "kind": "image"}]
        self.server.answer(pieces=[ms.delta("Вижу"), ms.DONE])
        got = self.ok("llm_chat", self.req("j-files", messages=[
            {"role": "user", "text": "Что тут?", "files": files},
            {"role": "assistant", "text": "Смотрю"}]))
        self.assertEqual(got["text"], "Вижу")
        [sent] = self.server.log("/v1/chat/completions")
        [user, assistant] = json.loads(sent["body"])["messages"]
        self.assertEqual(assistant, {"content": "Смотрю", "role": "assistant"})
        self.assertEqual(user["role"], "user")
        text, picture, fitted = user["content"]
        self.assertEqual(text, {"type": "text", "text": (
            "Что тут?\n\n--- файл: note.txt ---\nЗаметка\nвторая строка"
            "\n\n--- не приложился: gone.pdf ---\nфайл не найден или пуст")})
        self.assertEqual(picture, {"type": "image_url", "image_url": {
            "url": "data:image/png;base64," + base64.b64encode(harness.read(small, "rb")).decode()}})
        self.assertEqual(fitted["type"], "image_url")
        prefix = "data:image/jpeg;base64,"
        self.assertTrue(fitted["image_url"]["url"].startswith(prefix))
        shown = os.path.join(folder, "shown.jpg")
        harness.write(shown, base64.b64decode(fitted["image_url"]["url"][len(prefix):]), "wb")
        identify = shutil.which("identify-im6.q16") or "/usr/bin/identify"
        self.assertEqual(subprocess.run([identify, "-format", "%m %w %h", shown], check=True,
                                        capture_output=True, text=True).stdout, "JPEG 1024 768")
        # The picture was fitted by the picture module, loaded for it.
        with open(f"/proc/{self.app.proc.pid}/maps") as f:
            self.assertIn("libvorn-image.so", f.read())

    def test_failures_reject_with_their_texts(self):
        base = self.server.base
        closed = f"http://127.0.0.1:{harness.free_port()}"
        cases = [
            ("picture advice", {"status": 400, "json": {"error": {
                "message": "image input is not supported - hint: if this is unexpected, "
                           "you may need to provide the mmproj"}}}, base,
             "Эта локальная модель не умеет смотреть картинки — она только текстовая."),
            ("context advice from the stream", {"pieces": [
                ms.delta("начало"),
                ms.event({"error": {"message": "Context size has been exceeded."}})]}, base,
             "Разговор перестал помещаться в контекст модели."),
            ("404 with a page", {"status": 404, "headers": {"Content-Type": "text/html"},
                                 "body": "<html><body>Not Found</body></html>"}, base,
             f"По адресу {base} что-то отвечает, но OpenAI-совместимого API там нет (404)."),
            ("503", {"status": 503, "body": ""}, base,
             f"Сервер по адресу {base} ответил 503 — «сейчас не могу»."),
            ("500 without an error text", {"status": 500, "body": "Internal"}, base,
             f"Сервер модели по адресу {base} ответил 500."),
            ("500 with an error text", {"status": 500, "json": {"error": "нет такой модели"}},
             base, "нет такой модели"),
            ("a word", {"status": 200, "body": "hello"}, base,
             f"Сервер по адресу {base} ответил успехом, но не JSON-ом: hello."),
            ("an empty body", {"status": 200, "body": ""}, base,
             f"Сервер по адресу {base} ответил успехом, но не JSON-ом (тело ответа пустое)."),
            ("no server", None, closed,
             f"Локальная модель установлена, но считать ею некому: по адресу {closed} не "
             "отвечает сервер вывода."),
            ("no address", None, "  ",
             "Локальная модель установлена, но считать ею некому: по адресу (не задан) не "
             "отвечает сервер вывода."),
        ]
        for what, answer, url, want in cases:
            with self.subTest(what):
                if answer:
                    self.server.answer(**answer, times=1)
                self.assertEqual(first_paragraph(self.err("llm_chat", self.req(
                    "j-fail", base_url=url))), want)
        self.server.answer(pieces=[ms.delta("часть")], cut=True, times=1)
        broken = self.err("llm_chat", self.req("j-cut"))
        self.assertTrue(broken.startswith("оборвался ответ: сервер модели: "), broken)
        self.flush_events()
        self.assertEqual(self.deltas("j-cut"), [{"job": "j-cut", "text": "часть", "start": True}])

    def test_a_cancel_closes_the_connection_at_once(self):
        self.server.answer(pieces=[ms.delta("a"), {"data": ms.delta("b"), "hold": True}, ms.DONE])
        chat = Running(self.app, "llm_chat", self.req("j-cancel"))
        self.events.wait_for("llm:delta", lambda d: any(x["job"] == "j-cancel" for x in d),
                             "the first piece")
        self.assertTrue(self.ok("abort_job", {"key": "j-cancel"}))
        self.assertEqual(chat.wait(), (400, "Запрос отменён"))
        harness.wait_for("the stand-in to see the close",
                         lambda: self.server.log("/v1/chat/completions")[0]["closed"])
        self.flush_events()
        self.assertEqual([d["text"] for d in self.deltas("j-cancel")], ["a"])
        # Nothing runs under the job any more.
        self.assertFalse(self.ok("abort_job", {"key": "j-cancel"}))

    def test_a_second_chat_with_the_same_job_ends_the_first(self):
        self.server.answer(pieces=[{"data": ms.delta("first"), "hold": True}], times=1)
        self.server.answer(pieces=[ms.delta("second"), {"data": ms.DONE, "hold": True}])
        first = Running(self.app, "llm_chat", self.req("j-twice"))
        self.wait_holds(1)
        second = Running(self.app, "llm_chat", self.req("j-twice"))
        self.assertEqual(first.wait(), (400, "Запрос отменён"))
        self.wait_holds(2)
        # The second runs on until it is cancelled in its turn.
        self.assertEqual(second.result, None)
        self.assertTrue(self.ok("abort_job", {"key": "j-twice"}))
        self.assertEqual(second.wait(), (400, "Запрос отменён"))
        harness.wait_for("both closes", lambda: all(
            e["closed"] for e in self.server.log("/v1/chat/completions")))

    def test_claims(self):
        # A claim of white space only makes no entry: the answer is only returned.
        self.assertEqual(self.ok("llm_chat", self.req("j-blank", claim="   "))["text"], "Готово")
        self.assertIsNone(self.ok("job_peek", {"key": "   "}))
        self.assertNotIn("   ", [e["key"] for e in self.ok("job_pending")])
        # A claimed chat whose call is dropped still leaves its answer under the key.
        self.server.answer(pieces=[ms.delta("сохранён"), {"data": ms.DONE, "hold": True}], times=1)
        body = json.dumps(self.req("j-claim", claim="claim-1")).encode()
        dropped = socket.create_connection(("127.0.0.1", self.app.port))
        dropped.sendall(b"POST /ipc/llm_chat HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        b"x-vorn-ipc-token: " + self.app.token.encode() +
                        b"\r\nContent-Type: application/json\r\nContent-Length: " +
                        str(len(body)).encode() + b"\r\n\r\n" + body)
        self.wait_holds(1)
        dropped.close()
        [entry] = [e for e in self.ok("job_pending") if e["key"] == "claim-1"]
        self.assertEqual((entry["job"], entry["kind"], entry["done"]), ("j-claim", "chat", False))
        claim = Running(self.app, "job_claim", {"key": "claim-1"})
        self.server.release()
        status, answer = claim.wait()
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["text"], "сохранён")
        # A failure is kept as well.
        self.server.answer(status=503, body="", times=1)
        self.err("llm_chat", self.req("j-claim-fail", claim="claim-2"))
        self.assertEqual(first_paragraph(self.ok("job_peek", {"key": "claim-2"})["err"]),
                         f"Сервер по адресу {self.server.base} ответил 503 — «сейчас не могу».")

    def test_the_shell_refuses_what_the_request_may_not_hold(self):
        cases = [
            ({"stream": True}, "unknown field `stream`"),
            ({"max_tokens": 2048.0}, "invalid type: floating point `2048.0`, expected u32"),
            ({"temperature": None}, "invalid type: null, expected f32"),
        ]
        for extra, want in cases:
            with self.subTest(extra):
                got = self.err("llm_chat", self.req("j-shell", **extra))
                self.assertIn("invalid args `req` for command `llm_chat`", got)
                self.assertIn(want, got)
        self.assertIn("missing field `messages`",
                      self.err("llm_chat", {"req": {"kind": "local"}}))
        self.assertEqual(self.ok("llm_chat", self.req("j-int", max_tokens=2048))["text"], "Готово")
        self.assertEqual(self.err("llm_chat", self.req("j-kind", kind="Local")),
                         "неизвестный род модели: Local")
        # A refused kind sends nothing.
        self.assertEqual(len(self.server.log("/v1/chat/completions")), 1)


class Probe(unittest.TestCase, Calls):
    """llm_probe never rejects: every failure is inside its answer."""

    call_timeout = 300

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vorn-e2e-")
        cls.server = ms.ModelServer()
        # Proxies that lead nowhere: loopback requests must not go through them.
        dead = f"http://127.0.0.1:{harness.free_port()}"
        env = harness.env_for(cls.root)
        harness.without_proxies(env)
        for name in harness.PROXY_VARS:
            if "no_proxy" not in name.lower():
                env[name] = dead
        cls.app = Headless(env)
        cls.web_port = harness.start_http_server(cls)

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.server.reset()

    def probe(self, base):
        return self.ok("llm_probe", {"baseUrl": base})

    def test_answers(self):
        base = self.server.base
        context = "Разговор перестал помещаться в контекст модели."
        cases = [
            ("ids in order", {"json": {"data": [{"id": "a"}, {"name": "b"}, {"id": 5}, "x",
                                                {"id": ""}, {"id": "c"}]}},
             base, (True, ["a", "", "c"], "")),
            ("no data list", {"json": {"object": "list"}}, base, (True, [], "")),
            ("a page", {"headers": {"Content-Type": "text/html"}, "body": "<html></html>"}, base,
             (True, [], "")),
            ("404 empty", {"status": 404, "body": ""}, base,
             (False, [], "сервер ответил 404 Not Found")),
            ("500 with the context complaint",
             {"status": 500, "json": {"error": {"message": "context size has been exceeded"}}},
             base, (False, [], context)),
            ("a status without a phrase", {"status": 599, "body": "{}"}, base,
             (False, [], "сервер ответил 599 <unknown status code>")),
            ("spaces", None, "   ", (False, [], "адрес не задан")),
        ]
        for what, answer, url, (ok, models, error) in cases:
            with self.subTest(what):
                if answer:
                    self.server.answer("/v1/models", **answer, times=1)
                sent = len(self.server.log())
                got = self.probe(url)
                self.assertEqual(list(got), ["ok", "models", "error"])
                self.assertEqual((got["ok"], got["models"], first_paragraph(got["error"])),
                                 (ok, models, error))
                self.assertEqual(len(self.server.log()) - sent, 1 if answer else 0)
        # A full chat address is probed at its models address.
        self.probe(base + "/v1/chat/completions")
        self.assertEqual(self.server.log()[-1]["path"], "/v1/models")

    def test_other_servers(self):
        got = self.probe(f"http://127.0.0.1:{self.web_port}")
        self.assertEqual(got, {"ok": False, "models": [], "error": "сервер ответил 404 Not Found"})
        closed = self.probe(f"http://127.0.0.1:{harness.free_port()}")
        self.assertFalse(closed["ok"])
        self.assertTrue(closed["error"].startswith("нет связи: "), closed)
        # Through the dead proxies the stand-in would never have been reached.
        self.assertEqual(self.probe(self.server.base)["models"], ["local-model"])

    def test_a_silent_server_is_given_up(self):
        self.server.answer("/v1/models", pieces=[{"data": b"{}", "hold": True}], times=1)
        got = self.probe(self.server.base)
        self.assertFalse(got["ok"])
        self.assertTrue(got["error"].startswith("нет связи: "), got)
        self.server.release()


class Remote(unittest.TestCase, Calls):
    """A server by name (not loopback) gets the general client, whose time-out covers the whole
    exchange: a stream that goes on past it is cut off."""

    call_timeout = 600

    def test_a_long_stream_from_a_remote_server_breaks_off(self):
        root = tempfile.mkdtemp(prefix="vorn-e2e-")
        server = ms.ModelServer()
        try:
            env = harness.env_for(root, VORN_TEST_NET=json.dumps(
                {"resolve": [f"models.test:{server.port}:127.0.0.1"]}))
            self.app = Headless(env)
            events = Events(self.app)
            try:
                server.answer(pieces=[{"data": ms.delta("."), "delay": 1} for _ in range(240)])
                req = {"kind": "local", "job": "j-remote", "messages": [],
                       "base_url": f"http://models.test:{server.port}"}
                got = self.err("llm_chat", {"req": req})
                self.assertTrue(got.startswith("оборвался ответ: сервер модели: "), got)
                self.assertTrue(events.of("llm:delta"))
            finally:
                events.close()
                self.app.stop()
        finally:
            server.stop()
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    harness.main()
