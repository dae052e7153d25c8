/*
 * Turns a dataset folder into a flat list of paths and texts, and merges such a list back into a
 * dataset. The merge sorts the list into records, other JSON files and transaction files, checks
 * them, and loads the dataset's own records and index to compare against. Profiles and devices are
 * planned first, then weigh-ins, whose computed paths depend on the profiles accepted by then,
 * then the other files, all through one shared journal batch. Transaction files and index lines
 * follow in a separate step once that batch has succeeded. Records the dataset already knows are
 * skipped, not overwritten.
 */
#include "storage/snapshot_files.hh"

#include <set>
#include <unordered_set>

#include "common/unicode.hh"
#include "platform/file_system.hh"
#include "storage/files.hh"
#include "storage/journaled_files.hh"
#include "storage/path_rules.hh"
#include "storage/record_walk.hh"
#include "transactions/integration.hh"
#include "transactions/journal.hh"

namespace uvo {
namespace {

namespace fs = std::filesystem;
namespace pf = platform;

// Separates a diagnostic key from the path it concerns in the error texts below.
constexpr std::string_view dot = " \xC2\xB7 ";

// Replaces bytes that are not UTF-8, as the listing's text form of a name does.
std::string name_text(const std::string& name) {
  // A valid name passes through unchanged. Once a name is invalid, each byte from 0x80 up becomes
  // its own replacement character, even bytes of a well-formed sequence: a two-byte letter
  // followed by a stray 0xFF yields three of them.
  if (unicode::is_valid_utf8(name)) return name;
  std::string out;
  for (unsigned char c : name) out += c < 0x80 ? std::string(1, static_cast<char>(c)) : std::string("\xEF\xBF\xBD");
  return out;
}

// Any path outside profiles/ and measures/ counts as a device, so callers must pass record paths
// only.
std::string kind_of(const std::string& path) {
  if (path.rfind("profiles/", 0) == 0) return "profiles";
  return path.rfind("measures/", 0) == 0 ? "measures" : "devices";
}

// Builds the key under which two records count as the same thing despite different paths or
// identifiers: the lowercased name for a profile, the uppercased Bluetooth address for a device.
// Profiles called "Anna" and "ANNA" both give "name\nprofiles\nanna". Without a string to build
// from there is no key, and the record is not compared this way. Weigh-ins must not be passed in,
// as they would be treated as devices.
std::optional<std::string> identity_key(const std::string& path, const Json& record) {
  if (path.rfind("profiles/", 0) == 0) {
    const Json& name = member_or_null(record, "name");
    if (!name.is_string()) return std::nullopt;
    return "name\nprofiles\n" + unicode::to_lower(name.get_ref<const std::string&>());
  }
  const Json& address = member_or_null(member_or_null(record, "bluetooth"), "address");
  if (!address.is_string()) return std::nullopt;
  return "name\ndevices\n" + unicode::ascii_upper(address.get_ref<const std::string&>());
}

// The "id" prefix keeps these keys apart from identity keys in the same set, and the kind lets a
// profile and a device share a uuid without clashing. Lowercasing makes the comparison ignore the
// case of the hex digits.
std::optional<std::string> identifier_key(const std::string& path, const Json& record) {
  if (!is_uuid_text(member_or_null(record, "uuid"))) return std::nullopt;
  return "id\n" + kind_of(path) + "\n" + unicode::ascii_lower(record["uuid"].get_ref<const std::string&>());
}

// Checks each step below the dataset folder in turn: for "prefs/a.json" first prefs, then
// prefs/a.json. The dataset folder itself is not checked.
Result<bool> has_link_on_the_way(const fs::path& dataset, const std::string& path) {
  fs::path at = dataset;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    at /= path.substr(start, slash - start);
    std::error_code ec;
    const auto kind = pf::link_kind(at, ec);
    if (ec) return error(system_error_text(ec));
    if (kind == pf::EntryKind::link) return true;
    // Nothing can exist below a missing step, so the rest of the path needs no look.
    if (kind == pf::EntryKind::missing) return false;
    start = slash + 1;
  }
  return false;
}

// Pairs a parsed value with its source entry. The pointer refers into the caller's list, which
// must stay unchanged while the import runs.
struct Kept {
  const DataFile* file;
  Json value;
};

}  // namespace

