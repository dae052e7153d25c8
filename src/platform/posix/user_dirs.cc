/*
 * Works out the per-user folders from environment variables, with the password database as the
 * last resort. The public functions differ only in the variable and default they pass to xdg,
 * which asks home only when its own variable is unset or not absolute. Paths are only composed
 * here; none is created or checked for existence.
 */
#include "platform/user_dirs.hh"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace uvo {
namespace {

std::optional<std::filesystem::path> home() {
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') return std::filesystem::path(h);
  // Reached when HOME is unset or relative. The entry lives in storage that getpwuid may reuse, so
  // the path copies it immediately.
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/')
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

// The XDG rule: a set, absolute variable wins; otherwise the default under the home folder.
std::optional<std::filesystem::path> xdg(const char* variable, const char* fallback) {
  if (const char* v = std::getenv(variable); v != nullptr && v[0] == '/') return std::filesystem::path(v);
  if (auto h = home()) return *h / fallback;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> user_data_home() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> user_state_home() { return xdg("XDG_STATE_HOME", ".local/state"); }
std::optional<std::filesystem::path> user_cache_home() { return xdg("XDG_CACHE_HOME", ".cache"); }

}  // namespace uvo
