/*
 * Decides which relative paths belong to a dataset and builds the file paths for preferences,
 * notifications and weigh-ins. A path is first checked segment by segment for characters and names
 * a file system may refuse, then its segments are matched against fixed folder layouts. The
 * builders turn names and ids into segments: a name must pass the data name check or is written in
 * hexadecimal, and an id must have the shape of a UUID. Failures are answered as errors with a
 * message key, not thrown.
 */
#include "storage/path_rules.hh"

#include <vector>

#include "common/times.hh"
#include "common/unicode.hh"
#include "common/uuid_parse.hh"
#include "transactions/file_names.hh"

namespace uvo {
namespace {

// Empty segments are kept, so "a//b" gives "a", "", "b" and a leading or trailing slash gives an
// empty end, which the segment check then refuses. The views point into the caller's text.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

bool is_safe_segment(std::string_view seg) {
  // The leading full stop test also refuses "." and "..", so no accepted path can climb out of its
  // folder by name.
  if (seg.empty() || seg.front() == '.' || seg.back() == '.' || seg.back() == ' ') return false;
  if (!unicode::is_valid_utf8(seg)) return false;
  for (size_t i = 0; i < seg.size(); ++i) {
    const auto c = static_cast<unsigned char>(seg[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F, the second range of control characters, are the bytes C2 80 to C2 9F in
    // UTF-8.
    if (c == 0xC2 && i + 1 < seg.size() && static_cast<unsigned char>(seg[i + 1]) <= 0x9F) return false;
    switch (c) {
      case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|': return false;
      default: break;
    }
  }
  // Only the part before the first full stop counts, so "con.json" and "nul.a.json" are refused
  // too.
  return !is_reserved_device_name(seg.substr(0, seg.find('.')));
}

// The profile reference folder of a uuid text, or the invalid-uuid error.
Result<std::string> uuid_folder(const Json& text) {
  // Lower case makes one uuid written in either case lead to one folder.
  if (!is_uuid_text(text)) return error("uvo-i18n:diagnostic.invalidProfileUuid");
  return unicode::ascii_lower(text.get_ref<const std::string&>());
}

}  // namespace

bool is_reserved_device_name(std::string_view text) {
  const std::string up = unicode::ascii_upper(text);
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  const std::string_view s = up;
  if (!(starts_with(s, "COM") || starts_with(s, "LPT"))) return false;
  const std::string_view rest = s.substr(3);
  if (rest.size() == 1) return rest[0] >= '1' && rest[0] <= '9';
  // The superscript digits take two bytes each in UTF-8, so the one-byte test above does not see
  // them. COM0 and COM10 are not reserved.
  return rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3";
}

bool is_safe_relative_path(std::string_view path) {
  for (auto seg : split(path))
    if (!is_safe_segment(seg)) return false;
  return true;
}

bool is_record_path(std::string_view path) {
  if (!is_safe_relative_path(path)) return false;
  const auto segs = split(path);
  if (segs.size() == 2 && segs[0] == "devices") return ends_with(segs[1], ".json");
  if (segs.size() == 2 && segs[0] == "profiles") {
    if (!ends_with(segs[1], ".json")) return false;
    const std::string_view stem = segs[1].substr(0, segs[1].size() - 5);
    // "profil-" is 7 characters, so at least one more must follow: "profiles/profil-a.json"
    // passes, "profiles/profil-.json" does not.
    return uuid::has_uuid_shape(stem) || (starts_with(stem, "profil-") && stem.size() > 7);
  }
  if (segs.size() == 3 && segs[0] == "measures") return ends_with(segs[2], ".json");
  return false;
}

bool is_allowed_data_path(std::string_view path) {
  if (!is_safe_relative_path(path)) return false;
  const auto segs = split(path);
  if (segs.size() == 1) return segs[0] == "session.json" || segs[0] == "transactions.index" || segs[0] == "interface.json";
  if (segs.size() == 2) {
    if (segs[0] == "prefs")
      return segs[1] == "global.json" ||
             ((starts_with(segs[1], "profil-") || starts_with(segs[1], "profil~")) && ends_with(segs[1], ".json"));
    if (segs[0] == "notifications") return ends_with(segs[1], ".json");
    // The name must parse as a transaction file name; a .json ending alone is not enough in these
    // three folders.
    if (segs[0] == "transactions" || segs[0] == "transactions.sent" || segs[0] == "transactions.incoming")
      return parse_transaction_file_name(segs[1]).has_value();
    return false;
  }
  if (segs.size() == 3)
    return segs[0] == "prefs" && (segs[1] == "measurements" || segs[1] == "measurement-details") &&
           ends_with(segs[2], ".json");
  return false;
}

Result<void> check_data_name(std::string_view name) {
  std::u32string chars;
  if (name.empty() || !unicode::decode(name, chars)) return error("uvo-i18n:diagnostic.incompatibleDataName");
  for (size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    const bool alnum = unicode::is_letter(c) || unicode::is_digit(c);
    // The first character must be a letter or digit; a space, hyphen or underscore may only
    // follow. "Ann-2" passes and "_ann" does not, which leaves stems with a leading underscore
    // free for the program's own use.
    if (i == 0 ? !alnum : !(alnum || c == U' ' || c == U'-' || c == U'_'))
      return error("uvo-i18n:diagnostic.incompatibleDataName");
  }
  return {};
}

Result<std::string> record_file_stem(std::string_view name) {
  UVO_TRY(check_data_name(name));
  std::string lower = unicode::to_lower(name);
  // "CON" becomes "_con". No other name can give that stem, since a checked name cannot begin with
  // an underscore.
  if (is_reserved_device_name(lower)) return "_" + lower;
  return lower;
}

std::string hex_lower(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The byte is taken as unsigned so that the shift and the index stay within 0 to 15; a negative
  // char would index before the table.
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

std::string profile_preferences_file(std::string_view name) {
  if (check_data_name(name).ok()) return "prefs/profil-" + std::string(name) + ".json";
  // The tilde keeps the two forms apart, so a plain name can never meet an encoded one. "a/b"
  // fails the name check and becomes "prefs/profil~612f62.json".
  return "prefs/profil~" + hex_lower(name) + ".json";
}

Result<std::string> notification_file(std::string_view id) {
  if (!uuid::has_uuid_shape(id)) return error("uvo-i18n:diagnostic.invalidNotificationId");
  return "notifications/" + std::string(id) + ".json";
}

bool is_uuid_text(const Json& value) {
  return value.is_string() && uuid::has_uuid_shape(value.get_ref<const std::string&>());
}

// The folder comes from the first of these that is a string: the embedded profile's uuid,
// profileUuid, the embedded profile's name. A uuid string of the wrong shape is an error and does
// not fall back to the next source.
Result<std::string> weigh_in_file_path(const Json& m, const Json& profiles) {
  std::string folder;
  const Json& profile = member_or_null(m, "profile");
  const Json& profile_uuid = member_or_null(m, "profileUuid");
  // The lookup also proves the key exists, which the [] below needs: on a const object the library
  // requires the key to be present.
  if (profile.is_object() && member_or_null(profile, "uuid").is_string()) {
    auto f = uuid_folder(profile["uuid"]);
    if (!f) return std::move(f).take_error();
    folder = std::move(*f);
  } else if (profile_uuid.is_string()) {
    auto f = uuid_folder(profile_uuid);
    if (!f) return std::move(f).take_error();
    folder = std::move(*f);
  } else if (profile.is_object() && member_or_null(profile, "name").is_string()) {
    const std::string& name = profile["name"].get_ref<const std::string&>();
    auto stem = record_file_stem(name);
    if (!stem) return std::move(stem).take_error();
    folder = std::move(*stem);
    const std::string lowered = unicode::to_lower(name);
    if (profiles.is_array()) {
      // The first profile with the same name, case ignored, decides. When its uuid is usable the
      // folder becomes that uuid; otherwise the name's stem stays, and later profiles of that name
      // are not tried.
      for (const auto& p : profiles) {
        const Json& pname = member_or_null(p, "name");
        if (!pname.is_string() || unicode::to_lower(pname.get_ref<const std::string&>()) != lowered) continue;
        if (auto f = uuid_folder(member_or_null(p, "uuid")); f.ok()) folder = std::move(*f);
        break;
      }
    }
  } else {
    // Cannot meet a folder made from a name, because the name check refuses a leading underscore.
    folder = "_sans-profil";
  }
  const Json& received = member_or_null(m, "receivedAt");
  if (!received.is_string()) return error("uvo-i18n:diagnostic.missingWeighInDate");
  auto instant = times::parse_rfc3339(received.get_ref<const std::string&>());
  if (!instant) return error("uvo-i18n:diagnostic.invalidWeighInDate");
  return "measures/" + folder + "/" + times::weigh_in_time_stem(*instant) + ".json";
}

}  // namespace uvo
