#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hh"
#include "storage/json_values.hh"

// The decision tables of a save, as pure functions of what the page sent and what the disk holds.
// A null pointer stands for an absent value.
namespace uvo::save_rules {

enum class RecordAction { nothing, conflict, create, update_in_place, move };

// One profile or device record R with its previous version Q and its file D (path, record).
struct RecordFile {
  std::string_view path;
  const Json* record;
};
RecordAction decide_record(const Json& r, const Json* q, const std::optional<RecordFile>& d, std::string_view target);

// Equal apart from the case of ASCII letters.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

enum class FileAction { nothing, conflict, write, write_create, write_replace, remove };

// A notification: A in the new session, B in the previous one, D on disk.
FileAction decide_notification(const Json* a, const Json* b, const Json* d);

// A view preset.
FileAction decide_preset(const Json* a, const Json* b, const Json* d);

// A profile's display preferences (A is always present).
FileAction decide_profile_preferences(const Json& a, const Json* b, const Json* d);

// The global keys that live in prefs/global.json.
inline constexpr const char* global_keys[] = {"selectedProfile", "pending", "addressFilter", "anonymousPreferences",
                                              "languagePreference"};

// Merges the page's global keys (N against P) into the file's object C. Answers the object to
// write, none when nothing changes, or the configuration conflict.
Result<std::optional<Json>> merge_global_preferences(const Json& n, const Json& p, const Json& c);

inline constexpr std::string_view configuration_conflict = "uvo-i18n:diagnostic.aConfigurationHasBeenModifiedReload";

}  // namespace uvo::save_rules
