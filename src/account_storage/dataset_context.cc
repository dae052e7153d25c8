/*
 * Tells which dataset is in use and what it holds, and checks that a request is bound to that
 * dataset. The installation record is the source for the first, the files for the second.
 * Summaries keep the receipt time of each weigh-in file in a process-wide cache under a mutex, and
 * compare file stamps to decide what to read again. The commands that change something load the
 * record under the data folder guard, edit it in memory, store it and answer with a freshly read
 * context.
 */
#include "account_storage/dataset_context.hh"

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "account_storage/data_folder.hh"
#include "account_storage/installation.hh"
#include "common/recently_used.hh"
#include "common/times.hh"
#include "common/unicode.hh"
#include "installation_lock.hh"
#include "platform/file_system.hh"
#include "storage/files.hh"
#include "storage/json_form.hh"
#include "storage/record_walk.hh"

namespace uvo {
namespace {

namespace pf = platform;

// What the summary needs of one weigh-in file.
struct MeasureFacts {
  // A blank stamp, with inode 0, marks facts that must be read again at the next walk.
  pf::FileStamp stamp;
  std::string time;   // its receipt time in the summary's form, empty when unknown
  unsigned walk = 0;  // the last walk that met the file
};
using MeasureFactsByPath = std::unordered_map<std::string, MeasureFacts>;

// The facts of each dataset's weigh-in files as last read in this process, so that a summary
// reads again only the files that changed since (a file that changes gets another stamp). A file
// changed too recently for its stamp to tell a later change is read at every summary until it
// settles.
std::mutex facts_mutex;
// Losing an entry costs no more than a new reading, as everything in it comes from the files.
RecentlyUsed<MeasureFactsByPath> facts_by_dataset(8);  // guarded by facts_mutex

// State of one pass over a dataset's weigh-ins. `known` refers into the shared cache, so the value
// may be used only while `facts_mutex` is held.
struct Walk {
  MeasureFactsByPath& known;
  unsigned number;
  // Views of `time` strings held in `known`, not copies. They stay valid while entries are added,
  // as map nodes do not move, but not once the entry they point into is erased or read anew.
  std::string_view from, to;
  std::uint64_t count = 0;
  int64_t now_ns = 0;
};

// Leaves `walk` at 0; the caller marks the entry. A missing, non-text or unparsable time is no
// error: the file counts, but without a date.
Result<MeasureFacts> read_facts(const fs::path& p, const pf::FileStamp& stamp) {
  MeasureFacts facts{stamp, {}};
  auto facts_from = [&](const std::optional<std::string>& received) {
    if (received)
      if (auto time = times::parse_rfc3339_time(*received)) facts.time = times::format_rfc3339_ms(*time);
    return facts;
  };
  // The member is read without building the record; a text the validating reader refuses is
  // parsed whole, for its error or for what the JSON reader makes of it.
  auto bytes = read_data_file(p);
  if (!bytes) return std::move(bytes).take_error();
  // The file was listed but is gone by now. This is an error, so that the summary does not
  // silently count one file fewer.
  if (!bytes->has_value()) return error("Measurement disappeared.");
  if (unicode::is_valid_utf8(**bytes))
    if (auto read = top_level_strings(skip_byte_order_marks(**bytes), {"receivedAt"}))
      return facts_from(read->strings[0]);
  auto record = parse_json_document(**bytes);
  if (!record) return std::move(record).take_error();
  const Json& value = *record;
  std::optional<std::string> received;
  // A record that is not an object has no receipt time, yet is still a valid reading.
  if (value.is_object())
    if (auto it = value.find("receivedAt"); it != value.end() && it->is_string()) received = it->get<std::string>();
  return facts_from(received);
}

// The weigh-ins are the files the load takes (the record walk), each counted.
Result<void> walk_measures(const fs::path& dataset, Walk& walk) {
  return walk_record_entries(
      dataset, "measures", true,
      [&](RecordEntry&& entry) -> Result<void> {
        // A file that vanished stops the walk. Any other failure to get a stamp leaves a blank
        // one, so the file is read at this walk and the next.
        if (entry.stamp_error == std::errc::no_such_file_or_directory)
          return file_error(entry.path, "Measurement disappeared.");
        const pf::FileStamp stamp = entry.stamp_error ? pf::FileStamp{} : entry.stamp;
        // The path may have been moved into the map's key, so from here on it is taken from
        // `it->first`.
        auto [it, added] = walk.known.try_emplace(std::move(entry.path));
        MeasureFacts& facts = it->second;
        // Read when the file is new, has no usable stamp or has changed; otherwise the remembered
        // time serves and the file is not opened.
        if (added || stamp.inode == 0 || !(facts.stamp == stamp)) {
          auto read = read_facts(dataset / it->first, stamp);
          if (!read) {
            // The error is built before the entry is erased, because it uses the path stored
            // there. Left in place, an entry added just now would look known without having been
            // read.
            Error failure = file_error(it->first, read.error());
            walk.known.erase(it);
            return failure;
          }
          facts = std::move(*read);
          // Keeps the time for this summary but blanks the stamp, which forces another reading
          // next time.
          if (!stamp.settled(walk.now_ns)) facts.stamp = pf::FileStamp{};
        }
        // Marks the entry as met; entries with an older number are dropped after the walk.
        facts.walk = walk.number;
        ++walk.count;
        if (facts.time.empty()) return {};
        // Both ends start empty, so the first dated file sets both and later ones move one at
        // most. Plain text comparison serves because all times were written by the same formatter.
        if (walk.from.empty() || facts.time < walk.from) walk.from = facts.time;
        if (walk.to.empty() || facts.time > walk.to) walk.to = facts.time;
        return {};
      },
      [](const std::string& path) -> Result<void> { return file_error(path, "Unexpected measurement symlink."); });
}

// A missing folder and one that cannot be listed both count as empty.
bool lists_something(const fs::path& dir) {
  if (!directory_exists(dir)) return false;
  std::vector<pf::DirEntry> entries;
  return !pf::list_directory(dir, entries) && !entries.empty();
}

Outcome answer(Result<Json> result) { return Outcome::from(std::move(result)); }

// The key must be present, which `load_installation_settings` ensures; a null there means that
// nobody is signed in.
std::optional<std::string> active_account(const Json& settings) {
  const Json& active = settings["activeAccountId"];
  if (active.is_string()) return active.get<std::string>();
  return std::nullopt;
}

}  // namespace

Result<Json> dataset_summary(const fs::path& dataset) {
  // Held for the whole summary: the walk edits the cached map in place and keeps views into it,
  // and the counter below is shared too.
  std::lock_guard lock(facts_mutex);
  // Normalised, so that `data/./local` and `data/local` share one cache entry.
  MeasureFactsByPath& known = facts_by_dataset[dataset.lexically_normal().string()];
  static unsigned walks = 0;
  // The number starts at 1 and grows with each summary, so it differs from the 0 of facts just
  // read and from the marks of the previous walk.
  Walk walk{known, ++walks};
  walk.now_ns = pf::stamp_clock_now_ns();
  const fs::path measures = dataset / "measures";
  std::error_code ec;
  const auto kind = pf::link_kind(measures, ec);
  if (!ec && kind == pf::EntryKind::link) return file_error("measures", "Unexpected measurement symlink.");
  // A missing `measures` folder is no error and gives a count of 0 with null times.
  if (!ec && kind != pf::EntryKind::missing) UVO_TRY(walk_measures(dataset, walk));
  // The least and the greatest time in byte order, as sorting them gives.
  const Json from = walk.from.empty() ? Json() : Json(std::string(walk.from));
  // Both times are copied into JSON before the next step erases entries, after which the views
  // could dangle.
  const Json to = walk.to.empty() ? Json() : Json(std::string(walk.to));
  // Only the files of this walk are kept: a removed one is forgotten.
  std::erase_if(known, [&](const auto& entry) { return entry.second.walk != walk.number; });

  // The preferences are read only if there are no weigh-ins, profiles or devices; then a non-empty
  // `pending` list is enough for the dataset to count as holding data.
  bool has_data = walk.count > 0 || lists_something(dataset / "profiles") || lists_something(dataset / "devices");
  if (!has_data) {
    auto global = load_json_file(dataset / "prefs" / "global.json");
    if (!global) return file_error("prefs/global.json", global.error());
    if (global->has_value() && (*global)->is_object()) {
      auto pending = (*global)->find("pending");
      has_data = pending != (*global)->end() && pending->is_array() && !pending->empty();
    }
  }
  return Json{{"count", walk.count}, {"from", from}, {"to", to}, {"hasData", has_data}};
}

// Locked before the load and until the summary is made, so that the record and the local files
// belong together.
Result<Json> dataset_context(const fs::path& root) {
  auto lock = acquire_installation_lock(root);
  if (!lock) return std::move(lock).take_error();
  auto settings = load_installation_settings(root);
  if (!settings) return std::move(settings).take_error();
  const Json& s = *settings;
  const auto active = active_account(s);
  const bool mode = s["accountModeEnabled"].get<bool>();
  // Three cases: account A active gives `datasetId` A; no account with the mode off gives `local`;
  // no account with the mode on is locked and gives null.
  const bool locked = mode && !active;

  bool ready = false;
  if (active)
    for (const auto& id : s["syncReadyAccountIds"])
      if (id == *active) ready = true;
  // This summary is of `local` even while an account is active, and of an empty dataset once
  // `local` has moved to the backups.
  auto summary = dataset_summary(lock->root() / "local");
  if (!summary) return std::move(summary).take_error();

  Json context{{"activeAccountId", s["activeAccountId"]},
               {"accountModeEnabled", mode},
               {"locked", locked},
               {"datasetId", locked ? Json() : Json(active.value_or("local"))},
               {"datasetGeneration", s["datasetGeneration"]},
               {"syncReady", ready},
               {"localSummary", std::move(*summary)}};
  if (active)
    if (auto it = s["syncRevisions"].find(*active); it != s["syncRevisions"].end() && it->is_string())
      context["syncRevision"] = *it;
  return context;
}

// Loads the record first, which also settles interrupted swaps, so the directory answered is the
// one in use after that.
Result<fs::path> resolve_dataset(const fs::path& root, const std::optional<std::string>& dataset_id,
                                 const std::optional<std::uint64_t>& dataset_generation) {
  auto settings = load_installation_settings(root);
  if (!settings) return std::move(settings).take_error();
  const Json& s = *settings;
  const auto active = active_account(s);
  if (s["accountModeEnabled"].get<bool>() && !active) return error("dataset_locked");
  const std::string expected = active.value_or("local");
  // An absent identifier passes this test and is dealt with below.
  if (dataset_id && *dataset_id != expected) return error("dataset_changed");
  if (dataset_generation && *dataset_generation != s["datasetGeneration"].get<std::uint64_t>())
    return error("dataset_changed");
  // With the local dataset both values may be absent; with an account, an identifier without a
  // generation is refused as well.
  if (active && (!dataset_id || !dataset_generation)) return error("dataset_changed");

  const fs::path dir = active ? root / "accounts" / *active : root / "local";
  UVO_TRY(ensure_no_symlink(dir));
  // An account's folder is not created here: an empty one would pass for the user's data. `local`
  // does get created, through its subfolders below.
  if (active && !directory_exists(dir)) return error("The selected account dataset is missing.");
  for (const char* sub : {"profiles", "devices", "measures"})
    if (auto made = ensure_directories(dir / sub); !made) return file_error(sub, made.error());
  return dir;
}

Outcome get_dataset_context() {
  return answer(with_data_folder([](const fs::path& root) { return dataset_context(root); }));
}

// `accountModeEnabled` is left as it is, so after an account was active the context comes back
// locked and not on the local dataset.
Outcome logout_dataset() {
  return answer(with_data_folder([](const fs::path& root) -> Result<Json> {
    auto settings = load_installation_settings(root);
    if (!settings) return std::move(settings).take_error();
    Json& s = *settings;
    s["activeAccountId"] = nullptr;
    const auto generation = s["datasetGeneration"].get<std::uint64_t>();
    // Returns before the store, so the record on disk keeps its account although the copy in
    // memory has already lost it.
    if (generation == std::numeric_limits<std::uint64_t>::max()) return error("Dataset generation overflow.");
    s["datasetGeneration"] = generation + 1;
    UVO_TRY(store_installation_settings(root, s));
    return dataset_context(root);
  }));
}

Outcome confirm_dataset_sync(const std::string& account_id, const std::string& dataset_id,
                             std::uint64_t dataset_generation) {
  // Needs no record, so it is settled before the data folder is locked.
  if (account_id != dataset_id) return Outcome::error("dataset_changed");
  return answer(with_data_folder([&](const fs::path& root) -> Result<Json> {
    // Held from the binding check to the store, so that the record which is changed is the one
    // that was checked.
    auto lock = acquire_installation_lock(root);
    if (!lock) return std::move(lock).take_error();
    // Called for its check; the directory it answers is not used, though its subfolders are
    // created on the way.
    auto dataset = resolve_dataset(root, dataset_id, dataset_generation);
    if (!dataset) return std::move(dataset).take_error();
    // Erasing the account's revision is the whole confirmation: the context answered below no
    // longer has `syncRevision`. Without a stored revision the erase does nothing.
    auto settings = load_installation_settings(root);
    if (!settings) return std::move(settings).take_error();
    (*settings)["syncRevisions"].erase(account_id);
    UVO_TRY(store_installation_settings(root, *settings));
    return dataset_context(root);
  }));
}

Outcome mark_dataset_sync_ready(const std::string& account_id) {
  return answer(with_data_folder([&](const fs::path& root) -> Result<Json> {
    auto settings = load_installation_settings(root);
    if (!settings) return std::move(settings).take_error();
    Json& s = *settings;
    // Only the account in use can be marked; with nobody signed in the comparison fails too. The
    // generation is neither checked nor raised.
    if (active_account(s) != account_id) return error("dataset_changed");
    Json& ready = s["syncReadyAccountIds"];
    // Marking twice leaves a single entry.
    if (std::find(ready.begin(), ready.end(), Json(account_id)) == ready.end()) ready.push_back(account_id);
    UVO_TRY(store_installation_settings(root, s));
    return dataset_context(root);
  }));
}

}  // namespace uvo
