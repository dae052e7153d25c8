/*
 * Records changes to a dataset as transaction files and keeps an index of the identifiers it
 * holds. A recording wraps the operations in one JSON record, names it with a time that moves
 * forward within the process, writes it to `transactions`, then appends its identifier to
 * `transactions.index`; archiving later moves the file to `transactions.sent`. Questions about the
 * index go through current_index(), which caches the parsed identifiers and reads only what the
 * file gained where it can. One mutex orders the names, another covers both the index file and its
 * cached entries.
 */
#include "transactions/journal.hh"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <mutex>
#include <unordered_set>

#include "common/recently_used.hh"
#include "common/unicode.hh"
#include "common/uuid_parse.hh"
#include "platform/file_system.hh"
#include "platform/random_uuid.hh"
#include "storage/files.hh"
#include "storage/json_form.hh"
#include "storage/record_walk.hh"
#include "transactions/file_names.hh"

namespace uvo {
namespace {

namespace pf = platform;

constexpr std::string_view poisoned = "poisoned lock: another task failed inside";
constexpr std::string_view invalid_data_path2 = "uvo-i18n:diagnostic.invalidDataPath2";

std::mutex journal_mutex;
// Nothing sets this back to false: after one fault, prepare_transaction() refuses until the
// process ends.
bool journal_poisoned = false;   // guarded by journal_mutex
int64_t journal_clock_us = 0;    // guarded by journal_mutex

// Marks the journal poisoned when a fault leaves while it is held.
struct JournalLock {
  std::unique_lock<std::mutex> lock{journal_mutex};
  // Compared with the count at the end, so that a lock taken while an earlier exception is already
  // unwinding does not poison the journal. Errors returned as a Result do not poison it either.
  int uncaught = std::uncaught_exceptions();
  // The body runs before the members are destroyed, so the flag is written with the mutex still
  // held.
  ~JournalLock() {
    if (std::uncaught_exceptions() > uncaught) journal_poisoned = true;
  }
};

// Each bad line is told once per process, not at every reading of the index.
void report_skipped_index_lines(const fs::path& index, const std::vector<std::string>& lines) {
  static std::mutex reported_mutex;
  static std::set<std::string> reported;
  std::lock_guard<std::mutex> lock(reported_mutex);
  for (const auto& line : lines) {
    // The path is part of the key, so the same bad line in two datasets is told for each.
    if (!reported.insert(index.string() + "\n" + line).second) continue;
    // The cut at 80 bytes moves back to the start of a UTF-8 character: with a three-byte
    // character at bytes 79 to 81, byte 80 is a continuation byte and 79 bytes are shown.
    size_t shown = std::min<size_t>(line.size(), 80);
    while (shown < line.size() && (static_cast<unsigned char>(line[shown]) & 0xC0) == 0x80) --shown;
    std::cerr << "Index des transactions : ligne ignorée \"" << line.substr(0, shown)
              << (shown < line.size() ? "…" : "") << "\" \xC2\xB7 " << index.string() << "\n";
  }
}

int64_t now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// A null `value` means a deletion, and `existed` then plays no part.
Result<Json> transaction_operation(std::string_view relative_path, bool existed, const Json* value) {
  if (!unicode::is_valid_utf8(relative_path)) return error(std::string(invalid_data_path2));
  if (relative_path.empty() || relative_path.front() == '/') return error("path is not inside the dataset directory");
  Json op = Json::object();
  if (value) {
    op["type"] = existed ? "update" : "create";
    op["path"] = std::string(relative_path);
    op["value"] = *value;
  } else {
    op["type"] = "delete";
    op["path"] = std::string(relative_path);
  }
  return op;
}

// A single operation gives its type to the record and the rest of it becomes `data`: one create
// yields type "create" with path and value under `data`. Several become a "batch" whose operations
// each keep their own type.
Json transaction_record(const std::string& uuid, const std::vector<Json>& operations) {
  Json record = Json::object();
  record["uuid"] = uuid;
  if (operations.size() == 1) {
    Json data = operations.front();
    record["type"] = data.contains("type") ? data["type"] : Json();
    data.erase("type");
    record["data"] = std::move(data);
  } else {
    record["type"] = "batch";
    record["data"] = operations;
  }
  return record;
}

// Writes nothing to disk. The time it takes is used up even if a later step fails, so no other
// name gets it.
Result<PreparedTransaction> prepare_transaction(const std::vector<Json>& operations,
                                                const std::optional<std::string>& preset_uuid) {
  JournalLock guard;
  if (journal_poisoned) return error(std::string(poisoned));
  // The system clock can stand still or go back, but names must not: if the last time was 1000 and
  // the clock says 990, this one gets 1001.
  const int64_t time = std::max(now_us(), journal_clock_us + 1);
  journal_clock_us = time;
  PreparedTransaction t;
  t.id = preset_uuid ? *preset_uuid : random_uuid();
  auto name = transaction_file_name(time, t.id);
  if (!name) return error("uvo-i18n:diagnostic.invalidTransactionDate");
  t.name = std::move(*name);
  auto text = json_file_text(transaction_record(t.id, operations));
  if (!text) return std::move(text).take_error();
  t.text = std::move(*text);
  return t;
}

// Returns false when there is nothing to record, true once both the file and its index line are
// written.
Result<bool> record_transaction(const fs::path& dataset, const std::vector<Json>& operations,
                                const std::optional<std::string>& preset_uuid) {
  if (operations.empty()) return false;
  auto t = prepare_transaction(operations, preset_uuid);
  if (!t) return std::move(t).take_error();
  const fs::path file = dataset / "transactions" / t->name;
  // The file goes first, so the index does not list a transaction before its content exists.
  auto written = write_data_file(file, t->text, WriteMode::create_only, true);
  if (!written) return std::move(written).take_error();
  if (!*written) return error("uvo-i18n:diagnostic.aTransactionFileAlreadyExists");
  if (auto appended = append_transaction_index(dataset, t->id); !appended) {
    std::string message = appended.error();
    // The caller is told the recording failed, so the file must not stay behind as a pending
    // transaction. If it cannot be removed, that error is added to the message.
    if (auto ec = pf::remove_file(file)) message += " \xC2\xB7 " + system_error_text(ec);
    return error(std::move(message));
  }
  return true;
}

namespace {

// Folds the 16 bytes into two 64-bit halves and mixes them. The set still compares whole
// identifiers, so a collision costs only time.
struct IdHash {
  size_t operator()(const uuid::Bytes& b) const noexcept {
    uint64_t hi = 0, lo = 0;
    for (int i = 0; i < 8; ++i) hi = hi << 8 | b[i];
    for (int i = 8; i < 16; ++i) lo = lo << 8 | b[i];
    return static_cast<size_t>(hi * 0x9E3779B97F4A7C15ULL ^ lo);
  }
};

// A dataset's index as this process last read or appended it. The file only grows, so a file of
// the same identity that is longer than what was read has only new lines past `parsed_to`.
struct KnownIndex {
  bool present = false;
  pf::FileStamp stamp;
  uint64_t parsed_to = 0;  // just past the last line feed read
  std::unordered_set<uuid::Bytes, IdHash> ids;
};

// Held across the file access too, not just the lookup, so an append and a refresh cannot
// interleave in this process.
std::mutex index_mutex;
// A handful of datasets at the most (the open one, a stage).
RecentlyUsed<KnownIndex> known_indexes(8);  // guarded by index_mutex

void forget_index(const std::string& key) { known_indexes.erase(key); }

// Reads the text from `offset` on into the entry; the last line may be one a later append ends.
Result<void> read_index_into(const fs::path& index, KnownIndex& known, uint64_t offset) {
  std::string text;
  if (auto ec = pf::read_file_from(index, offset, text)) return error(read_error_text(index, ec));
  std::vector<std::string> skipped;
  auto ids = parse_transaction_index(text, &skipped);
  if (!ids) return std::move(ids).take_error();
  if (!skipped.empty()) report_skipped_index_lines(index, skipped);
  // The parse cannot fail here: parse_transaction_index() keeps only lines that already parsed.
  for (const auto& id : *ids) known.ids.insert(*uuid::parse(id));
  const size_t last_feed = text.rfind('\n');
  // An unfinished last line stays ahead of this mark and is read again. From offset 74, a full
  // 37-byte line and 13 stray bytes give 111, not 124. An identifier read twice changes nothing in
  // the set.
  known.parsed_to = offset + (last_feed == std::string::npos ? 0 : last_feed + 1);
  return {};
}

// The entry of the dataset's index, brought up to date with the file. Caller holds index_mutex.
Result<KnownIndex*> current_index(const fs::path& dataset) {
  const fs::path index = dataset / "transactions.index";
  // Normalised so that "a/./b" and "a/b" share one entry.
  const std::string key = index.lexically_normal().string();
  KnownIndex& known = known_indexes[key];

  // Taken before the read: lines appended in between make the next stamp larger, and the next call
  // reads on from `parsed_to`.
  pf::FileStamp stamp;
  if (auto ec = pf::file_stamp(index, stamp)) {
    if (ec == std::errc::no_such_file_or_directory) {
      // No index file yet is an empty index, not an error; whatever was cached for a removed file
      // goes.
      known = KnownIndex{};
      return &known;
    }
    // The read says what is wrong, with the same words as ever.
    stamp = pf::FileStamp{};
  }
  // Reading on is allowed only for the same file, not shorter than before. An inode of 0 counts as
  // no identity and leads to a full read.
  if (known.present && stamp.device == known.stamp.device && stamp.inode == known.stamp.inode &&
      stamp.size >= known.stamp.size && stamp.inode != 0) {
    if (stamp == known.stamp) return &known;
    // A changed stamp with an unchanged size is not growth, so that case falls through to the full
    // read.
    if (stamp.size > known.stamp.size) {
      if (auto read = read_index_into(index, known, known.parsed_to); !read) {
        // Part of the tail may already be in the entry. `known` dangles after this, hence the
        // immediate return.
        forget_index(key);
        return std::move(read).take_error();
      }
      known.stamp = stamp;
      return &known;
    }
  }
  // First sight, a replaced file or a shrunken one: old identifiers must not survive into the new
  // set.
  known = KnownIndex{};
  if (auto read = read_index_into(index, known, 0); !read) {
    forget_index(key);
    return std::move(read).take_error();
  }
  known.present = true;
  known.stamp = stamp;
  return &known;
}

}  // namespace

Result<void> append_transaction_index(const fs::path& dataset, std::string_view uuid) {
  return append_transaction_ids(dataset, {std::string(uuid)});
}

// The identifiers must be canonical: they are written unchecked, and a line that parses as a uuid
// in another spelling makes later readings refuse the whole index.
Result<void> append_transaction_ids(const fs::path& dataset, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  const fs::path index = dataset / "transactions.index";
  std::string lines;
  // 36 characters and a line feed for each identifier, so two take 74 bytes.
  lines.reserve(ids.size() * 37);
  for (const auto& id : ids) lines.append(id).push_back('\n');
  std::lock_guard lock(index_mutex);
  // What is known of the file before the append, so that afterwards only these lines are new.
  auto known = current_index(dataset);
  // A torn earlier append must not glue the first identifier to its remains.
  if (auto ec = pf::append_and_flush(index, lines, '\n')) {
    // How much reached the file is unknown, so the next reader starts over from the disk.
    forget_index(index.lexically_normal().string());
    return error(read_error_text(index, ec));
  }
  if (!known) return {};  // an unreadable index is read again, and refused again, by the next reader
  KnownIndex& k = **known;
  for (const auto& id : ids)
    if (auto bytes = uuid::parse(id)) k.ids.insert(*bytes);
  if (pf::file_stamp(index, k.stamp)) {
    // The lines are written, so the append still succeeds; only the cached entry, now without a
    // usable stamp, is dropped.
    forget_index(index.lexically_normal().string());
    return {};
  }
  k.present = true;
  k.parsed_to = k.stamp.size;
  return {};
}

// Keeps the order of `ids` and names a repeated identifier once: for A, B, B with A listed, the
// answer is B. Text that is no uuid counts as missing each time it occurs.
Result<std::vector<std::string>> ids_missing_from_index(const fs::path& dataset, const std::vector<std::string>& ids) {
  std::lock_guard lock(index_mutex);
  auto known = current_index(dataset);
  if (!known) return std::move(known).take_error();
  std::vector<std::string> missing;
  std::unordered_set<uuid::Bytes, IdHash> added;
  for (const auto& id : ids) {
    auto bytes = uuid::parse(id);
    if (!bytes) {
      missing.push_back(id);
      continue;
    }
    if (!(*known)->ids.count(*bytes) && added.insert(*bytes).second) missing.push_back(id);
  }
  return missing;
}

// Text that does not parse as a uuid gets false without the index being read.
Result<bool> index_lists(const fs::path& dataset, std::string_view id) {
  auto bytes = uuid::parse(id);
  if (!bytes) return false;
  std::lock_guard lock(index_mutex);
  auto known = current_index(dataset);
  if (!known) return std::move(known).take_error();
  return (*known)->ids.count(*bytes) > 0;
}

// Blank lines are passed over and repeated identifiers collapse. Lines that are no uuid go to
// `skipped` when it is given, while invalid UTF-8 or a uuid in a non-canonical spelling fails the
// whole text.
Result<std::set<std::string>> parse_transaction_index(std::string_view text, std::vector<std::string>* skipped) {
  std::set<std::string> ids;
  if (!unicode::is_valid_utf8(text)) return error("stream did not contain valid UTF-8");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    auto parsed = uuid::parse(line);
    if (!parsed) {
      // What a torn append leaves: the identifiers it held are also in their transaction files.
      if (skipped) skipped->emplace_back(line);
      continue;
    }
    if (uuid::canonical(*parsed) != line) return error("uvo-i18n:diagnostic.invalidTransactionIndex");
    ids.emplace(line);
  }
  return ids;
}

Result<std::set<std::string>> read_transaction_index(const fs::path& dataset) {
  std::lock_guard lock(index_mutex);
  auto known = current_index(dataset);
  if (!known) return std::move(known).take_error();
  std::set<std::string> ids;
  // The cache holds raw bytes in hash order; the caller gets its own sorted text copy, which stays
  // valid after the lock is released.
  for (const auto& bytes : (*known)->ids) ids.insert(uuid::canonical(bytes));
  return ids;
}

Result<void> check_plain_directory(const fs::path& path) {
  std::error_code ec;
  const auto kind = pf::link_kind(path, ec);
  if (ec) return error(system_error_text(ec));
  // A missing folder passes, because callers treat it as empty or create it. A link or an ordinary
  // file in its place is refused.
  if (kind == pf::EntryKind::missing || kind == pf::EntryKind::directory) return {};
  return error(std::string(invalid_data_path2));
}

// Gives name and identifier pairs in whatever order the directory lists them. Entries that are not
// files, or whose names do not parse, are left out without an error.
Result<std::vector<std::pair<std::string, std::string>>> list_transaction_files(const fs::path& folder) {
  UVO_TRY(check_plain_directory(folder));
  std::vector<pf::DirEntry> entries;
  if (auto ec = pf::list_directory(folder, entries)) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<std::pair<std::string, std::string>>{};
    return error(system_error_text(ec));
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& entry : entries) {
    if (entry.kind != pf::EntryKind::file) continue;
    if (auto id = parse_transaction_file_name(entry.name)) out.emplace_back(std::move(entry.name), std::move(*id));
  }
  return out;
}

