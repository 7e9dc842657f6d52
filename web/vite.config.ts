import { defineConfig } from "vitest/config";
import type { Plugin } from "vite";
import type { OutputChunk } from "rolldown";
import react from "@vitejs/plugin-react";

// The page's type set has no Node types; the config reads files all the same.
const { readFileSync } = await import("node:fs" as string);

// The page reports the program's own version; the project line of the build is its one source.
function programVersion(): string {
  try {
    const m = /project\(\s*\w+\s+VERSION\s+([0-9.]+)/.exec(readFileSync(new URL("../CMakeLists.txt", import.meta.url), "utf8"));
    if (m) return m[1];
  } catch { /* fall back to the page package */ }
  return JSON.parse(readFileSync(new URL("./package.json", import.meta.url), "utf8")).version;
}

// The IPC core and the shared kernel (the packages' code, document and store, command wrappers) are
// modules of their own, preloaded by the entry document. All of the packages' code is in the kernel:
// split by use, the first screen loaded, linked and ran twenty small modules of the component library
// one by one, which cost more than the rest of the kernel. What the entry module runs before the
// page's code (boot.ts: the first screen's rows, the dictionaries and translation) stays out of it.
// Stylesheets stay with the entry module, so the entry document loads one.
const KERNEL = /node_modules[\\/]|src[\\/]tracker[\\/]|src[\\/]lib[\\/](commands|actionlog|upload)\.ts$/;
const inKernel = (id: string) => KERNEL.test(id) && !/\.css(\?|$)/.test(id);
// What the entry module runs first, in a module of its own: the kernel takes its group's imports with
// it, these among them, so they are taken first (the build's check below names any that is missed).
const FIRST = /src[\\/](dict[\\/]|lib[\\/](i18n|platform|memo|ids|schema|obj|strayDrops)\.ts$|terms[\\/]terms\.ts$|manage[\\/](firstStart|firstScreen|lines|dates|tasks|repeat|taskFields|keys)\.ts$)/;

// The page's code (main.tsx, run by the entry module after the first screen), the first view's module
// (the Manage area) and the modules they import are fetched beside the read of tracker.json, which
// early.js sends first: preloads in the entry document, so neither the entry module's work nor the
// first render stands before them.
const PRELOADED = [/src[\\/]main\.tsx$/, /src[\\/]manage[\\/]ManageArea\.tsx$/];
function preloadFirstView(): Plugin {
  return {
    name: "vorn-preload-first-view",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const bundle = ctx.bundle;
        if (!bundle) return [];
        const chunks = Object.values(bundle).filter((c): c is OutputChunk => c.type === "chunk");
        const views = PRELOADED.map((p) => chunks.find((c) => c.facadeModuleId && p.test(c.facadeModuleId)));
        if (views.some((v) => !v)) throw new Error("a preloaded chunk is missing from the bundle");
        // What the entry already preloads stays out; the walk follows static imports only.
        const entry = new Set<string>();
        const walk = (name: string, into: Set<string>) => {
          if (into.has(name)) return;
          into.add(name);
          const c = bundle[name];
          if (c?.type === "chunk") c.imports.forEach((i) => walk(i, into));
        };
        for (const c of chunks) if (c.isEntry) walk(c.fileName, entry);
        const mine = new Set<string>();
        for (const v of views) walk(v!.fileName, mine);
        // The entry module runs before the framework and the kernel: none of their code is its own.
        const early = [...entry].flatMap((f) => bundle[f]?.type === "chunk" ? (bundle[f] as OutputChunk).moduleIds : []);
        const heavy = early.filter((id) => inKernel(id));
        if (heavy.length) throw new Error("the entry module imports the kernel's code: " + heavy.slice(0, 5).join(", "));
        // Its stylesheets come with the import that main.tsx starts: the entry document keeps one.
        return [...mine].filter((f) => !entry.has(f))
          .map((f) => ({ tag: "link", attrs: { rel: "modulepreload", crossorigin: true, href: "/" + f }, injectTo: "head" as const }));
      },
    },
  };
}

