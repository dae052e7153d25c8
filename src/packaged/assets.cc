/*
 * Finds a request path in the embedded table and answers its decompressed body with a MIME type
 * taken from the extension. An unknown path and a failed decompression both answer nullopt, so a
 * caller cannot tell them apart.
 */
#include "packaged/assets.hh"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace uvo {

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
      {".md", "text/markdown; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".map", "application/json"},
  }};
  // Cutting at the last slash first keeps a dot in a folder name from counting: /v1.2/LICENSE has
  // no extension, while /app.min.js gives .js. The comparison is case-sensitive, so .PNG falls
  // through to plain text.
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    auto ext = name.substr(dot);
    for (const auto& [suffix, type] : types)
      if (ext == suffix) return type;
  }
  return "text/plain; charset=utf-8";  // licence texts have no extension
}

std::optional<ServedAsset> serve_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& asset : table) {
    if (path != asset.path) continue;
    std::string body(asset.original_size, '\0');
    // In: the buffer's capacity; out: the bytes written. A shorter result is refused too, as the
    // body would end in zero bytes.
    std::size_t decoded = body.size();
    if (BrotliDecoderDecompress(asset.size, asset.data, &decoded, reinterpret_cast<uint8_t*>(body.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != asset.original_size)
      return std::nullopt;
    return ServedAsset{std::string(mime_type_for(path)), std::move(body)};
  }
  return std::nullopt;
}

}  // namespace uvo