Result<Json> pending_transactions(const fs::path& dataset) {
  const fs::path folder = dataset / "transactions";
  auto files = list_transaction_files(folder);
  if (!files) return std::move(files).take_error();
  // Names start with a fixed-width time, so sorting them as text puts the oldest transaction
  // first.
  std::sort(files->begin(), files->end());
  Json list = Json::array();
  for (const auto& [name, id] : *files) {
    std::string bytes;
    // Stays null when the file cannot be read, does not parse or carries another uuid than its
    // name; the entry is still listed, so the caller learns of it.
    Json transaction;
    if (auto ec = pf::read_file(folder / name, bytes)) {
      // Gone since the folder was listed, for instance archived meanwhile, so no longer pending.
      if (ec == std::errc::no_such_file_or_directory) continue;
    } else if (auto parsed = parse_json_document(bytes);
               parsed && parsed->is_object() && member_or_null(*parsed, "uuid") == Json(id)) {
      transaction = std::move(*parsed);
    }
    list.push_back({{"name", name}, {"transaction", std::move(transaction)}});
  }
  return list;
}

// Can be repeated with the same names, since those no longer pending are passed over. An error
// stops the loop, and the files moved before it stay moved.
Result<void> archive_transactions(const fs::path& dataset, const std::vector<std::string>& names) {
  const fs::path pending = dataset / "transactions";
  const fs::path sent = dataset / "transactions.sent";
  UVO_TRY(check_plain_directory(pending));
  UVO_TRY(check_plain_directory(sent));
  if (auto ec = pf::make_directories(sent)) return error(system_error_text(ec));
  bool moved = false;
  for (const auto& name : names) {
    // Also keeps a name such as "../x.json" from being joined to the folders below.
    if (!parse_transaction_file_name(name))
      return error("uvo-i18n:diagnostic.invalidTransactionUuid \xC2\xB7 " + name);
    std::error_code ec;
    const auto kind = pf::link_kind(pending / name, ec);
    if (ec) return error(system_error_text(ec));
    if (kind != pf::EntryKind::file) continue;
    if (auto rename_ec = pf::rename_replacing(pending / name, sent / name)) {
      if (rename_ec == std::errc::no_such_file_or_directory) continue;
      return error(system_error_text(rename_ec));
    }
    // The sent copy must survive a crash before the pending one is known to be gone.
    UVO_TRY(flush_folder(sent));
    moved = true;
  }
  // One flush covers all the removals: if a crash undoes one, the name is pending again and a
  // later call can move it.
  if (moved) return flush_folder(pending);
  return {};
}

// `uuid` must be in canonical form, as it is compared as text with the identifiers from the file
// names. A folder that cannot be listed gives an error, not false; a missing one counts as empty.
Result<bool> transaction_is_recorded(const fs::path& dataset, std::string_view uuid) {
  // The file, pending or sent, and not the index: a line can outlive a recording that failed.
  for (const char* folder : {"transactions", "transactions.sent"}) {
    auto files = list_transaction_files(dataset / folder);
    if (!files) return std::move(files).take_error();
    for (const auto& entry : *files)
      if (entry.second == uuid) return true;
  }
  return false;
}

}  // namespace uvo
