#pragma once

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/json.hh"
#include "common/result.hh"
#include "platform/file_system.hh"

// The installation record `installation.json` at the top of the data folder and the journals
// beside it (`migration.json`, `replacement.json`). Every operation on the data folder opens it
// with load_installation_settings() while it holds the DataFolderGuard: the opening finishes or
// undoes what a journal left half done, moves the old top-level layout into `local`, checks and
// normalises the record, writes it back and answers it. Nothing stays open between openings.
namespace uvo {

namespace fs = std::filesystem;

// The names of the old layout that kept one dataset directly in the data folder, in the order
// in which they are migrated.
inline constexpr std::array<std::string_view, 11> legacy_entries{
    "devices",       "measures",          "profiles",          "prefs",        "notifications", "transactions",
    "transactions.sent", "transactions.incoming", "transactions.index", "interface.json", "session.json"};

// The record, normalised: `accountModeEnabled` (bool), `activeAccountId` (canonical UUID or
// null), `syncReadyAccountIds` (array of UUIDs), `syncRevisions` (UUID -> 64 hex digits),
// `datasetGeneration` (u64), `layoutVersion` (1), and `window` and `pendingAnonymousBackup` when
// present; other members are kept. Takes the installation lock itself (re-entrantly); use the
// answer only while the caller's guard is still held. Writers change their keys in the answer and
// write it whole with store_installation_settings().
Result<Json> load_installation_settings(const fs::path& root);

Result<void> store_installation_settings(const fs::path& root, const Json& settings);

// Completes or undoes an interrupted swap of an account dataset described by `replacement.json`
// ({accountId, temporary, backup, nextConfig}); nothing to do without the journal. Every
// interruption of this replay leaves a state that the next replay takes the same way.
Result<void> resume_replacement(const fs::path& root);

// Moves the entries that the migration journal names from the root into `local`, then deletes
// the journal; entries already moved are skipped.
Result<void> resume_layout_migration(const fs::path& root, const Json& journal);

// Moves one entry in a single rename that never replaces anything, its folders flushed.
Result<void> move_entry(const fs::path& from, const fs::path& to);

// Whether a listing of `accounts` holds a real directory named by a canonical UUID.
bool has_account_datasets(const std::vector<platform::DirEntry>& entries);

// Copies a file or a folder tree (links refused) onto target, replacing files; the copy is
// flushed to disk before the answer.
Result<void> copy_directory(const fs::path& source, const fs::path& target);

}  // namespace uvo
