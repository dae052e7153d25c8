#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hh"
#include "storage/files.hh"
#include "storage/json_values.hh"

// Writing and removing one data file of a dataset together with its journal entry: a change whose
// entry cannot be recorded is undone.
namespace uvo {

namespace fs = std::filesystem;

// How a journaled write ended: not written (create-only found a file, or the file holds a record
// with a later time), already identical (nothing recorded), or written with its transaction.
enum class JournaledWrite { refused, unchanged, recorded };

Result<JournaledWrite> write_journaled_file(const fs::path& dataset, std::string_view relative_path,
                                            std::string_view text, const Json& value, WriteMode mode);
Result<JournaledWrite> write_journaled_record(const fs::path& dataset, std::string_view relative_path,
                                              const Json& value, WriteMode mode);
// Removes the file and records its transaction.
Result<void> remove_journaled_file(const fs::path& dataset, std::string_view relative_path);

// Writes the former text back, or removes the file when there was none.
Result<void> restore_file_text(const fs::path& path, const std::optional<std::string>& former);

// Writes a data file and makes its folder entry durable, so a journal entry never outlives it.
Result<bool> write_durable_file(const fs::path& path, std::string_view bytes, WriteMode mode);
// Removes a file and flushes its folder.
Result<void> remove_durable_file(const fs::path& path);

}  // namespace uvo
