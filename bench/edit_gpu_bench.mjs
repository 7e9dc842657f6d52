// Figures, not a test: the page's side of an engine export against the back end's, one run.
//  - page: the layer list, compile and VNCF1 pack of a 1080p frame of ten layers (the page's
//    own modules as vite builds them), per frame;
//  - back end: the same frames sent over the bridge to a real engine export on lavapipe (H.264),
//    per frame once the back end's queue is full, so each call waits for one frame drawn,
//    read back and encoded;
//  - memory: a composition whose ten pictures come one after another: the most pictures the
//    back end holds at once against the most used within one drop window (2 × fps frames).
// Usage: node bench/edit_gpu_bench.mjs /path/to/vorn-rozirari [frames]
//   (default 40 frames; exits 1 when the page's time is over 0.5 × the back end's, or when more
//   pictures are held than the drop window uses)
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { request } from "node:http";
import { pathToFileURL } from "node:url";
import { fromWeb, web } from "./webdeps.mjs";

const { build } = await fromWeb("vite");
const { bridgeCall, homeEnv, startApp } = await import(pathToFileURL(join(web, "e2e/harness.mjs")).href);

const exe = process.argv[2];
const frames = Math.max(10, Number(process.argv[3]) || 40);
const LIMIT = 0.5;
if (!exe) { console.error("usage: edit_gpu_bench.mjs EXECUTABLE [FRAMES]"); process.exit(2); }
const base = mkdtempSync(join(tmpdir(), "vorn-edit-gpu-bench-"));
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const fig = (xs) => `median ${median(xs).toFixed(2)} ms (spread ${Math.min(...xs).toFixed(2)}–${Math.max(...xs).toFixed(2)}, n=${xs.length})`;

/** One raw-body call over the bridge with its headers. */
function rawCall(origin, token, name, bytes, headers) {
  return new Promise((resolve, reject) => {
    const req = request(`${origin}/ipc/${name}`, {
      method: "POST", agent: false,
      headers: { "content-type": "application/octet-stream", "x-vorn-ipc-token": token, connection: "close", "content-length": bytes.length, ...headers },
    }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (c) => { text += c; });
      res.on("end", () => (res.statusCode === 200 ? resolve(text) : reject(new Error(`${name}: ${res.statusCode} ${text}`))));
    });
    req.on("error", reject);
    req.end(Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length));
  });
}

