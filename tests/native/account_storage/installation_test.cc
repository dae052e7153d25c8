/*
 * Opens a data folder prepared in a temporary directory and compares the files left behind, or the
 * error text, with what is expected. The cases cover the settings record, the move of an old
 * layout into local, and the replay of a half-done account swap from replacement.json. Starting
 * states come from small arranging functions, and matching expect functions describe the end
 * states, so plain and interrupted runs share the same checks. The crash tests go through
 * for_each_crash_point, which stops a child process at successive steps and then reopens the
 * folder here.
 */
#include "account_storage/installation.hh"

#include <gtest/gtest.h>

#include <functional>

#include "common/uuid.hh"
#include "installation_lock.hh"
#include "platform/random_uuid.hh"
#include "support/files.hh"
#include "support/process.hh"

namespace uvo {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::tree;
using test::write_text;

// The guard lives until the return, so the settings are loaded while the folder is locked. A lock
// failure comes back as the same kind of error as a bad record, which lets the crash tests see
// "installation_busy" through this one call.
Result<Json> open_folder(const fs::path& root) {
  auto guard = lock_data_folder(root);
  if (!guard) return std::move(guard).take_error();
  return load_installation_settings(root);
}

// Reads the record from disk rather than from the returned settings, so a check made with it
// covers what a later opening will find.
Json record(const fs::path& root) { return Json::parse(read_text(root / "installation.json")); }

TEST(InstallationRecord, FreshFolderGetsTheDefaultRecordAndALocalDataset) {
  TempDir root;
  auto settings = open_folder(root.path());
  ASSERT_TRUE(settings) << settings.error();
  // The comparison is on exact text: two-space indent, member order and the final newline are part
  // of the expectation. A new default member has to be added here too.
  EXPECT_EQ(read_text(root / "installation.json"),
            "{\n  \"accountModeEnabled\": false,\n  \"activeAccountId\": null,\n  \"datasetGeneration\": 0,\n"
            "  \"layoutVersion\": 1,\n  \"syncReadyAccountIds\": [],\n  \"syncRevisions\": {}\n}\n");
  EXPECT_EQ(*settings, record(root.path()));
  // The list is exact, so it also shows that opening a fresh folder creates neither accounts nor
  // backups.
  EXPECT_EQ(tree(root.path()), (std::vector<std::string>{"installation.json", "local/"}));
  EXPECT_EQ(test::mode_of(root / "local"), 0700u);
  EXPECT_EQ(test::mode_of(root / "installation.json"), 0600u);
}

TEST(InstallationRecord, NormalisationChecksEveryMember) {
  // Lower-case canonical form; the rows below spoil it in one way at a time.
  const std::string a = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";
  const std::string hex64(64, 'a');
  struct Case {
    std::string stored;
    const char* error;  // null: accepted
  };
  // Members absent from a row are not an error, so a row can test one member alone. The UUID row
  // keeps 35 characters and puts "E" for the final "e", so the length is right and just the case
  // is wrong. The revision rows do the same with 64 capitals and with 63 letters. 3.0 and 1e2 are
  // whole numbers in value but are refused for the way they are written, while
  // 18446744073709551615, the largest unsigned 64-bit value, is accepted.
  const Case cases[] = {
      {"[]", "Invalid installation settings."},
      {"\"text\"", "Invalid installation settings."},
      {R"({"accountModeEnabled":null})", "Invalid account mode setting."},
      {R"({"accountModeEnabled":"true"})", "Invalid account mode setting."},
      {R"({"activeAccountId":")" + a.substr(0, 35) + "E\"}", "Invalid account UUID."},
      {R"({"activeAccountId":"{)" + a + "}\"}", "Invalid account UUID."},
      {R"({"activeAccountId":7})", "Invalid account UUID."},
      {R"({"pendingAnonymousBackup":"anonymous-x"})", "Invalid backup journal."},
      {R"({"syncReadyAccountIds":null})", "Invalid synchronization account settings."},
      {R"({"syncReadyAccountIds":["x"]})", "Invalid synchronization account settings."},
      {R"({"syncRevisions":[]})", "Invalid synchronization revision settings."},
      {R"({"syncRevisions":{")" + a + "\":\"" + std::string(64, 'A') + "\"}}", "Invalid synchronization revision settings."},
      {R"({"syncRevisions":{")" + a + "\":\"" + std::string(63, 'a') + "\"}}", "Invalid synchronization revision settings."},
      {R"({"syncRevisions":{"x":")" + hex64 + "\"}}", "Invalid synchronization revision settings."},
      {R"({"datasetGeneration":3.0})", "Invalid dataset generation."},
      {R"({"datasetGeneration":-1})", "Invalid dataset generation."},
      {R"({"datasetGeneration":1e2})", "Invalid dataset generation."},
      {R"({"datasetGeneration":"1"})", "Invalid dataset generation."},
      {R"({"datasetGeneration":18446744073709551615,"layoutVersion":9,"extra":{"kept":[1.0]}})", nullptr},
      {R"({"pendingAnonymousBackup":null,"syncRevisions":{")" + a + "\":\"" + hex64 + "\"}}", nullptr},
  };
  for (const auto& c : cases) {
    TempDir root;
    write_text(root / "installation.json", c.stored);
    auto settings = open_folder(root.path());
    if (c.error) {
      ASSERT_FALSE(settings) << c.stored;
      EXPECT_EQ(settings.error(), c.error) << c.stored;
      EXPECT_EQ(read_text(root / "installation.json"), c.stored) << "a refused record is not rewritten";
    } else {
      ASSERT_TRUE(settings) << c.stored << ": " << settings.error();
    }
  }
  TempDir root;
  // Index 18 is the row with the largest generation, counted from 0. Adding or removing a row
  // above it shifts the index, and the text checks below would then look at another record.
  write_text(root / "installation.json", cases[18].stored);
  ASSERT_TRUE(open_folder(root.path()));
  // The text is searched instead of parsed, because a parsed 1.0 compares equal to 1 and would
  // hide a lost decimal point.
  const std::string text = read_text(root / "installation.json");
  // A double cannot hold this number and would round it to 18446744073709551616, so the exact
  // digits show that it stayed an integer.
  EXPECT_NE(text.find("\"datasetGeneration\": 18446744073709551615,"), std::string::npos) << text;
  // The row stored 9: the layout version is overwritten on opening, whereas the unknown member
  // "extra" is carried over.
  EXPECT_NE(text.find("\"layoutVersion\": 1,"), std::string::npos);
  EXPECT_NE(text.find("\"kept\": [\n      1.0\n    ]"), std::string::npos) << text;
}

