// Bundles the page in ui/ into hashed assets; the native build embeds the result.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { defineConfig } from "vite";

const root = resolve(import.meta.dirname, "ui");
const settingsFile = process.env.UVO_SETTINGS_FILE || resolve(import.meta.dirname, "config/settings.json");
JSON.parse(readFileSync(settingsFile, "utf8")); // fail early on a broken settings file

// Modules that keep their own asset name (the rest are named after their file).
const namedChunks = {
  "core.js": "core",
  "preferences.js": "preferences",
  "diagnostics-context.js": "diagnostics-context",
  "startup-installer.js": "startup-installer",
};

export default defineConfig({
  root,
  base: "/",
  publicDir: resolve(import.meta.dirname, "ui/public"),
  logLevel: "warn",
  resolve: {
    alias: [{ find: /^.*\/config\/settings\.json$/, replacement: settingsFile }],
  },
  build: {
    outDir: process.env.UVO_UI_OUT || resolve(import.meta.dirname, "build/ui-dist"),
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: true },
    reportCompressedSize: false,
    chunkSizeWarningLimit: 4096,
    rollupOptions: {
      input: resolve(root, "index.html"),
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
        manualChunks(id) {
          const file = id.split("/").pop();
          if (id.startsWith(root + "/") && namedChunks[file]) return namedChunks[file];
          // Each part of the hardware-address prefix table stays an asset of its own.
          if (id.startsWith(root + "/shared/") && /^mac-prefixes-\d+\.js$/.test(file)) return file.slice(0, -3);
          return undefined;
        },
      },
    },
  },
});
