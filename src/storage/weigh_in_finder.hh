#pragma once

#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.hh"
#include "storage/json_values.hh"

namespace uvo {

// Finds the files of given weigh-ins without reading the whole history: a weigh-in's file is
// first looked for where its path says (weigh_in_file_path), then under the same name in every
// weigh-in folder (older layouts kept folders named after the profile, and a weigh-in whose profile
// changed keeps its file), then among every file of the folders the record names (its profile's
// uuid and name, or the folder of weigh-ins without a profile), as a weigh-in whose time changed
// keeps its file. A file is taken once, so records with equal contents get a file each.
class WeighInFinder {
 public:
  // `profiles` resolves profile names to their folders, as for a new weigh-in.
  WeighInFinder(const std::filesystem::path& dataset, const Json& profiles);

  // The path of a file not taken yet whose record is canonically equal to `record`, now taken;
  // none when no such file is found.
  Result<std::optional<std::string>> take(const Json& record);

  // Whether the folder of a profile's uuid holds a file not taken whose weigh-in names that profile
  // by its uuid: one the page did not know of when it deleted the profile.
  Result<bool> holds_other_weigh_in_of(const std::string& profile_uuid);

 private:
  // The weigh-in folders directly inside `measures` (as the walk names them, links left out).
  Result<const std::vector<std::string>*> folders();
  // The path, taken, when its file holds the record; none when it does not, or when the walk would
  // not read it.
  Result<std::optional<std::string>> take_at(const std::string& path, const Json& record);
  Result<void> index_folder(const std::string& folder);

  std::filesystem::path dataset_;
  const Json& profiles_;
  std::optional<std::vector<std::string>> folders_;
  std::set<std::string> indexed_;                                     // folders read whole
  std::unordered_map<std::string, std::deque<std::string>> by_text_;  // their files by canonical text, in walk order
  std::set<std::string> taken_;

  bool taken(const std::string& path) const { return taken_.count(path) > 0; }
};

// Orders dataset paths as the record walk meets them: folder by folder, each sorted by name.
bool walk_order_less(const std::string& a, const std::string& b);

}  // namespace uvo
