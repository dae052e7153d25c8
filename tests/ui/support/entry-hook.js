// Module hook for the entry module's tests: its stylesheet is an empty module, and its boot module
// runs whatever the test puts into globalThis.uvoTestBoot, afresh for every copy of the entry, which
// it names (a copy of an earlier test may still be loading when the next test sets its own). The
// build's settings name a loopback account server, whatever the committed settings say.
export async function resolve(specifier, context, nextResolve) {
  const resolved = await nextResolve(specifier, context);
  const copy = context.parentURL?.match(/\/ui\/index\.js(\?entry=\d+)$/)?.[1];
  if (copy && resolved.url.endsWith("/ui/bootstrap.js")) return { ...resolved, url: resolved.url + copy };
  return resolved;
}

export async function load(url, context, nextLoad) {
  if (url.endsWith("/ui/styles.css")) return { format: "module", shortCircuit: true, source: "" };
  if (url.endsWith("/ui/build-settings.js")) {
    const source = `import settings from "../config/settings.json" with { type: "json" };
export default { ...settings, accountServerOrigin: "http://127.0.0.1:47810" };`;
    return { format: "module", shortCircuit: true, source };
  }
  if (/\/ui\/bootstrap\.js(\?entry=\d+)?$/.test(url)) {
    return { format: "module", shortCircuit: true, source: "await globalThis.uvoTestBoot?.(new URL(import.meta.url).search);" };
  }
  return nextLoad(url, context);
}
