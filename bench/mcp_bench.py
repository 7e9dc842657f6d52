#!/usr/bin/env python3
"""MCP figures: one mcp_call round trip of the "echo" tool of the real reference server from npm
(the real --headless bridge over a kept-alive connection, as the page calls it) against the same
two POSTs made by curl, `initialize` and then `tools/call` with the session header the hello
gave, alternating in the same run.

usage: mcp_bench.py EXECUTABLE [--rounds 40]"""
import argparse
import json
import os
import subprocess
import sys
import time

from benchlib import Bridge, median, program, ratio, times_ms, workspace

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers"))
import mcp_servers  # noqa: E402

HEADERS = ["-H", "content-type: application/json", "-H",
           "accept: application/json, text/event-stream", "-H", "mcp-protocol-version: 2024-11-05"]
HELLO = json.dumps({"id": 1, "jsonrpc": "2.0", "method": "initialize", "params": {
    "capabilities": {}, "clientInfo": {"name": "curl", "version": "1"},
    "protocolVersion": "2024-11-05"}})


def call_body(n):
    return json.dumps({"id": 3, "jsonrpc": "2.0", "method": "tools/call",
                       "params": {"arguments": {"message": f"привет {n}"}, "name": "echo"}},
                      ensure_ascii=False)


def curl_round(url, n):
    """The two POSTs by curl: the session id read from the hello's head."""
    t = time.perf_counter()
    head = subprocess.run(["curl", "-sS", "--fail", "-D", "-", "-o", "/dev/null", *HEADERS,
                           "--data", HELLO, url], check=True, capture_output=True,
                          text=True).stdout
    session = next(line.split(":", 1)[1].strip() for line in head.splitlines()
                   if line.lower().startswith("mcp-session-id:"))
    out = subprocess.run(["curl", "-sS", "--fail", *HEADERS, "-H", f"mcp-session-id: {session}",
                          "--data", call_body(n), url], check=True, capture_output=True,
                         text=True).stdout
    took = time.perf_counter() - t
    if f"Echo: привет {n}" not in out:
        raise RuntimeError(f"curl's call gave {out[:200]!r}")
    return took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--rounds", type=int, default=40)
    a = ap.parse_args()
    server = mcp_servers.everything()
    try:
        with workspace(a.exe, "vorn-mcp-") as work, program(work) as app:
            bridge = Bridge(app)
            url = server.base + "/mcp"

            def ours(n):
                body = json.dumps({"baseUrl": server.base, "name": "echo",
                                   "args": {"message": f"привет {n}"}})
                t = time.perf_counter()
                got = bridge.call("mcp_call", body)
                took = time.perf_counter() - t
                if got != f"Echo: привет {n}":
                    raise RuntimeError(f"mcp_call gave {got!r}")
                return took

            ours(0)  # the first call loads the network module
            curl_round(url, 0)
            mine, theirs = [], []
            for n in range(1, a.rounds + 1):
                mine.append(ours(n))
                theirs.append(curl_round(url, n))
            r, spread = ratio(mine, theirs)
            print(f"mcp_call of echo on the reference server, {a.rounds} rounds")
            print(f"  mcp_call over the bridge  {times_ms(mine)}")
            print(f"  curl, the two POSTs       {times_ms(theirs)}")
            print(f"  time ratio {r:.2f} (rounds {spread}); goal <= 1.20")
    finally:
        server.stop()


if __name__ == "__main__":
    main()
