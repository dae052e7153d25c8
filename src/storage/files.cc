#include "storage/files.hh"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/json_depth.hh"
#include "common/unicode.hh"
#include "platform/file_system.hh"
#include "platform/process.hh"
#include "storage/json_form.hh"

namespace uvo {
namespace {

namespace pf = platform;

constexpr std::uint32_t temporary_name_attempts = 65536;
constexpr std::string_view temporary_prefix = ".tmp";
constexpr std::size_t temporary_letters = 6;

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

bool is_letter_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string temporary_name() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[temporary_letters];
  pf::random_bytes(bytes, sizeof bytes);
  std::string name(temporary_prefix);
  for (unsigned char b : bytes) name += alphabet[b % 62];
  return name;
}

Error too_many_temporary_files(const fs::path& folder) {
  return error("too many temporary files exist at path " + quoted(folder));
}

}  // namespace

namespace {

// The folders found free of links, with the entry they had then and the folders inside them: a
// folder's entry changes with every name added, removed or renamed in it, so while it is as it
// was only the folders inside need looking at again. Every dataset command checks its whole
// dataset, which a long history makes tens of thousands of names. A folder changed by others too
// recently for its time to tell a later change is listed again at the next check.
// Kept by the folder's canonical path, and good while the folder's entry is as it was. The
// program's own writer keeps an entry up to date as it adds and removes files, so that its writes
// do not make the folder look changed. (A change by another in the same tick of the file system's
// clock as such a write would go unseen where the system keeps only coarse times; systems that
// give a change after a read of the time a finer one, as Linux does since 6.13, tell them apart.)
struct CheckedFolder {
  pf::FileStamp stamp;
  std::vector<std::string> folders;
};
std::mutex checked_mutex;
std::unordered_map<std::string, CheckedFolder> checked_folders;  // guarded by checked_mutex

// The folder's entry before the writer changes it, when a check found it free of links as it is.
std::optional<pf::FileStamp> checked_before_change(const fs::path& folder) {
  pf::FileStamp stamp;
  if (pf::file_stamp(folder, stamp)) return std::nullopt;
  std::lock_guard lock(checked_mutex);
  auto it = checked_folders.find(folder.native());
  if (it == checked_folders.end() || !(it->second.stamp == stamp)) return std::nullopt;
  return stamp;
}

// After the writer's change: a file added or removed makes no link, so the folder stays checked.
void still_checked_after_change(const fs::path& folder, const std::optional<pf::FileStamp>& before) {
  if (!before) return;
  pf::FileStamp after;
  if (pf::file_stamp(folder, after)) return;
  std::lock_guard lock(checked_mutex);
  auto it = checked_folders.find(folder.native());
  if (it != checked_folders.end() && it->second.stamp == *before && after.inode == before->inode) it->second.stamp = after;
}

// A removed tree takes its folders' entries with it.
void forget_checked_below(const fs::path& folder) {
  std::lock_guard lock(checked_mutex);
  std::erase_if(checked_folders, [&](const auto& entry) { return pf::lies_within(entry.first, folder.native()); });
}

// `relative` names the folder below the one checked ("" for that one), for the errors.
Result<void> check_folder(const fs::path& path, const std::string& relative, int64_t now_ns) {
  auto named = [&](const std::string& name) { return relative.empty() ? name : relative + "/" + name; };
  pf::FileStamp stamp;
  const bool settled = !pf::file_stamp(path, stamp) && stamp.settled(now_ns);
  std::optional<std::vector<std::string>> folders;
  {
    std::lock_guard lock(checked_mutex);
    if (auto it = checked_folders.find(path.native()); it != checked_folders.end()) {
      if (it->second.stamp == stamp) folders = it->second.folders;
      else checked_folders.erase(it);
    }
  }
  const bool listed = !folders;
  if (listed) {
    std::vector<pf::DirEntry> entries;
    if (auto list_ec = pf::list_directory(path, entries))
      return relative.empty() ? error(system_error_text(list_ec)) : file_error(relative, system_error_text(list_ec));
    folders.emplace();
    for (auto& entry : entries) {
      if (entry.kind == pf::EntryKind::link) return file_error(named(entry.name), "Unexpected dataset path.");
      if (entry.kind == pf::EntryKind::directory) folders->push_back(std::move(entry.name));
    }
  }
  for (const auto& folder : *folders) {
    const fs::path inside = path / folder;
    std::error_code ec;
    const auto kind = pf::link_kind(inside, ec);
    if (ec) return file_error(named(folder), system_error_text(ec));
    if (kind == pf::EntryKind::link) return file_error(named(folder), "Unexpected dataset path.");
    if (kind == pf::EntryKind::directory) UVO_TRY(check_folder(inside, named(folder), now_ns));
  }
  if (listed && settled) {
    std::lock_guard lock(checked_mutex);
    checked_folders[path.native()] = CheckedFolder{stamp, std::move(*folders)};
  }
  return {};
}

}  // namespace

