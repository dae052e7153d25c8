#pragma once

#include <string>
#include <string_view>

namespace uvo {

// The script the shell puts into the page's top frame before any page script runs: the command
// call, event delivery, and the link handler that sends new-window links to the system browser.
// Only messages that carry the run's token are taken as the page's.
std::string page_bridge_script(std::string_view handler_name, std::string_view token);

// A random per-run token (32 lower-case hexadecimal digits).
std::string random_token();

}  // namespace uvo
