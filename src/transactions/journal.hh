#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hh"
#include "storage/json_values.hh"

// The change journal of a dataset: one file per transaction in `transactions/`, moved to
// `transactions.sent/` once the server took it, and `transactions.index`, which lists every
// transaction the dataset recorded or integrated. Callers hold the DataFolderGuard.
namespace uvo {

namespace fs = std::filesystem;

// {type, path, value}: "update" when the file existed, "create" otherwise; {type: "delete", path}
// without a value. The path is relative to the dataset, "/"-separated.
Result<Json> transaction_operation(std::string_view relative_path, bool existed, const Json* value);

// The TransactionRecord of a list of operations: one operation, or a batch.
Json transaction_record(const std::string& uuid, const std::vector<Json>& operations);

// Records the operations as one transaction: true when it did, false for no operations. With
// `uuid` the caller fixes the identifier in advance (a deletion save keeps it to tell, after a
// crash, whether its transaction was recorded).
Result<bool> record_transaction(const fs::path& dataset, const std::vector<Json>& operations,
                                const std::optional<std::string>& uuid = std::nullopt);

// A transaction made ready to be written: its identifier, file name (its time taken from the
// journal clock, which only rises) and file text. For writers that must put the file down before
// the changes it describes and index it after them (storage/journaled_files.hh).
struct PreparedTransaction {
  std::string id;
  std::string name;
  std::string text;
};
Result<PreparedTransaction> prepare_transaction(const std::vector<Json>& operations,
                                                const std::optional<std::string>& uuid = std::nullopt);

// The index is kept per dataset in this process as it is read and appended, and read again only
// from where the file grew past what was read (or whole, when it is another file now).
Result<void> append_transaction_index(const fs::path& dataset, std::string_view uuid);
// Several identifiers in one write and one flush.
Result<void> append_transaction_ids(const fs::path& dataset, const std::vector<std::string>& ids);
Result<std::set<std::string>> read_transaction_index(const fs::path& dataset);
Result<bool> index_lists(const fs::path& dataset, std::string_view id);
// Those of the identifiers (each once, in their order) that the index does not list.
Result<std::vector<std::string>> ids_missing_from_index(const fs::path& dataset, const std::vector<std::string>& ids);
// The identifiers of an index's text: one canonical UUID a line, blank lines skipped. A line that
// is no UUID at all (a torn append) is skipped too, and handed to `skipped`; reading the dataset's
// index reports such a line once on the standard error stream.
Result<std::set<std::string>> parse_transaction_index(std::string_view text,
                                                      std::vector<std::string>* skipped = nullptr);

// Missing, or a directory that is not a link; else "uvo-i18n:diagnostic.invalidDataPath2".
Result<void> check_plain_directory(const fs::path& path);

// The identifiers in the names of the plain transaction files of a journal folder.
Result<std::vector<std::pair<std::string, std::string>>> list_transaction_files(const fs::path& folder);

// The bodies of the commands, on a resolved dataset.
Result<Json> pending_transactions(const fs::path& dataset);
Result<void> archive_transactions(const fs::path& dataset, const std::vector<std::string>& names);

// Whether the journal holds the transaction's file, in either folder.
Result<bool> transaction_is_recorded(const fs::path& dataset, std::string_view uuid);

}  // namespace uvo
