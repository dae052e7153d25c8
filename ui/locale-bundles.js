// The language bundles: one module per language in locales/, named after its tag (locales/fr-FR.js),
// whose default export maps every key of the English (United Kingdom) table to that language's text.
// The build turns each file into an asset of its own, fetched only when its language is in use.
// Outside the build (node) there is no glob, hence no bundle.
export function bundleLoaders() {
  try {
    return import.meta.glob("./locales/*.js");
  } catch {
    return {};
  }
}
