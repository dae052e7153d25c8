/*
 * Finds the record files of a dataset in a repeatable order, reads them and turns their text into
 * JSON records. One recursive walk does the finding; the functions that collect paths, collect
 * texts or visit files differ only in the callback they hand to it. An error from a listing, a
 * read or a callback ends the walk and is passed up. Parsing is a separate step that takes a path
 * and its text, and fills in fields older files lack from the file name.
 */
#include "storage/record_walk.hh"

#include <algorithm>

#include "common/unicode.hh"
#include "common/uuid_parse.hh"
#include "storage/files.hh"
#include "storage/path_rules.hh"

namespace uvo {
namespace {

namespace pf = platform;

// Both branches answer the same order and treat a missing directory as empty, so a stamped and an
// unstamped walk meet the same files in the same sequence. Without stamps the stamp and its error
// stay at their defaults.
Result<std::vector<pf::StampedEntry>> list_sorted(const fs::path& dir, bool stamped) {
  std::vector<pf::StampedEntry> entries;
  if (!stamped) {
    auto plain = list_directory_sorted(dir);
    if (!plain) return std::move(plain).take_error();
    entries.reserve(plain->size());
    for (auto& entry : *plain) entries.push_back({std::move(entry), {}, {}});
    return entries;
  }
  if (auto ec = pf::list_directory_stamped(dir, entries)) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<pf::StampedEntry>{};
    return error(system_error_text(ec));
  }
  // Sorted here as well, since this branch does not go through list_directory_sorted.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.entry.name < b.entry.name; });
  return entries;
}

Result<void> walk_entries(const fs::path& dataset, const std::string& relative, bool stamped,
                          const std::function<Result<void>(RecordEntry&&)>& found,
                          const std::function<Result<void>(const std::string&)>& on_link) {
  auto entries = list_sorted(dataset / relative, stamped);
  // The error names the folder that could not be listed, relative to the dataset.
  if (!entries) return file_error(relative, entries.error());
  for (auto& [entry, stamp, stamp_error] : *entries) {
    // The name stays as the system gives it: a backslash is part of the name here.
    std::string path = relative + "/" + entry.name;
    // Tested before the directory case, so a link is never followed into a folder and cannot lead
    // the walk round in a loop.
    if (entry.kind == pf::EntryKind::link) {
      if (on_link) UVO_TRY(on_link(path));
      continue;
    }
    // Folders are entered whatever their name or depth; the record path test on each file does the
    // narrowing. A file "measures/a/b/x.json" is reached but dropped, having four segments.
    if (entry.kind == pf::EntryKind::directory) {
      UVO_TRY(walk_entries(dataset, path, stamped, found, on_link));
      continue;
    }
    if (entry.kind != pf::EntryKind::file || !has_json_extension(entry.name) || !is_record_path(path)) continue;
    // A stamp error does not stop the walk; it travels with the entry for the callback to judge.
    UVO_TRY(found({std::move(path), stamp, stamp_error}));
  }
  return {};
}

// Hands each record path of the folder to `found`, in walk order.
Result<void> walk_paths(const fs::path& dataset, const std::string& relative,
                        const std::function<Result<void>(std::string)>& found) {
  // No link callback is given, so links are passed over silently.
  return walk_entries(dataset, relative, false, [&](RecordEntry&& e) { return found(std::move(e.path)); }, {});
}

Result<void> walk(const fs::path& dataset, const std::string& relative,
                  const std::function<Result<void>(RecordText&&)>& visit) {
  return walk_paths(dataset, relative, [&](std::string path) -> Result<void> {
    // Reading happens inside the walk, one file at a time, so a file that cannot be read or is not
    // UTF-8 stops it before later files are touched.
    auto file = read_record_file(dataset, std::move(path));
    if (!file) return std::move(file).take_error();
    return visit(std::move(*file));
  });
}

Result<void> walk(const fs::path& dataset, const std::string& relative, std::vector<RecordText>& out) {
  return walk(dataset, relative, [&](RecordText&& file) -> Result<void> {
    out.push_back(std::move(file));
    return {};
  });
}

}  // namespace

bool has_json_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  // "a.json" passes; ".json" does not, its only full stop being at position 0, nor does "a.JSON",
  // as case counts.
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