let app, failed = false;
try {
  await build({
    logLevel: "error", configFile: false, root: web,
    build: {
      outDir: join(base, "lib"), emptyOutDir: true, target: "es2022", minify: true,
      lib: { entry: { gpu: join(web, "src/montage/editExportGpu.ts"), montage: join(web, "src/montage/montage.ts"),
        frame: join(web, "src/montage/editFrameDesc.ts"), spec: join(web, "src/edit/spec.ts"), comp: join(web, "src/edit/comp.ts") }, formats: ["es"] },
    },
  });
  const mod = (name) => import(pathToFileURL(join(base, "lib", name + ".js")).href);
  const { runGpuExport } = await mod("gpu");
  const { compileFrame, frameHeader, packBatch } = await mod("montage");
  const { frameLayers, Rasters } = await mod("frame");
  const { buildSpec, defaultChoices } = await mod("spec");
  const { exportClip } = await mod("comp");

  const colour = (i) => "#" + ((i * 0x1f3a57 + 0x405060) & 0xffffff).toString(16).padStart(6, "0");
  const layer = (i, at, len) => ({ id: "l" + i, kind: "video", src: "", gen: { type: "color", color: colour(i) }, in: 0, out: len, at, x: i * 8, y: i * 4 });
  const comp = (w, h, clips, duration) => ({ id: "b", name: "bench", w, h, fps: 25, bg: "#000000", duration, clips });
  const header = { bits: 8, linear: false, alpha: false, bg: "#000000" };

  // The page's side alone, the pictures already drawn (a picture is drawn once, not per frame).
  const big = comp(1920, 1080, Array.from({ length: 10 }, (_, i) => layer(i, 0, 100)), frames / 25);
  const rasters = new Rasters();
  for (const l of frameLayers(big, 0, rasters)) l.source.pixels?.();
  const pageMs = [];
  let batchBytes = 0;
  for (let n = 0; n < Math.max(200, frames); n++) {
    const t0 = performance.now();
    const c = compileFrame(frameLayers(big, (n % frames) / 25, rasters), frameHeader({ ...header, w: 1920, h: 1080 }, n));
    const b = packBatch(c.desc);
    pageMs.push(performance.now() - t0);
    batchBytes = b.length;
  }

  const env = homeEnv(base);
  env.VK_DRIVER_FILES ||= "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
  app = startApp(exe, env);
  const [, origin, token] = await app.line;
  await bridgeCall(origin, token, "init_storage_root", { path: join(base, "store") });
  const call = async (name, args) => {
    const r = await bridgeCall(origin, token, name, args);
    if (r.status !== 200) throw new Error(`${name}: ${r.status} ${JSON.stringify(r.value)}`);
    return r.value;
  };

  // Runs one engine export over the bridge; `frameMs` gets each frame call's time.
  const engineRun = async (c, name, frameMs, onSource, onDrop) => {
    const spec = buildSpec(c, { ...defaultChoices(name), format: "h264", sound: false }, { list: ["libx264"], tested: null }, true);
    const cmd = {
      gpuExportBegin: (job, s, clips, keys, adjust, bits, n) => call("gpu_export_begin", { job, spec: s, clips, keys, adjust, bits, frames: n }),
      gpuExportSource: (bytes, h) => { onSource?.(h.handle, bytes.length); return rawCall(origin, token, "gpu_export_source", bytes, { "x-job": h.job, "x-handle": String(h.handle), "x-w": String(h.w), "x-h": String(h.h) }); },
      gpuExportFrame: async (bytes, h) => {
        onDrop?.(JSON.parse(h.drop));
        const t0 = performance.now();
        await rawCall(origin, token, "gpu_export_frame", bytes, { "x-job": h.job, "x-n": String(h.n), "x-vids": h.vids, "x-drop": h.drop });
        frameMs.push(performance.now() - t0);
      },
      gpuExportEnd: (job, abort) => call("gpu_export_end", { job, abort }),
    };
    const count = Math.max(1, Math.ceil(Number(spec.total) * c.fps - 1e-6));
    return runGpuExport({ job: "bench-" + name, comp: c, spec, clips: c.clips.map((x) => exportClip(x, "", true)), adjust: [], frames: count, header },
      { cmd, sleep: (ms) => new Promise((r) => setTimeout(r, ms)), cancelled: () => false, report: () => undefined });
  };

  const backMs = [];
  await engineRun(big, "ten", backMs);
  // The first frames fill the back end's queue without waiting for a frame drawn.
  const steady = backMs.slice(4);

  // Memory: ten pictures, each shown for 0.4 s, one after another with a gap, at 640 × 360.
  const held = new Map();
  let most = 0;
  const seqComp = comp(640, 360, Array.from({ length: 10 }, (_, i) => layer(i, i * 0.8, 0.4)), 8);
  await engineRun(seqComp, "seq", [], (h, bytes) => { held.set(h, bytes); most = Math.max(most, held.size); }, (drop) => { for (const h of drop) held.delete(h); });
  // What one drop window (2 × fps frames) plus the frame itself can have used.
  let window = 0;
  for (let n = 0; n < 200; n++) {
    const used = seqComp.clips.filter((x) => x.at < (n + 1) / 25 && x.at + x.out > (n - 50) / 25).length;
    window = Math.max(window, used);
  }

  const ratio = median(pageMs) / median(steady);
  console.log(`1080p frame of ten layers, batch ${batchBytes} bytes`);
  console.log(`  page (layers, compile, pack): ${fig(pageMs)}`);
  console.log(`  back end on lavapipe (frame drawn, read back, encoded): ${fig(steady)}`);
  console.log(`  page / back end: ${ratio.toFixed(4)} (limit ${LIMIT})`);
  console.log(`pictures held at most: ${most} of 10; the drop window uses at most ${window}`);
  if (ratio > LIMIT || most > window) failed = true;
} finally {
  if (app && app.proc.exitCode === null && app.proc.signalCode === null) app.proc.kill("SIGKILL");
  rmSync(base, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
