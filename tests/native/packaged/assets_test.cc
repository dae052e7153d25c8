/*
 * Serves embedded assets from a small table built in the test, picks MIME types from paths, and
 * matches addresses against an allow list of patterns. Texts are compressed with Brotli first, so
 * a lookup has to find the row and unpack it before the body can equal the original. The address
 * cases need no assets: they fill an AppContext with patterns and compare each verdict with a
 * table.
 */
#include "packaged/assets.hh"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <vector>

#include "packaged/app_context.hh"

namespace uvo {
namespace {

// The size variable goes in as the room in the buffer and comes out as the bytes written, so the
// buffer is cut to length only after the call.
std::vector<unsigned char> compress(const std::string& text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(Assets, RoundTripWithMimeTypes) {
  const std::string page = "<!doctype html><title>úVO</title>";
  const std::string module = "export const x = 1;\n";
  const std::string empty;
  // The table rows hold bare pointers into these vectors, so the vectors must stay alive and
  // unchanged while the table is used. Even the empty text compresses to a stream that is not
  // empty, hence e.size() beside an original size of 0.
  auto p = compress(page), m = compress(module), e = compress(empty);
  const EmbeddedAsset table[] = {
      {"/index.html", p.data(), p.size(), page.size()},
      {"/assets/index-abc123.js", m.data(), m.size(), module.size()},
      {"/legal/LICENSE", e.data(), e.size(), 0},
  };
  // The root path is answered with the row for /index.html.
  auto root = serve_asset(table, "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->body, page);
  EXPECT_EQ(root->mime, "text/html; charset=utf-8");
  auto js = serve_asset(table, "/assets/index-abc123.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->body, module);
  EXPECT_EQ(js->mime.rfind("text/javascript", 0), 0u);
  auto licence = serve_asset(table, "/legal/LICENSE");
  ASSERT_TRUE(licence);
  // An empty asset is still found: the result is set and its body is empty, unlike the missing
  // path below, which gives no result.
  EXPECT_EQ(licence->body, "");
  EXPECT_FALSE(serve_asset(table, "/assets/missing.js"));
  // Paths are compared as written. The dots are not resolved, though they would lead back to a row
  // that exists, and the leading slash is required.
  EXPECT_FALSE(serve_asset(table, "/index.html/../index.html"));
  EXPECT_FALSE(serve_asset(table, "index.html"));
}

TEST(Assets, MimeTypes) {
  EXPECT_EQ(mime_type_for("/assets/index-1.css"), "text/css; charset=utf-8");
  EXPECT_EQ(mime_type_for("/favicon.ico"), "image/x-icon");
  EXPECT_EQ(mime_type_for("/app-icons/uvo-192.png"), "image/png");
  EXPECT_EQ(mime_type_for("/manifest.webmanifest"), "application/manifest+json");
  EXPECT_EQ(mime_type_for("/legal/components.json"), "application/json");
  EXPECT_EQ(mime_type_for("/legal/COPYING.LESSER"), "text/plain; charset=utf-8");
}

TEST(UrlAllowList, PatternsOnTheWholeAddress) {
  AppContext context;
  context.open_url_allow_list = {
      "https://doi.org/*",
      "https://maker.example/uvo/privacy-policy[?]lang=*",
      "https://maker.example/uvo/delete-account[?]lang=*",
      "https://accounts.google.com/o/oauth2/v2/auth?*",
      "https://health.example/fact-sheets/obesity",
  };
  struct Case {
    const char* url;
    bool allowed;
  };
  // A star also matches nothing and runs across slashes, while the slash before it ends the host:
  // after doi.org the next character must be a slash, so doi.org.evil.example is refused. [?]
  // accepts only a real question mark, not the X in policyXlang. A pattern without a star must
  // match to the very end, so obesity?x fails.
  const Case cases[] = {
      {"https://doi.org/10.1093/ajcn/77.2.331", true},
      {"https://doi.org/", true},
      {"https://doi.org", false},
      {"https://doi.org.evil.example/10.1", false},
      {"http://doi.org/10.1", false},
      {"https://maker.example/uvo/privacy-policy?lang=fr-FR", true},
      {"https://maker.example/uvo/privacy-policy", false},
      {"https://maker.example/uvo/privacy-policyXlang=fr", false},
      {"https://maker.example/uvo/delete-account?lang=en", true},
      {"https://maker.example/uvo/other?lang=en", false},
      {"https://accounts.google.com/o/oauth2/v2/auth?client_id=x&state=y", true},
      {"https://accounts.google.com/o/oauth2/v2/token?x", false},
      {"https://health.example/fact-sheets/obesity", true},
      {"https://health.example/fact-sheets/obesity?x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_allowed(context, c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace uvo