TEST(InstallationRecord, AccountModeFollowsTheActiveAccountAndAccountDatasets) {
  const std::string a = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";
  struct Case {
    const char* what;
    std::string stored;
    std::vector<std::string> account_dirs;
    // Serves two checks: the expected accountModeEnabled, and, inverted, whether the local folder
    // exists.
    bool mode;
  };
  // An account folder or an active account turns the mode on even against a stored false, and a
  // stored true stays on with neither of them. The upper-case folder name spells the same UUID as
  // the constant above but is not canonical, so it does not count.
  const Case cases[] = {
      {"nothing", "{}", {}, false},
      {"an account folder", R"({"activeAccountId":null})", {a}, true},
      {"a folder that is no UUID", "{}", {"not-a-uuid", "3F2B8C1E-4D5A-4B6C-8D7E-9F0A1B2C3D4E"}, false},
      {"stored false with an active account", R"({"accountModeEnabled":false,"activeAccountId":")" + a + "\"}", {}, true},
      {"stored true", R"({"accountModeEnabled":true})", {}, true},
  };
  for (const auto& c : cases) {
    TempDir root;
    write_text(root / "installation.json", c.stored);
    for (const auto& d : c.account_dirs) fs::create_directories(root / "accounts" / d);
    auto settings = open_folder(root.path());
    ASSERT_TRUE(settings) << c.what << ": " << settings.error();
    EXPECT_EQ((*settings)["accountModeEnabled"], c.mode) << c.what;
    // With account mode on, opening must not create an empty local dataset; with it off, the
    // folder has to be there.
    EXPECT_EQ(fs::exists(root / "local"), !c.mode) << c.what;
  }
  TempDir root;
  fs::create_directories(root / "elsewhere");
  fs::create_directories(root / "accounts");
  // The link has a valid account name and points to a real directory, so nothing but its being a
  // link can keep the mode off.
  fs::create_directory_symlink(root / "elsewhere", root / "accounts" / a);
  EXPECT_EQ(open_folder(root.path()).value()["accountModeEnabled"], false) << "a link is no account dataset";
}

