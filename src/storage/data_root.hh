#pragma once

#include <filesystem>
#include <optional>

#include "common/result.hh"

namespace uvo {

// The data folder, in this order: UVO_DATA_DIR when set and not empty (it must be absolute and
// is used as it is, nothing created); else the first folder `data` beside the program or beside
// one of its parent folders that looks like a data folder and belongs to the user alone; else
// `data` in the user's application-data folder of the identifier ($XDG_DATA_HOME/<identifier>/
// data on Linux). Nothing is created here; the opening of the folder does that.
Result<std::filesystem::path> resolve_data_root();

// The upward search of resolve_data_root for a program file at `program`.
std::optional<std::filesystem::path> find_data_folder_above(const std::filesystem::path& program);

// A folder holding `devices`, `measures` and `profiles` (the old layout), or `local`, `accounts`
// (folders), `installation.json` or `migration.json` (files). Links are followed.
bool looks_like_data_folder(const std::filesystem::path& folder);

}  // namespace uvo
