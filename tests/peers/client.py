"""Starting and scripting the local peer (maker.py) from a test, and the VORN_TEST_NET value that
points a sandboxed run of the program at it."""
import base64
import json
import os
import subprocess
import sys
import urllib.parse
import urllib.request

import maker

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_HOST = "maker.test"


def make_ca(folder, hosts=maker.DEFAULT_HOSTS):
    """The test CA and the peer's certificates under folder (openssl); the CA file's path."""
    return maker.make_certs(os.path.join(folder, "certs"), hosts)


def stop_process(proc):
    """Ends a peer started with its standard input as its life line: closed first, killed only
    when it does not end by itself."""
    if proc.poll() is None:
        proc.stdin.close()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    proc.stdout.close()


class Peer:
    """The peer in a process of its own, scripted over its plain port."""

    def __init__(self, folder, hosts=None):
        self.folder = folder
        self.hosts = list(hosts or maker.DEFAULT_HOSTS)
        os.makedirs(folder, exist_ok=True)
        make_ca(folder, self.hosts)
        args = [sys.executable, os.path.join(HERE, "maker.py"), "--dir", folder]
        for h in self.hosts:
            args += ["--host", h]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the peer did not start")
        info = json.loads(line)
        self.ports = info["ports"]
        self.ca_file = info["ca_file"]

    def stop(self):
        stop_process(self.proc)

    # Addresses.
    def port(self, kind="tls"):
        return self.ports[kind]

    def url(self, host, path, kind="tls"):
        scheme = "http" if kind == "plain" else "https"
        return f"{scheme}://{host}:{self.ports[kind]}{path}"

    def resolve(self, kinds=("tls", "plain")):
        """CURLOPT_RESOLVE / curl --resolve entries mapping every host on those ports here."""
        return [f"{h}:{self.ports[k]}:127.0.0.1" for h in self.hosts for k in kinds]

    # Control.
    def ctl(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.ports['plain']}/_ctl{path}",
                                     data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read())

    def answer(self, path, method="*", **desc):
        """A scripted answer: status, headers, body | body_b64 | json, host, times."""
        return self.ctl("POST", "/answer", {"path": path, "method": method, **desc})

    def file(self, path, data=None, **desc):
        """A file served with byte ranges; data as bytes, or generate={"size", "seed"}."""
        if data is not None:
            desc["body_b64"] = base64.b64encode(data).decode()
        return self.ctl("POST", "/file", {"path": path, **desc})

    def fault(self, path, fault, method="*", count=1, **params):
        return self.ctl("POST", "/fault", {"path": path, "fault": fault, "method": method,
                                           "count": count, **params})

    def reset(self):
        return self.ctl("POST", "/reset")

    def log(self, path=None, kind=None, since=0):
        q = [f"since={since}"]
        if path:
            q.append("path=" + urllib.parse.quote(path))
        if kind:
            q.append("kind=" + kind)
        return self.ctl("GET", "/log?" + "&".join(q))

    def requests(self, path=None):
        return self.log(path=path, kind="request")

    def ai_charges(self):
        """{idempotency key: charges} of the AI service."""
        return self.ctl("GET", "/ai-charges")

    # The program's side.
    def test_net(self, kind="tls", server_host=SERVER_HOST, **extra):
        """The VORN_TEST_NET object: the maker's server and every other host mapped here, the
        test CA trusted; extra keys override."""
        value = {
            "server_host": server_host,
            "server_port": self.ports[kind],
            "fixed_ip": "127.0.0.1",
            "resolve": self.resolve(("tls", "plain") if kind == "tls" else (kind, "plain")),
            "ca_file": self.ca_file,
            "google_base": self.url("google.test", "", kind),
        }
        value.update(extra)
        return value

    def env(self, base_env, **extra):
        """base_env with VORN_TEST_NET set and every proxy variable removed."""
        env = dict(base_env)
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                     "ALL_PROXY", "no_proxy", "NO_PROXY"):
            env.pop(name, None)
        env["VORN_TEST_NET"] = json.dumps(self.test_net(**extra))
        return env


def start(folder, hosts=None):
    return Peer(folder, hosts)