TEST(InstallationRecord, LinksAndFilesInPlaceOfTheFoldersAreRefused) {
  struct Case {
    // A function rather than stored text, since these cases differ in what kind of file system
    // entry stands at a path.
    std::function<void(const TempDir&)> arrange;
    const char* error;
  };
  // An empty file, a link to a folder and a link to a file are tried in turn. The bytes C2 B7 in
  // the last message are the UTF-8 form of the middle dot.
  const Case cases[] = {
      {[](const TempDir& r) { write_text(r / "local", ""); }, "Unexpected data directory."},
      {[](const TempDir& r) {
         fs::create_directories(r / "x");
         // The target is a real directory inside the same data folder, so a check that followed
         // the link would accept it.
         fs::create_directory_symlink(r / "x", r / "backups");
       },
       "Unexpected data directory."},
      {[](const TempDir& r) {
         write_text(r / "elsewhere.json", "{}");
         fs::create_symlink(r / "elsewhere.json", r / "installation.json");
       },
       "installation.json \xC2\xB7 Unexpected dataset path."},
  };
  for (const auto& c : cases) {
    TempDir root;
    c.arrange(root);
    EXPECT_EQ(open_folder(root.path()).error(), c.error);
  }
}

TEST(InstallationRecord, AnOlderWindowPlacementIsAdoptedFromTheFirstPreferenceFile) {
  const Json window{{"maximized", true}, {"minimized", false}};
  struct Case {
    // Null means that global.json is not written at all, which differs from a file holding "{}".
    const char* global;
    bool interface;
    Json expected;  // null: no window
  };
  // The first file that exists decides, not the first one with a window. Without global.json the
  // placement comes from interface.json; with "{}" there, interface.json is not consulted and no
  // window results; an explicit null counts as a value and is adopted as null.
  const Case cases[] = {
      {nullptr, true, window},
      {"{}", true, Json()},
      {R"({"window":null})", true, Json::object({{"window", nullptr}})},
  };
  for (const auto& c : cases) {
    TempDir root;
    if (c.global) write_text(root / "local" / "prefs" / "global.json", c.global);
    if (c.interface) write_text(root / "local" / "interface.json", Json{{"window", window}}.dump());
    auto settings = open_folder(root.path());
    ASSERT_TRUE(settings) << settings.error();
    // One field carries three expectations. Plain null stands for an absent member, so an expected
    // null value has to be wrapped in an object with a "window" member. The real placement has no
    // such member and falls through to the last comparison.
    if (c.expected.is_null()) EXPECT_FALSE(settings->contains("window"));
    else if (c.expected.is_object() && c.expected.contains("window")) EXPECT_TRUE((*settings)["window"].is_null());
    else EXPECT_EQ((*settings)["window"], c.expected);
  }
  TempDir root;
  // The broken first file fails the opening although interface.json is well formed: there is no
  // falling back to the second file.
  write_text(root / "local" / "prefs" / "global.json", "{");
  write_text(root / "local" / "interface.json", "{}");
  EXPECT_NE(open_folder(root.path()).error().find("parse error"), std::string::npos);
  // A stored placement is never replaced by an older one.
  write_text(root / "local" / "prefs" / "global.json", Json{{"window", window}}.dump());
  // The stored value is deliberately unlike a placement, which shows that an existing window is
  // kept whatever its shape. The folder is the one whose opening has just failed.
  write_text(root / "installation.json", R"({"window":[1]})");
  EXPECT_EQ(open_folder(root.path()).value()["window"], Json::parse("[1]"));
}

