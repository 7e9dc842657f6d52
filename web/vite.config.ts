import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The executable embeds ../front as it is; the entry document must stay free of inline script
// and style (the policy allows only hashed files), so the preload polyfill is left out.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "../front",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2000,
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});
