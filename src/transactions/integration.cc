#include "transactions/integration.hh"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/recently_used.hh"
#include "common/unicode.hh"
#include "common/uuid.hh"
#include "common/uuid_parse.hh"
#include "platform/file_system.hh"
#include "storage/files.hh"
#include "storage/journaled_files.hh"
#include "storage/json_form.hh"
#include "storage/path_rules.hh"
#include "storage/record_walk.hh"
#include "transactions/file_names.hh"
#include "transactions/journal.hh"

namespace uvo {
namespace {

namespace pf = platform;

constexpr std::string_view invalid_data_path2 = "uvo-i18n:diagnostic.invalidDataPath2";

bool is_operable_path(const std::string& path) { return is_data_path(path) && path.rfind("transactions", 0) != 0; }

// The operations of a transaction: the array of a batch, else `data` itself.
const Json* operations_of(const Json& transaction, std::vector<const Json*>& out) {
  const Json& type = member_or_null(transaction, "type");
  const Json& data = member_or_null(transaction, "data");
  if (type == Json("batch")) {
    if (!data.is_array()) return nullptr;
    for (const auto& op : data) out.push_back(&op);
  } else {
    out.push_back(&data);
  }
  return &data;
}

Error invalid() { return error(std::string(invalid_data_path2)); }

Result<std::optional<Json>> current_json(const std::optional<std::string>& bytes) {
  if (!bytes) return std::optional<Json>{};
  auto parsed = parse_json_document(*bytes);
  if (!parsed) return std::move(parsed).take_error();
  return std::optional<Json>(std::move(*parsed));
}

}  // namespace

Result<void> validate_transaction(const Json& t, const std::string& name) {
  const auto bad = [&] { return error("uvo-i18n:diagnostic.invalidTransactionUuid \xC2\xB7 " + name); };
  const Json& id = member_or_null(t, "uuid");
  if (!id.is_string() || !is_canonical_uuid(id.get_ref<const std::string&>())) return bad();
  if (parse_transaction_file_name(name) != id.get<std::string>()) return bad();
  const Json& type = member_or_null(t, "type");
  if (!type.is_string()) return bad();
  const bool batch = type == Json("batch");
  if (batch && (!member_or_null(t, "data").is_array() || t["data"].empty())) return bad();
  std::vector<const Json*> ops;
  operations_of(t, ops);
  std::set<std::string> seen;
  for (const Json* op : ops) {
    if (!op->is_object() || !member_or_null(*op, "path").is_string()) return bad();
    const std::string& path = (*op)["path"].get_ref<const std::string&>();
    if (!is_operable_path(path)) return bad();
    if (!seen.insert(unicode::to_lower(path)).second) return bad();
    const Json& own_type = batch ? member_or_null(*op, "type") : type;
    if (!own_type.is_string()) return bad();
    const std::string op_type = own_type.get<std::string>();
    if (op->contains("value")) {
      if ((op_type != "create" && op_type != "update") || !(*op)["value"].is_object()) return bad();
    } else if (op_type != "delete") {
      return bad();
    }
  }
  return {};
}

void collect_delete_times(DeleteTimes& times, const Json& t, const std::string& name) {
  const auto time = transaction_name_time_ms(name);
  if (!time) return;
  const Json& type = member_or_null(t, "type");
  std::vector<const Json*> ops;
  if (type == Json("delete")) {
    ops.push_back(&member_or_null(t, "data"));
  } else if (type == Json("batch") && member_or_null(t, "data").is_array()) {
    for (const auto& op : t["data"])
      if (member_or_null(op, "type") == Json("delete")) ops.push_back(&op);
  }
  for (const Json* op : ops) {
    const Json& path = member_or_null(*op, "path");
    if (!path.is_string() || !is_operable_path(path.get_ref<const std::string&>())) continue;
    auto [it, inserted] = times.emplace(unicode::to_lower(path.get_ref<const std::string&>()), *time);
    if (!inserted) it->second = std::max(it->second, *time);
  }
}

Result<PlannedChange> plan_transaction_operation(const fs::path& dataset, const std::string& type,
                                                 const std::string& name, std::set<std::string>& seen,
                                                 const DeleteTimes& delete_times, const Json& op) {
  return plan_transaction_operation(dataset, type, name, seen, delete_times, op,
                                    [&](const std::string& path) { return read_data_file(dataset / path); });
}

Result<PlannedChange> plan_transaction_operation(const fs::path& dataset, const std::string& type,
                                                 const std::string& name, std::set<std::string>& seen,
                                                 const DeleteTimes& delete_times, const Json& op,
                                                 const FileReader& read_file) {
  const Json& path_value = member_or_null(op, "path");
  if (!path_value.is_string()) return invalid();
  const std::string& path = path_value.get_ref<const std::string&>();
  if (!is_operable_path(path)) return invalid();
  const std::string lower = unicode::to_lower(path);
  if (!seen.insert(lower).second) return invalid();

  fs::path full = dataset;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    if (slash == std::string::npos) break;
    full /= path.substr(start, slash - start);
    UVO_TRY(check_plain_directory(full));
    start = slash + 1;
  }
  full /= path.substr(start);
  {
    std::error_code ec;
    const auto kind = pf::link_kind(full, ec);
    if (!ec && (kind == pf::EntryKind::directory || kind == pf::EntryKind::link)) return invalid();
  }

