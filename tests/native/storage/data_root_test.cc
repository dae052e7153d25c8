/*
 * Checks how the data folder is found: from UVO_DATA_DIR, by a search upwards from the program, or
 * else in the user's data folder. The tests build folder trees in temporary places and change the
 * environment only through a guard that puts it back. The upward search depends on both what a
 * folder contains and who may write to it, so the contents are tested alone first and then
 * together with permissions and owner.
 */
#include "storage/data_root.hh"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/process.hh"
#include "support/files.hh"
#include "uvo_settings.hh"

namespace uvo {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

// Sets an environment variable for one test (null unsets it).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string before the change, because setenv may make the pointer from getenv
    // invalid.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // A variable that was not set before is unset again rather than left empty.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataRoot, EnvironmentVariableWinsWhenAbsolute) {
  TempDir dir;
  {
    ScopedEnv env("UVO_DATA_DIR", "/no/such/folder");
    EXPECT_EQ(resolve_data_root().value(), "/no/such/folder");
    // Resolving only names the folder; it does not create it.
    EXPECT_FALSE(fs::exists("/no/such/folder"));
  }
  // A relative value is an error and does not fall through to the search. The tilde is not
  // expanded, so "~/data" counts as relative.
  for (const char* relative : {"data", "./data", "C:data", "~/data"}) {
    ScopedEnv env("UVO_DATA_DIR", relative);
    EXPECT_EQ(resolve_data_root().error(), "UVO_DATA_DIR must be an absolute path.") << relative;
  }
  // Empty counts as unset: the search and then the user's folder decide.
  ScopedEnv env("UVO_DATA_DIR", "");
  ScopedEnv xdg("XDG_DATA_HOME", dir.path().c_str());
  const auto program = platform::executable_path();
  ASSERT_TRUE(program);
  // The outcome of the search depends on where the test program lies, so the expected value runs
  // the same search and falls back to the folder under XDG_DATA_HOME set above.
  const auto expected = find_data_folder_above(*program).value_or(dir / settings::identifier / "data");
  EXPECT_EQ(resolve_data_root().value(), expected);
}

TEST(DataRoot, ProbeLooksOnlyAtNamesTheProgramCreates) {
  struct Case {
    const char* what;
    std::vector<const char*> dirs;
    std::vector<const char*> files;
    bool accepted;
  };
  // The old layout needs all three of its folders, while a single entry of the newer one is
  // enough. The kind counts as well as the name: installation.json must be a file and local a
  // folder.
  const Case cases[] = {
      {"old layout", {"devices", "measures", "profiles"}, {}, true},
      {"old layout without profiles", {"devices", "measures"}, {}, false},
      {"empty local", {"local"}, {}, true},
      {"accounts", {"accounts"}, {}, true},
      {"record", {}, {"installation.json"}, true},
      {"migration journal alone", {}, {"migration.json"}, true},
      {"record that is a folder", {"installation.json"}, {}, false},
      {"local that is a file", {}, {"local"}, false},
      {"other names", {"backups", "prefs"}, {"session.json"}, false},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that entries of an earlier one cannot make a later one pass.
    TempDir dir;
    for (auto d : c.dirs) fs::create_directories(dir / d);
    for (auto f : c.files) write_text(dir / f, "{}");
    EXPECT_EQ(looks_like_data_folder(dir.path()), c.accepted) << c.what;
  }
  TempDir dir;
  write_text(dir / "data", "not a folder");
  EXPECT_FALSE(looks_like_data_folder(dir / "data"));
}

TEST(DataRoot, UpwardSearchTakesTheFirstPrivateDataFolder) {
  TempDir dir;
  const auto program = dir / "apps" / "scale" / "bin" / "uvo";
  write_text(program, "");
  fs::create_directories(dir / "apps" / "data" / "local");
  fs::create_directories(dir / "apps" / "scale" / "data" / "devices");  // not a data folder
  // Set outright so that the umask of the test run has no say in the result.
  fs::permissions(dir / "apps" / "data", fs::perms(0700));
  // On the way up, bin has no data folder yet and scale/data holds only devices, so the search
  // goes on to apps/data.
  EXPECT_EQ(find_data_folder_above(program), dir / "apps" / "data");

  // A nearer one wins, but only when nobody else may write into it or owns it.
  const auto nearer = dir / "apps" / "scale" / "bin" / "data";
  fs::create_directories(nearer / "accounts");
  fs::permissions(nearer, fs::perms(0777));
  EXPECT_EQ(find_data_folder_above(program), dir / "apps" / "data");
  // With 0750 the group may read but not write, which is private enough; 0777 above made the
  // search pass this folder by.
  fs::permissions(nearer, fs::perms(0750));
  EXPECT_EQ(find_data_folder_above(program), nearer);
  // Only root can give a folder to another user, so this part is left out for other users. The
  // group id of -1 leaves the group as it is.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(nearer.c_str(), 4242, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(find_data_folder_above(program), dir / "apps" / "data");
  }
}

}  // namespace
}  // namespace uvo
