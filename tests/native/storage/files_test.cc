/*
 * Tests for the functions that write, read and sweep data files and that check folders for links.
 * Each test works in a temporary directory of its own, fills it through the test helpers, calls
 * the storage functions and compares results, error texts and the files left on disk. Injected
 * faults outlive the call that arms them, so a test must disarm them before its next file access.
 * File ages are set by hand, after the contents are in place, since writing would make them fresh
 * again.
 */
#include "storage/files.hh"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>
#include <unistd.h>

#include <chrono>

#include "platform/fault_injection.hh"
#include "platform/file_system.hh"
#include "support/files.hh"
#include "support/process.hh"

namespace uvo {
namespace {

using test::read_text;
using test::TempDir;
using test::tree;
using test::write_text;

// Disarms on scope exit, which includes the early return of a failed ASSERT, so a fault armed for
// one case cannot strike in a later test.
struct Disarm {
  ~Disarm() { platform::faults::disarm(); }
};

TEST(DataFiles, CreateOnlyNeverReplacesAndLeavesNothingBehind) {
  TempDir dir;
  const auto target = dir / "a.json";
  write_text(target, "old");
  // Two levels of answer: the outer result tells whether the operation failed, the inner bool
  // whether the file was written. An existing target under create_only is therefore a success
  // holding false, not an error.
  auto written = write_data_file(target, "new", WriteMode::create_only);
  ASSERT_TRUE(written) << written.error();
  EXPECT_FALSE(*written);
  EXPECT_EQ(read_text(target), "old");
  // Comparing the whole tree shows that the refused write left no temporary file beside the
  // target.
  EXPECT_EQ(tree(dir.path()), std::vector<std::string>{"a.json"});

  written = write_data_file(dir / "b.json", "fresh", WriteMode::create_only);
  ASSERT_TRUE(written && *written);
  written = write_data_file(target, "replaced", WriteMode::replace);
  ASSERT_TRUE(written && *written);
  EXPECT_EQ(read_text(target), "replaced");
  EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"a.json", "b.json"}));
}

TEST(DataFiles, CreatesMissingFoldersAndKeepsEverythingPrivate) {
  TempDir dir;
  const auto target = dir / "x" / "y" / "f.json";
  // Neither x nor y exists yet, so the call has to create both levels before it can write the
  // file.
  ASSERT_TRUE(store_json_file(target, Json{{"k", 1}}));
  EXPECT_EQ(read_text(target), "{\n  \"k\": 1\n}\n");
  EXPECT_EQ(test::mode_of(dir / "x"), 0700u);
  EXPECT_EQ(test::mode_of(dir / "x" / "y"), 0700u);
  EXPECT_EQ(test::mode_of(target), 0600u);
}

TEST(DataFiles, RefusesTargetsWithoutFolderOrName) {
  // The two refusals have different errors: the root fails on its folder, a path ending in ".." on
  // its name.
  EXPECT_EQ(write_data_file("/", "x", WriteMode::replace).error(), "uvo-i18n:diagnostic.dataFolderNotFound");
  TempDir dir;
  EXPECT_EQ(write_data_file(dir / "sub" / "..", "x", WriteMode::replace).error(), "Invalid data filename.");
}

TEST(DataFiles, AFailedStepKeepsTheOldContentsAndRemovesTheTemporaryFile) {
  // Steps of one write: create the temporary file, write it, rename it.
  struct Case {
    // Which step of the write fails, counted from 1.
    std::uint64_t step;
    // Compared as a prefix, because the messages of steps 1 and 2 go on with a path after the
    // opening quote.
    const char* error_start;
  };
  const Case cases[] = {{1, "Input/output error at path \""}, {2, "Input/output error at path \""},
                        {3, "failed to persist temporary file: Input/output error"}};
  for (const auto& c : cases) {
    TempDir dir;
    const auto target = dir / "f.json";
    write_text(target, "old");
    // Declared after the directory and so destroyed before it: the fault is gone by the time the
    // directory is cleaned up.
    Disarm disarm;
    platform::faults::arm(platform::faults::Action::fail, c.step);
    auto written = write_json_file(target, Json{{"new", true}}, WriteMode::replace);
    // Disarmed here as well, since the checks below read the file system and must not meet the
    // fault themselves.
    platform::faults::disarm();
    ASSERT_FALSE(written) << c.step;
    // rfind with position 0 can match only at the start, so a result of 0 means that the message
    // begins with the expected text.
    EXPECT_EQ(written.error().rfind(c.error_start, 0), 0u) << written.error();
    EXPECT_EQ(read_text(target), "old");
    EXPECT_EQ(tree(dir.path()), std::vector<std::string>{"f.json"}) << c.step;
  }
}

