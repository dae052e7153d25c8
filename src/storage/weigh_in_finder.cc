/*
 * Matches weigh-in records to stored files by canonical content and hands each path out at most
 * once. Cheap lookups at likely paths come first; whole folders are parsed into an index by
 * canonical text only when those find nothing. The folder list and the index are filled on first
 * need and kept, so one finder works from the folders it first saw. Both lookups record their
 * finds in one set of taken paths, which the check for a profile's other weigh-ins reads, so its
 * answer depends on the takes made before it.
 */
#include "storage/weigh_in_finder.hh"

#include <algorithm>

#include "common/unicode.hh"
#include "platform/file_system.hh"
#include "storage/files.hh"
#include "storage/path_rules.hh"
#include "storage/record_walk.hh"
#include "storage/save_rules.hh"

namespace uvo {
namespace {

namespace pf = platform;

// The parts are views into `path`, which must outlive them. There is at least one part, and a
// trailing slash adds an empty one: "a/b/" gives "a", "b" and "".
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// The folders a weigh-in names: its profile's uuid (as its path would have it) and its profile's
// name, or the folder of weigh-ins without a profile.
std::vector<std::string> named_folders(const Json& record) {
  std::vector<std::string> out;
  const Json& profile = member_or_null(record, "profile");
  bool referenced = false;
  for (const Json* id : {&member_or_null(profile, "uuid"), &member_or_null(record, "profileUuid")}) {
    if (!id->is_string()) continue;
    // Set even when the text is no uuid, so a record with a malformed reference is not looked for
    // among those without a profile.
    referenced = true;
    if (is_uuid_text(*id)) out.push_back(unicode::ascii_lower(id->get_ref<const std::string&>()));
  }
  const Json& name = member_or_null(profile, "name");
  if (name.is_string()) {
    referenced = true;
    if (auto stem = record_file_stem(name.get_ref<const std::string&>())) out.push_back(std::move(*stem));
  }
  if (!referenced) out.push_back("_sans-profil");
  return out;
}

}  // namespace

// Comparing part by part puts "measures/a/x" before "measures/a-b/x"; as plain text '-' sorts
// before '/' and would reverse them.
bool walk_order_less(const std::string& a, const std::string& b) {
  const auto x = segments(a), y = segments(b);
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

// Only a reference to `profiles` is kept, so it must outlive the finder.
WeighInFinder::WeighInFinder(const fs::path& dataset, const Json& profiles) : dataset_(dataset), profiles_(profiles) {}

Result<const std::vector<std::string>*> WeighInFinder::folders() {
  if (!folders_) {
    auto entries = list_directory_sorted(dataset_ / "measures");
    if (!entries) return file_error("measures", entries.error());
    // Set only once the listing succeeded, so a failed one is tried again on the next call. The
    // sorted order is kept because take_at searches the list by halves.
    folders_.emplace();
    for (const auto& entry : *entries)
      if (entry.kind == pf::EntryKind::directory) folders_->push_back(entry.name);
  }
  return &*folders_;
}

Result<std::optional<std::string>> WeighInFinder::take_at(const std::string& path, const Json& record) {
  using Found = std::optional<std::string>;
  if (taken(path)) return Found();
  // Only what the walk would read: a plain file in a folder of `measures`, neither being a link.
  auto listed = folders();
  if (!listed) return std::move(listed).take_error();
  const auto parts = segments(path);
  // The order of the tests matters: parts[1] is read only for a record path under `measures`.
  if (!is_record_path(path) || parts[0] != "measures" ||
      !std::binary_search((*listed)->begin(), (*listed)->end(), std::string(parts[1])))
    return Found();
  std::error_code ec;
  if (pf::link_kind(dataset_ / path, ec) != pf::EntryKind::file) {
    // A missing file is simply no match, while other errors reach the caller.
    if (ec && ec != std::errc::no_such_file_or_directory) return file_error(path, system_error_text(ec));
    return Found();
  }
  auto file = read_record_file(dataset_, path);
  if (!file) return std::move(file).take_error();
  auto stored = parse_record_file(path, file->text);
  if (!stored) return std::move(stored).take_error();
  if (!canonically_equal(*stored, record)) return Found();
  taken_.insert(path);
  return Found(path);
}

// Reads a folder at most once. Files already taken are indexed too; take passes over them.
Result<void> WeighInFinder::index_folder(const std::string& folder) {
  if (!indexed_.insert(folder).second) return {};
  return visit_record_files_of(dataset_, "measures/" + folder, [&](RecordText&& file) -> Result<void> {
    auto record = parse_record_file(file.path, file.text);
    if (!record) return std::move(record).take_error();
    by_text_[canonical_json_text(*record)].push_back(std::move(file.path));
    return {};
  });
}

Result<std::optional<std::string>> WeighInFinder::take(const Json& record) {
  auto listed = folders();
  if (!listed) return std::move(listed).take_error();
  std::vector<std::string> own = named_folders(record);

  if (auto path = weigh_in_file_path(record, profiles_); path && is_record_path(*path)) {
    auto at = take_at(*path, record);
    // Returns a failure as well as a find; only an empty result goes on to the other folders.
    if (!at || *at) return at;
    const auto parts = segments(*path);
    own.emplace_back(parts[1]);
    const std::string name(parts[2]);
    for (const auto& folder : **listed) {
      if ("measures/" + folder + "/" + name == *path) continue;
      auto elsewhere = take_at("measures/" + folder + "/" + name, record);
      if (!elsewhere || *elsewhere) return elsewhere;
    }
  }

  for (const auto& folder : **listed)
    for (const auto& named : own)
      if (save_rules::equal_ignoring_ascii_case(folder, named)) {
        UVO_TRY(index_folder(folder));
        break;
      }
  using Found = std::optional<std::string>;
  auto it = by_text_.find(canonical_json_text(record));
  if (it == by_text_.end()) return Found();
  for (auto& paths = it->second; !paths.empty();) {
    std::string path = std::move(paths.front());
    paths.pop_front();
    // With equal files p1 and p2 indexed and p1 already taken by its path, the insert fails for p1
    // and p2 is returned.
    if (taken_.insert(path).second) return Found(std::move(path));
  }
  return Found();
}

Result<bool> WeighInFinder::holds_other_weigh_in_of(const std::string& profile_uuid) {
  auto listed = folders();
  if (!listed) return std::move(listed).take_error();
  auto names = [&](const Json& id) {
    return id.is_string() && save_rules::equal_ignoring_ascii_case(id.get_ref<const std::string&>(), profile_uuid);
  };
  for (const auto& folder : **listed) {
    if (!save_rules::equal_ignoring_ascii_case(folder, profile_uuid)) continue;
    auto paths = list_record_paths_of(dataset_, "measures/" + folder);
    for (auto& path : paths.paths) {
      if (taken(path)) continue;
      auto file = read_record_file(dataset_, std::move(path));
      if (!file) return std::move(file).take_error();
      auto record = parse_record_file(file->path, file->text);
      if (!record) return std::move(record).take_error();
      if (names(member_or_null(member_or_null(*record, "profile"), "uuid")) || names(member_or_null(*record, "profileUuid")))
        return true;
    }
    // Reported only after the paths that were listed, as one match among them already settles the
    // answer.
    if (paths.failure) return std::move(*paths.failure);
  }
  return false;
}

}  // namespace uvo
