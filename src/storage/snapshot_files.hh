#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/data_file.hh"
#include "common/result.hh"

// A dataset as a flat list of files: the export gathers them, the import merges such a list
// without ever replacing a file that is there.
namespace uvo {

Result<std::vector<DataFile>> collect_snapshot_files(const std::filesystem::path& dataset);

// The number of files written.
Result<std::uint64_t> import_snapshot_files(const std::filesystem::path& dataset, const std::vector<DataFile>& files);

}  // namespace uvo
