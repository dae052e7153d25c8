#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hh"
#include "storage/json_values.hh"

namespace uvo {

// Relative "/"-separated paths of a dataset: each segment non-empty, no leading full stop, no
// trailing full stop or space, none of \ : * ? " < > |, no control character, no reserved name.
bool is_safe_relative_path(std::string_view path);
bool is_reserved_device_name(std::string_view text);
bool is_record_path(std::string_view path);
bool is_allowed_data_path(std::string_view path);
inline bool is_data_path(std::string_view path) { return is_record_path(path) || is_allowed_data_path(path); }

Result<void> check_data_name(std::string_view name);
Result<std::string> record_file_stem(std::string_view name);

std::string hex_lower(std::string_view bytes);

// "prefs/profil-<name>.json" or "prefs/profil~<hex>.json".
std::string profile_preferences_file(std::string_view name);

// "notifications/<id>.json", or "uvo-i18n:diagnostic.invalidNotificationId".
Result<std::string> notification_file(std::string_view id);

// "measures/<folder>/<time>.json" for a weigh-in, resolving profile names against `profiles`.
Result<std::string> weigh_in_file_path(const Json& measurement, const Json& profiles);

// A text of 36 characters that parses as a UUID (8-4-4-4-12 hexadecimal, either case).
bool is_uuid_text(const Json& value);

}  // namespace uvo