TEST(InstallationRecord, PendingAnonymousBackupMovesTheLocalDatasetAside) {
  // The journal accepts this prefix followed by a UUID; "anonymous-x" is among the refused values
  // above.
  const std::string name = "anonymous-" + random_uuid();
  const std::string stored = R"({"accountModeEnabled":true,"pendingAnonymousBackup":")" + name + "\"}";
  TempDir root;
  write_text(root / "installation.json", stored);
  write_text(root / "local" / "profiles" / "p.json", "{}");
  auto settings = open_folder(root.path());
  ASSERT_TRUE(settings) << settings.error();
  // Once the folder has moved, the request must leave the record, or the next opening would take
  // the backup for still pending.
  EXPECT_FALSE(settings->contains("pendingAnonymousBackup"));
  // The stored account mode is true, so no fresh local folder takes the place of the one moved
  // away.
  EXPECT_FALSE(fs::exists(root / "local"));
  EXPECT_TRUE(fs::exists(root / "backups" / name / "profiles" / "p.json"));

  TempDir both;
  write_text(both / "installation.json", stored);
  fs::create_directories(both / "local");
  // With source and target both present, the opening cannot tell which one holds the data, so it
  // reports an error instead of merging or overwriting.
  fs::create_directories(both / "backups" / name);
  EXPECT_EQ(open_folder(both.path()).error(), "Ambiguous anonymous backup.");
}

// The old layout: one dataset directly in the data folder.
void write_legacy_layout(const fs::path& root) {
  // The set mixes plain folders, a nested folder and single files at the top, because the
  // migration moves top-level entries of either kind.
  write_text(root / "devices" / "d.json", R"({"uuid":"d"})");
  write_text(root / "measures" / "2024" / "m.json", R"({"uuid":"m"})");
  write_text(root / "profiles" / "p.json", R"({"uuid":"p"})");
  write_text(root / "transactions.index", "line\n");
  write_text(root / "session.json", R"({"s":1})");
}

// Has to match the files written by write_legacy_layout; a file missing here would go unchecked in
// the migration tests.
const std::vector<std::string> legacy_files{"devices/d.json", "measures/2024/m.json", "profiles/p.json",
                                            "session.json", "transactions.index"};

void expect_legacy_in_local(const fs::path& root, const std::string& when) {
  for (const auto& f : legacy_files) {
    EXPECT_TRUE(fs::exists(root / "local" / f)) << f << " " << when;
    // The first path component is tested, so "measures/2024/m.json" requires that the whole
    // "measures" folder has left the root, not merely the file in it.
    EXPECT_FALSE(fs::exists(root / fs::path(f).begin()->string())) << f << " " << when;
  }
  EXPECT_EQ(read_text(root / "local" / "session.json"), R"({"s":1})") << when;
  // The journal must be gone at the end, since its presence makes the next opening resume the
  // migration.
  EXPECT_FALSE(fs::exists(root / "migration.json")) << when;
}

TEST(LayoutMigration, OldLayoutMovesIntoLocalWithACopyInBackups) {
  TempDir root;
  write_legacy_layout(root.path());
  // An empty local folder is no conflict. The refusal test below puts a file in it and gets an
  // error.
  fs::create_directories(root / "local");
  ASSERT_TRUE(open_folder(root.path()));
  expect_legacy_in_local(root.path(), "");
  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(root / "backups")) copies.push_back(e.path());
  // Stops the test here if the count is wrong, because the lines below index the first element.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].filename().string().rfind("legacy-", 0), 0u);
  // "legacy-" has 7 characters, so the rest of the name from position 7 has to be the UUID.
  EXPECT_TRUE(is_canonical_uuid(copies[0].filename().string().substr(7)));
  for (const auto& f : legacy_files) EXPECT_TRUE(fs::exists(copies[0] / f)) << f;
}

TEST(LayoutMigration, RefusesWhatItCannotDecide) {
  struct Case {
    std::function<void(const TempDir&)> arrange;
    const char* error;
  };
  // The journal rows fail in turn on entries that are not a list, on "local" as an entry to move,
  // and on an entry present in both places. In the last row "devices" exists at the root alone and
  // could be moved, while "profiles" also exists under local, so the message names "profiles".
  const Case cases[] = {
      {[](const TempDir& r) { write_text(r / "local" / "x", ""); },
       "Both legacy and local datasets exist; migration requires recovery."},
      {[](const TempDir& r) { fs::create_directories(r / "transactions.replay.lock"); }, "Transaction replay is active."},
      {[](const TempDir& r) { write_text(r / "migration.json", R"({"entries":{}})"); }, "Invalid migration journal."},
      {[](const TempDir& r) { write_text(r / "migration.json", R"({"entries":["devices","local"]})"); },
       "Invalid migration entry."},
      {[](const TempDir& r) {
         write_text(r / "local" / "profiles" / "q.json", "{}");
         write_text(r / "migration.json", R"({"entries":["devices","profiles"]})");
       },
       "Ambiguous interrupted migration: profiles"},
  };
  for (const auto& c : cases) {
    TempDir root;
    write_legacy_layout(root.path());
    c.arrange(root);
    EXPECT_EQ(open_folder(root.path()).error(), c.error);
    // A refusal must leave the old dataset where it was, so that it can still be recovered.
    EXPECT_TRUE(fs::exists(root / "session.json")) << c.error;
  }
}