  const bool batch = type == "batch";
  const std::string op_type = batch ? (member_or_null(op, "type").is_string() ? op["type"].get<std::string>() : "")
                                    : type;
  PlannedChange change{full, std::nullopt, std::nullopt};
  const bool has_value = op.contains("value");
  if (has_value) {
    if (op_type != "create" && op_type != "update") return invalid();
  } else if (op_type != "delete") {
    return invalid();
  }
  // The new content is made only for a change that applies: in a merge most do not.
  auto applies = [&]() -> Result<PlannedChange> {
    if (has_value) {
      auto text = json_file_text(op["value"]);
      if (!text) return std::move(text).take_error();
      change.new_content = std::move(*text);
    }
    return std::move(change);
  };

  auto read = read_file(path);
  if (!read) return std::move(read).take_error();
  change.old_content = std::move(*read);

  // The value's own time, else the time in the transaction's name.
  std::optional<int64_t> t = has_value ? record_time_ms(op["value"]) : std::nullopt;
  if (!t) t = transaction_name_time_ms(name);
  bool dropped = false;
  if (has_value) {
    if (auto it = delete_times.find(lower); it != delete_times.end() && !(t && it->second < *t)) dropped = true;
  }
  if (!change.old_content) {
    if (dropped) return change;
    return applies();
  }
  auto current = current_json(change.old_content);
  if (!current) return std::move(current).take_error();
  auto no_op = [&] {
    change.new_content = change.old_content;
    return std::move(change);
  };
  if (dropped) return no_op();
  if (has_value && json_equal(op["value"], **current)) return no_op();
  if (const auto tc = record_time_ms(**current)) {
    if (!(t && *tc < *t)) return no_op();
  }
  return applies();
}

