#!/usr/bin/env python3
"""The MCP client through the real program's bridge: mcp_probe and mcp_call against real servers
from npm (the reference server with sessions of its own, the file-system server behind a
stateless stdio-to-HTTP gateway), Python's http.server, a closed port and the scripted stand-in
(tests/peers/mcp_standin.py) for the faults real servers do not make.

usage: mcp_test.py VORN_EXECUTABLE"""
import json
import os
import shutil
import sys
import tempfile
import unittest

import harness
from harness import Calls, Headless

sys.path.insert(0, harness.PEERS_DIR)
import mcp_servers  # noqa: E402
import mcp_standin  # noqa: E402

IMAGE_NOTE = "[сервер вернул изображение — оно не передано в чат]"
FIXTURE = "Первая строка\nsecond line\tс табуляцией\n"


class RealServers(unittest.TestCase, Calls):
    call_timeout = 300

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vorn-e2e-")
        cls.files = os.path.join(cls.root, "files")
        os.makedirs(cls.files)
        harness.write(os.path.join(cls.files, "note.txt"), FIXTURE)
        cls.everything = mcp_servers.everything()
        cls.filesystem = mcp_servers.filesystem(cls.files)
        cls.app = Headless(harness.env_for(os.path.join(cls.root, "home")))

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.everything.stop()
        cls.filesystem.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def mcp_call(self, server, name, args):
        return self.ok("mcp_call", {"baseUrl": server.base, "name": name, "args": args})

    def test_the_reference_server_lists_its_tools_and_runs_them(self):
        got = self.ok("mcp_probe", {"baseUrl": self.everything.base + "/"})
        self.assertEqual(list(got), ["ok", "server", "tools", "error"])
        self.assertEqual((got["ok"], got["server"], got["error"]),
                         (True, "mcp-servers/everything", ""), got)
        tools = {t["name"]: t for t in got["tools"]}
        self.assertEqual(list(tools["echo"]), ["name", "description", "inputSchema"])
        self.assertEqual(tools["echo"]["inputSchema"]["properties"]["message"]["type"], "string")
        self.assertIn("get-tiny-image", tools)

        self.assertEqual(self.mcp_call(self.everything, "echo", {"message": "Привет, мир"}),
                         "Echo: Привет, мир")
        lines = self.mcp_call(self.everything, "get-tiny-image", {}).split("\n")
        self.assertEqual(len(lines), 3, lines)
        self.assertEqual(lines[1], IMAGE_NOTE)
        self.assertTrue(lines[0] and lines[2], lines)

    def test_the_file_server_reads_within_its_root_and_reports_its_refusals_as_answers(self):
        got = self.ok("mcp_probe", {"baseUrl": self.filesystem.base})
        self.assertTrue(got["ok"], got)
        self.assertIn("read_text_file", [t["name"] for t in got["tools"]])
        path = os.path.join(self.files, "note.txt")
        self.assertEqual(self.mcp_call(self.filesystem, "read_text_file", {"path": path}), FIXTURE)
        outside = self.mcp_call(self.filesystem, "read_text_file", {"path": "/etc/hostname"})
        self.assertTrue(outside.startswith("Ошибка инструмента: Access denied - "), outside)
        unknown = self.mcp_call(self.filesystem, "no_such_tool", {})
        self.assertTrue(unknown.startswith("Ошибка инструмента: MCP error -32602: "), unknown)


