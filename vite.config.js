// Bundles the page in ui/ into hashed assets; the native build embeds the result.
import { readFileSync } from "node:fs";
import { relative, resolve, sep } from "node:path";
import { defineConfig } from "vite";

const root = resolve(import.meta.dirname, "ui");
const settingsFile = process.env.UVO_SETTINGS_FILE || resolve(import.meta.dirname, "config/settings.json");
const settings = JSON.parse(readFileSync(settingsFile, "utf8")); // fail early on a broken settings file

// The account server receives passwords and bearer tokens: plain HTTP only to this machine.
const origin = settings.accountServerOrigin;
if (typeof origin !== "string" || !/^https:\/\/.|^http:\/\/(127\.0\.0\.1|\[::1\]|localhost)(:[0-9]+)?$/.test(origin)) {
  throw new Error(
    `${settingsFile}: accountServerOrigin ${JSON.stringify(origin)} must begin with https://, ` +
      "or be http:// on 127.0.0.1, [::1] or localhost (with an optional port)",
  );
}

// Modules that keep their own asset name (the rest are named after their file).
const namedChunks = {
  "core.js": "core",
  "preferences.js": "preferences",
  "i18n.js": "preferences",
  "locale-bundles.js": "preferences",
  "diagnostics-context.js": "diagnostics-context",
  "startup-installer.js": "startup-installer",
};

// Test builds add the language bundles of another folder (UVO_EXTRA_LOCALES) to those of ui/locales.
function extraLocales(dir) {
  const bundles = resolve(root, "locale-bundles.js");
  const pattern = `${relative(root, resolve(dir)).split(sep).join("/")}/*.js`;
  return {
    name: "uvo-extra-locales",
    enforce: "pre",
    transform(code, id) {
      if (id !== bundles) return null;
      const glob = 'import.meta.glob("./locales/*.js")';
      if (!code.includes(glob)) throw new Error("locale-bundles.js no longer holds the locales glob");
      return code.replace(glob, `import.meta.glob(["./locales/*.js", ${JSON.stringify(pattern)}])`);
    },
  };
}

export default defineConfig({
  root,
  plugins: process.env.UVO_EXTRA_LOCALES ? [extraLocales(process.env.UVO_EXTRA_LOCALES)] : [],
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
        codeSplitting: {
          groups: [
            // Ahead of the named modules, so that the language bundles' loaders do not pull it in.
            { name: "preload-helper", test: /vite\/preload-helper/, priority: 1 },
            {
              debugName: "named modules",
              name(id) {
                const file = id.split("/").pop();
                if (id.startsWith(root + "/") && namedChunks[file]) return namedChunks[file];
                return undefined;
              },
            },
          ],
        },
      },
    },
  },
});