namespace {

// What the journal files stored in a dataset tell an integration: the identifiers their names
// carry and the deletions they record. A journal file never changes once written, so this process
// reads each of them once; most show by their last lines that they hold one create or update and
// are not parsed at all. A folder is listed again only when its entry changed, and one changed
// too recently for its time to tell a later change is listed at every call.
struct StoredJournal {
  struct Folder {
    pf::FileStamp stamp;  // none: list again
    std::vector<std::pair<std::string, std::string>> files;  // name, identifier
  };
  Folder pending, sent;
  std::unordered_set<std::string> ids;
  std::unordered_set<std::string> read;                  // names looked at
  std::unordered_map<std::string, DeleteTimes> by_name;  // those that record deletions
  DeleteTimes delete_times;                              // of all of them
};
std::mutex stored_mutex;
RecentlyUsed<StoredJournal> stored_journals(8);  // guarded by stored_mutex

StoredJournal& stored_journal_of(const fs::path& dataset) { return stored_journals[dataset.lexically_normal().string()]; }

// Whether the end of a journal file in the form this program writes shows one create or update,
// which records no deletion: `"type": "create",` (or update) then the uuid, the last two keys.
bool ends_as_one_write(std::string_view text) {
  constexpr std::string_view head = "\n  \"type\": \"", middle = "\",\n  \"uuid\": \"", end = "\"\n}\n";
  constexpr size_t length = head.size() + 6 + middle.size() + 36 + end.size();
  if (text.size() < length) return false;
  text.remove_prefix(text.size() - length);
  if (!text.starts_with(head) || !text.ends_with(end)) return false;
  const std::string_view type = text.substr(head.size(), 6);
  return (type == "create" || type == "update") && text.substr(head.size() + 6, middle.size()) == middle &&
         uuid::has_uuid_shape(text.substr(head.size() + 6 + middle.size(), 36));
}

// Lists the folder unless its entry is as it was; true when it was listed.
Result<bool> relist(const fs::path& folder, StoredJournal::Folder& known) {
  pf::FileStamp stamp;
  const auto stamp_error = pf::file_stamp(folder, stamp);
  if (!stamp_error && known.stamp.inode != 0 && stamp == known.stamp) return false;
  auto files = list_transaction_files(folder);
  if (!files) return std::move(files).take_error();
  known.files = std::move(*files);
  // A change within the same tick of the file system's clock leaves the time as it was.
  const bool settled = !stamp_error && stamp.settled(pf::stamp_clock_now_ns());
  known.stamp = settled ? stamp : pf::FileStamp{};
  return true;
}

Result<StoredJournal*> read_stored_journal(const fs::path& dataset) {
  StoredJournal& stored = stored_journal_of(dataset);
  // A read that fails part way leaves what is kept half rebuilt: it is forgotten, and the next call
  // lists and reads the journal afresh.
  struct ForgetUnlessDone {
    StoredJournal& stored;
    bool done = false;
    ~ForgetUnlessDone() {
      if (!done) stored = StoredJournal{};
    }
  } guard{stored};
  auto pending = relist(dataset / "transactions", stored.pending);
  if (!pending) return std::move(pending).take_error();
  auto sent = relist(dataset / "transactions.sent", stored.sent);
  if (!sent) return std::move(sent).take_error();
  if (!*pending && !*sent) {
    guard.done = true;
    return &stored;
  }

  stored.ids.clear();
  std::unordered_set<std::string> present;
  bool deletions_changed = false;
  for (auto [folder, listed] : {std::pair{"transactions", &stored.pending}, std::pair{"transactions.sent", &stored.sent}}) {
    for (const auto& [name, id] : listed->files) {
      stored.ids.insert(id);
      present.insert(name);
      if (stored.read.count(name)) continue;
      const fs::path file = dataset / folder / name;
      std::string bytes;
      if (auto ec = pf::read_file_tail(file, 128, bytes)) return error(read_error_text(file, ec));
      if (!ends_as_one_write(bytes)) {
        if (auto ec = pf::read_file(file, bytes)) return error(read_error_text(file, ec));
        auto parsed = parse_json_document(bytes);
        if (!parsed) return std::move(parsed).take_error();
        DeleteTimes times;
        collect_delete_times(times, *parsed, name);
        if (!times.empty()) {
          stored.by_name[name] = std::move(times);
          deletions_changed = true;
        }
      }
      stored.read.insert(name);
    }
  }
  if (stored.read.size() != present.size()) {
    std::erase_if(stored.read, [&](const std::string& name) { return !present.count(name); });
    deletions_changed = std::erase_if(stored.by_name, [&](const auto& e) { return !present.count(e.first); }) > 0 ||
                        deletions_changed;
  }
  if (deletions_changed) {
    stored.delete_times.clear();
    for (const auto& [name, times] : stored.by_name)
      for (const auto& [path, time] : times) {
        auto [it, inserted] = stored.delete_times.emplace(path, time);
        if (!inserted) it->second = std::max(it->second, time);
      }
  }
  guard.done = true;
  return &stored;
}

// What one call knows as it goes: the transactions the dataset holds (those its journal files
// name, and those of the incoming ones its index lists or this call applied), the deletions they
// record, whether a data file changed, and the identifiers to report in the order they were met.
struct Integration {
  const std::unordered_set<std::string>* stored_ids = nullptr;
  std::unordered_set<std::string> also_known;
  DeleteTimes delete_times;
  bool changed = false;
  std::vector<std::string> reported;

  bool knows(const std::string& id) const { return stored_ids->count(id) || also_known.count(id); }
};

// What taking back a batch's deletions needs: each path's time before the batch, none when new.
using DeletionUndo = std::vector<std::pair<std::string, std::optional<int64_t>>>;

void add_delete_times(Integration& in, const Json& t, const std::string& name, DeletionUndo* undo) {
  DeleteTimes mine;
  collect_delete_times(mine, t, name);
  for (const auto& [path, time] : mine) {
    auto it = in.delete_times.find(path);
    if (undo) undo->emplace_back(path, it == in.delete_times.end() ? std::nullopt : std::optional<int64_t>(it->second));
    if (it == in.delete_times.end()) in.delete_times.emplace(path, time);
    else it->second = std::max(it->second, time);
  }
}

// A transaction ready to be applied: its sent copy and the files it changes.
struct Planned {
  std::string id;
  std::string name;
  std::string sent_text;
  std::vector<PlannedFile> files;
  bool data_changed = false;
};

// The transaction planned against what `read` gives; none when it is passed over.
std::optional<Planned> plan_incoming(const fs::path& dataset, const Json& incoming, const DeleteTimes& delete_times,
                                     const FileReader& read) {
  Planned p;
  p.name = incoming["name"].get<std::string>();
  p.id = incoming["uuid"].get<std::string>();
  auto sent_text = json_file_text(incoming, "name");
  if (!sent_text) return std::nullopt;
  p.sent_text = std::move(*sent_text);
  const std::string type = incoming["type"].get<std::string>();
  std::vector<const Json*> ops;
  operations_of(incoming, ops);
  std::set<std::string> seen;
  for (const Json* op : ops) {
    auto change = plan_transaction_operation(dataset, type, p.name, seen, delete_times, *op, read);
    if (!change) return std::nullopt;
    if (change->no_op()) continue;
    p.data_changed = true;
    const WriteMode mode = change->old_content ? WriteMode::replace : WriteMode::create_only;
    p.files.push_back({(*op)["path"].get<std::string>(), std::move(change->old_content), std::move(change->new_content), mode});
  }
  return p;
}

// The identifier of a transaction worth looking at, else none (passed over).
std::optional<std::string> valid_id(const Json& incoming) {
  const Json& name = member_or_null(incoming, "name");
  if (!name.is_string() || !validate_transaction(incoming, name.get<std::string>())) return std::nullopt;
  return incoming["uuid"].get<std::string>();
}

// One transaction on its own, against the disk.
void integrate_one(const fs::path& dataset, Integration& in, const Json& incoming) {
  auto id = valid_id(incoming);
  if (!id) return;
  if (in.knows(*id)) {
    in.reported.push_back(*id);
    return;
  }
  auto p = plan_incoming(dataset, incoming, in.delete_times, [&](const std::string& path) { return read_data_file(dataset / path); });
  if (!p) return;
  // Write-ahead: the transaction is kept in `transactions.sent` before its changes are made,
  // and indexed only after them, so a kill never leaves an identifier this dataset claims to
  // hold without its changes.
  auto applied = apply_journaled_change(dataset, {"transactions.sent/" + p->name, p->id, p->sent_text}, p->files);
  if (!applied || !*applied) return;
  in.also_known.insert(p->id);
  add_delete_times(in, incoming, p->name, nullptr);
  in.changed = in.changed || p->data_changed;
  in.reported.push_back(p->id);
}

}  // namespace

