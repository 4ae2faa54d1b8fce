// Builds the browser bundle into dist/app with a manifest that the page
// renderer reads (dist/app/.vite/manifest.json). Pages load the files under
// /app/, so that is the base of every URL the bundle writes. In development
// the renderer points pages at this dev server (CORVANEL_VITE_URL).
import { defineConfig } from "vitest/config";
import vue from "@vitejs/plugin-vue";

export default defineConfig({
  base: "/app/",
  // Templates keep the line breaks between elements as one space, as a
  // browser does with the server's HTML: the default drops them, so inline
  // texts written on separate lines ("Mesa 1", "Chamar garçom", "agora")
  // would run together on screen.
  plugins: [vue({ template: { compilerOptions: { whitespace: "preserve" } } })],
  // The server serves static/ itself; the bundle has no public folder.
  publicDir: false,
  build: {
    outDir: "dist/app",
    emptyOutDir: true,
    manifest: true,
    // Pages allow images from 'self' only: never turn assets into data: URLs.
    assetsInlineLimit: 0,
    rollupOptions: {
      // The entries the layouts and pages name.
      input: ["src/main.ts", "src/client.ts", "src/tv.ts", "src/kds.ts", "src/watch.ts"],
    },
  },
  server: {
    port: 5173,
    strictPort: true,
    origin: "http://localhost:5173",
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.ts"],
  },
});