Error file_error(std::string_view path, std::string_view text) {
  return error(std::string(path) + " \xC2\xB7 " + std::string(text));
}

std::string system_error_text(std::error_code ec) { return ec.message(); }

std::string read_error_text(const fs::path& path, std::error_code ec) {
  if (ec == pf::not_regular_file()) return system_error_text(ec) + " at path " + quoted(path);
  return system_error_text(ec);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return pf::target_kind(path, ec) != pf::EntryKind::missing && !ec;
}

bool directory_exists(const fs::path& path) {
  std::error_code ec;
  return pf::target_kind(path, ec) == pf::EntryKind::directory;
}

Result<void> ensure_directories(const fs::path& path) {
  if (auto ec = pf::make_directories(path)) return error(system_error_text(ec));
  return {};
}

Result<void> remove_path_tree(const fs::path& path) {
  fs::path canonical;
  if (!pf::canonical_path(path, canonical)) forget_checked_below(canonical);
  if (auto ec = pf::remove_tree(path)) return error(system_error_text(ec));
  return {};
}

Result<void> remove_one_file(const fs::path& path) {
  fs::path folder;
  const auto checked = pf::canonical_path(path.parent_path(), folder) ? std::nullopt : checked_before_change(folder);
  if (auto ec = pf::remove_file(path)) return error(system_error_text(ec));
  still_checked_after_change(folder, checked);
  return {};
}

Result<void> flush_folder(const fs::path& folder) {
  if (auto ec = pf::flush_directory(folder)) return error(system_error_text(ec));
  return {};
}

bool is_temporary_name(std::string_view name) {
  if (name.size() != temporary_prefix.size() + temporary_letters || !name.starts_with(temporary_prefix)) return false;
  for (char c : name.substr(temporary_prefix.size()))
    if (!is_letter_or_digit(c)) return false;
  return true;
}

Result<fs::path> make_temporary_directory(const fs::path& parent) {
  for (std::uint32_t attempt = 0; attempt < temporary_name_attempts; ++attempt) {
    const fs::path dir = parent / temporary_name();
    const auto ec = pf::make_directory(dir);
    if (!ec) return dir;
    if (ec != std::errc::file_exists) return error(system_error_text(ec));
  }
  return too_many_temporary_files(parent);
}

namespace {

thread_local std::vector<std::string> staged_folders;

// The write of a stage: the file itself, created exclusively in create-only mode.
Result<bool> write_staged_file(const fs::path& file, std::string_view bytes, WriteMode mode) {
  if (mode == WriteMode::replace) {
    if (auto ec = pf::write_file_unflushed(file, bytes)) return error(system_error_text(ec) + " at path " + quoted(file));
    return true;
  }
  pf::NewFile out;
  if (auto ec = pf::NewFile::create(file, out)) {
    if (ec == std::errc::file_exists) return false;
    return error(system_error_text(ec) + " at path " + quoted(file));
  }
  if (auto ec = out.write_all(bytes)) return error(system_error_text(ec) + " at path " + quoted(file));
  if (auto ec = out.close()) return error(system_error_text(ec));
  return true;
}

}  // namespace

StagedWrites::StagedWrites(const fs::path& folder) : deferred_(folder) {
  staged_folders.push_back(folder.lexically_normal().string());
}

StagedWrites::~StagedWrites() { staged_folders.pop_back(); }

bool is_staged(const fs::path& path) {
  if (staged_folders.empty()) return false;
  const std::string p = path.lexically_normal().string();
  for (const auto& f : staged_folders)
    if (pf::lies_within(p, f)) return true;
  return false;
}

Result<bool> write_data_file(const fs::path& target, std::string_view bytes, WriteMode mode, bool flush_folder) {
  const fs::path parent = target.parent_path();
  if (!target.has_relative_path() || parent.empty()) return error("uvo-i18n:diagnostic.dataFolderNotFound");
  if (auto ec = pf::make_directories(parent)) return error(system_error_text(ec));
  if (is_staged(target)) {
    const fs::path name = target.filename();
    if (name.empty() || name == "." || name == "..") return error("Invalid data filename.");
    return write_staged_file(target, bytes, mode);
  }
  fs::path folder;
  if (auto ec = pf::canonical_path(parent, folder)) return error(system_error_text(ec));
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return error("Invalid data filename.");
  const fs::path file = folder / name;

  const auto checked = checked_before_change(folder);
  pf::NewFile temp;
  fs::path temp_path;
  for (std::uint32_t attempt = 0;; ++attempt) {
    if (attempt == temporary_name_attempts) return too_many_temporary_files(folder);
    temp_path = folder / temporary_name();
    const auto ec = pf::NewFile::create(temp_path, temp);
    if (!ec) break;
    if (ec != std::errc::file_exists) return error(system_error_text(ec) + " at path " + quoted(temp_path));
  }
  auto discard = [&] {
    temp.close();
    (void)pf::remove_file(temp_path);
    still_checked_after_change(folder, checked);
  };
  if (auto ec = temp.write_all(bytes)) {
    discard();
    return error(system_error_text(ec) + " at path " + quoted(temp_path));
  }
  if (auto ec = temp.flush()) {
    discard();
    return error(system_error_text(ec));
  }
  if (auto ec = temp.close()) {
    discard();
    return error(system_error_text(ec));
  }
  const auto ec = mode == WriteMode::replace ? pf::rename_replacing(temp_path, file)
                                             : pf::rename_no_replace(temp_path, file);
  if (ec) {
    discard();
    if (mode == WriteMode::create_only && ec == std::errc::file_exists) return false;
    return error("failed to persist temporary file: " + system_error_text(ec));
  }
  still_checked_after_change(folder, checked);
  if (flush_folder) UVO_TRY(uvo::flush_folder(folder));
  return true;
}

