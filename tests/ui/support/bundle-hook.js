// Module hook for page tests: serves ui/locale-bundles.js as a module whose bundles are the ones a
// test puts into globalThis.uvoTestBundles (path to loader), since node has no build-time glob.
export async function load(url, context, nextLoad) {
  if (url.endsWith("/ui/locale-bundles.js")) {
    return {
      format: "module",
      shortCircuit: true,
      source: "export function bundleLoaders() { return globalThis.uvoTestBundles ?? {}; }",
    };
  }
  return nextLoad(url, context);
}
