#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/outcome.hh"
#include "common/result.hh"

// Which dataset is in use, as the installation record says: the local one (`local`), an
// account's (`accounts/<id>`), or none while account mode is on without a signed-in account.
namespace uvo {

namespace fs = std::filesystem;

// {activeAccountId, accountModeEnabled, locked, datasetId, datasetGeneration, syncReady,
//  localSummary, syncRevision (only while an account with a pending revision is active)}.
// Opens the installation record (finishing journals) under a re-entrant installation lock.
Result<Json> dataset_context(const fs::path& root);

// {count, from, to, hasData} of a dataset directory: distinct weigh-ins under `measures` (by
// `uuid`, else by file path), their earliest and latest `receivedAt` with millisecond precision,
// and whether the dataset holds anything worth keeping. A missing directory has the empty summary.
Result<Json> dataset_summary(const fs::path& dataset);

// The check every dataset command makes before it touches a dataset, with the binding exactly
// as the page sent it (absent values absent): "dataset_locked" in account mode without an
// account, "dataset_changed" for a stale or (while an account is active) missing identifier or
// generation. Answers the dataset directory, with its `profiles`, `devices` and `measures`
// folders created. The caller holds the DataFolderGuard.
Result<fs::path> resolve_dataset(const fs::path& root, const std::optional<std::string>& dataset_id,
                                 const std::optional<std::uint64_t>& dataset_generation);

// The commands; each runs under the DataFolderGuard and answers the DatasetContext.
Outcome get_dataset_context();
Outcome logout_dataset();
Outcome confirm_dataset_sync(const std::string& account_id, const std::string& dataset_id,
                             std::uint64_t dataset_generation);
Outcome mark_dataset_sync_ready(const std::string& account_id);

}  // namespace uvo