TEST(LayoutMigration, AnInterruptedJournalSkipsWhatAlreadyMoved) {
  TempDir root;
  write_legacy_layout(root.path());
  fs::create_directories(root / "local");
  // Imitates a stop after the first rename: the journal still lists "devices", but it is missing
  // at the root and present in local, so the replay has to pass over it and move the other four
  // entries.
  fs::rename(root / "devices", root / "local" / "devices");
  write_text(root / "migration.json",
             R"({"entries":["devices","measures","profiles","transactions.index","session.json"]})");
  ASSERT_TRUE(open_folder(root.path()));
  expect_legacy_in_local(root.path(), "");
  EXPECT_FALSE(fs::exists(root / "backups")) << "the copy was made before the journal";
}

// Runs one opening in a child process that stops (as by a crash) at its nth disk step, for n = 1,
// 2, ... until an opening runs to its end; after every stop a fresh opening must succeed and
// reach a state that `check` accepts.
void for_each_crash_point(const std::function<void(const fs::path&)>& arrange,
                          const std::function<void(const fs::path&, const std::string&)>& check) {
  // The upper bound is there just to end the loop if the child is stopped every time; reaching it
  // is a failure.
  for (int n = 1; n < 500; ++n) {
    TempDir root;
    arrange(root.path());
    auto child = test::run({UVO_DATA_FOLDER_HELPER, "open", root.path().string(), "stop", std::to_string(n)});
    const std::string when = "stopped at step " + std::to_string(n);
    // No signal means that the opening finished before reaching step n, so the earlier values of n
    // have covered its steps.
    if (child.signal == 0) {
      ASSERT_EQ(child.exit_code, 0) << child.out << child.err;
      check(root.path(), "uninterrupted");
      // Guards against a helper that hardly counts any steps, which would let the loop pass after
      // almost no interruptions.
      EXPECT_GT(n, 3) << "the opening should take several steps";
      return;
    }
    // A different signal, such as one from a memory fault, is a genuine crash of the child and
    // must not pass for the planned stop.
    ASSERT_EQ(child.signal, SIGKILL) << when;
    auto reopened = open_folder(root.path());
    const auto lock = root / ".installation.lock";
    // The retry is limited to a lock folder without an owner record. Other failures to reopen fall
    // through to the assertion below.
    if (!reopened && fs::exists(lock) && !read_owner_record(lock / "owner.json").value()) {
      // Stopped between creating the lock and writing its owner: nobody can tell that lock from
      // a live one until it is 30 s old.
      EXPECT_EQ(reopened.error(), "installation_busy") << when;
      // Sets the lock's time back by 31 s, just over the limit, so the test need not wait.
      fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::seconds(31));
      reopened = open_folder(root.path());
    }
    ASSERT_TRUE(reopened) << when << ": " << reopened.error();
    check(root.path(), when);
    // A failed assertion inside check returns from that function alone, so the loop has to look
    // for failures itself; otherwise one fault would be reported again for each later step.
    if (::testing::Test::HasFailure()) return;
  }
  FAIL() << "the opening never ran to its end";
}

TEST(LayoutMigration, EveryCrashPointEndsWithAllFilesInLocal) {
  for_each_crash_point(
      [](const fs::path& root) {
        write_legacy_layout(root);
        fs::create_directories(root / "local");
      },
      [](const fs::path& root, const std::string& when) { expect_legacy_in_local(root, when); });
}