// Record files come first, then the allowed files directly inside each listed folder, where the
// empty name stands for the dataset root. Subfolders are not descended into, so a nested folder
// has to be listed by itself. One unreadable file, or one that is not UTF-8, fails the whole
// collection.
Result<std::vector<DataFile>> collect_snapshot_files(const fs::path& dataset) {
  auto records = read_record_files(dataset);
  if (!records) return std::move(records).take_error();
  std::vector<DataFile> out;
  for (auto& r : *records) out.push_back({std::move(r.path), std::move(r.text)});
  for (const char* folder : {"", "prefs", "prefs/measurements", "prefs/measurement-details", "notifications",
                             "transactions", "transactions.incoming", "transactions.sent"}) {
    const fs::path dir = *folder ? dataset / folder : dataset;
    if (*folder) {
      std::error_code ec;
      // A linked folder is passed over, so that files from elsewhere do not enter the snapshot.
      if (pf::link_kind(dir, ec) == pf::EntryKind::link) continue;
    }
    auto entries = list_directory_sorted(dir);
    if (!entries) return std::move(entries).take_error();
    for (const auto& entry : *entries) {
      if (entry.kind == pf::EntryKind::directory || entry.kind == pf::EntryKind::link) continue;
      // The listed path carries the cleaned name, but the read below needs the raw entry name,
      // since a name with replaced bytes would not find the file.
      const std::string path = *folder ? std::string(folder) + "/" + name_text(entry.name) : name_text(entry.name);
      if (!is_allowed_data_path(path)) continue;
      std::string text;
      if (auto ec = pf::read_file(dir / entry.name, text)) return error(read_error_text(dir / entry.name, ec));
      if (!unicode::is_valid_utf8(text)) return error("stream did not contain valid UTF-8");
      out.push_back({path, std::move(text)});
    }
  }
  return out;
}

