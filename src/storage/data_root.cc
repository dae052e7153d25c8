/*
 * Decides where the program's data lives, going from an explicit setting through a search near the
 * program to the user's own folder. resolve_data_root returns at the first source that answers,
 * and the search accepts a candidate only if it has the expected contents and is private to the
 * user.
 */
#include "storage/data_root.hh"

#include <cstdlib>

#include "platform/file_system.hh"
#include "platform/process.hh"
#include "platform/user_dirs.hh"
#include "uvo_settings.hh"

namespace uvo {
namespace {

namespace pf = platform;

// An entry that cannot be examined counts as missing, so it never makes a folder match.
pf::EntryKind kind_of(const std::filesystem::path& p) {
  std::error_code ec;
  const auto kind = pf::target_kind(p, ec);
  return ec ? pf::EntryKind::missing : kind;
}

}  // namespace

bool looks_like_data_folder(const std::filesystem::path& folder) {
  const auto dir = [&](const char* name) { return kind_of(folder / name) == pf::EntryKind::directory; };
  const auto file = [&](const char* name) { return kind_of(folder / name) == pf::EntryKind::file; };
  if (dir("devices") && dir("measures") && dir("profiles")) return true;
  return dir("local") || dir("accounts") || file("installation.json") || file("migration.json");
}

std::optional<std::filesystem::path> find_data_folder_above(const std::filesystem::path& program) {
  std::filesystem::path folder = program.parent_path();
  while (!folder.empty()) {
    // For /opt/app/bin/uvo this tries /opt/app/bin/data, /opt/app/data, /opt/data and /data.
    const auto candidate = folder / "data";
    // A folder that someone else owns or may write into could have been planted there.
    if (looks_like_data_folder(candidate) && pf::private_to_user(candidate)) return candidate;
    const auto up = folder.parent_path();
    // The root is its own parent, so without this check the loop would never end; a relative path
    // ends at the empty parent instead.
    if (up == folder) break;
    folder = up;
  }
  return std::nullopt;
}

Result<std::filesystem::path> resolve_data_root() {
  if (const char* value = std::getenv("UVO_DATA_DIR"); value != nullptr && value[0] != '\0') {
    std::filesystem::path path(value);
    // A relative path would change meaning with the working directory; it is an error, not a
    // reason to try the next source.
    if (!path.is_absolute()) return error("UVO_DATA_DIR must be an absolute path.");
    return path;
  }
  if (auto program = pf::executable_path())
    if (auto found = find_data_folder_above(*program)) return *found;
  auto home = user_data_home();
  if (!home) return error("The user's application-data folder cannot be found.");
  return *home / settings::identifier / "data";
}

}  // namespace uvo
