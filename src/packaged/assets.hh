#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace uvo {

// One file of the page, stored Brotli-compressed in the executable.
struct EmbeddedAsset {
  const char* path;  // address path, beginning with "/"
  const unsigned char* data;
  std::size_t size;           // compressed
  std::size_t original_size;  // decompressed
};

struct ServedAsset {
  std::string mime;
  std::string body;
};

std::string_view mime_type_for(std::string_view path);

// Looks up an address path ("/" serves the page) and answers its decompressed bytes.
std::optional<ServedAsset> serve_asset(std::span<const EmbeddedAsset> table, std::string_view path);

// The table generated from the page build; linked in by the programs that serve the page.
std::span<const EmbeddedAsset> embedded_assets();

}  // namespace uvo
