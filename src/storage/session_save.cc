/*
 * Applies a save to the files of a dataset, comparing the page's new and previous sessions with
 * what the disk holds. Both public forms become a SaveInput and meet in apply_save, which decides
 * the notifications first, then has save_records write the rest, and journals the notifications
 * last. save_records takes one of two routes: a session with a shorter list goes to deletion_save,
 * which sets files aside and can put them back, and another goes through the steps for records,
 * weigh-ins, presets and preferences in turn. A bool result tells whether a transaction was
 * recorded. The global preferences are guarded by a process-wide mutex.
 */
#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/times.hh"
#include "common/unicode.hh"
#include "common/uuid_parse.hh"
#include "platform/file_system.hh"
#include "platform/random_uuid.hh"
#include "storage/files.hh"
#include "storage/journaled_files.hh"
#include "storage/json_form.hh"
#include "storage/path_rules.hh"
#include "storage/record_walk.hh"
#include "storage/save_input.hh"
#include "storage/save_rules.hh"
#include "storage/session_files.hh"
#include "storage/weigh_in_finder.hh"
#include "transactions/journal.hh"

namespace uvo {
namespace {

namespace pf = platform;
using save_rules::FileAction;
using save_rules::RecordAction;

// Separates the parts of the error for a rollback that did not complete.
constexpr std::string_view dot = " \xC2\xB7 ";
constexpr std::string_view file_modified = "uvo-i18n:diagnostic.aFileHasBeenModifiedReload";
constexpr std::string_view file_exists = "uvo-i18n:diagnostic.aFileAlreadyExistsReloadThe";
constexpr std::string_view data_changed = "uvo-i18n:diagnostic.theDataHasChangedReloadThe";
constexpr std::string_view notification_changed = "uvo-i18n:diagnostic.theNotificationHasChangedReloadThe";
constexpr std::string_view poisoned = "poisoned lock: another task failed inside";

Error as_error(std::string_view text) { return error(std::string(text)); }

std::mutex global_preferences_mutex;
bool global_preferences_poisoned = false;  // guarded by global_preferences_mutex

// Holds the mutex while the global preferences are read, merged and written. The destructor marks
// them poisoned when it runs because of an exception; an error returned as a Result does not
// count. The body of the destructor runs before its members are destroyed, so the flag is set with
// the mutex still held. Once it is set, later saves in this process stop with the poisoned error
// when they reach the global preferences.
struct GlobalPreferencesLock {
  std::unique_lock<std::mutex> lock{global_preferences_mutex};
  // The count at entry, so that a lock taken while another exception is already unwinding does not
  // mistake that one for its own.
  int uncaught = std::uncaught_exceptions();
  ~GlobalPreferencesLock() {
    if (std::uncaught_exceptions() > uncaught) global_preferences_poisoned = true;
  }
};

// The identifier of a record that has no uuid: the name for a profile, the Bluetooth address for a
// device. None when it is missing or not text.
std::optional<std::string> fallback_key(const Json& record, std::string_view kind) {
  const Json& key = kind == "profiles" ? member_or_null(record, "name")
                                       : member_or_null(member_or_null(record, "bluetooth"), "address");
  if (key.is_string()) return key.get<std::string>();
  return std::nullopt;
}

// The uuid comes before the fallback, so a disk record that has one is indexed under it alone and
// is not found by its name or address.
std::optional<std::string> record_key(const Json& record, std::string_view kind) {
  const Json& id = member_or_null(record, "uuid");
  if (is_uuid_text(id)) return id.get<std::string>();
  return fallback_key(record, kind);
}

// A record moved from its file D to T: one batch of a create and a delete. False, with nothing
// changed, when T is taken.
Result<bool> move_record(const fs::path& dataset, const std::string& from, const std::string& to, const Json& r) {
  // The present bytes go into the plan as the content the delete expects to replace. A file that
  // has gone since the folder was read is an error, not an empty move.
  auto bytes = read_data_file(dataset / from);
  if (!bytes) return std::move(bytes).take_error();
  if (!bytes->has_value()) return error(system_error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
  auto create = transaction_operation(to, false, &r);
  if (!create) return std::move(create).take_error();
  auto remove = transaction_operation(from, true, nullptr);
  if (!remove) return std::move(remove).take_error();
  auto text = json_file_text(r);
  if (!text) return std::move(text).take_error();
  return record_journaled_change(dataset, {std::move(*create), std::move(*remove)},
                                 {{to, std::nullopt, std::move(*text), WriteMode::create_only},
                                  {from, std::move(*bytes), std::nullopt}});
}

// The record is borrowed from the session being saved, which must outlive the moves.
struct PlannedMove {
  std::string from, to;
  const Json* record;
};

// Records whose files hold each other's records (a ring of moves) written in place: one batch of
// updates, after which each file holds its own record.
Result<bool> write_ring_in_place(const fs::path& dataset, const std::vector<const PlannedMove*>& ring) {
  std::vector<Json> operations;
  std::vector<PlannedFile> files;
  // Say a.json holds record B and b.json holds record A. Neither can move, since each target
  // exists, but writing B into b.json and A into a.json puts both right. The set of files stays
  // the same, so nothing is deleted, and one batch keeps the two writes together: with only one of
  // them done, a record would be lost.
  for (const PlannedMove* m : ring) {
    auto bytes = read_data_file(dataset / m->to);
    if (!bytes) return std::move(bytes).take_error();
    auto op = transaction_operation(m->to, bytes->has_value(), m->record);
    if (!op) return std::move(op).take_error();
    auto text = json_file_text(*m->record);
    if (!text) return std::move(text).take_error();
    operations.push_back(std::move(*op));
    files.push_back({m->to, std::move(*bytes), std::move(*text), WriteMode::replace});
  }
  return record_journaled_change(dataset, operations, files);
}

// The moves of a load, each once its target is free: a target that another move empties waits for
// it, a ring of moves is written in place, and a record whose target stays taken is left in its
// file, from which it loads. So a load never fails for a taken name. True when it recorded a change.
Result<bool> move_records_at_load(const fs::path& dataset, std::vector<PlannedMove> moves) {
  bool recorded = false;
  while (!moves.empty()) {
    // Rebuilt on each pass, because the moves just made have freed their sources.
    std::unordered_map<std::string, size_t> by_source;
    for (size_t i = 0; i < moves.size(); ++i) by_source[moves[i].from] = i;
    std::vector<bool> done(moves.size(), false);
    bool progressed = false;
    for (size_t i = 0; i < moves.size(); ++i) {
      // With x to y and y to z waiting, the first pass moves y to z, since z is nobody's source,
      // and the second moves x to y.
      if (by_source.count(moves[i].to)) continue;
      auto moved = move_record(dataset, moves[i].from, moves[i].to, *moves[i].record);
      if (!moved) return std::move(moved).take_error();
      recorded = recorded || *moved;
      // Done even when the target was taken and nothing moved. Each pass therefore shortens the
      // list, which is what ends the outer loop.
      done[i] = progressed = true;
    }
    if (!progressed) {
      // Every target is another move's source: follow them from the first until one comes back.
      std::vector<size_t> path;
      std::unordered_map<size_t, size_t> at;
      // The walk ends because the moves are finite and each target is some move's source. `at`
      // remembers at which step a move was met.
      for (size_t i = 0; !at.count(i); i = by_source.at(moves[i].to)) {
        at[i] = path.size();
        path.push_back(i);
      }
      // The place in the path where the walk came back. With a to b, b to c and c to b, the path
      // is moves 0, 1, 2; the last one leads to move 1, so the ring is moves 1 and 2, and move 0
      // only led into it.
      const size_t start = at.at(by_source.at(moves[path.back()].to));
      std::vector<const PlannedMove*> ring;
      for (size_t k = start; k < path.size(); ++k) ring.push_back(&moves[path[k]]);
      auto written = write_ring_in_place(dataset, ring);
      if (!written) return std::move(written).take_error();
      recorded = recorded || *written;
      // The moves that led into the ring now meet a file that stays: their records stay too.
      for (size_t k = 0; k < path.size(); ++k) done[path[k]] = true;
    }
    std::vector<PlannedMove> left;
    for (size_t i = 0; i < moves.size(); ++i)
      if (!done[i]) left.push_back(std::move(moves[i]));
    moves = std::move(left);
  }
  return recorded;
}

struct DiskRecord {
  std::string path;
  Json record;
};

}  // namespace

Result<bool> save_record_files(const fs::path& dataset, const Json& n, const Json& p, std::string_view kind,
                               bool at_load) {
  // Indexes the files of the kind by the key of the record inside, then takes the records of N one
  // by one: finds the previous version and the file, lets decide_record choose, and carries the
  // choice out. Files are matched by content and not by name, which is how a record under an older
  // name is recognised.
  bool recorded = false;
  auto files = read_record_files_of(dataset, kind);
  if (!files) return std::move(files).take_error();
  std::vector<DiskRecord> disk;
  std::unordered_map<std::string, size_t> by_key;
  std::unordered_map<std::string, size_t> files_per_key;
  for (auto& file : *files) {
    auto record = parse_record_file(file.path, file.text);
    if (!record) return std::move(record).take_error();
    auto key = record_key(*record, kind);
    // A file whose record has neither a uuid nor a fallback key cannot be matched and is left as
    // it is.
    if (!key) continue;
    // When several files share a key the last one read is used; the count beside it lets a load
    // notice the clash.
    by_key[*key] = disk.size();
    ++files_per_key[*key];
    disk.push_back({std::move(file.path), std::move(*record)});
  }
  const Json& records = array_or_empty(n, std::string(kind).c_str());
  const Json& previous = array_or_empty(p, std::string(kind).c_str());
  std::unordered_map<std::string, size_t> records_per_uuid;
  std::vector<PlannedMove> moves;
  if (at_load)
    for (const auto& r : records)
      if (is_uuid_text(member_or_null(r, "uuid"))) ++records_per_uuid[r["uuid"].get<std::string>()];

  for (const auto& r : records) {
    if (!is_uuid_text(member_or_null(r, "uuid"))) return error("uvo-i18n:diagnostic.invalidRecordUuid");
    const std::string& id = r["uuid"].get_ref<const std::string&>();
    const auto fallback = fallback_key(r, kind);
    const Json* q = nullptr;
    for (const auto& candidate : previous) {
      const Json& cid = member_or_null(candidate, "uuid");
      // A previous record with a uuid is compared by it alone, so a renamed profile still finds
      // its earlier version. One without is compared by name or address.
      if (is_uuid_text(cid) ? cid.get_ref<const std::string&>() == id : fallback_key(candidate, kind) == fallback) {
        q = &candidate;
        break;
      }
    }
    const DiskRecord* d = nullptr;
    std::string d_key;
    // By uuid first. The fallback then reaches a file written before its record had a uuid, which
    // is indexed by name or address.
    if (auto it = by_key.find(id); it != by_key.end()) d = &disk[it->second], d_key = id;
    else if (fallback)
      if (auto fit = by_key.find(*fallback); fit != by_key.end()) d = &disk[fit->second], d_key = *fallback;
    // A record that shares its identifier with another file or record (one a peer may have
    // planted) is left where it is; moving it would meet the other one's file.
    if (at_load && (records_per_uuid[id] > 1 || (d && files_per_key[d_key] > 1))) continue;

    const std::string target = std::string(kind) + "/" + id + ".json";
    std::optional<save_rules::RecordFile> d_file;
    if (d) d_file = save_rules::RecordFile{d->path, &d->record};
    const RecordAction action = save_rules::decide_record(r, q, d_file, target);
    if (action == RecordAction::nothing) continue;
    if (action == RecordAction::conflict) return as_error(file_modified);
    // Checked only once something is to be written, so a record that needs no change does not fail
    // for its name.
    if (!is_record_path(target)) return error("uvo-i18n:diagnostic.incompatibleFileName");
    // Held back until all records have been seen: whether a target is free can depend on the other
    // moves.
    if (action == RecordAction::move && at_load) {
      moves.push_back({d->path, target, &r});
      continue;
    }
    if (action == RecordAction::move) {
      auto moved = move_record(dataset, d->path, target, r);
      if (!moved) return std::move(moved).take_error();
      // In a save, unlike a load, a target taken by another file stops everything.
      if (!*moved) return as_error(file_exists);
      recorded = true;
      continue;
    }
    const bool create = action == RecordAction::create;
    // An update goes to the path the file has now, which may differ from the target in letter
    // case. A create must not replace a file that appeared since the folder was read.
    auto written = write_journaled_record(dataset, create ? target : d->path, r,
                                          create ? WriteMode::create_only : WriteMode::replace);
    if (!written) return std::move(written).take_error();
    if (*written == JournaledWrite::refused) return as_error(file_exists);
    recorded = recorded || *written == JournaledWrite::recorded;
  }
  if (moves.empty()) return recorded;
  auto moved = move_records_at_load(dataset, std::move(moves));
  if (!moved) return std::move(moved).take_error();
  return recorded || *moved;
}

namespace {

// A missing key and a null one count as the same.
bool differs(const Json& n, const Json& p, const char* key) {
  return !json_equal(member_or_null(n, key), member_or_null(p, key));
}

// The weigh-ins whose previous version changed, written into the files that hold that version.
Result<bool> save_changed_weigh_ins(const fs::path& dataset, const std::vector<ItemVersions>& changed) {
  bool any = false;
  // Pairs that turn out equal need no file, and this check saves reading the whole history for
  // them.
  for (size_t i = 0; i < changed.size() && !any; ++i) any = !json_equal(*changed[i].after, *changed[i].before);
  if (!any) return false;
  auto files = read_record_files_of(dataset, "measures");
  if (!files) return std::move(files).take_error();
  // From a record's canonical text to the files that hold it. Equal weigh-ins share one queue.
  std::unordered_map<std::string, std::deque<std::string>> index;
  for (const auto& file : *files) {
    auto record = parse_record_file(file.path, file.text);
    if (!record) return std::move(record).take_error();
    index[canonical_json_text(*record)].push_back(file.path);
  }
  // Hands out each file once, so that two equal weigh-ins are never given the same one.
  auto take = [&](const Json& record) -> std::optional<std::string> {
    auto it = index.find(canonical_json_text(record));
    if (it == index.end() || it->second.empty()) return std::nullopt;
    std::string path = std::move(it->second.front());
    it->second.pop_front();
    return path;
  };
  std::vector<std::pair<std::string, const Json*>> plans;
  for (const auto& [after, before] : changed) {
    // Taken even for an unchanged pair, to use up its file. With equal weigh-ins in files 1 and 2
    // and only the second one edited, the first takes file 1 and leaves file 2 for the edit;
    // without this the edit would go into file 1.
    auto file = take(*before);
    if (json_equal(*after, *before)) continue;
    if (file) {
      plans.emplace_back(std::move(*file), after);
    } else if (!take(*after)) {
      return error("uvo-i18n:diagnostic.weighInChanged");
    }
  }
  bool recorded = false;
  // Writing starts only after each change has found its file, so a conflict is answered before any
  // weigh-in is touched.
  for (const auto& [path, record] : plans) {
    auto written = write_journaled_record(dataset, path, *record, WriteMode::replace);
    if (!written) return std::move(written).take_error();
    recorded = recorded || *written == JournaledWrite::recorded;
  }
  return recorded;
}

// Appended weigh-ins, each created at the path its profile and receipt time give it. A path is
// occupied when the file already there maps to it, or a weigh-in appended or changed in this save
// maps to it; only those are read, so the cost of a new weigh-in does not grow with the history.
Result<bool> save_new_weigh_ins(const fs::path& dataset, const Json& n, const std::vector<ItemVersions>& changed,
                                const std::vector<const Json*>& appended) {
  if (appended.empty()) return false;
  bool recorded = false;
  const Json& profiles = member_or_null(n, "profiles");
  std::unordered_set<std::string> occupied;
  // A changed weigh-in may map to a new path while its file keeps the old name, so looking at the
  // disk under that path would miss it.
  for (const auto& [after, before] : changed)
    if (!json_equal(*after, *before))
      if (auto path = weigh_in_file_path(*after, profiles)) occupied.insert(std::move(*path));
  auto is_occupied = [&](const std::string& path) -> Result<bool> {
    if (occupied.count(path)) return true;
    auto present = read_data_file(dataset / path);
    if (!present) return std::move(present).take_error();
    if (!present->has_value()) return false;
    auto record = parse_record_file(path, **present);
    if (!record) return std::move(record).take_error();
    auto other = weigh_in_file_path(*record, profiles);
    // A file whose record maps elsewhere does not make its name count as occupied.
    return other && *other == path;
  };
  // A long list (an import of a whole history) is written in batches; what was planned before a
  // failure is still written, as each file would have been on its own.
  JournalBatch batch(dataset);
  auto plan = [&]() -> Result<void> {
    for (const Json* added : appended) {
      const Json& m = *added;
      auto path = weigh_in_file_path(m, profiles);
      if (!path) return std::move(path).take_error();
      if (!is_record_path(*path)) return error("uvo-i18n:diagnostic.invalidWeighInPath");
      auto taken = is_occupied(*path);
      if (!taken) return std::move(taken).take_error();
      if (*taken) {
        // For the same path, meaning the same profile and receipt time, a manual weigh-in is a
        // conflict the user must see. One from another source is passed over and the list goes on.
        if (member_or_null(member_or_null(m, "device"), "source") == Json("manual")) return as_error(file_modified);
        continue;
      }
      // Noted before the write, since a batched file may not be on disk yet and a second weigh-in
      // for the same path would not see it.
      occupied.insert(*path);
      auto written = write_journaled_record(dataset, *path, m, WriteMode::create_only, &batch);
      if (!written) return std::move(written).take_error();
      // Writes out what has gathered so far, so that a long import does not hold all of its files
      // until the end.
      UVO_TRY(write_journal_batch_if_full(batch));
      recorded = recorded || *written == JournaledWrite::recorded;
    }
    return {};
  };
  UVO_TRY(write_planned_batch(batch, plan));
  return recorded;
}

// Goes through the ids of both lists, for each view in its own folder, and handles each id once
// with its new, previous and stored versions. An id found only in the previous list is a removal,
// one found only in the new list an addition.
Result<bool> save_view_presets(const fs::path& dataset, const Json& n, const Json& p) {
  bool recorded = false;
  const Json& np = member_or_null(n, "viewPresets");
  const Json& pp = member_or_null(p, "viewPresets");
  for (const auto& [view, folder] : {std::pair{"measurements", "prefs/measurements"},
                                     std::pair{"details", "prefs/measurement-details"}}) {
    const Json& na = array_or_empty(np, view);
    const Json& pa = array_or_empty(pp, view);
    // With a repeated id, the first preset of the list counts.
    auto first_with = [](const Json& list, const std::string& id) -> const Json* {
      for (const auto& preset : list)
        if (member_or_null(preset, "id") == Json(id)) return &preset;
      return nullptr;
    };
    std::set<std::string> handled;
    // The previous list goes first, so removals and edits are handled before additions.
    for (const Json* list : {&pa, &na}) {
      for (const auto& preset : *list) {
        const Json& id_value = member_or_null(preset, "id");
        if (!id_value.is_string() || !uuid::has_uuid_shape(id_value.get_ref<const std::string&>()))
          return error("uvo-i18n:diagnostic.invalidPresetId");
        const std::string& id = id_value.get_ref<const std::string&>();
        if (!handled.insert(id).second) continue;
        const Json* a = first_with(na, id);
        const Json* b = first_with(pa, id);
        if ((!a && !b) || (a && b && json_equal(*a, *b))) continue;
        const std::string path = std::string(folder) + "/" + id + ".json";
        auto d = read_json_file(dataset / path);
        if (!d) return std::move(d).take_error();
        const Json* dv = d->has_value() ? &**d : nullptr;
        const FileAction action = save_rules::decide_preset(a, b, dv);
        switch (action) {
          case FileAction::nothing: break;
          case FileAction::write_create:
          case FileAction::write_replace:
          case FileAction::write: {
            // When the disk had no file, the write may only create one: a file that appeared since
            // the read is refused and reported as a conflict.
            const auto mode = action == FileAction::write_create ? WriteMode::create_only : WriteMode::replace;
            // decide_preset answers a write only when the new session has the preset, so `a` is
            // not null here.
            auto written = write_journaled_record(dataset, path, *a, mode);
            if (!written) return std::move(written).take_error();
            if (*written == JournaledWrite::refused) return as_error(save_rules::configuration_conflict);
            recorded = recorded || *written == JournaledWrite::recorded;
            break;
          }
          case FileAction::remove:
            UVO_TRY(remove_journaled_file(dataset, path));
            recorded = true;
            break;
          case FileAction::conflict: return as_error(save_rules::configuration_conflict);
        }
      }
    }
  }
  return recorded;
}

// Names are compared through the keys of profilePreferences, not through the profiles. If the new
// session has no such object, every previous key counts as removed.
std::vector<std::string> removed_profile_names(const Json& n, const Json& p) {
  std::vector<std::string> names;
  const Json& pp = member_or_null(p, "profilePreferences");
  const Json& np = member_or_null(n, "profilePreferences");
  if (!pp.is_object()) return names;
  for (auto it = pp.begin(); it != pp.end(); ++it)
    if (!np.is_object() || !np.contains(it.key())) names.push_back(it.key());
  return names;
}

// Whatever is at the path counts, a folder included; a missing entry is an answer, while a failure
// to look is an error.
Result<bool> file_exists_at(const fs::path& path) {
  std::error_code ec;
  const auto kind = pf::link_kind(path, ec);
  if (ec) return error(system_error_text(ec));
  return kind != pf::EntryKind::missing;
}

Result<bool> remove_preferences_of_removed_names(const fs::path& dataset, const Json& n, const Json& p) {
  bool recorded = false;
  for (const auto& name : removed_profile_names(n, p)) {
    const std::string path = profile_preferences_file(name);
    bool kept = false;
    for (const auto& profile : array_or_empty(n, "profiles")) {
      const Json& pname = member_or_null(profile, "name");
      if (pname.is_string() &&
          save_rules::equal_ignoring_ascii_case(profile_preferences_file(pname.get_ref<const std::string&>()), path))
        kept = true;
    }
    if (kept) continue;
    auto exists = file_exists_at(dataset / path);
    if (!exists) return std::move(exists).take_error();
    if (!*exists) continue;
    UVO_TRY(remove_journaled_file(dataset, path));
    recorded = true;
  }
  return recorded;
}

// The files of a shorter kind that N no longer holds, appended to the deletion list in walk order.
// Every file of the kind must hold a record of P, and every record of N must be in one: the only
// change this accepts is the disappearance of records.
Result<void> doomed_of_kind(const std::vector<RecordText>& files, const std::string& folder, const Json& kept,
                            const Json& previous, std::vector<std::string>& doomed) {
  // How many times each record must still be found on disk, by canonical text; equal records are
  // counted, not merged.
  auto remaining = record_multiset(std::vector<Json>(kept.begin(), kept.end()));
  std::vector<Json> on_disk;
  for (const auto& file : files) {
    // In the full form the list holds the files of every kind, so those of other folders are
    // passed over.
    if (file.path.rfind(folder, 0) != 0) continue;
    auto record = parse_record_file(file.path, file.text);
    if (!record) return std::move(record).take_error();
    const std::string text = canonical_json_text(*record);
    // If N keeps one of two equal records, the first file read uses up the count and stays, and
    // the second is marked for deletion.
    if (auto it = remaining.find(text); it != remaining.end() && it->second > 0) --it->second;
    else doomed.push_back(file.path);
    on_disk.push_back(std::move(*record));
  }
  bool leftover = false;
  for (const auto& [text, count] : remaining) leftover = leftover || count > 0;
  // A count left over means that N holds a record no file has, such as one added or edited in the
  // same save. The second comparison catches files that changed, appeared or went away since the
  // page loaded them.
  if (leftover || record_multiset(on_disk) != record_multiset(std::vector<Json>(previous.begin(), previous.end())))
    return as_error(data_changed);
  return {};
}

// The files of the weigh-ins the change form names as removed, each found from its record, in walk
// order. A file that no longer holds its record (or is gone) is a conflict, as for a changed
// weigh-in; so is a weigh-in of a removed profile stored in its folder that the page did not know.
Result<void> doomed_weigh_ins(const fs::path& dataset, const SaveInput& in, std::vector<std::string>& doomed) {
  // The finder gets the previous profiles, because the new session no longer lists a removed one
  // whose weigh-ins must be found.
  WeighInFinder finder(dataset, member_or_null(*in.p, "profiles"));
  std::vector<std::string> found;
  for (const Json* record : in.removed_weigh_ins) {
    auto path = finder.take(*record);
    if (!path) return std::move(path).take_error();
    if (!*path) return as_error(data_changed);
    found.push_back(std::move(**path));
  }
  // For each profile that N dropped, asks whether its folder holds a weigh-in beyond those named.
  // Deleting the profile would otherwise leave that weigh-in behind without its owner.
  for (const auto& old : array_or_empty(*in.p, "profiles")) {
    const Json& id = member_or_null(old, "uuid");
    if (!is_uuid_text(id)) continue;
    bool kept = false;
    for (const auto& now : array_or_empty(*in.n, "profiles")) kept = kept || member_or_null(now, "uuid") == id;
    if (kept) continue;
    auto other = finder.holds_other_weigh_in_of(id.get<std::string>());
    if (!other) return std::move(other).take_error();
    if (*other) return as_error(data_changed);
  }
  // Both forms thus give their weigh-ins to the deletion in the same order.
  std::sort(found.begin(), found.end(), walk_order_less);
  doomed.insert(doomed.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return {};
}

// Moves the files of removed records aside, journals their deletion in one transaction, and puts
// them back on any failure. The kinds looked at are those that became shorter, and the weigh-ins
// whenever the profiles did: given whole, every stored file of such a kind is checked; named by
// the change form, only the removed weigh-ins' files are read.
Result<bool> deletion_save(const fs::path& dataset, const SaveInput& in) {
  // Works in four stages: list the files to delete, move them into a temporary folder, journal the
  // deletion, then clear up. Until the move begins an error can simply be returned. After the
  // folder exists, errors are kept in `status` instead, so that control reaches the code that puts
  // the files back.
  const Json& n = *in.n;
  const Json& p = *in.p;
  const bool profiles_shorter = is_shorter(n, p, "profiles");
  std::vector<std::string> doomed;
  std::vector<RecordText> files;
  if (in.whole_weigh_ins) {
    // Read once for all kinds; the change form reads below only the kinds it needs.
    auto all = read_record_files(dataset);
    if (!all) return std::move(all).take_error();
    files = std::move(*all);
  }
  for (const auto& [kind, folder] : {std::pair{"profiles", "profiles"}, std::pair{"devices", "devices"},
                                     std::pair{"measurements", "measures"}}) {
    const bool weigh_ins = std::string_view(kind) == "measurements";
    // Weigh-ins are also looked at when a profile went, since its own go with it.
    if (!(is_shorter(n, p, kind) || (weigh_ins && (profiles_shorter || in.weigh_ins_shorter)))) continue;
    if (weigh_ins && !in.whole_weigh_ins) {
      UVO_TRY(doomed_weigh_ins(dataset, in, doomed));
      continue;
    }
    if (!in.whole_weigh_ins) {
      auto of_kind = read_record_files_of(dataset, folder);
      if (!of_kind) return std::move(of_kind).take_error();
      files = std::move(*of_kind);
    }
    UVO_TRY(doomed_of_kind(files, std::string(folder) + "/", array_or_empty(n, kind), array_or_empty(p, kind), doomed));
  }
  for (const auto& name : removed_profile_names(n, p)) {
    const std::string path = profile_preferences_file(name);
    auto exists = file_exists_at(dataset / path);
    if (!exists) return std::move(exists).take_error();
    if (*exists) doomed.push_back(path);
  }

  auto temporary = make_temporary_directory(dataset);
  if (!temporary) return std::move(temporary).take_error();
  const fs::path tmp = *temporary;
  // The plan lets the next opening of the dataset put the files back, or finish the deletion
  // when its transaction was recorded, should this save be cut short.
  const std::string transaction = random_uuid();
  // The transaction id is chosen before anything moves and used again when the deletion is
  // journaled. Looking for that id in the journal is what tells a recovery whether to finish the
  // deletion or undo it.
  Json plan = {{"transaction", transaction}, {"paths", doomed}};
  auto planned = json_file_text(plan);
  Result<void> status;
  if (!planned) status = std::move(planned).take_error();
  if (status) {
    // The plan has to be in place before the first rename: files moved without it would have lost
    // the paths they came from.
    auto written = write_data_file(tmp / deletion_plan_file, *planned, WriteMode::create_only, true);
    if (!written) status = std::move(written).take_error();
  }
  size_t moved = 0;
  std::set<fs::path> folders;
  for (; status && moved < doomed.size(); ++moved) {
    // A file is stored under its index in the list, so the plan's paths are enough to put it back.
    // `moved` counts the renames that succeeded: if the third one fails it is 2, and the rollback
    // handles files 1 and 0.
    if (auto ec = pf::rename_no_replace(dataset / doomed[moved], tmp / std::to_string(moved))) {
      status = error(system_error_text(ec));
      break;
    }
    folders.insert((dataset / doomed[moved]).parent_path());
  }
  if (status) {
    // The folders on both sides of the renames are flushed before the deletion is journaled, so
    // that the journal does not get ahead of the files after a power cut.
    folders.insert(tmp);
    for (const auto& folder : folders)
      if (status) status = flush_folder(folder);
  }
  bool recorded = false;
  if (status) {
    // Preferences can still meet a conflict, so they are saved before the deletion is journaled,
    // while the files can be put back.
    auto saved = save_preferences(dataset, n, p);
    if (saved) recorded = *saved;
    else status = std::move(saved).take_error();
  }
  if (status) {
    std::vector<Json> operations;
    for (const auto& path : doomed) {
      auto op = transaction_operation(path, true, nullptr);
      if (!op) {
        status = std::move(op).take_error();
        break;
      }
      operations.push_back(std::move(*op));
    }
    if (status) {
      // All the deletions go into one transaction, under the id the plan names.
      auto journaled = record_transaction(dataset, operations, transaction);
      if (journaled) recorded = recorded || *journaled;
      else status = std::move(journaled).take_error();
    }
  }
  // The deletion is now recorded and the save has succeeded. What follows is tidying, and its
  // failures are ignored.
  if (status) {
    std::set<fs::path> prune;
    if (profiles_shorter) {
      for (const auto& old : array_or_empty(p, "profiles")) {
        const Json& name = member_or_null(old, "name");
        if (!name.is_string()) continue;
        bool still = false;
        // Compared by name, so the old folder of a renamed profile is considered too.
        for (const auto& now : array_or_empty(n, "profiles")) still = still || member_or_null(now, "name") == name;
        if (still) continue;
        const Json& id = member_or_null(old, "uuid");
        // A profile's weigh-ins may be in a folder named after its uuid in lower case or after its
        // name, so both are tried.
        if (is_uuid_text(id)) prune.insert(dataset / "measures" / unicode::ascii_lower(id.get_ref<const std::string&>()));
        if (auto stem = record_file_stem(name.get_ref<const std::string&>())) prune.insert(dataset / "measures" / *stem);
      }
    }
    if (profiles_shorter)
      for (const auto& path : doomed)
        if (path.rfind("measures/", 0) == 0 && std::count(path.begin(), path.end(), '/') == 2)
          prune.insert((dataset / path).parent_path());
    for (const auto& folder : prune) (void)pf::remove_empty_directory(folder);
    (void)remove_deletion_folder(tmp, doomed.size());
    return recorded;
  }

  std::optional<std::string> back_error;
  // Goes back from the last file moved. A file that meanwhile took the original place is not
  // overwritten, and one failure does not stop the others from being put back; the last error met
  // is the one reported.
  for (size_t i = moved; i-- > 0;)
    if (auto ec = pf::rename_no_replace(tmp / std::to_string(i), dataset / doomed[i])) back_error = system_error_text(ec);
  if (!back_error) {
    (void)remove_deletion_folder(tmp, doomed.size());
    return std::move(status).take_error();
  }
  // The temporary folder stays, with its plan and the files that could not return, for the
  // recovery to work from; the message gives both errors and the folder.
  return error(status.error() + "\nuvo-i18n:diagnostic.incompleteRollback" + std::string(dot) + *back_error +
               std::string(dot) + tmp.string());
}

}  // namespace

Result<bool> save_preferences(const fs::path& dataset, const Json& n, const Json& p) {
  bool recorded = false;
  const Json& np = member_or_null(n, "profilePreferences");
  const Json& pp = member_or_null(p, "profilePreferences");
  if (np.is_object()) {
    for (auto it = np.begin(); it != np.end(); ++it) {
      // An empty name belongs to no profile: the load skips such profiles as well.
      if (it.key().empty()) continue;
      // Null when the page did not know preferences for this name before, which
      // decide_profile_preferences treats differently from a changed value.
      const Json* b = pp.is_object() && pp.contains(it.key()) ? &pp[it.key()] : nullptr;
      const std::string path = profile_preferences_file(it.key());
      auto d = read_json_file(dataset / path);
      if (!d) return std::move(d).take_error();
      const auto action = save_rules::decide_profile_preferences(it.value(), b, d->has_value() ? &**d : nullptr);
      if (action == FileAction::nothing) continue;
      if (action == FileAction::conflict) return as_error(save_rules::configuration_conflict);
      auto written = write_journaled_record(
          dataset, path, it.value(), action == FileAction::write_create ? WriteMode::create_only : WriteMode::replace);
      if (!written) return std::move(written).take_error();
      if (*written == JournaledWrite::refused) return as_error(save_rules::configuration_conflict);
      recorded = recorded || *written == JournaledWrite::recorded;
    }
  }

  // Held from the read to the end of the write, so that two saves in this process cannot merge
  // into the same old content and lose one of the changes. The profile preferences above are
  // written outside it.
  GlobalPreferencesLock lock;
  if (global_preferences_poisoned) return as_error(poisoned);
  auto current = read_global_preferences(dataset);
  if (!current) return std::move(current).take_error();
  if (!current->is_object()) return error("uvo-i18n:diagnostic.invalidGlobalPreferences");
  auto merged = save_rules::merge_global_preferences(n, p, *current);
  if (!merged) return std::move(merged).take_error();
  // The merge changed nothing, but profile preferences may have been recorded above.
  if (!merged->has_value()) return recorded;
  // The object may have come from interface.json. It is written to prefs/global.json, which is
  // read first from then on.
  auto written = write_journaled_record(dataset, "prefs/global.json", **merged, WriteMode::replace);
  if (!written) return std::move(written).take_error();
  if (*written == JournaledWrite::refused) return as_error(save_rules::configuration_conflict);
  return recorded || *written == JournaledWrite::recorded;
}

namespace {

Result<bool> save_records(const fs::path& dataset, const SaveInput& in) {
  const Json& n = *in.n;
  const Json& p = *in.p;
  const bool profiles_shorter = is_shorter(n, p, "profiles");
  // One shorter list sends the whole save this way, and the steps below are not run.
  if (profiles_shorter || is_shorter(n, p, "devices") || in.weigh_ins_shorter) return deletion_save(dataset, in);
  bool recorded = false;
  // Passes a step's error on, or adds its answer to `recorded`.
  auto step = [&](Result<bool> done) -> Result<void> {
    if (!done) return std::move(done).take_error();
    recorded = recorded || *done;
    return {};
  };
  if (differs(n, p, "profiles")) UVO_TRY(step(save_record_files(dataset, n, p, "profiles")));
  if (differs(n, p, "devices")) UVO_TRY(step(save_record_files(dataset, n, p, "devices")));
  UVO_TRY(step(save_changed_weigh_ins(dataset, in.changed_weigh_ins)));
  UVO_TRY(step(save_new_weigh_ins(dataset, n, in.changed_weigh_ins, in.new_weigh_ins)));
  if (differs(n, p, "viewPresets")) UVO_TRY(step(save_view_presets(dataset, n, p)));
  UVO_TRY(step(save_preferences(dataset, n, p)));
  // Comes after save_preferences, so that after a rename the new name's file is written before the
  // old one is removed.
  UVO_TRY(step(remove_preferences_of_removed_names(dataset, n, p)));
  return recorded;
}

// Both forms of a save end here.
Result<bool> apply_save(const fs::path& dataset, const SaveInput& in) {
  const Json& n = *in.n;
  const Json& p = *in.p;
  bool recorded = false;

  // The notification changes are decided against the files first and made after the records, as
  // one journaled batch: a save that fails on its records leaves no notification to take back.
  std::vector<Json> operations;
  std::vector<PlannedFile> planned;
  for (const auto& [id, versions] : in.notifications) {
    // Only `after` is a new notification, only `before` a removed one, and both an edited one.
    const Json* a = versions.after;
    const Json* b = versions.before;
    if ((!a && !b) || (a && b && json_equal(*a, *b))) continue;
    auto relative = notification_file(id);
    if (!relative) return std::move(relative).take_error();
    // The same bytes serve for the decision and as the content the plan expects to replace, so
    // both speak of one reading of the file.
    auto bytes = read_data_file(dataset / *relative);
    if (!bytes) return std::move(bytes).take_error();
    std::optional<Json> d;
    if (bytes->has_value()) {
      auto parsed = parse_json_text(**bytes);
      if (!parsed) return std::move(parsed).take_error();
      d = std::move(*parsed);
    }
    const FileAction action = save_rules::decide_notification(a, b, d ? &*d : nullptr);
    if (action == FileAction::nothing) continue;
    // Returned before anything is written, records included.
    if (action == FileAction::conflict) return as_error(notification_changed);
    auto op = transaction_operation(*relative, d.has_value(), action == FileAction::remove ? nullptr : a);
    if (!op) return std::move(op).take_error();
    // Left without a value for a removal, which is how the plan marks a file to delete.
    std::optional<std::string> next;
    if (action != FileAction::remove) {
      auto text = json_file_text(*a);
      if (!text) return std::move(text).take_error();
      next = std::move(*text);
    }
    operations.push_back(std::move(*op));
    planned.push_back({*relative, std::move(*bytes), std::move(next)});
  }

  // The two dates are listed so that a session in which only they changed still reaches
  // merge_global_preferences. Weigh-ins are covered by weigh_ins_differ, and a save of
  // notifications alone skips save_records.
  static const char* saved_keys[] = {"profiles", "devices", "viewPresets", "profilePreferences", "pending",
                                     "selectedProfile", "addressFilter", "anonymousPreferences",
                                     "languagePreference", "createdAt", "updatedAt"};
  bool any = in.weigh_ins_differ;
  for (const char* key : saved_keys) any = any || differs(n, p, key);
  if (any) {
    auto saved = save_records(dataset, in);
    if (!saved) return std::move(saved).take_error();
    recorded = *saved;
  }
  if (!operations.empty()) {
    auto journaled = record_journaled_change(dataset, operations, planned, "\nuvo-i18n:diagnostic.notificationLog \xC2\xB7 ");
    if (!journaled) return std::move(journaled).take_error();
    recorded = true;
  }
  return recorded;
}

}  // namespace

Result<bool> save_session_files(const fs::path& dataset, const Json& n, const Json& p) {
  // The input points into both sessions and copies neither, so they must stay alive until
  // apply_save returns.
  auto in = full_save_input(n, p);
  if (!in) return std::move(in).take_error();
  return apply_save(dataset, *in);
}

Result<bool> save_session_changes(const fs::path& dataset, const Json& changes) {
  // As in the full form, the input points into `changes`, which must stay alive and unmodified
  // until apply_save returns.
  auto in = change_save_input(changes);
  if (!in) return std::move(in).take_error();
  return apply_save(dataset, *in);
}

}  // namespace uvo
