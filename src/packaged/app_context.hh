#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "packaged/assets.hh"

namespace uvo {

struct WindowConfig {
  std::string label;
  std::string page;  // path of the packaged page the window opens
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
};

// Everything the shell is built from; nothing of it is read from disk at run time.
struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string content_security_policy;
  std::vector<std::string> open_url_allow_list;
  std::vector<WindowConfig> windows;
  std::span<const EmbeddedAsset> assets;
};

// The packaged context of this build.
AppContext build_app_context();

// Hides the window labelled `main`; answers whether there was one.
bool hide_main_window(AppContext& context);

// The allow-list of the URL opener: `*` is any run of characters, `[?]` a literal question mark.
bool matches_url_pattern(std::string_view pattern, std::string_view url);
bool url_allowed(const AppContext& context, std::string_view url);

}  // namespace uvo
