#!/usr/bin/env python3
"""A chat of kind "server" through the real program's bridge: the maker's AI service played by
the local peer over TLS, a tool of the real reference MCP server from npm. The tools go into the
system text, the service's answer is searched for a tool request, the tool's result goes back in
the next chat as text; refusals reach the page as the compact JSON of the error, and nothing is
sent without an accepted offer or a conversation.

usage: service_chat_test.py VORN_EXECUTABLE"""
import json
import os
import re
import shutil
import sys
import tempfile
import unittest

import harness

sys.path.insert(0, harness.PEERS_DIR)
import client  # noqa: E402  (the local peer)
import mcp_servers  # noqa: E402

KEY = "sk-chat-7"
GEN = "/v1/ai/generate"
OFFER = {"accepted": {"offer": {"version": "1.1", "ui_text_sha256": "0" * 64, "lang": "ru",
                                "at": "2026-01-01T00:00:00+00:00"}}}


def put_key(env):
    folder = os.path.join(env["XDG_CONFIG_HOME"], "com.mavrel.quorbapp")
    os.makedirs(folder, exist_ok=True)
    fd = os.open(os.path.join(folder, "account.key"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, KEY.encode())
    os.close(fd)


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


class ServiceChat(unittest.TestCase, harness.Calls):
    call_timeout = 300

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vorn-e2e-")
        cls.peer = client.start(os.path.join(cls.root, "peer"))
        cls.everything = mcp_servers.everything()
        cls.env = harness.env_for(os.path.join(cls.root, "home"))
        put_key(cls.env)
        harness.write(os.path.join(cls.env["XDG_DATA_HOME"], "com.mavrel.quorbapp", "legal.json"),
                      json.dumps(OFFER))
        cls.app = harness.Headless(cls.peer.env(cls.env))

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.everything.stop()
        cls.peer.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.peer.reset()

    def sent(self):
        return [json.loads(e["body"]) for e in self.peer.requests(GEN)]

    def chat(self, messages, **extra):
        return self.call("llm_chat", {"req": {"kind": "server", "job": "j-chat", "model": "m-chat",
                                              "messages": messages, **extra}})

    def test_a_tool_round_through_the_service_and_a_real_mcp_server(self):
        probe = self.ok("mcp_probe", {"baseUrl": self.everything.base})
        echo = next(t for t in probe["tools"] if t["name"] == "echo")
        tools = [{"name": "echo", "description": echo["description"],
                  "parameters": echo["inputSchema"]}]
        said = 'Сейчас.\n```json\n{"tool": "echo", "args": {"message": "Привет, мир"}}\n```'
        self.peer.answer(GEN, method="POST", times=1, json={
            "result": {"text": said}, "credits_charged": 2, "credits_left": 97, "tokens_in": 40,
            "tokens_out": 12, "tokens_charged": 1.5, "token_rate_kopecks": 3})
        question = {"role": "user", "text": "Скажи привет через echo"}
        status, answer = self.chat([question], system="Будь краток", tools=tools, max_tokens=64,
                                   temperature=0.5, think=False)
        self.assertEqual(status, 200, answer)
        call = {"id": "call-echo", "name": "echo", "args": {"message": "Привет, мир"}}
        self.assertEqual(answer, {"text": "", "calls": [call], "truncated": False, "charged": 2,
                                  "left": 97, "tokens_in": 40, "tokens_out": 12,
                                  "tokens_charged": 1.5, "token_rate_kopecks": 3})
        [first] = self.sent()
        self.assertEqual(list(first), ["key", "idempotency_key", "kind", "model", "params"])
        self.assertEqual((first["key"], first["kind"], first["model"]), (KEY, "text", "m-chat"))
        self.assertRegex(first["idempotency_key"], r"^vorn-[0-9a-f]+-[0-9a-f]+$")
        # Only the messages: no limit, temperature or thinking switch.
        self.assertEqual(list(first["params"]), ["messages"])
        system, user = first["params"]["messages"]
        self.assertEqual(user, {"content": "Скажи привет через echo", "role": "user"})
        self.assertEqual(system["role"], "system")
        self.assertTrue(system["content"].startswith("Будь краток\n\nТЕБЕ ДОСТУПНЫ ИНСТРУМЕНТЫ."))
        self.assertTrue(system["content"].endswith(
            f"- echo: {echo['description']}\n  аргументы: {compact(echo['inputSchema'])}\n"))

        result = self.ok("mcp_call", {"baseUrl": self.everything.base, "name": "echo",
                                      "args": call["args"]})
        self.assertEqual(result, "Echo: Привет, мир")

        status, answer = self.chat([question, {"role": "assistant", "text": "", "calls": [call]},
                                    {"role": "tool", "name": "echo", "result": result}],
                                   tools=tools)
        self.assertEqual(status, 200, answer)
        self.assertEqual((answer["text"], answer["calls"]), ("Готово", []))
        second = self.sent()[1]
        self.assertEqual(second["params"]["messages"][1:], [
            {"content": "Скажи привет через echo", "role": "user"},
            {"content": '{"args":{"message":"Привет, мир"},"tool":"echo"}', "role": "assistant"},
            {"content": '[результат инструмента echo]\n"Echo: Привет, мир"', "role": "user"}])
        self.assertNotEqual(first["idempotency_key"], second["idempotency_key"])

    def test_without_tools_the_answer_is_not_searched(self):
        text = ' {"tool": "echo", "args": {}} '
        for tools in (None, [], {"name": "echo"}):
            with self.subTest(tools=tools):
                self.peer.answer(GEN, method="POST", times=1, json={"result": {"text": text}})
                extra = {} if tools is None else {"tools": tools}
                status, answer = self.chat([{"role": "user", "text": "?"}], **extra)
                self.assertEqual((status, answer["text"], answer["calls"]), (200, text, []))
                self.assertEqual(self.sent()[-1]["params"]["messages"],
                                 [{"content": "?", "role": "user"}])

    def test_refusals_and_empty_conversations(self):
        for messages in ([], [{"role": "assistant", "text": " "}]):
            status, got = self.chat(messages, system="Будь краток", tools=[{"name": "echo"}])
            self.assertEqual((status, got), (400, "нечего отправлять: разговор пуст"))
        self.assertEqual(self.sent(), [])
        self.peer.answer(GEN, method="POST", status=429, times=1,
                         headers={"Retry-After": "7"}, json={"detail": "подождите"})
        status, got = self.chat([{"role": "system", "text": "одно сообщение"}])
        self.assertEqual(status, 400)
        self.assertEqual(got, compact({"code": 429,
                                       "message": "лимит генераций достигнут: подождите",
                                       "retry_after_seconds": 7}))
        # A message of role "system" from the page is a user turn.
        self.assertEqual(self.sent()[0]["params"]["messages"],
                         [{"content": "одно сообщение", "role": "user"}])

    def test_nothing_is_sent_before_the_offer_is_accepted(self):
        env = harness.env_for(os.path.join(self.root, "no-offer"))
        put_key(env)
        app = harness.Headless(self.peer.env(env))
        try:
            status, got = app.call("llm_chat", {"req": {"kind": "server", "messages": [
                {"role": "user", "text": "Привет"}]}}, timeout=120)
            self.assertEqual((status, got), (400, "legal:offer"))
        finally:
            app.stop()
        self.assertEqual(self.sent(), [])


if __name__ == "__main__":
    harness.main()