// Every check runs before the first write, so a list that fails one leaves the dataset as it was.
Result<std::uint64_t> import_snapshot_files(const fs::path& dataset, const std::vector<DataFile>& files) {
  std::set<std::string> lowered;
  std::vector<const DataFile*> records;
  // Both lists hold parsed values of non-record files: journal takes the transaction files, others
  // the rest. They stay apart because they are written by different steps.
  std::vector<Kept> others, journal;
  std::set<std::string> to_index;
  for (const auto& file : files) {
    // Compared in lower case, because "Prefs/a.json" and "prefs/a.json" would be one file on a
    // file system that ignores case.
    if (!lowered.insert(unicode::to_lower(file.path)).second) return error("Duplicate snapshot path.");
    const bool record = is_record_path(file.path);
    if (!record && !is_allowed_data_path(file.path))
      return error("uvo-i18n:diagnostic.invalidDataPath" + std::string(dot) + file.path);
    auto linked = has_link_on_the_way(dataset, file.path);
    if (!linked) return std::move(linked).take_error();
    if (*linked) return error("uvo-i18n:diagnostic.unexpectedSymbolicLink" + std::string(dot) + file.path);
    if (record) {
      records.push_back(&file);
      continue;
    }
    if (file.path == "transactions.index") {
      // The rules of the dataset's own index, applied to the imported text.
      auto ids = parse_transaction_index(file.contents);
      if (!ids) return std::move(ids).take_error();
      // The imported index is never copied as a file; its ids are merged into the dataset's index
      // at the end.
      to_index.insert(ids->begin(), ids->end());
      continue;
    }
    auto value = parse_json_text(skip_byte_order_marks(file.contents));
    if (!value) return std::move(value).take_error();
    if (file.path.rfind("transactions", 0) != 0) {
      if (!value->is_object())
        return error("uvo-i18n:diagnostic.expectedJsonObjectAtPath" + std::string(dot) + file.path);
      others.push_back({&file, std::move(*value)});
      continue;
    }
    const std::string name = file.path.substr(file.path.find('/') + 1);
    UVO_TRY(validate_transaction(*value, name));
    // An incoming transaction is not listed in the index on account of its file; ids from the
    // other transaction folders are.
    if (file.path.rfind("transactions.incoming/", 0) != 0) to_index.insert((*value)["uuid"].get<std::string>());
    journal.push_back({&file, std::move(*value)});
  }

  // Runs parallel to records: imported[i] is the parsed form of records[i], and the loops below
  // rely on that.
  std::vector<Json> imported;
  for (const DataFile* file : records) {
    auto record = parse_record_file(file->path, file->contents);
    if (!record) return std::move(record).take_error();
    imported.push_back(std::move(*record));
  }
  auto existing_files = read_record_files(dataset);
  if (!existing_files) return std::move(existing_files).take_error();
  std::unordered_set<std::string> known_paths, known_texts, known_pairs;
  Json profiles = Json::array();
  std::vector<Json> weigh_ins;
  for (const auto& file : *existing_files) {
    auto record = parse_record_file(file.path, file.text);
    if (!record) return std::move(record).take_error();
    known_paths.insert(unicode::to_lower(file.path));
    known_texts.insert(file.text);
    if (auto k = identifier_key(file.path, *record)) known_pairs.insert(*k);
    // Weigh-ins are set aside without an identity key. Their paths are computed only after the
    // imported profiles have joined the list.
    if (file.path.rfind("measures/", 0) == 0) {
      weigh_ins.push_back(std::move(*record));
      continue;
    }
    if (auto k = identity_key(file.path, *record)) known_pairs.insert(*k);
    if (file.path.rfind("profiles/", 0) == 0) profiles.push_back(std::move(*record));
  }
  {
    // Works on a copy with all imported profiles added, so a weigh-in can be checked against a
    // profile arriving in the same list. The profiles list itself grows later, only with those
    // actually written.
    Json all_profiles = profiles;
    for (size_t i = 0; i < records.size(); ++i)
      if (records[i]->path.rfind("profiles/", 0) == 0) all_profiles.push_back(imported[i]);
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i]->path.rfind("measures/", 0) != 0) continue;
      auto path = weigh_in_file_path(imported[i], all_profiles);
      if (!path) return std::move(path).take_error();
      if (!is_record_path(*path)) return error("Invalid measurement path: " + records[i]->path);
    }
  }
  // Read before the writes start, and used below both to drop incoming copies and to find the ids
  // still to be added.
  auto dataset_index = read_transaction_index(dataset);
  if (!dataset_index) return std::move(dataset_index).take_error();

  // The journal keeps the record as it came, without the names and identifiers the reading fills
  // in: one transaction per file, written in batches.
  JournalBatch batch(dataset);
  auto write_as_sent = [&](const DataFile& file, const Json& value) -> Result<JournaledWrite> {
    auto written = write_journaled_file(dataset, file.path, file.contents, value, WriteMode::create_only, &batch);
    // Called after each successful write so that a long import does not pile up in one batch.
    if (written) UVO_TRY(write_journal_batch_if_full(batch));
    return written;
  };
  std::uint64_t count = 0;
  // What was planned before a failure is still written, as each file would have been on its own.
  auto plan = [&]() -> Result<void> {
    for (size_t i = 0; i < records.size(); ++i) {
      const DataFile& file = *records[i];
      if (file.path.rfind("measures/", 0) == 0) continue;
      const Json& record = imported[i];
      const auto id_key = identifier_key(file.path, record);
      const auto identity = identity_key(file.path, record);
      // Any one match is enough to skip the record: same path ignoring case, identical text, same
      // uuid within its kind, or same name or address.
      if (known_paths.count(unicode::to_lower(file.path)) || known_texts.count(file.contents) ||
          (id_key && known_pairs.count(*id_key)) || (identity && known_pairs.count(*identity)))
        continue;
      auto value = parse_json_text(skip_byte_order_marks(file.contents));
      if (!value) return std::move(value).take_error();
      auto written = write_as_sent(file, *value);
      if (!written) return std::move(written).take_error();
      if (*written == JournaledWrite::refused) continue;
      // Recording what was just accepted makes later entries of the same list compare against it
      // too, so of two new profiles with one name only the first is written.
      known_paths.insert(unicode::to_lower(file.path));
      known_texts.insert(file.contents);
      if (id_key) known_pairs.insert(*id_key);
      if (identity) known_pairs.insert(*identity);
      if (file.path.rfind("profiles/", 0) == 0) profiles.push_back(record);
      ++count;
    }
    // Holds the paths the weigh-ins belong at under the current profiles, whatever their files are
    // called. This catches a weigh-in already present under another file name.
    std::unordered_set<std::string> computed;
    for (const auto& w : weigh_ins)
      if (auto path = weigh_in_file_path(w, profiles)) computed.insert(*path);
    for (size_t i = 0; i < records.size(); ++i) {
      const DataFile& file = *records[i];
      if (file.path.rfind("measures/", 0) != 0) continue;
      auto path = weigh_in_file_path(imported[i], profiles);
      if (!path) return std::move(path).take_error();
      // A second weigh-in under a known identifier would make a deletion of either ambiguous.
      const auto id_key = identifier_key(file.path, imported[i]);
      if (known_paths.count(unicode::to_lower(file.path)) || computed.count(*path) || !is_record_path(*path) ||
          (id_key && known_pairs.count(*id_key)))
        continue;
      // A weigh-in is read as it came: nothing is filled in.
      auto written = write_as_sent(file, imported[i]);
      if (!written) return std::move(written).take_error();
      if (*written == JournaledWrite::refused) continue;
      known_paths.insert(unicode::to_lower(file.path));
      computed.insert(*path);
      if (id_key) known_pairs.insert(*id_key);
      ++count;
    }

    for (const auto& kept : others) {
      auto written =
          write_journaled_file(dataset, kept.file->path, kept.file->contents, kept.value, WriteMode::create_only, &batch);
      if (!written) return std::move(written).take_error();
      UVO_TRY(write_journal_batch_if_full(batch));
      if (*written != JournaledWrite::refused) ++count;
    }
    return {};
  };
  UVO_TRY(write_planned_batch(batch, plan));

  // The journal files and index lines go down together under one note, so that a kill between
  // them never leaves a transaction file the index does not list.
  std::vector<PlannedFile> copies;
  for (const auto& kept : journal) {
    const std::string id = kept.value["uuid"].get<std::string>();
    // Once an id is indexed, or about to be, its incoming copy is dropped. Since to_index was
    // filled in the first pass, the order of the list does not matter here.
    if (kept.file->path.rfind("transactions.incoming/", 0) == 0 && (to_index.count(id) || dataset_index->count(id)))
      continue;
    std::error_code ec;
    const auto kind = pf::link_kind(dataset / kept.file->path, ec);
    if (ec) return error(system_error_text(ec));
    // A transaction file already present is kept as it is and not counted, though its id can still
    // be added to the index below.
    if (kind != pf::EntryKind::missing) continue;
    copies.push_back({kept.file->path, std::nullopt, kept.file->contents, WriteMode::create_only});
  }
  std::vector<std::string> new_ids;
  // With A in the dataset's index and A and B collected, only B is added.
  for (const auto& id : to_index)
    if (!dataset_index->count(id)) new_ids.push_back(id);
  // Runs for index lines alone too, as when every transaction file is already there but some ids
  // are not listed.
  if (!copies.empty() || !new_ids.empty()) {
    auto written = apply_noted_files(dataset, copies, new_ids);
    if (!written) return std::move(written).take_error();
  }
  // Index lines do not count towards the total, only files.
  return count + copies.size();
}

}  // namespace uvo