Result<Json> integrate_transactions(const fs::path& dataset, const std::vector<Json>& transactions) {
  {
    std::error_code ec;
    const auto kind = pf::link_kind(dataset / "transactions.index", ec);
    if (!ec && (kind == pf::EntryKind::directory || kind == pf::EntryKind::link)) return invalid();
  }
  std::vector<std::string> incoming_ids;
  for (const auto& t : transactions)
    if (auto id = valid_id(t)) incoming_ids.push_back(std::move(*id));
  auto unlisted = ids_missing_from_index(dataset, incoming_ids);
  if (!unlisted) return std::move(unlisted).take_error();

  std::lock_guard lock(stored_mutex);
  auto stored = read_stored_journal(dataset);
  if (!stored) return std::move(stored).take_error();
  Integration in;
  in.stored_ids = &(*stored)->ids;
  in.delete_times = (*stored)->delete_times;
  in.also_known.insert(incoming_ids.begin(), incoming_ids.end());
  for (const auto& id : *unlisted) in.also_known.erase(id);

  // Transactions go down in batches, each planned against what the ones before it leave. A batch
  // that cannot be written is taken back and its transactions applied one by one, so each of them
  // still succeeds or fails on its own.
  for (size_t start = 0; start < transactions.size();) {
    JournalBatch batch(dataset);
    const bool changed_before = in.changed;
    DeletionUndo undo;
    std::vector<std::string> added;
    std::vector<std::string> reported;
    size_t end = start;
    for (; end < transactions.size() && !batch.full(); ++end) {
      const Json& incoming = transactions[end];
      auto id = valid_id(incoming);
      if (!id) continue;
      if (in.knows(*id)) {
        reported.push_back(*id);
        continue;
      }
      auto p = plan_incoming(dataset, incoming, in.delete_times, [&](const std::string& path) { return batch.read(path); });
      if (!p) continue;
      batch.add({"transactions.sent/" + p->name, p->id, p->sent_text}, std::move(p->files));
      // Later transactions see this one as applied; taken back below if the batch is.
      added.push_back(p->id);
      in.also_known.insert(p->id);
      add_delete_times(in, incoming, p->name, &undo);
      in.changed = in.changed || p->data_changed;
      reported.push_back(p->id);
    }
    auto written = batch.commit();
    if (written && *written) {
      in.reported.insert(in.reported.end(), reported.begin(), reported.end());
    } else {
      for (const auto& id : added) in.also_known.erase(id);
      for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
        if (it->second) in.delete_times[it->first] = *it->second;
        else in.delete_times.erase(it->first);
      }
      in.changed = changed_before;
      if (!written && batch.left_unfinished()) {
        // Left for the next opening to finish: only what the dataset held before is reported.
        for (const auto& id : reported)
          if (in.knows(id)) in.reported.push_back(id);
      } else {
        for (size_t i = start; i < end; ++i) integrate_one(dataset, in, transactions[i]);
      }
    }
    start = end;
  }

  Json uuids = Json::array();
  std::unordered_set<std::string> once;
  for (const auto& id : in.reported)
    if (once.insert(id).second) uuids.push_back(id);
  return Json{{"uuids", std::move(uuids)}, {"changed", in.changed}};
}

}  // namespace uvo
