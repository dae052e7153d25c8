#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcome.hh"
#include "common/result.hh"
#include "common/data_file.hh"

// Switching to an account's dataset at sign-in. The new dataset is built in a staging folder
// `.account-<uuid>` of the data folder (from the local dataset, the server's files, or both
// merged), then swapped into `accounts/<id>` under `replacement.json`, so that an interruption is
// finished or undone by the next opening. The dataset that was in use stays in `backups`.
namespace uvo {

namespace fs = std::filesystem;

enum class ActivationMode {
  existing,  // the account's dataset already on this device
  attach,    // the local dataset becomes the account's
  remote,    // the server's files become the account's dataset
  merge,     // the server's files plus this device's data
};

std::optional<ActivationMode> parse_activation_mode(std::string_view text);

// The record's side of an activation, in memory: the account becomes the active one, account
// mode is on and the generation grows; a ready flag and a revision are added, never removed.
// "Dataset generation overflow." changes nothing.
Result<void> activate_account_settings(Json& settings, const std::string& account_id, bool sync_ready,
                                       const std::optional<std::string>& sync_revision);

// One "create" transaction for every data file of the dataset (the journal's own files aside), so
// that the server receives the whole dataset; the window placement stays out of them.
Result<void> record_dataset_baseline(const fs::path& dataset);

// Removes what an activation stopped before its journal leaves in the data folder: its staging
// folders (`.account-` and a UUID), and the installation-lock stages of processes that are gone.
// The caller holds the guard and has resumed any journal.
Result<void> remove_abandoned_stages(const fs::path& root);

// The commands; each runs under the DataFolderGuard.
// The DatasetContext with `accountExists`, `accountSummary`, and `syncReady` / `syncRevision` of
// this account instead of the active one's.
Outcome prepare_account_dataset(const std::string& account_id);
// The DatasetContext after the activation.
Outcome activate_account_dataset(const std::string& account_id, const std::string& mode,
                                 const std::vector<DataFile>& remote_files, bool sync_ready,
                                 const std::optional<std::string>& sync_revision);

}  // namespace uvo
