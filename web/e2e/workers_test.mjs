// The copy and reference-shrink workers as built, in headless Chromium: real range requests,
// real decoded frames, real canvas encoding.
// Usage: node workers_test.mjs
import { build } from "vite";
import { createServer } from "node:http";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { tmpdir } from "node:os";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { assert, check, finish, results } from "./harness.mjs";

const web = fileURLToPath(new URL("..", import.meta.url));
const out = mkdtempSync(join(tmpdir(), "vorn-workers-"));
const BODY = Buffer.from(Array.from({ length: 1000 }, (_, i) => i % 251));


// /honours.bin answers ranges with 206, /ignores.bin always sends the whole body, /gone.bin 404.
const server = createServer((req, res) => {
  const path = new URL(req.url, "http://x").pathname;
  if (path === "/") { res.writeHead(200, { "content-type": "text/html" }); res.end("<!doctype html><title>workers</title>"); return; }
  if (path === "/gone.bin") { res.writeHead(404); res.end(); return; }
  const m = /^bytes=(\d+)-(\d+)$/.exec(req.headers.range ?? "");
  if (path === "/honours.bin" && m) {
    const a = Number(m[1]), b = Math.min(Number(m[2]), BODY.length - 1);
    res.writeHead(206, { "content-range": `bytes ${a}-${b}/${BODY.length}` });
    res.end(BODY.subarray(a, b + 1));
    return;
  }
  if (path === "/honours.bin" || path === "/ignores.bin") { res.writeHead(200); res.end(BODY); return; }
  let js;
  try { js = readFileSync(join(out, path)); } catch { res.writeHead(404); res.end(); return; }
  res.writeHead(200, { "content-type": "text/javascript" });
  res.end(js);
});

let browser;
try {
  await build({
    root: web, configFile: false, logLevel: "error",
    build: { outDir: out, emptyOutDir: true, target: "es2022", copyPublicDir: false,
             lib: { entry: join(web, "src/workers/index.ts"), formats: ["es"], fileName: "workers" } },
  });
  const worker = (stem) => "/assets/" + readdirSync(join(out, "assets")).find((f) => f.startsWith(stem + "-"));
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: ["--no-sandbox", "--disable-gpu"] });
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.evaluate(() => {
    window.ask = (url, msg, transfer = []) => new Promise((resolve) => {
      const w = new Worker(url, { type: "module" });
      w.onmessage = (e) => { resolve(e.data); w.terminate(); };
      w.onerror = (e) => { resolve({ workerError: String(e.message) }); w.terminate(); };
      w.postMessage(msg, transfer);
    });
  });
  const copy = worker("copyWorker"), shrink = worker("refShrinkWorker");

  await check("range requests: honoured, ignored, refused", async () => {
    const got = await page.evaluate(async (url) => {
      const one = async (path, a, b) => {
        const r = await window.ask(url, { id: path, type: "range", url: location.origin + path, a, b });
        return r.ok ? { id: r.id, size: r.size, bytes: Array.from(new Uint8Array(r.buf)) } : r;
      };
      return [await one("/honours.bin", 10, 14), await one("/ignores.bin", 997, 1200), await one("/gone.bin", 3, 9)];
    }, copy);
    assert(JSON.stringify(got[0]) === JSON.stringify({ id: "/honours.bin", size: 1000, bytes: [10, 11, 12, 13] }), "206: " + JSON.stringify(got[0]));
    assert(JSON.stringify(got[1]) === JSON.stringify({ id: "/ignores.bin", size: 1000, bytes: [BODY[997], BODY[998], BODY[999]] }), "200: " + JSON.stringify(got[1]));
    assert(JSON.stringify(got[2]) === JSON.stringify({ id: "/gone.bin", ok: false, error: "range 3-9: HTTP 404" }), "404: " + JSON.stringify(got[2]));
  });

  await check("a decoded frame is copied into one buffer with its plane layout", async () => {
    const got = await page.evaluate(async (url) => {
      const c = new OffscreenCanvas(64, 32);
      const g = c.getContext("2d");
      g.fillStyle = "#ff0000";
      g.fillRect(0, 0, 64, 32);
      const frame = new VideoFrame(c, { timestamp: 0 });
      const size = frame.allocationSize();
      const r = await window.ask(url, { id: 5, frame }, [frame]);
      return { size, id: r.id, ok: r.ok, len: r.buf?.byteLength, layout: r.layout, first: r.buf ? Array.from(new Uint8Array(r.buf, 0, 4)) : null };
    }, copy);
    assert(got.ok === true && got.id === 5 && got.len === got.size, JSON.stringify(got));
    assert(got.layout.length >= 1 && got.layout.every((p) => Number.isInteger(p.offset) && p.stride >= 64), "layout " + JSON.stringify(got.layout));
    assert(JSON.stringify(got.first.slice(0, 3)) === "[255,0,0]" || JSON.stringify(got.first.slice(0, 3)) === "[0,0,255]", "pixels " + got.first);
  });

  await check("a large image shrinks to a JPEG of at most 2048 pixels within the byte limit", async () => {
    const got = await page.evaluate(async (url) => {
      const c = document.createElement("canvas");
      c.width = 3000; c.height = 1000;
      const g = c.getContext("2d");
      for (let i = 0; i < 3000; i += 7) { g.fillStyle = `hsl(${i % 360} 80% 50%)`; g.fillRect(i, (i * 13) % 1000, 7, 300); }
      const r = await window.ask(url, { id: 7, src: c.toDataURL("image/png"), opts: { bytesMax: 200000 } });
      const img = new Image();
      img.src = r.out;
      await img.decode();
      const b64 = r.out.slice(r.out.indexOf(",") + 1);
      return { id: r.id, head: r.out.slice(0, 23), w: img.width, h: img.height, bytes: atob(b64).length };
    }, shrink);
    assert(got.id === 7 && got.head === "data:image/jpeg;base64,", JSON.stringify(got));
    assert(got.w === 2048 && got.h === 683, "size " + got.w + "x" + got.h);
    assert(got.bytes <= 200000, "bytes " + got.bytes);
  });

  await check("transparent parts turn white; an undecodable source answers an error", async () => {
    const got = await page.evaluate(async (url) => {
      const c = document.createElement("canvas");
      c.width = 600; c.height = 400; // transparent throughout
      const r = await window.ask(url, { id: 8, src: c.toDataURL("image/png"), opts: {} });
      const img = new Image();
      img.src = r.out;
      await img.decode();
      const d = document.createElement("canvas");
      d.width = img.width; d.height = img.height;
      const g = d.getContext("2d");
      g.drawImage(img, 0, 0);
      const px = Array.from(g.getImageData(300, 200, 1, 1).data);
      const bad = await window.ask(url, { id: 9, src: "data:text/plain,nothing", opts: {} });
      return { w: img.width, px, bad };
    }, shrink);
    assert(got.w === 600, "a small image must keep its size: " + got.w);
    assert(got.px.slice(0, 3).every((v) => v >= 250), "not white: " + got.px);
    assert(got.bad.id === 9 && typeof got.bad.error === "string" && !("out" in got.bad), JSON.stringify(got.bad));
  });
} catch (e) {
  results.push(["setup", e]);
  console.log("FAIL  setup: " + (e?.stack ?? e));
} finally {
  await browser?.close().catch(() => {});
  server.close();
  rmSync(out, { recursive: true, force: true });
}

finish();