TEST(DataFiles, ReadersTellMissingFilesBomsAndBadJsonApart) {
  TempDir dir;
  // A missing file is no failure: each reader succeeds and holds an empty optional.
  EXPECT_FALSE(read_data_file(dir / "none").value().has_value());
  EXPECT_FALSE(read_json_file(dir / "none").value().has_value());
  EXPECT_FALSE(load_json_file(dir / "none").value().has_value());

  // Two byte order marks of 3 bytes and 7 bytes of JSON make the 13 bytes expected below.
  // load_json_file skips both marks, read_json_file refuses them, and read_data_file hands back
  // the bytes unchanged.
  write_text(dir / "bom.json", "\xEF\xBB\xBF\xEF\xBB\xBF{\"a\":1}");
  auto loaded = load_json_file(dir / "bom.json");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(**loaded, Json({{"a", 1}}));
  EXPECT_FALSE(read_json_file(dir / "bom.json"));
  EXPECT_EQ(read_data_file(dir / "bom.json").value()->size(), 13u);

  // The stray letter after the complete value is the fourth character, hence column 4 in the
  // error. Whitespace after the value, as in spaces.json, is accepted.
  write_text(dir / "trailing.json", "{} a");
  auto trailing = read_json_file(dir / "trailing.json");
  ASSERT_FALSE(trailing);
  EXPECT_NE(trailing.error().find("line 1, column 4"), std::string::npos) << trailing.error();
  write_text(dir / "spaces.json", "{} \n\n\t");
  EXPECT_TRUE(read_json_file(dir / "spaces.json"));

  // Latin-1, a surrogate, an overlong form: none is UTF-8 text.
  for (const char* text : {"\"caf\xe9\"", "\"\xED\xA0\x80\"", "\"\xC0\xAF\""}) {
    write_text(dir / "bytes.json", text);
    auto refused = load_json_file(dir / "bytes.json");
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error(), "stream did not contain valid UTF-8");
  }
  EXPECT_FALSE(read_data_file(dir.path()));  // a folder is no file
}

TEST(DataFiles, ReadersRefuseFilesNestedTooDeep) {
  TempDir dir;
  // The object counts as one level and the arrays add depth - 1, so nested(256) is exactly 256
  // levels deep. A depth of 0 would wrap around in the subtraction.
  const auto nested = [](std::size_t depth) { return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}"; };
  write_text(dir / "limit.json", nested(256));
  EXPECT_TRUE(read_json_file(dir / "limit.json"));
  write_text(dir / "deep.json", nested(100000));
  for (auto read : {read_json_file, load_json_file}) {
    auto refused = read(dir / "deep.json");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "JSON nested deeper than 256 levels");
  }
}

// Sets access and modification time back by the given span, on a link itself rather than its
// target. A failed ASSERT leaves just this helper, and the calling test carries on.
void age(const fs::path& p, std::chrono::seconds by) {
  const auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - by);
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(DataFiles, LinksAreRefusedWithoutBeingFollowed) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  write_text(dir / "file", "x");
  // A missing folder passes like a real one; a link to a real folder and a plain file are both
  // refused.
  EXPECT_TRUE(ensure_real_directory(dir / "missing"));
  EXPECT_TRUE(ensure_real_directory(dir / "real"));
  EXPECT_EQ(ensure_real_directory(dir / "link").error(), "Unexpected data directory.");
  EXPECT_EQ(ensure_real_directory(dir / "file").error(), "Unexpected data directory.");

  const auto set = dir / "set";
  write_text(set / "a" / "b" / "c" / "record.json", "{}");
  EXPECT_TRUE(ensure_no_symlink(set));
  EXPECT_TRUE(ensure_no_symlink(dir / "missing"));
  fs::create_symlink(set / "a" / "b" / "c" / "record.json", set / "a" / "b" / "c" / "alias.json");
  // The link is named by its path below the folder checked, or by its name when it is that folder.
  EXPECT_EQ(ensure_no_symlink(set).error(), "a/b/c/alias.json \xC2\xB7 Unexpected dataset path.");
  EXPECT_EQ(ensure_no_symlink(dir / "link").error(), "link \xC2\xB7 Unexpected dataset path.");
  // A loop of links ends at once, since links are never followed.
  fs::create_directory_symlink(dir / "loop", dir / "loop");
  EXPECT_EQ(ensure_no_symlink(dir / "loop").error(), "loop \xC2\xB7 Unexpected dataset path.");
}


