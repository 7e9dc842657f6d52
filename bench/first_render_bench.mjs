// First render of the built page against a bare React + Mantine page built with the same settings,
// both served by one local static server, in headless Chromium, side by side.
// Usage: node bench/first_render_bench.mjs [runs]   (default 21 runs of each; exits 1 over 1.5 × bare)
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { extname, join } from "node:path";
import { tmpdir } from "node:os";
import { fromWeb, web } from "./webdeps.mjs";

const { build } = await fromWeb("vite");
const { default: react } = await fromWeb("@vitejs/plugin-react");
const { chromium } = (await fromWeb("playwright-core")).default;  // a CommonJS package
const runs = Math.max(3, Number(process.argv[2]) || 21);
const LIMIT = 1.5;

const out = mkdtempSync(join(tmpdir(), "vorn-bench-"));
// The bare page's sources sit inside web/ so that its imports resolve from web/node_modules.
const bareSrc = mkdtempSync(join(web, ".bench-bare-"));

async function buildBoth() {
  const quiet = { logLevel: "error" };
  await build({ ...quiet, root: web, configFile: join(web, "vite.config.ts"), build: { outDir: join(out, "page"), emptyOutDir: true } });
  writeFileSync(join(bareSrc, "index.html"), `<!doctype html>
<html lang="ru">
  <head><meta charset="UTF-8" /><meta name="viewport" content="width=device-width, initial-scale=1.0" /><title>bare</title></head>
  <body><div id="root"></div><script type="module" src="/main.tsx"></script></body>
</html>
`);
  writeFileSync(join(bareSrc, "main.tsx"), `import "@mantine/core/styles.css";
import { createRoot } from "react-dom/client";
import { MantineProvider, Title } from "@mantine/core";
createRoot(document.getElementById("root")!).render(<MantineProvider defaultColorScheme="dark"><Title>Vorn Rozirari</Title></MantineProvider>);
`);
  // The same build settings as the page's own configuration.
  await build({
    ...quiet, root: bareSrc, configFile: false, base: "/", plugins: [react()],
    build: { outDir: join(out, "bare"), emptyOutDir: true, target: "es2022", modulePreload: { polyfill: false },
             assetsInlineLimit: 0, chunkSizeWarningLimit: 2000 },
  });
}

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".woff2": "font/woff2" };

// Each build gets its own origin, since both load their files from absolute /assets/ paths.
async function serveSite(site) {
  const server = createServer((req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    // Files only: the page's calls (/ipc/…) get 404 here, as from a back end without them.
    const file = join(out, site, path === "/" ? "index.html" : path);
    let body;
    try { body = readFileSync(file); } catch { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream", "cache-control": "no-store" });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, url: `http://127.0.0.1:${server.address().port}/` };
}

// Records when #root first gets content, from the page's own clock (navigation start = 0).
const PROBE = `(() => {
  const mark = () => { if (!window.__rootAt && document.getElementById("root")?.firstChild) window.__rootAt = performance.now(); };
  new MutationObserver(mark).observe(document, { childList: true, subtree: true });
})();`;

async function measure(browser, url) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: "ru-RU" });
  await context.addInitScript(PROBE);
  const page = await context.newPage();
  await page.goto(url, { waitUntil: "load" });
  await page.waitForFunction(() => window.__rootAt && performance.getEntriesByName("first-contentful-paint").length > 0, null, { timeout: 15000 });
  const r = await page.evaluate(() => ({
    root: window.__rootAt,
    fcp: performance.getEntriesByName("first-contentful-paint")[0].startTime,
  }));
  await context.close();
  return r;
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const kb = (dir) => readdirSync(dir, { recursive: true }).filter((f) => /\.(js|css)$/.test(f))
  .reduce((n, f) => n + statSync(join(dir, f)).size, 0) / 1024;

let browser;
const servers = [];
try {
  await buildBoth();
  const sites = {};
  for (const site of ["page", "bare"]) { const s = await serveSite(site); servers.push(s.server); sites[site] = s.url; }
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium", headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update"],
  });
  // One warm-up each, then alternating runs so that drift hits both alike.
  await measure(browser, sites.bare);
  await measure(browser, sites.page);
  const got = { page: { root: [], fcp: [] }, bare: { root: [], fcp: [] } };
  for (let i = 0; i < runs; i++) {
    for (const site of i % 2 ? ["page", "bare"] : ["bare", "page"]) {
      const r = await measure(browser, sites[site]);
      got[site].root.push(r.root);
      got[site].fcp.push(r.fcp);
    }
  }
  const m = (site, k) => median(got[site][k]);
  console.log(`runs: ${runs} of each; scripts and styles: page ${kb(join(out, "page")).toFixed(0)} KB, bare ${kb(join(out, "bare")).toFixed(0)} KB`);
  console.log("                      page      bare     ratio");
  for (const [k, label] of [["root", "root has content"], ["fcp", "first paint (FCP)"]]) {
    console.log(`${label.padEnd(20)} ${m("page", k).toFixed(1).padStart(6)} ms ${m("bare", k).toFixed(1).padStart(6)} ms  ${(m("page", k) / m("bare", k)).toFixed(2).padStart(5)}`);
  }
  const ratio = m("page", "fcp") / m("bare", "fcp");
  const ok = ratio <= LIMIT;
  console.log(`${ok ? 1 : 0} passed, ${ok ? 0 : 1} failed: first paint of the page is ${ratio.toFixed(2)} × the bare page's (limit ${LIMIT})`);
  process.exitCode = ok ? 0 : 1;
} finally {
  await browser?.close().catch(() => {});
  for (const s of servers) s.close();
  rmSync(out, { recursive: true, force: true });
  rmSync(bareSrc, { recursive: true, force: true });
}
