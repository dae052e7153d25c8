#pragma once

#include <filesystem>
#include <optional>

namespace uvo {

// Per-user folders (on Linux the XDG base directories): roaming application data,
// local application state and cache. None when the user's home cannot be found.
std::optional<std::filesystem::path> user_data_home();
std::optional<std::filesystem::path> user_state_home();
std::optional<std::filesystem::path> user_cache_home();

}  // namespace uvo