class Faults(unittest.TestCase, Calls):
    """One program for the class; the stand-in is reset before each test."""

    call_timeout = 300

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vorn-e2e-")
        cls.server = mcp_standin.McpStandIn()
        # Only the waits are scaled: the probe's 30 s for a silent server last one here.
        cls.app = Headless(harness.env_for(cls.root, VORN_TEST_NET=json.dumps({"time_scale": 30})))
        cls.web_port = harness.start_http_server(cls)

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.server.reset()

    def probe(self, base=None):
        return self.ok("mcp_probe", {"baseUrl": base or self.server.base})

    def tool(self, base=None, name="echo", args=None):
        """mcp_call: (True, the answer) or (False, the rejection)."""
        status, value = self.call("mcp_call", {"baseUrl": base or self.server.base, "name": name,
                                               "args": {"message": "м"} if args is None else args})
        self.assertIn(status, (200, 400), value)
        return status == 200, value

    def sent(self):
        return [json.loads(e["body"]) for e in self.server.log()]

    def test_failures_reach_both_commands_as_texts(self):
        closed = f"http://127.0.0.1:{harness.free_port()}"
        web = f"http://127.0.0.1:{self.web_port}"
        page = "<html>" + "ж" * 200 + "</html>"
        cases = [
            # what, scripted answers, address, the error's beginning (exact when it ends with ".")
            ("a closed port", [], closed, "нет связи с сервером MCP: "),
            ("a plain web server", [], web, "сервер MCP ответил 501 Not Implemented."),
            ("401", [("initialize", {"status": 401, "json": {"error": "no"}})], None,
             "сервер MCP ответил 401 Unauthorized."),
            ("a status without a phrase", [("initialize", {"status": 599, "body": "x"})], None,
             "сервер MCP ответил 599 <unknown status code>."),
            ("a page, no JSON", [("initialize", {"body": page})], None,
             "сервер MCP ответил не JSON-ом: " + page[:160] + "."),
            # The arguments and the session never follow a redirect to another host.
            ("a redirect to another host",
             [("initialize", {"status": 307, "body": "", "headers": {
                 "Location": f"http://localhost:{self.server.port}/mcp"}})], None,
             "сервер MCP ответил 307 Temporary Redirect."),
        ]
        for what, answers, base, error in cases:
            with self.subTest(what):
                self.server.reset()
                for method, desc in answers:
                    self.server.answer(method, **desc)
                got = self.probe(base)
                self.assertEqual((got["ok"], got["server"], got["tools"]), (False, "", []), got)
                ok, said = self.tool(base)
                self.assertFalse(ok, said)
                self.assertEqual(len(self.server.log()), 2 if answers else 0)
                for text in (got["error"], said):
                    if error.endswith("."):
                        self.assertEqual(text, error[:-1])
                    else:
                        self.assertTrue(text.startswith(error), text)

    def test_stream_answers_and_json_rpc_errors(self):
        progress = {"jsonrpc": "2.0", "method": "notifications/progress",
                    "params": {"progressToken": 1, "progress": 1}}
        # Two data lines, the first no JSON: the second one is the hello.
        self.server.answer("initialize", events=['{"half', {"jsonrpc": "2.0", "id": 1, "result": {
            "serverInfo": {"name": "поток"}}}])
        self.server.answer("tools/list", events=[progress, {"jsonrpc": "2.0", "id": 2, "result": {
            "tools": [{"name": "bare"}, {"name": 5}]}}])
        self.assertEqual(self.probe(), {"ok": True, "server": "поток", "tools": [
            {"name": "bare", "description": "",
             "inputSchema": {"type": "object", "properties": {}}}], "error": ""})
        self.server.answer("tools/call", events=[progress, {"jsonrpc": "2.0", "id": 3, "result": {
            "content": [{"type": "text", "text": "после уведомления"}]}}])
        self.assertEqual(self.tool(), (True, "после уведомления"))

        # An error in the hello stops the probe only.
        self.server.reset()
        self.server.answer("initialize", json={"jsonrpc": "2.0", "id": 1, "error": {
            "code": -32602, "message": "Unsupported protocol version"}})
        self.assertEqual(self.probe(), {"ok": False, "server": "", "tools": [],
                                        "error": "Unsupported protocol version"})
        self.assertEqual(self.tool(args={"message": "всё же"}), (True, "Echo: всё же"))
        self.server.answer("tools/call", json={"jsonrpc": "2.0", "id": 3, "error": {
            "code": -32602, "message": "Tool nope not found"}}, times=1)
        self.assertEqual(self.tool(name="nope"), (False, "Tool nope not found"))
        self.server.answer("tools/call", json={"jsonrpc": "2.0", "id": 3, "result": {
            "content": [], "isError": True}})
        self.assertEqual(self.tool(),
                         (True, "Ошибка инструмента: инструмент сообщил об ошибке без описания"))
        # A hello without a name still lists the tools.
        self.server.reset()
        self.server.answer("initialize", json={"jsonrpc": "2.0", "id": 1, "result": {}})
        got = self.probe()
        self.assertEqual((got["ok"], got["server"], [t["name"] for t in got["tools"]]),
                         (True, "", ["echo"]))
        # An error in the list keeps the server's name.
        self.server.reset()
        self.server.answer("tools/list", json={"jsonrpc": "2.0", "id": 2, "error": {
            "code": -32601, "message": "Method not found"}})
        self.assertEqual(self.probe(), {"ok": False, "server": "stand-in", "tools": [],
                                        "error": "Method not found"})

    def test_a_server_without_sessions_gets_exactly_two_requests_per_command(self):
        self.assertTrue(self.probe(self.server.base + "/MCP")["ok"])
        self.assertEqual(self.tool(args={"message": "да", "n": [1, 2]}), (True, "Echo: да"))
        log = self.server.log()
        self.assertEqual([e["path"] for e in log], ["/MCP/mcp"] * 2 + ["/mcp"] * 2)
        hello = ('{"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},'
                 '"clientInfo":{"name":"Vorn Rozirari","version":"0.9.296"},'
                 '"protocolVersion":"2024-11-05"}}')
        self.assertEqual([e["body"] for e in log], [
            hello,
            '{"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}}',
            hello,
            '{"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":'
            '{"message":"да","n":[1,2]},"name":"echo"}}'])
        for entry in log:
            headers = {k.lower(): v for k, v in entry["headers"]}
            self.assertEqual(headers["content-type"], "application/json")
            self.assertEqual(headers["accept"], "application/json, text/event-stream")
            self.assertEqual(headers["mcp-protocol-version"], "2024-11-05")
            self.assertNotIn("mcp-session-id", headers)

    def test_a_session_the_hello_opens_is_announced_and_carried(self):
        hello = {"jsonrpc": "2.0", "id": 1, "result": {"serverInfo": {"name": "s"}}}
        self.server.answer("initialize", json=hello, headers={"Mcp-Session-Id": "sess-42"})
        self.assertEqual(self.tool(), (True, "Echo: м"))
        log = self.server.log()
        self.assertEqual([json.loads(e["body"]).get("method") for e in log],
                         ["initialize", "notifications/initialized", "tools/call"])
        self.assertEqual(json.loads(log[1]["body"]),
                         {"jsonrpc": "2.0", "method": "notifications/initialized"})
        sessions = [{k.lower(): v for k, v in e["headers"]}.get("mcp-session-id") for e in log]
        self.assertEqual(sessions, [None, "sess-42", "sess-42"])
        # Each command says hello afresh: the next one starts without the old session.
        self.probe()
        self.assertNotIn("mcp-session-id",
                         {k.lower() for k, _ in self.server.log()[3]["headers"]})
        # A refused announcement ends the command.
        self.server.answer("*", status=404, body="gone", times=1)
        self.assertEqual(self.tool(), (False, "сервер MCP ответил 404 Not Found"))

    def test_a_silent_server_is_given_up_by_the_probe(self):
        self.server.answer("initialize", hold=True)
        got = self.probe()
        self.server.release()
        self.assertEqual((got["ok"], got["server"]), (False, ""), got)
        self.assertTrue(got["error"].startswith("нет связи с сервером MCP: "), got)


if __name__ == "__main__":
    harness.main()