// A check remembers the folders it found free of links; whatever is planted later, and wherever,
// the next check still finds it.
TEST(DataFiles, ALinkPlantedAfterACheckIsFoundByTheNext) {
  struct Case {
    const char* what;
    // Gets the root of a set that has just passed the check, and changes it.
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"a file link three levels down",
       [](const fs::path& set) { fs::create_symlink(set / "a" / "b" / "c" / "record.json", set / "a" / "b" / "c" / "alias.json"); }},
      {"a folder moved away for a link",
       [](const fs::path& set) {
         // The same files stay reachable under a/b afterwards; what changed is that a/b is now a
         // link.
         fs::rename(set / "a" / "b", set / "moved");
         fs::create_directory_symlink(set / "moved", set / "a" / "b");
       }},
      {"a link in a folder without subfolders", [](const fs::path& set) { fs::create_symlink("/", set / "a" / "b" / "c" / "root"); }},
      {"a link beside a file the program wrote after the check",
       [](const fs::path& set) {
         ASSERT_TRUE(write_data_file(set / "a" / "b" / "c" / "new.json", "{}", WriteMode::create_only));
         // This check passes with the new file in place, so whatever it remembers about the folder
         // is recent when the link arrives.
         ASSERT_TRUE(ensure_no_symlink(set));
         fs::create_symlink("/", set / "a" / "b" / "c" / "root");
       }},
      {"a new folder holding a link",
       [](const fs::path& set) {
         fs::create_directories(set / "a" / "new");
         fs::create_symlink("/", set / "a" / "new" / "root");
       }},
  };
  // Keeps every directory alive until the test ends. All cases are laid out before the single
  // wait, so its cost is paid once and not per case.
  std::vector<std::unique_ptr<TempDir>> dirs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto set = *dirs.emplace_back(std::make_unique<TempDir>()) / "set";
    write_text(set / "a" / "b" / "c" / "record.json", "{}");
    write_text(set / "d" / "other.json", "{}");
  }
  // Folders untouched for a while, so that the check keeps what it found.
  test::wait_until_settled();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const auto set = *dirs[i] / "set";
    // The first check gathers what is remembered, the second runs with it; the link is planted
    // after both.
    ASSERT_TRUE(ensure_no_symlink(set));
    ASSERT_TRUE(ensure_no_symlink(set));
    c.plant(set);
    EXPECT_TRUE(ensure_no_symlink(set).error().ends_with(" \xC2\xB7 Unexpected dataset path."));
  }
}

TEST(StaleTemporaries, OnlyOldOnesNoLiveProcessHoldsAreRemoved) {
  TempDir root;
  // The owner records below name this test's own process as a living holder and an ended one as a
  // dead holder.
  const std::string live = std::to_string(::getpid()), dead = std::to_string(test::dead_pid());
  struct Case {
    std::string path;  // a file, or a folder when it ends in "/"
    // For a file, its contents. For a folder, "plan.json" creates a file of that name, other text
    // becomes the contents of owner.json, and an empty string leaves the folder empty.
    std::string inside;
    int age_s;
    bool kept;
  } cases[] = {
      {".tmpAAAAAA", "", 120, false},
      {".tmpBBBBBB", "", 20, true},                       // younger than a minute
      {"local/measures/p/.tmpCCCCCC", "x", 120, false},   // anywhere in a dataset
      {"accounts/0f8fad5b-d9cb-469f-a165-70867728950e/transactions/.tmpDDDDDD", "", 120, false},
      {"local/.tmpEEEEEE/", "", 120, false},              // a deletion folder that never got its plan
      {"local/.tmpFFFFFF/", "plan.json", 120, true},      // the dataset's recovery puts it back
      {".tmpGGGGGG/", "{\"pid\":" + dead + ",\"token\":\"t\"}", 120, false},  // a killed lock's stage
      {".tmpHHHHHH/", "{\"pid\":" + live + ",\"token\":\"t\"}", 120, true},
      {".tmpIIIIIJ/", "{\"pid\":", 120, false},  // killed while writing its record
      {"local/.tmpJJJJJJJ", "", 120, true},               // not a name the writer gives
      {"backups/x/.tmpKKKKKK", "", 120, true},            // not a dataset
  };
  for (const auto& c : cases) {
    if (c.path.back() == '/') {
      fs::create_directories(root / c.path);
      if (c.inside == "plan.json") write_text(root / c.path / "plan.json", "{}");
      else if (!c.inside.empty()) write_text(root / c.path / "owner.json", c.inside);
    } else {
      write_text(root / c.path, c.inside);
    }
    // Comes last, because creating an entry in a folder renews the folder's modification time.
    age(root / c.path, std::chrono::seconds(c.age_s));
  }
  // A writer still at work on its temporary file.
  platform::NewFile writing;
  // create returns a value that is false on success. The handle stays open through the first
  // sweep, which must spare the file although it is 120 seconds old.
  ASSERT_FALSE(platform::NewFile::create(root / ".tmpIIIIII", writing));
  age(root / ".tmpIIIIII", std::chrono::seconds(120));
  remove_stale_temporaries(root.path());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(root / c.path), c.kept) << c.path;
  EXPECT_TRUE(fs::exists(root / ".tmpIIIIII"));
  // With the handle closed, the same file at the same age is removed by the next sweep.
  writing.close();
  remove_stale_temporaries(root.path());
  EXPECT_FALSE(fs::exists(root / ".tmpIIIIII"));
}

}  // namespace
}  // namespace uvo
