#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/json.hh"
#include "common/result.hh"
#include "platform/file_system.hh"

// The file primitives of the data folder. None of them takes a lock: callers that work inside
// the data folder hold the DataFolderGuard (installation_lock.hh) for the whole operation. A
// missing file reads as none, never as an error. Folders are created readable by the user only,
// files likewise, since the data folder holds health data.
namespace uvo {

namespace fs = std::filesystem;

enum class WriteMode { replace, create_only };

// Writes bytes to a fresh temporary file beside the target (".tmp" and 6 random letters or
// digits), flushes it to disk, then renames it onto the target: a reader sees the old contents
// or the new ones, never a mix. Creates the target's folder and missing ancestors. In
// create_only mode nothing is replaced: the answer is false, and the temporary file is removed,
// when the target exists. With flush_folder the folder's entry is flushed too, for files that a
// later step relies on after a crash (journals, the installation record).
Result<bool> write_data_file(const fs::path& target, std::string_view bytes, WriteMode mode,
                             bool flush_folder = false);

// While it lives, files that this thread writes below the folder with write_data_file are written
// in place, without a temporary file and without flushes: for a stage that nothing reads before
// its owner flushes the file system as a whole and moves it into use, and that is thrown away when
// it is cut short. Scopes nest.
class StagedWrites {
 public:
  explicit StagedWrites(const fs::path& folder);
  StagedWrites(const StagedWrites&) = delete;
  StagedWrites& operator=(const StagedWrites&) = delete;
  ~StagedWrites();

 private:
  platform::DeferredFlushes deferred_;
};
// Whether the path lies in a folder of a live StagedWrites scope of this thread.
bool is_staged(const fs::path& path);

// Whether a name is one write_data_file gives its temporary files (and deletion saves their folders).
bool is_temporary_name(std::string_view name);

// A new folder inside parent under such a name.
Result<fs::path> make_temporary_directory(const fs::path& parent);

// Removes the temporary files and folders that killed writers left in the data folder: in its
// root and anywhere in its datasets, those more than a minute old that no live process holds.
// A deletion save's folder (it holds its plan) is left to the dataset's recovery. Best effort:
// what cannot be examined or removed stays. The caller holds the DataFolderGuard.
void remove_stale_temporaries(const fs::path& root);

// Removes, whatever their age, the temporary folders of the data folder's root that stage the
// installation lock of a process that is no longer alive. The caller holds the DataFolderGuard.
void remove_dead_lock_stages(const fs::path& root);

// remove_stale_temporaries at the first opening of each data folder in this process, then at
// most once an hour: the sweep lists every dataset folder, so commands need not each pay for it.
// The caller holds the DataFolderGuard.
void remove_stale_temporaries_now_and_then(const fs::path& root);

// The value in the JSON file form (storage/json_form.hh), through write_data_file.
Result<bool> write_json_file(const fs::path& target, const Json& value, WriteMode mode);

// Replacing write_json_file that also flushes the folder: for the installation record, its
// journals and the notes of pending changes.
Result<void> store_json_file(const fs::path& target, const Json& value);

// The file's bytes as they are.
Result<std::optional<std::string>> read_data_file(const fs::path& path);
// The bytes parsed as one JSON value; a byte-order mark is a parse error here.
Result<std::optional<Json>> read_json_file(const fs::path& path);
// The file as UTF-8 text, any number of leading U+FEFF skipped, parsed as one JSON value.
Result<std::optional<Json>> load_json_file(const fs::path& path);

// Missing, or a real directory (not a link): else "Unexpected data directory.".
Result<void> ensure_real_directory(const fs::path& path);
// No link at the path or anywhere below it: else "Unexpected dataset path." at the first one,
// named (file_error) by its path below the one checked, or by its name when it is that path.
Result<void> ensure_no_symlink(const fs::path& path);

// Parses text as one JSON value; the error names line and column.
Result<Json> parse_json_text(std::string_view text);

// Text with every leading U+FEFF removed.
std::string_view skip_byte_order_marks(std::string_view text);

// Bytes read as a stored document: UTF-8 text, leading U+FEFF skipped, one JSON value.
Result<Json> parse_json_document(std::string_view bytes);

// An error about one file or folder of a dataset, named as the dataset names it (a relative,
// "/"-separated path), so that the user can find it: the path, " · ", then what is wrong.
Error file_error(std::string_view path, std::string_view text);

// The system's description of a failure.
std::string system_error_text(std::error_code ec);
// The same for a failure to read the file at path; a file that is not a regular one is named.
std::string read_error_text(const fs::path& path, std::error_code ec);

// Whether the path names something (links followed); false when it cannot be examined.
bool path_exists(const fs::path& path);
bool directory_exists(const fs::path& path);

// Result forms of the platform operations, with the system's error text.
Result<void> ensure_directories(const fs::path& path);
Result<void> remove_path_tree(const fs::path& path);
Result<void> remove_one_file(const fs::path& path);
Result<void> flush_folder(const fs::path& folder);

}  // namespace uvo