// The first calls (early.js) are written into the entry document: as a file of their own they waited
// for a request, and the parser with them. The embedding lists the hash of each inline script in the
// page's policy.
// The kept first screen (first.js) is drawn from the same kind of script right after the root element.
const INLINE = [
  { mark: "<!-- vorn-early: early.js goes here, inline -->", file: "early.js" },
  { mark: "<!-- vorn-first: first.js goes here, inline -->", file: "first.js" },
];
function inlineEarlyCalls(): Plugin {
  return {
    name: "vorn-inline-early-calls",
    transformIndexHtml: {
      order: "pre",
      handler(html) {
        for (const { mark, file } of INLINE) {
          if (!html.includes(mark)) throw new Error(`the entry document has no place for ${file}`);
          const code = readFileSync(new URL("./" + file, import.meta.url), "utf8").trimEnd();
          if (/<\/script/i.test(code)) throw new Error(`${file} must not close its own script element`);
          html = html.replace(mark, () => "<script>\n" + code + "\n</script>");
        }
        return html;
      },
    },
  };
}

// The component library's styles come per component, for those the page uses only (src/ui/mantine.css):
// its whole sheet is five times as large, and the first render and frame paid for the size. The
// build checks the list against the components bundled, in the library's own order of its sheet.
const LIB_STYLES = new URL("./node_modules/@mantine/core/styles/", import.meta.url);
const LIB_LIST = new URL("./src/ui/mantine.css", import.meta.url);
const LIB_GLOBALS = ["baseline", "default-css-variables", "global"];
function checkLibraryStyles(): Plugin {
  return {
    name: "vorn-library-styles",
    apply: "build",
    generateBundle(_options, bundle) {
      const used = new Set<string>();
      const classes = new Set<string>();
      for (const c of Object.values(bundle)) {
        if (c.type !== "chunk") continue;
        for (const m of c.code.matchAll(/\bm_[0-9a-f]{8}\b/g)) classes.add(m[0]);
        for (const id of c.moduleIds) {
          const m = /@mantine[\\/]core[\\/]esm[\\/].*[\\/]([\w-]+)\.module\.css\.mjs$/.exec(id);
          if (m) used.add(m[1]);
        }
      }
      const listed = [...readFileSync(LIB_LIST, "utf8").matchAll(/@import "@mantine\/core\/styles\/([\w-]+)\.css";/g)].map((m) => m[1]);
      const whole: string = readFileSync(new URL("../styles.css", LIB_STYLES), "utf8");
      const at = new Map([...used].map((n) => [n, whole.indexOf(readFileSync(new URL(n + ".css", LIB_STYLES), "utf8").trim().slice(0, 200))]));
      const want = [...LIB_GLOBALS, ...[...used].sort((a, b) => at.get(a)! - at.get(b)!)];
      if (listed.join() !== want.join()) {
        throw new Error("src/ui/mantine.css must import, in this order, exactly: " + want.join(", ") + "\n(it imports " + listed.join(", ") + ")");
      }
      // The page's own plain controls name the library's classes too: each must have its rules.
      const defined = new Set(listed.flatMap((n) => readFileSync(new URL(n + ".css", LIB_STYLES), "utf8").match(/\bm_[0-9a-f]{8}\b/g) ?? []));
      const missing = [...classes].filter((c) => !defined.has(c));
      if (missing.length) throw new Error("classes of the component library without their styles in src/ui/mantine.css: " + missing.join(", "));
    },
  };
}

// The executable embeds ../front as it is; the policy allows the page's own files and the hashed
// inline scripts only, so the preload polyfill (inline, unhashed) is left out.
export default defineConfig({
  plugins: [react(), inlineEarlyCalls(), preloadFirstView(), checkLibraryStyles()],
  base: "/",
  define: { __APP_VERSION__: JSON.stringify(programVersion()) },
  build: {
    outDir: "../front",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2000,
    rolldownOptions: {
      output: {
        codeSplitting: {
          groups: [
            { name: "first", test: FIRST, priority: 30 },
            { name: "core", test: /src[\\/]lib[\\/]core\.ts$/, priority: 40 },
            { name: "openInWorkspace", test: inKernel, priority: 10 },
          ],
        },
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
    // No test times anything; a limit only tells a hung test apart, and CI runs with every core busy.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