Result<std::vector<pf::DirEntry>> list_directory_sorted(const fs::path& dir) {
  std::vector<pf::DirEntry> entries;
  if (auto ec = pf::list_directory(dir, entries)) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<pf::DirEntry>{};
    return error(system_error_text(ec));
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

Result<std::vector<RecordText>> read_record_files_of(const fs::path& dataset, std::string_view kind) {
  std::vector<RecordText> out;
  UVO_TRY(walk(dataset, std::string(kind), out));
  return out;
}

Result<void> walk_record_entries(const fs::path& dataset, std::string_view kind, bool stamped,
                                 const std::function<Result<void>(RecordEntry&&)>& found,
                                 const std::function<Result<void>(const std::string&)>& on_link) {
  return walk_entries(dataset, std::string(kind), stamped, found, on_link);
}

RecordPaths list_record_paths_of(const fs::path& dataset, std::string_view kind) {
  RecordPaths out;
  // The callback never fails, so a failure here can only come from listing a folder. The paths
  // found before it are kept.
  auto walked = walk_paths(dataset, std::string(kind), [&](std::string path) -> Result<void> {
    out.paths.push_back(std::move(path));
    return {};
  });
  if (!walked) out.failure = std::move(walked).take_error();
  return out;
}

Result<RecordText> read_record_file(const fs::path& dataset, std::string path) {
  std::string text;
  if (auto ec = pf::read_file(dataset / path, text)) return file_error(path, read_error_text(dataset / path, ec));
  if (!unicode::is_valid_utf8(text)) return file_error(path, "stream did not contain valid UTF-8");
  // The path is moved only in this last step, since both error answers above still need it.
  return RecordText{std::move(path), std::move(text)};
}

Result<void> visit_record_files_of(const fs::path& dataset, std::string_view kind,
                                   const std::function<Result<void>(RecordText&&)>& visit) {
  return walk(dataset, std::string(kind), visit);
}

Result<std::vector<RecordText>> read_record_files(const fs::path& dataset) {
  std::vector<RecordText> out;
  // The order of kinds is fixed and part of the result. One failure drops the files already read,
  // as the error is answered in place of the list.
  for (const char* kind : {"profiles", "devices", "measures"}) UVO_TRY(walk(dataset, kind, out));
  return out;
}

Result<Json> parse_record_file(std::string_view path, std::string_view text) {
  auto parsed = parse_json_text(skip_byte_order_marks(text));
  if (!parsed) return file_error(path, parsed.error());
  Json value = std::move(*parsed);
  if (!value.is_object()) return error("uvo-i18n:diagnostic.expectedJsonObjectAtPath \xC2\xB7 " + std::string(path));
  constexpr std::string_view legacy = "profiles/profil-";
  constexpr std::string_view ext = ".json";
  const bool is_json = path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  // For "profiles/profil-anna.json" the prefix takes 16 characters and the ending 5, which leaves
  // "anna" and gives the name "Anna".
  if (is_json && path.substr(0, legacy.size()) == legacy && path.size() >= legacy.size() + ext.size()) {
    auto name = value.find("name");
    // A name that is null, empty or not a string is replaced as well as an absent one; a non-empty
    // string in the file wins over the file name.
    if (name == value.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
      value["name"] = unicode::upper_first(path.substr(legacy.size(), path.size() - legacy.size() - ext.size()));
  }
  const bool keyed_kind = path.substr(0, 9) == "profiles/" || path.substr(0, 8) == "devices/";
  if (keyed_kind) {
    const std::string_view second = path.substr(path.find('/') + 1);
    // 41 is the 36 characters of a uuid and the 5 of ".json". The slash test keeps out deeper
    // paths that happen to have that length.
    if (second.size() == 41 && second.find('/') == std::string_view::npos) {
      const std::string_view stem = second.substr(0, 36);
      auto uuid = value.find("uuid");
      // Only an absent or null uuid is filled in, with the letter case of the file name. A uuid of
      // another kind or text stays as the file has it.
      if ((uuid == value.end() || uuid->is_null()) && uuid::parse(stem).ok()) value["uuid"] = std::string(stem);
    }
  }
  return value;
}

}  // namespace uvo