TEST(LayoutMigration, EveryCrashPointOfTheAnonymousBackupKeepsTheLocalDataset) {
  // Chosen outside the lambdas so that the arranging and the checking side use the same name in
  // each run.
  const std::string name = "anonymous-" + random_uuid();
  for_each_crash_point(
      [&](const fs::path& root) {
        write_text(root / "installation.json", R"({"accountModeEnabled":true,"pendingAnonymousBackup":")" + name + "\"}");
        write_text(root / "local" / "profiles" / "p.json", "{\"n\":1}");
      },
      [&](const fs::path& root, const std::string& when) {
        EXPECT_EQ(read_text(root / "backups" / name / "profiles" / "p.json"), "{\"n\":1}") << when;
        EXPECT_FALSE(fs::exists(root / "local")) << when;
        EXPECT_FALSE(record(root).contains("pendingAnonymousBackup")) << when;
      });
}

// A swap of an account dataset as an activation leaves it at each of its own interruption
// points: the journal is written, then the old account folder goes to backups, then the stage
// becomes the account folder, then the new record is written.
struct Swap {
  std::string account = random_uuid();
  std::string stage = ".account-" + random_uuid();
  std::string backup = "account-" + account + "-" + random_uuid();
  // False stands for an account that is new to this folder: no old files, a null backup in the
  // journal and no active account in the old record.
  bool had_dataset = true;

  // Generation 4 here and 5 in next_record tell the checks which of the two records is in force.
  Json old_record() const {
    return Json{{"accountModeEnabled", true}, {"activeAccountId", had_dataset ? Json(account) : Json()},
                {"datasetGeneration", 4}};
  }
  Json next_record() const {
    return Json{{"accountModeEnabled", true}, {"activeAccountId", account}, {"datasetGeneration", 5}};
  }

  // progress: 0 journal written, 1 old dataset in backups, 2 stage in place, 3 record written.
  void arrange(const fs::path& root, int progress) const {
    const auto account_dir = root / "accounts" / account;
    write_text(root / "installation.json", old_record().dump());
    if (had_dataset) write_text(account_dir / "profiles" / "old.json", "old");
    write_text(root / stage / "profiles" / "new.json", "new");
    write_text(root / stage / "measures" / "2024" / "m.json", "{}");
    fs::create_directories(root / "backups");
    // A new account has no folder of its own yet, so the parent must be created for the rename of
    // the stage to work.
    fs::create_directories(root / "accounts");
    write_text(root / "replacement.json",
               Json{{"accountId", account}, {"temporary", stage}, {"backup", had_dataset ? Json(backup) : Json()},
                    {"nextConfig", next_record()}}
                   .dump());
    if (progress >= 1 && had_dataset) fs::rename(account_dir, root / "backups" / backup);
    if (progress >= 2) fs::rename(root / stage, account_dir);
    if (progress >= 3) write_text(root / "installation.json", next_record().dump());
  }

  // The undone state: old files back under accounts, nothing left in backups, the old generation
  // and no journal.
  void expect_old(const fs::path& root, const std::string& when) const {
    const auto account_dir = root / "accounts" / account;
    if (had_dataset) EXPECT_EQ(read_text(account_dir / "profiles" / "old.json"), "old") << when;
    else EXPECT_FALSE(fs::exists(account_dir)) << when;
    EXPECT_FALSE(fs::exists(account_dir / "profiles" / "new.json")) << when;
    EXPECT_FALSE(fs::exists(root / "backups" / backup)) << when;
    EXPECT_EQ(record(root)["datasetGeneration"], 4) << when;
    EXPECT_FALSE(fs::exists(root / "replacement.json")) << when;
    // At most an empty stage folder is left when the stop came after the journal's removal.
    EXPECT_TRUE(!fs::exists(root / stage) || fs::is_empty(root / stage)) << when;
  }

  // The completed state keeps the old dataset in backups; finishing a swap does not delete it.
  void expect_new(const fs::path& root, const std::string& when) const {
    EXPECT_EQ(read_text(root / "accounts" / account / "profiles" / "new.json"), "new") << when;
    if (had_dataset) {
      EXPECT_EQ(read_text(root / "backups" / backup / "profiles" / "old.json"), "old") << when;
    }
    EXPECT_EQ(record(root)["datasetGeneration"], 5) << when;
    EXPECT_EQ(record(root)["activeAccountId"], account) << when;
    EXPECT_FALSE(fs::exists(root / "replacement.json")) << when;
    EXPECT_FALSE(fs::exists(root / stage)) << when;
  }
};