Result<bool> write_json_file(const fs::path& target, const Json& value, WriteMode mode) {
  auto text = json_file_text(value);
  if (!text) return std::move(text).take_error();
  return write_data_file(target, *text, mode);
}

Result<void> store_json_file(const fs::path& target, const Json& value) {
  auto text = json_file_text(value);
  if (!text) return std::move(text).take_error();
  auto written = write_data_file(target, *text, WriteMode::replace, true);
  if (!written) return std::move(written).take_error();
  return {};
}

Result<std::optional<std::string>> read_data_file(const fs::path& path) {
  std::string bytes;
  if (auto ec = pf::read_file(path, bytes)) {
    if (ec == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return error(read_error_text(path, ec));
  }
  return std::optional<std::string>(std::move(bytes));
}

Result<Json> parse_json_text(std::string_view text) {
  // The JSON reader would skip one byte-order mark by itself; here it is not JSON, and the
  // readers that accept marks skip them before they parse.
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    return error("parse error at line 1, column 1: syntax error while parsing value - unexpected byte-order mark");
  // The JSON reader ends a text at a NUL byte, as at the end of a C string, and would keep what
  // stood before it; here a NUL is content, and no JSON text holds one.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const size_t line_start = text.rfind('\n', nul) + 1;  // 0 when there is none before
    const auto lines = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(nul), '\n');
    return error("parse error at line " + std::to_string(lines + 1) + ", column " + std::to_string(nul - line_start + 1) +
                 ": syntax error while parsing value - unexpected NUL byte");
  }
  if (auto too_deep = json_depth_error(text)) return error(*too_deep);
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return error(json_error_text(e));
  }
}

std::string_view skip_byte_order_marks(std::string_view text) {
  static constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.substr(0, bom.size()) == bom) text.remove_prefix(bom.size());
  return text;
}

Result<Json> parse_json_document(std::string_view bytes) {
  if (!unicode::is_valid_utf8(bytes)) return error("stream did not contain valid UTF-8");
  return parse_json_text(skip_byte_order_marks(bytes));
}

namespace {

// The file parsed by parse; a missing file is none.
Result<std::optional<Json>> read_parsed(const fs::path& path, Result<Json> (*parse)(std::string_view)) {
  auto bytes = read_data_file(path);
  if (!bytes) return std::move(bytes).take_error();
  if (!bytes->has_value()) return std::optional<Json>();
  auto value = parse(**bytes);
  if (!value) return std::move(value).take_error();
  return std::optional<Json>(std::move(*value));
}

}  // namespace

Result<std::optional<Json>> read_json_file(const fs::path& path) { return read_parsed(path, parse_json_text); }

Result<std::optional<Json>> load_json_file(const fs::path& path) { return read_parsed(path, parse_json_document); }

Result<void> ensure_real_directory(const fs::path& path) {
  std::error_code ec;
  const auto kind = pf::link_kind(path, ec);
  if (ec) return error(system_error_text(ec));
  if (kind == pf::EntryKind::missing || kind == pf::EntryKind::directory) return {};
  return error("Unexpected data directory.");
}

Result<void> ensure_no_symlink(const fs::path& path) {
  std::error_code ec;
  const auto kind = pf::link_kind(path, ec);
  if (ec) return error(system_error_text(ec));
  if (kind == pf::EntryKind::link) return file_error(path.filename().string(), "Unexpected dataset path.");
  if (kind != pf::EntryKind::directory) return {};
  const auto now_ns = pf::stamp_clock_now_ns();
  // By its canonical path, the one the writer names its folders by.
  fs::path canonical;
  if (auto canonical_ec = pf::canonical_path(path, canonical)) return error(system_error_text(canonical_ec));
  return check_folder(canonical, "", now_ns);
}

}  // namespace uvo
