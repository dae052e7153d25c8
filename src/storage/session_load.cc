/*
 * Builds the session of a dataset from its files. The global preferences object is the base, onto
 * which the profiles, devices, presets, notifications and profile preferences are set, each read
 * from its own folder. The text load does this without the weigh-ins, moves records to their uuid
 * names, reads again if a move was recorded, and then splices the weigh-ins in as text, so that a
 * long history is not held as a tree. Files whose content does not fit their name are passed over,
 * while a file that cannot be read or parsed fails the whole load.
 */
#include <algorithm>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "common/uuid_parse.hh"
#include "runtime/thread.hh"
#include "storage/files.hh"
#include "storage/json_form.hh"
#include "storage/path_rules.hh"
#include "storage/record_walk.hh"
#include "storage/session_files.hh"
#include "transactions/journal.hh"

namespace uvo {
namespace {

namespace pf = platform;

// Text is accepted as it is, without being parsed as a date. A number must be whole and from 0 to
// 8640000000000000, both included. The JSON library keeps signed and unsigned integers as separate
// types, hence the two branches; a floating-point number is refused.
bool valid_notification_date(const Json& date) {
  if (date.is_string()) return true;
  if (date.type() == Json::value_t::number_unsigned) return date.get<uint64_t>() <= 8640000000000000ULL;
  if (date.type() == Json::value_t::number_integer) return date.get<int64_t>() >= 0 && date.get<int64_t>() <= 8640000000000000LL;
  return false;
}

bool is_kept_file(const pf::DirEntry& entry) {
  return entry.kind == pf::EntryKind::file && has_json_extension(entry.name);
}

// The folder's files sorted by name; an error names the folder.
Result<std::vector<pf::DirEntry>> list_named(const fs::path& dataset, const std::string& folder) {
  auto entries = list_directory_sorted(dataset / folder);
  if (!entries) return file_error(folder, entries.error());
  return entries;
}

// The file's JSON value, none when it is missing; an error names the file.
Result<std::optional<Json>> read_named(const fs::path& dataset, const std::string& path) {
  auto value = read_json_file(dataset / path);
  if (!value) return file_error(path, value.error());
  return value;
}

Result<Json> read_presets(const fs::path& dataset, const std::string& folder) {
  auto entries = list_named(dataset, folder);
  if (!entries) return std::move(entries).take_error();
  Json out = Json::array();
  for (const auto& entry : *entries) {
    if (!is_kept_file(entry)) continue;
    // Takes off the five characters of ".json".
    const std::string stem = entry.name.substr(0, entry.name.size() - 5);
    if (!uuid::has_uuid_shape(stem)) continue;
    auto value = read_named(dataset, folder + "/" + entry.name);
    if (!value) return std::move(value).take_error();
    // The file went away between the listing and the read: it counts as not there.
    if (!value->has_value()) continue;
    const Json& v = **value;
    // The id inside must equal the file name's stem, letter case included, so a preset copied
    // under another name does not appear a second time.
    if (member_or_null(v, "id") == Json(stem) && member_or_null(v, "name").is_string() &&
        member_or_null(v, "layout").is_object())
      out.push_back(v);
  }
  return out;
}

Result<Json> read_notifications(const fs::path& dataset) {
  auto entries = list_named(dataset, "notifications");
  if (!entries) return std::move(entries).take_error();
  Json out = Json::array();
  for (const auto& entry : *entries) {
    if (!is_kept_file(entry)) continue;
    auto value = read_named(dataset, "notifications/" + entry.name);
    if (!value) return std::move(value).take_error();
    if (!value->has_value()) continue;
    const Json& v = **value;
    const Json& id = member_or_null(v, "id");
    if (!id.is_string()) continue;
    auto file = notification_file(id.get_ref<const std::string&>());
    // The id must lead back to this very file. A save looks a notification up by its id, so one
    // stored under another name could not be found again.
    if (!file || *file != "notifications/" + entry.name) continue;
    if (!valid_notification_date(member_or_null(v, "date"))) continue;
    out.push_back(v);
  }
  return out;
}

// An empty list passes. One record without a valid uuid keeps its whole kind from being moved,
// because save_record_files answers such a record with an error, which would fail the load.
bool all_have_uuids(const Json& records) {
  if (!records.is_array()) return false;
  for (const auto& r : records)
    if (!is_uuid_text(member_or_null(r, "uuid"))) return false;
  return true;
}

}  // namespace

// The first file that exists is the answer, whole: the two are not merged, and an error on the
// first is returned without trying the second.
Result<Json> read_global_preferences(const fs::path& dataset) {
  for (const char* name : {"prefs/global.json", "interface.json"}) {
    auto value = read_named(dataset, name);
    if (!value) return std::move(value).take_error();
    if (value->has_value()) return std::move(**value);
  }
  return Json::object();
}

namespace {

// The session, with its weigh-ins or without them (then it has no `measurements`).
Result<Json> read_session_parts(const fs::path& dataset, bool with_measurements) {
  auto global = read_global_preferences(dataset);
  if (!global) return std::move(global).take_error();
  Json g = std::move(*global);
  // A file holding null counts as empty preferences; an array, text or number is an error.
  if (g.is_null()) g = Json::object();
  if (!g.is_object()) return error("uvo-i18n:diagnostic.invalidGlobalPreferences");
  // The answer's own members are built from their files; the preferences may hold stale ones.
  for (const char* own : {"profilePreferences", "viewPresets", "notifications", "profiles", "devices", "measurements"})
    g.erase(own);

  Json profiles = Json::array(), devices = Json::array(), measurements = Json::array();
  for (const char* kind : {"profiles", "devices", "measures"}) {
    // The weigh-ins come last in the list of kinds, so leaving the loop here skips nothing else.
    if (!with_measurements && std::string_view(kind) == "measures") break;
    Json& list = kind[0] == 'p' ? profiles : kind[0] == 'd' ? devices : measurements;
    UVO_TRY(visit_record_files_of(dataset, kind, [&](RecordText&& file) -> Result<void> {
      auto record = parse_record_file(file.path, file.text);
      if (!record) return std::move(record).take_error();
      list.push_back(std::move(*record));
      return {};
    }));
  }

  Json preferences = Json::object();
  for (const auto& profile : profiles) {
    const Json& name = member_or_null(profile, "name");
    // Preferences are looked up by profile name, so a profile without one brings none.
    if (!name.is_string() || name.get_ref<const std::string&>().empty()) continue;
    const std::string& text = name.get_ref<const std::string&>();
    auto value = read_named(dataset, profile_preferences_file(text));
    if (!value) return std::move(value).take_error();
    if (value->has_value()) preferences[text] = std::move(**value);
  }

  auto presets = read_presets(dataset, "prefs/measurements");
  if (!presets) return std::move(presets).take_error();
  auto details = read_presets(dataset, "prefs/measurement-details");
  if (!details) return std::move(details).take_error();
  auto notifications = read_notifications(dataset);
  if (!notifications) return std::move(notifications).take_error();

  g["profilePreferences"] = std::move(preferences);
  g["viewPresets"] = Json{{"measurements", std::move(*presets)}, {"details", std::move(*details)}};
  g["notifications"] = std::move(*notifications);
  g["profiles"] = std::move(profiles);
  g["devices"] = std::move(devices);
  if (with_measurements) g["measurements"] = std::move(measurements);
  return g;
}

// The load's first step: moves profiles and devices still stored under older file names to their
// uuid; true when it moved one (every file the moves change is journaled, so nothing recorded
// means unchanged files).
Result<bool> move_old_record_names(const fs::path& dataset, const Json& session) {
  bool moved = false;
  for (const char* kind : {"profiles", "devices"}) {
    if (!all_have_uuids(session[kind])) continue;
    // With the same session as new and previous there is no edit to write: what remains for
    // save_record_files to do is to bring a record's file to its uuid name.
    auto saved = save_record_files(dataset, session, session, kind, true);
    if (!saved) return std::move(saved).take_error();
    moved = moved || *saved;
  }
  return moved;
}

}  // namespace

Result<Json> read_session(const fs::path& dataset) { return read_session_parts(dataset, true); }

namespace {

// The weigh-ins, the bulk of a long history, joined as their files hold them (in the compact
// form), each checked by the JSON reader without being built; only a file that is not a plain
// object is parsed, for its error or for the value the writer makes of it. A long history is read
// by a few threads, each a stretch of the walk; the first failure in walk order is the answer.
Result<std::string> weigh_ins_text(const fs::path& dataset) {
  // The listing may have failed partway. The paths it did find are still read, and its own failure
  // is answered last, so that an error in an earlier file comes first.
  auto listed = list_record_paths_of(dataset, "measures");
  const auto& paths = listed.paths;
  struct Stretch {
    std::string text;
    std::optional<Error> failure;
    std::exception_ptr fault;
  };
  // hardware_concurrency may answer 0 when it does not know; the clamp makes that one thread, and
  // four is the most.
  const size_t threads = paths.size() < 1024 ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  std::vector<Stretch> stretches(threads);
  auto join_stretch = [&](size_t k) {
    Stretch& out = stretches[k];
    try {
      // Integer bounds that leave no gap or overlap: 1030 paths over 4 threads split at 0, 257,
      // 515, 772 and 1030. Each thread writes to its own stretch alone, so no lock is needed.
      for (size_t i = paths.size() * k / threads; i < paths.size() * (k + 1) / threads; ++i) {
        auto file = read_record_file(dataset, paths[i]);
        if (!file) {
          out.failure = std::move(file).take_error();
          return;
        }
        if (!out.text.empty()) out.text.push_back(',');
        const std::string_view body = skip_byte_order_marks(file->text);
        if (is_plain_json_object(body)) {
          append_compact_json(out.text, body);
          continue;
        }
        auto record = parse_record_file(file->path, file->text);
        if (!record) {
          out.failure = std::move(record).take_error();
          return;
        }
        // Invalid UTF-8 is replaced, where the library's default would throw.
        out.text += record->dump(-1, ' ', false, Json::error_handler_t::replace);
      }
    } catch (...) {
      // An exception leaving a thread's function would end the process; it is kept here and thrown
      // again by the caller after the join.
      out.fault = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  for (size_t k = 1; k < threads; ++k) helpers.push_back(spawn_thread("uvo-load", [&, k] { join_stretch(k); }));
  // The calling thread reads the first stretch itself, then waits for the others before it looks
  // at their results.
  join_stretch(0);
  for (auto& helper : helpers) helper.join();

  std::string text;
  for (auto& stretch : stretches) {
    if (stretch.fault) std::rethrow_exception(stretch.fault);
    if (stretch.failure) return std::move(*stretch.failure);
    if (stretch.text.empty()) continue;
    if (!text.empty()) text.push_back(',');
    text += stretch.text;
    // Swapping frees the stretch's memory at once; clear() could keep it until the end.
    std::string().swap(stretch.text);
  }
  if (listed.failure) return std::move(*listed.failure);
  return text;
}

}  // namespace

Result<std::string> load_session_text(const fs::path& dataset) {
  auto session = read_session_parts(dataset, false);
  if (!session) return std::move(session).take_error();
  auto moved = move_old_record_names(dataset, *session);
  if (!moved) return std::move(moved).take_error();
  // The moves changed files after the session was read, so it is read again.
  if (*moved) {
    session = read_session_parts(dataset, false);
    if (!session) return std::move(session).take_error();
  }
  std::string text = session->dump(-1, ' ', false, Json::error_handler_t::replace);
  // Lets the tree go before the weigh-ins are read, to keep the two from being in memory together.
  session = Json();
  text.pop_back();  // the closing brace
  // Without its brace, {"a":1} becomes {"a":1 and needs a comma; an empty object leaves a single
  // brace and needs none. The key cannot appear twice, because read_session_parts removed any
  // measurements from the preferences.
  text += text.size() > 1 ? ",\"measurements\":[" : "\"measurements\":[";
  auto weigh_ins = weigh_ins_text(dataset);
  if (!weigh_ins) return std::move(weigh_ins).take_error();
  text += *weigh_ins;
  text += "]}";
  return text;
}

Result<Json> load_language_preference_of(const fs::path& dataset) {
  auto global = read_global_preferences(dataset);
  if (!global) return std::move(global).take_error();
  const Json& language = member_or_null(*global, "languagePreference");
  // Anything but text is answered as null, not as an error.
  return language.is_string() ? language : Json();
}

}  // namespace uvo
