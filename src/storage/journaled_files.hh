#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hh"
#include "storage/files.hh"
#include "storage/json_values.hh"

// Changing data files of a dataset together with their journal entry, write-ahead: a note of the
// intended changes, then the transaction file, then the data files, then the index line, and the
// note is dropped. A change that fails is undone and its transaction removed; a kill anywhere
// leaves a note from which the next opening (recover_pending_changes) finishes the change when
// its transaction is on disk, and forgets it when it is not. So no data file ever holds a change
// its journal lacks.
namespace uvo {

namespace fs = std::filesystem;

// How a journaled write ended: not written (create-only found a file, or the file holds a record
// with a later time), already identical (nothing recorded), or written with its transaction.
enum class JournaledWrite { refused, unchanged, recorded };

// With a batch, the write is planned against what the batch leaves and added to it: "recorded"
// then means recorded once the batch is written.
class JournalBatch;
Result<JournaledWrite> write_journaled_file(const fs::path& dataset, std::string_view relative_path,
                                            std::string_view text, const Json& value, WriteMode mode,
                                            JournalBatch* batch = nullptr);
Result<JournaledWrite> write_journaled_record(const fs::path& dataset, std::string_view relative_path,
                                              const Json& value, WriteMode mode, JournalBatch* batch = nullptr);
// Removes the file and records its transaction.
Result<void> remove_journaled_file(const fs::path& dataset, std::string_view relative_path);

// One file of a journaled change, by its path in the dataset.
struct PlannedFile {
  std::string path;
  std::optional<std::string> former;  // its bytes before; none when there was no file
  std::optional<std::string> next;    // its bytes after; none when it is removed
  WriteMode mode = WriteMode::replace;
};

// The journal file that describes a change: its path in the dataset, identifier and text.
struct JournalEntry {
  std::string path;
  std::string id;
  std::string text;
};

// Makes the changes under the entry, write-ahead. False, with everything undone, when a
// create-only file was found in place. A failure is undone; when the undo fails as well, its
// errors follow the error after undo_label (joined by " · ") and the change is left for the next
// opening to finish.
Result<bool> apply_journaled_change(const fs::path& dataset, const JournalEntry& entry,
                                    const std::vector<PlannedFile>& files,
                                    std::string_view undo_label = " \xC2\xB7 ");
// The same for the operations of a new outgoing transaction.
Result<bool> record_journaled_change(const fs::path& dataset, const std::vector<Json>& operations,
                                    const std::vector<PlannedFile>& files,
                                    std::string_view undo_label = " \xC2\xB7 ");

// Files written, and identifiers added to the index, that belong to no transaction of their own
// (the journal files an import brings). On failure nothing is taken back: the next opening
// finishes them.
Result<bool> apply_noted_files(const fs::path& dataset, const std::vector<PlannedFile>& files,
                               const std::vector<std::string>& index_ids);

// Many transactions written together, for the many changes of one command (an import, an
// integration, the baseline of a dataset): one note for all of them, one flush of the journal
// files, one of the data files and one index append, instead of those of each transaction. The
// note is the point of no return: the next opening finishes every transaction of a note whose
// journal files it finds in part, and forgets one it finds none of. Reads through the batch see
// what the transactions added before will leave. Nothing is written before commit().
class JournalBatch {
 public:
  explicit JournalBatch(fs::path dataset);

  const fs::path& dataset() const { return dataset_; }
  // The file's bytes as the batch leaves them so far (none: absent), else as on disk.
  Result<std::optional<std::string>> read(const std::string& relative_path) const;
  void add(JournalEntry entry, std::vector<PlannedFile> files);
  bool empty() const { return entries_.empty(); }
  // Whether it holds enough to be written now.
  bool full() const;

  // True once all is written, and the batch is empty again. False when a file no longer held
  // what was planned (another writer), with everything undone. An error when a step failed: all
  // is undone, unless left_unfinished(), when the undo failed too and its errors follow
  // undo_label (the next opening finishes the batch then).
  Result<bool> commit(std::string_view undo_label = " \xC2\xB7 ");
  bool left_unfinished() const { return unfinished_; }

 private:
  struct File {
    std::string path;
    std::optional<std::string> former;  // before the first transaction that changes it
    std::optional<std::string> next;    // after the last one
    WriteMode mode;
  };
  void clear();
  Result<bool> undo(Result<bool> outcome, const fs::path& note, size_t entries, size_t files, std::string_view label);

  fs::path dataset_;
  std::vector<JournalEntry> entries_;
  std::vector<File> files_;
  std::unordered_map<std::string, size_t> by_path_;
  size_t bytes_ = 0;
  bool unfinished_ = false;
};

// commit() for writers that stop at the first failure: another writer's change is the error
// that asks for a reload.
Result<void> write_journal_batch(JournalBatch& batch);
// The same, only once the batch is full.
Result<void> write_journal_batch_if_full(JournalBatch& batch);
// Runs `plan`, which adds to the batch (writing it whenever it is full), then writes what it
// planned, also when it stopped at a failure: each planned file is written as it would have been
// on its own. The plan's failure comes first.
Result<void> write_planned_batch(JournalBatch& batch, const std::function<Result<void>()>& plan);

// Adds to the dataset's transaction index those of the identifiers it does not list yet.
Result<void> append_missing_ids(const fs::path& dataset, const std::vector<std::string>& ids);

// Finishes or forgets the changes a kill left half made in the dataset.
Result<void> recover_pending_changes(const fs::path& dataset);

// Whether a name is one of the notes above.
bool is_pending_change_name(std::string_view name);

// Writes the former text back, or removes the file when there was none.
Result<void> restore_file_text(const fs::path& path, const std::optional<std::string>& former);

// Writes a data file and makes its folder entry durable, so a journal entry never outlives it.
Result<bool> write_durable_file(const fs::path& path, std::string_view bytes, WriteMode mode);
// Removes a file and flushes its folder.
Result<void> remove_durable_file(const fs::path& path);

}  // namespace uvo
