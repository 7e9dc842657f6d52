"""The real MCP servers of the tests, from npm (installed by scripts/install-deps.sh into
.tools/mcp at the versions of tests/peers/mcp-servers/package-lock.json), each started on a free
loopback port and stopped with its whole process group.

    import mcp_servers
    everything = mcp_servers.everything()          # streamable HTTP, sessions of its own
    files = mcp_servers.filesystem(root)           # behind a stdio-to-HTTP gateway, stateless
    ... everything.base, files.base ...
    everything.stop(); files.stop()
"""
import os
import signal
import socket
import subprocess
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BIN = os.path.join(ROOT, ".tools", "mcp", "node_modules", ".bin")
START_WAIT = 120  # seconds a server may take to listen on a loaded machine


def tool(name):
    path = os.path.join(BIN, name)
    if not os.path.exists(path):
        raise RuntimeError(f"{path} is missing: run scripts/install-deps.sh")
    return path


def _free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Server:
    def __init__(self, argv, port, env=None):
        self.port = port
        self.base = f"http://127.0.0.1:{port}"
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + START_WAIT
        while not self._listens():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"{argv[0]} did not start: {self.output()}")
            time.sleep(0.05)

    def _listens(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
            return True
        except OSError:
            return False

    def output(self):
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")[-2000:]

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()


def everything():
    port = _free_port()
    env = dict(os.environ, PORT=str(port))
    return Server([tool("mcp-server-everything"), "streamableHttp"], port, env)


def filesystem(root):
    port = _free_port()
    inner = f"{tool('mcp-server-filesystem')} {root}"
    return Server([tool("supergateway"), "--stdio", inner, "--outputTransport", "streamableHttp",
                   "--port", str(port), "--logLevel", "none"], port)
