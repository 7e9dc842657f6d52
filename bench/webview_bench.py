#!/usr/bin/env python3
"""Figures of the desktop window: page load from the embedded table against the same files over
HTTP, raw bodies through the ipc scheme, and the small-call round trip. Run under Xvfb."""
import functools
import http.server
import os
import statistics
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import webview_test  # noqa: E402

ROUND_TRIP = """
const done = arguments[0]; const times = [];
(async () => {
  // The page's clock is coarse: time batches of 20 calls.
  for (let b = 0; b < 25; b++) {
    const t0 = performance.now();
    for (let i = 0; i < 20; i++) {
      const r = await fetch('ipc://localhost/job_peek', {method: 'POST', body: '{"key":"k"}',
                                                          headers: {'Content-Type': 'application/json'}});
      await r.text();
    }
    times.push((performance.now() - t0) / 20);
  }
  done(times);
})();
"""

THROUGHPUT = """
const done = arguments[0];
const body = new Uint8Array(8 * 1024 * 1024); for (let i = 0; i < body.length; i += 4096) body[i] = i & 255;
(async () => {
  const t0 = performance.now();
  for (let i = 0; i < 16; i++) {
    const r = await fetch('ipc://localhost/upload_channel', {method: 'POST', body,
                                                             headers: {'Content-Type': 'application/octet-stream'}});
    if ((await r.json()) !== 'raw') { done(-1); return; }
  }
  done(performance.now() - t0);
})();
"""

LOAD = """
const done = arguments[0];
const nav = performance.getEntriesByType('navigation')[0];
const paint = performance.getEntriesByType('paint').find(p => p.name === 'first-contentful-paint');
done(paint ? paint.startTime : nav.domContentLoadedEventEnd);
"""


def load_time(session, url, runs=15):
    times = []
    for _ in range(runs):
        session.sync(f"location.href = {url!r}; return 1")
        import time
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                if session.sync("return document.readyState") == "complete" and \
                        session.sync("return location.href").startswith(url.split('#')[0][:20]):
                    break
            except Exception:
                pass
            time.sleep(0.05)
        time.sleep(0.3)
        times.append(session.run(LOAD))
    return statistics.mean(times)


def main():
    webview_test.EXE = os.path.abspath(sys.argv[1])
    t = webview_test.WebViewTest("test_page_and_calls")
    t.setUp()
    try:
        rt = t.session.run(ROUND_TRIP)
        print(f"small-call round trip: median {statistics.median(rt):.3f} ms (25 batches of 20 calls)")
        ms = t.session.run(THROUGHPUT)
        print(f"16 raw 8 MiB bodies: {ms:.0f} ms, {16 * 8 / (ms / 1000):.0f} MiB/s")
        front = os.path.join(os.path.dirname(__file__), "..", "front")
        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *a):
                pass
        handler = functools.partial(Quiet, directory=front)
        srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        embedded = load_time(t.session, "vorn://localhost/index.html")
        served = load_time(t.session, f"http://vorn.localhost:{srv.server_address[1]}/index.html")
        print(f"page load to first paint: embedded {embedded:.1f} ms, http.server {served:.1f} ms, "
              f"ratio {embedded / served:.2f}")
        srv.shutdown()
    finally:
        t.tearDown()


if __name__ == "__main__":
    main()
