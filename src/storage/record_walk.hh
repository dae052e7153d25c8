#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hh"
#include "platform/file_system.hh"
#include "storage/json_values.hh"

namespace uvo {

// Entries sorted by the bytes of their names; a missing directory lists as empty.
Result<std::vector<platform::DirEntry>> list_directory_sorted(const std::filesystem::path& dir);

struct RecordText {
  std::string path;  // relative to the dataset, "/"-separated
  std::string text;
};

// The record files of `profiles`, `devices` and `measures` in walk order: each folder sorted by
// name, a subfolder's files where its name sorts, links skipped, only record paths taken.
Result<std::vector<RecordText>> read_record_files(const std::filesystem::path& dataset);

// The same walk for one kind's folder ("profiles", "devices" or "measures").
Result<std::vector<RecordText>> read_record_files_of(const std::filesystem::path& dataset, std::string_view kind);
// The paths of the same walk, without reading the files; `failure` is the first failure to list a
// folder, where the walk stopped (the paths before it are given).
struct RecordPaths {
  std::vector<std::string> paths;
  std::optional<Error> failure;
};
RecordPaths list_record_paths_of(const std::filesystem::path& dataset, std::string_view kind);

// The walk itself, for readers that must take exactly the files the load takes: each record file
// of one kind's folder in walk order, with its stamp read through the listing when `stamped`
// (stamp_error no_such_file_or_directory: gone since the listing). A link is passed over, or
// handed to on_link, whose error ends the walk.
struct RecordEntry {
  std::string path;  // relative to the dataset, "/"-separated
  platform::FileStamp stamp;
  std::error_code stamp_error;
};
Result<void> walk_record_entries(const std::filesystem::path& dataset, std::string_view kind, bool stamped,
                                 const std::function<Result<void>(RecordEntry&&)>& found,
                                 const std::function<Result<void>(const std::string&)>& on_link = {});

// One file of such a walk read as the walk reads it (its text checked to be UTF-8).
Result<RecordText> read_record_file(const std::filesystem::path& dataset, std::string path);

// The same walk handing each file to `visit` as it is read, so that a long history is never held
// whole; the first error of `visit` stops it.
Result<void> visit_record_files_of(const std::filesystem::path& dataset, std::string_view kind,
                                   const std::function<Result<void>(RecordText&&)>& visit);

// The record of a file: leading U+FEFF skipped, an object required, older names and uuids filled in.
Result<Json> parse_record_file(std::string_view path, std::string_view text);

// Whether the name's extension (after its last full stop, the name not being only that) is exactly `json`.
bool has_json_extension(std::string_view name);

}  // namespace uvo