TEST(ReplacementJournal, ReplayUndoesBeforeTheStageIsInPlaceAndCompletesAfter) {
  for (bool had_dataset : {true, false}) {
    Swap swap;
    swap.had_dataset = had_dataset;
    // Progress 2 is the turning point: the stage is then the account folder, so the replay goes
    // forward and writes the record itself if it is still the old one.
    for (int progress = 0; progress <= 3; ++progress) {
      TempDir root;
      swap.arrange(root.path(), progress);
      ASSERT_TRUE(open_folder(root.path())) << progress;
      const std::string when = "progress " + std::to_string(progress) + (had_dataset ? "" : " (new account)");
      if (progress < 2) swap.expect_old(root.path(), when);
      else swap.expect_new(root.path(), when);
    }
  }
}

// Here the replay is itself cut short, so it must be repeatable: a second replay over a
// half-finished one has to end in the same state as an undisturbed one.
TEST(ReplacementJournal, EveryCrashPointOfTheReplayEndsInTheOldOrTheNewState) {
  for (bool had_dataset : {true, false}) {
    Swap swap;
    swap.had_dataset = had_dataset;
    for (int progress = 0; progress <= 3; ++progress) {
      if (!had_dataset && progress == 1) continue;  // nothing to move to backups
      // The text passed to check names just the stopped step, so the trace adds which starting
      // state failed.
      SCOPED_TRACE("progress " + std::to_string(progress) + (had_dataset ? "" : " (new account)"));
      for_each_crash_point([&](const fs::path& root) { swap.arrange(root, progress); },
                           [&](const fs::path& root, const std::string& when) {
                             if (progress < 2) swap.expect_old(root, when);
                             else swap.expect_new(root, when);
                           });
    }
  }
}

TEST(ReplacementJournal, StatesNoSwapLeavesAreAnsweredSafely) {
  Swap swap;
  {
    // The old dataset in backups and no stage: it comes back.
    TempDir root;
    swap.arrange(root.path(), 1);
    fs::remove_all(root / swap.stage);
    ASSERT_TRUE(open_folder(root.path()));
    swap.expect_old(root.path(), "backup only");
  }
  {
    TempDir root;
    swap.arrange(root.path(), 1);
    // With both stage and backup gone there is nothing to install or restore. The opening fails,
    // and the journal stays as the record of what was under way.
    fs::remove_all(root / swap.stage);
    fs::remove_all(root / "backups" / swap.backup);
    EXPECT_EQ(open_folder(root.path()).error(), "Missing staged account dataset.");
    EXPECT_TRUE(fs::exists(root / "replacement.json"));
  }
  struct Case {
    Json change;
    const char* error;
  };
  // The rows cover a stage name without its leading dot, names that climb out of the folder with
  // "../", a backup named for a different account, and a next record that activates a different
  // account.
  const Case cases[] = {
      {{{"accountId", "x"}}, "Invalid replacement account."},
      {{{"temporary", "account-" + random_uuid()}}, "Invalid replacement stage."},
      {{{"temporary", "../.account-" + random_uuid()}}, "Invalid replacement stage."},
      {{{"backup", "account-" + random_uuid() + "-" + random_uuid()}}, "Invalid replacement backup."},
      {{{"backup", "../" + swap.backup}}, "Invalid replacement backup."},
      {{{"nextConfig", {{"activeAccountId", random_uuid()}}}}, "Invalid replacement settings."},
  };
  for (const auto& c : cases) {
    TempDir root;
    swap.arrange(root.path(), 0);
    Json journal = Json::parse(read_text(root / "replacement.json"));
    // The update replaces whole top-level members, so the nextConfig row leaves a record with
    // nothing but the foreign account id.
    journal.update(c.change);
    write_text(root / "replacement.json", journal.dump());
    EXPECT_EQ(open_folder(root.path()).error(), c.error) << c.change;
  }
  TempDir root;
  // A journal that is not an object gets the same error as one with a bad account id.
  write_text(root / "replacement.json", "[]");
  EXPECT_EQ(open_folder(root.path()).error(), "Invalid replacement account.");
}

}  // namespace
}  // namespace uvo
