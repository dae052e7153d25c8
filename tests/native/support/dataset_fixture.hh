/*
 * Builds throwaway dataset folders for tests, and the JSON records that go into them. TempDataset
 * joins each relative path to its dataset folder, so tests write, read and snapshot files by the
 * same short names that transactions carry. The free functions return plain values and touch no
 * disk; a test hands them to write_json or wraps them in a transaction. DataDirEnv changes the
 * environment of the whole test process and undoes that in its destructor.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/files.hh"

namespace uvo::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A fresh dataset directory with the three record folders, removed afterwards.
class TempDataset {
 public:
  // The dataset sits one level below the temporary root, so a path such as "../x.json" still lands
  // in a folder that is removed and that tests can look into through root().
  TempDataset() : dir_(root_ / "local") {
    for (const char* d : {"profiles", "devices", "measures"}) fs::create_directories(dir_ / d);
  }

  const fs::path& root() const { return root_.path(); }
  const fs::path& dir() const { return dir_; }

  void write(const std::string& relative, const std::string& text) const { test::write_text(dir_ / relative, text); }
  void write_json(const std::string& relative, const Json& value) const { write(relative, value.dump(2) + "\n"); }
  std::string read(const std::string& relative) const { return test::read_text(dir_ / relative); }
  // Json::parse throws on malformed text, so reading a broken file ends the test with an exception
  // instead of yielding null.
  Json read_json(const std::string& relative) const { return Json::parse(read(relative)); }
  bool exists(const std::string& relative) const { return fs::exists(dir_ / relative); }

  // Every file below the dataset with its contents: the whole state a failed save must keep.
  std::map<std::string, std::string> files() const {
    // Keys use forward slashes, as in "devices/a.json". Empty folders leave no entry, and the
    // iterator does not descend into linked folders.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      if (e.is_regular_file()) out[fs::relative(e.path(), dir_).generic_string()] = read(fs::relative(e.path(), dir_).generic_string());
    return out;
  }

  // The parsed transaction files of the pending journal, in name order.
  std::vector<Json> journal() const {
    std::vector<std::pair<std::string, Json>> named;
    // A missing folder gives an empty list, and names that start with a dot are passed over.
    if (fs::exists(dir_ / "transactions"))
      for (const auto& e : fs::directory_iterator(dir_ / "transactions"))
        if (e.path().filename().string()[0] != '.') named.emplace_back(e.path().filename().string(), read_json("transactions/" + e.path().filename().string()));
    // directory_iterator promises no order; transaction names begin with their time, so sorting by
    // name sorts by time.
    std::sort(named.begin(), named.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<Json> out;
    for (auto& [n, j] : named) out.push_back(std::move(j));
    return out;
  }

 private:
  // Must stay declared before dir_, which the constructor builds from it: members are initialized
  // in declaration order.
  test::TempDir root_;
  fs::path dir_;
};

// Points UVO_DATA_DIR at a folder for the lifetime of the object.
class DataDirEnv {
 public:
  explicit DataDirEnv(const fs::path& root) {
    // The value is copied at once, because the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = getenv("UVO_DATA_DIR")) old_ = old;
    setenv("UVO_DATA_DIR", root.c_str(), 1);
  }
  ~DataDirEnv() {
    if (old_) setenv("UVO_DATA_DIR", old_->c_str(), 1);
    else unsetenv("UVO_DATA_DIR");
  }

 private:
  // Empty when the variable was not set before, which the destructor tells apart from one set to
  // an empty string.
  std::optional<std::string> old_;
};

inline const char* profile_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const char* device_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

inline Json empty_session() {
  return Json::parse(R"({"profiles": [], "devices": [], "measurements": [], "notifications": [],
                         "profilePreferences": {}, "viewPresets": {"measurements": [], "details": []}})");
}

inline Json profile(const std::string& name, const std::string& updated = "2024-05-01T06:00:00.000Z",
                    const std::string& id = profile_id) {
  return {{"uuid", id}, {"name", name}, {"createdAt", "2024-05-01T06:00:00.000Z"}, {"updatedAt", updated}};
}

inline Json weigh_in(const std::string& id, const std::string& received, double weight,
                     const std::string& profile = profile_id) {
  return {{"uuid", id}, {"createdAt", received}, {"receivedAt", received}, {"weight", weight}, {"unit", "kg"},
          {"profile", {{"uuid", profile}}}};
}

// A canonical v4 identifier made from a number, for generated records.
inline std::string numbered_uuid(unsigned n) {
  // The result has 36 characters plus the terminator: 1 gives
  // "00000001-0000-4000-8000-000000000001".
  char buf[40];
  snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", n, n);
  return buf;
}

}  // namespace uvo::testing
