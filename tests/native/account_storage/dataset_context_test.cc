/*
 * Checks how a dataset folder is summarised, how a stored installation record decides which
 * dataset a request may use, and how the dataset commands answer from both. The earlier tests call
 * dataset_summary and resolve_dataset in this process, under the data folder lock. The fixture's
 * tests run uvo-cmd as a separate process with UVO_DATA_DIR set. The folder on disk, with
 * installation.json, local and accounts, is what a test arranges beforehand and what carries state
 * from one command to the next.
 */
#include "account_storage/dataset_context.hh"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "account_storage/installation.hh"
#include "installation_lock.hh"
#include "platform/random_uuid.hh"
#include "storage/session_files.hh"
#include "support/files.hh"
#include "support/process.hh"

namespace uvo {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// The lock is taken on the parent, since the dataset is a direct child of the data folder, and the
// local variable holds it until dataset_summary has returned.
Result<Json> summary_of(const fs::path& dataset) {
  auto lock = lock_data_folder(dataset.parent_path());
  return dataset_summary(dataset);
}

// The summary speaks of the weigh-ins the load gives: the same files, each one counted.
TEST(DatasetSummary, CountsTheWeighInsTheLoadGivesAndTheirReceiptTimes) {
  TempDir root;
  const auto d = root / "local";
  // Nothing has been written to the dataset yet; with no weigh-ins both bounds are null.
  EXPECT_EQ(summary_of(d).value(), Json::parse(R"({"count":0,"from":null,"to":null,"hasData":false})"));
  write_text(d / "measures" / "a" / "1.json", R"({"uuid":"m1","receivedAt":"2024-05-01T07:30:00Z"})");
  // Shares its uuid with 1.json and still adds to the count: weigh-ins are counted by file, not by
  // uuid.
  write_text(d / "measures" / "a" / "2.json", R"({"uuid":"m1","receivedAt":"2024-05-01T07:30:00Z","copy":true})");
  // Midnight at +02:00 is 22:00 UTC on 31 December, which makes this the earliest weigh-in.
  write_text(d / "measures" / "b" / "3.json", R"({"receivedAt":"2024-01-01T00:00:00+02:00"})");
  // Starts with a UTF-8 byte order mark and has a time that is no date. It counts, but sets no
  // bound; compared as plain text, "yesterday" would sort after the digits and become "to".
  write_text(d / "measures" / "b" / "4.json", "\xEF\xBB\xBF{\"receivedAt\":\"yesterday\"}");
  write_text(d / "measures" / "b" / "8.json", R"({"uuid":7,"receivedAt":"2024-03-01T10:00:00.123456789Z"})");
  // Files the load passes over.
  write_text(d / "measures" / "a" / "2023" / "too-deep.json", R"({"receivedAt":"2021-01-01T00:00:00Z"})");
  // The dated files that are passed over say 2021, so reading just one of them would push the
  // count past 5 and move "from" back to 2021.
  write_text(d / "measures" / "too-shallow.json", R"({"receivedAt":"2021-01-01T00:00:00Z"})");
  write_text(d / "measures" / "a" / ".hidden.json", R"({"receivedAt":"2021-01-01T00:00:00Z"})");
  write_text(d / "measures" / ".hidden" / "5.json", R"({"receivedAt":"2021-01-01T00:00:00Z"})");
  // com1 is a reserved device name on Windows, and such a name is passed over here as well.
  write_text(d / "measures" / "a" / "com1.json", R"({"receivedAt":"2021-01-01T00:00:00Z"})");
  // The ending is matched by case. This text and the next are not JSON, so parsing either would
  // show up as a failure.
  write_text(d / "measures" / "a" / "6.JSON", "not read");
  write_text(d / "measures" / "a" / "7.txt", "not read");
  auto summary = summary_of(d);
  ASSERT_TRUE(summary) << summary.error();
  auto loaded = load_session_text(d);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ((*summary)["count"], Json::parse(*loaded)["measurements"].size());
  EXPECT_EQ((*summary)["count"], 5);
  // The bounds keep the offset they were written with and gain milliseconds: 00:00:00+02:00
  // becomes 00:00:00.000+02:00.
  EXPECT_EQ((*summary)["from"], "2024-01-01T00:00:00.000+02:00");
  EXPECT_EQ((*summary)["to"], "2024-05-01T07:30:00.000Z");
  EXPECT_EQ((*summary)["hasData"], true);
}

// A summary reads only the weigh-ins that changed since the one before: whatever changed, it
// answers what a first reading of the folder answers.
TEST(DatasetSummary, ALaterSummarySeesEveryChangeOfTheWeighIns) {
  TempDir root;
  const auto d = root / "local";
  auto put = [&](const std::string& name, const std::string& text) { write_text(d / "measures" / "p" / name, text); };
  put("1.json", R"({"uuid":"m1","receivedAt":"2024-05-01T07:30:00.000Z"})");
  put("2.json", R"({"uuid":"m2","receivedAt":"2024-05-02T07:30:00.000Z"})");
  put("3.json", R"({"uuid":"m3","receivedAt":"2024-05-03T07:30:00.000Z"})");
  test::wait_until_settled();  // so kept as read
  // Steps share one folder that is not reset between them, so each count and bound includes the
  // changes before it, and reordering the steps would change the expected values.
  struct Step {
    const char* what;
    std::function<void()> change;
    int count;
    const char* from;
    const char* to;
  };
  const Step steps[] = {
      {"as written", [] {}, 3, "2024-05-01T07:30:00.000Z", "2024-05-03T07:30:00.000Z"},
      {"a new weigh-in", [&] { put("4.json", R"({"uuid":"m4","receivedAt":"2024-04-30T07:30:00.000Z"})"); }, 4,
       "2024-04-30T07:30:00.000Z", "2024-05-03T07:30:00.000Z"},
      {"one removed", [&] { fs::remove(d / "measures" / "p" / "3.json"); }, 3, "2024-04-30T07:30:00.000Z",
       "2024-05-02T07:30:00.000Z"},
      {"one rewritten in place, same length, another time",
       [&] { write_text(d / "measures" / "p" / "2.json", R"({"uuid":"m2","receivedAt":"2024-05-09T07:30:00.000Z"})"); }, 3,
       "2024-04-30T07:30:00.000Z", "2024-05-09T07:30:00.000Z"},
      {"one replaced as the program writes (a new file of the same time moved into place)",
       [&] {
         // The rename replaces 1.json, so the count stays at 3 while the time of 1 May gives way
         // to 29 April, which becomes "from".
         put(".tmpAbCdEf", R"({"uuid":"m5","receivedAt":"2024-04-29T07:30:00.000Z"})");
         fs::rename(d / "measures" / "p" / ".tmpAbCdEf", d / "measures" / "p" / "1.json");
       },
       3, "2024-04-29T07:30:00.000Z", "2024-05-09T07:30:00.000Z"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    auto summary = summary_of(d);
    // Stops at the first failed summary.
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ((*summary)["count"], step.count);
    EXPECT_EQ((*summary)["from"], step.from);
    EXPECT_EQ((*summary)["to"], step.to);
  }
}

// A backup restore or `rsync -t --inplace` rewrites a file in place and puts its modification time
// back: a summary of a process that read the file before must see the change all the same.
TEST(DatasetSummary, AnEditThatKeepsSizeAndModificationTimeIsSeen) {
  TempDir root;
  const auto d = root / "local";
  const auto file = d / "measures" / "p" / "1.json";
  write_text(file, R"({"uuid":"m1","receivedAt":"2024-05-01T07:30:00.000Z"})");
  // Taken before the edit, so that the same time can be put back afterwards.
  const auto modified = fs::last_write_time(file);
  test::wait_until_settled();
  // The first call reads the file and the second repeats it with nothing changed, so that whatever
  // is kept between summaries is in play before the edit.
  ASSERT_EQ(summary_of(d).value()["to"], "2024-05-01T07:30:00.000Z");
  ASSERT_EQ(summary_of(d).value()["to"], "2024-05-01T07:30:00.000Z");
  {
    // Opening for both reading and writing does not truncate or replace the file, and only one
    // digit of the day differs, so size and inode stay the same. The block closes the stream,
    // which flushes it; a flush after the time was put back would set a new modification time.
    std::fstream in_place(file, std::ios::in | std::ios::out | std::ios::binary);
    in_place << R"({"uuid":"m1","receivedAt":"2024-05-09T07:30:00.000Z"})";
  }
  // Size, inode and modification time now match the earlier reading. The status change time still
  // moves, because both the write and this call update it.
  fs::last_write_time(file, modified);
  EXPECT_EQ(summary_of(d).value()["to"], "2024-05-09T07:30:00.000Z");
}

TEST(DatasetSummary, HasDataLooksAtProfilesDevicesAndPendingWeighIns) {
  struct Case {
    std::function<void(const fs::path&)> arrange;
    bool has_data;
  };
  // No case has a weigh-in, so hasData rests on the other folders alone. An empty folder inside
  // devices is enough, an empty profiles folder is not, and pending counts only as an array with
  // something in it: the object in the last case gives false.
  const Case cases[] = {
      {[](const fs::path& d) { write_text(d / "profiles" / "p.json", "{}"); }, true},
      {[](const fs::path& d) { fs::create_directories(d / "devices" / "empty-folder"); }, true},
      {[](const fs::path& d) {
         fs::create_directories(d / "profiles");
         write_text(d / "prefs" / "global.json", R"({"pending":[]})");
       },
       false},
      {[](const fs::path& d) { write_text(d / "prefs" / "global.json", R"({"pending":[{"id":"x"}]})"); }, true},
      {[](const fs::path& d) { write_text(d / "prefs" / "global.json", R"({"pending":{"id":"x"}})"); }, false},
  };
  for (const auto& c : cases) {
    TempDir root;
    c.arrange(root / "local");
    EXPECT_EQ(summary_of(root / "local").value()["hasData"], c.has_data);
  }
}

TEST(DatasetSummary, BrokenRecordsAndLinksFailTheSummary) {
  TempDir root;
  const auto d = root / "local";
  write_text(d / "measures" / "deep" / "bad.json", "{\"uuid\":");
  // rfind with position 0 tests for a prefix. The path is relative to the dataset, the two escaped
  // bytes are a middle dot, and the rest of the parser's message is left unchecked.
  EXPECT_EQ(summary_of(d).error().rfind("measures/deep/bad.json \xC2\xB7 parse error", 0), 0u);
  // Each fault is removed before the next is set up, or the earlier one could answer in its place.
  fs::remove_all(d / "measures");
  write_text(d / "elsewhere" / "m.json", "{}");
  fs::create_directories(d / "measures");
  // The link sits directly under measures, where a regular file is merely passed over, yet it
  // fails the summary. Its target is valid JSON, so the link itself is the cause.
  fs::create_symlink(d / "elsewhere" / "m.json", d / "measures" / "m.json");
  EXPECT_EQ(summary_of(d).error(), "measures/m.json \xC2\xB7 Unexpected measurement symlink.");
  fs::remove_all(d / "measures");
  fs::create_directory_symlink(d / "elsewhere", d / "measures");
  EXPECT_EQ(summary_of(d).error(), "measures \xC2\xB7 Unexpected measurement symlink.");
  fs::remove(d / "measures");
  write_text(d / "prefs" / "global.json", "[");
  EXPECT_EQ(summary_of(d).error().rfind("prefs/global.json \xC2\xB7 parse error", 0), 0u);
}

// The binding check against a record: local in use, an account in use, or locked.
TEST(ResolveDataset, ChecksTheBindingThePageSent) {
  const std::string account = random_uuid();
  // The three records differ in what they name: neither an account nor account mode means local,
  // an active account means that account, and account mode without an account means locked.
  const Json local_record{{"datasetGeneration", 3}};
  const Json account_record{{"activeAccountId", account}, {"datasetGeneration", 3}};
  const Json locked_record{{"accountModeEnabled", true}, {"datasetGeneration", 3}};
  using Id = std::optional<std::string>;
  using Gen = std::optional<std::uint64_t>;
  struct Case {
    // A reference, not a copy: the loop below recognises the account record by its address.
    const Json& stored;
    Id id;
    Gen generation;
    const char* answer;  // a directory name, or an error
  };
  // With local in use a request may leave out both parts of the binding; with an account in use it
  // must send the right id and the right generation, here 3. Ids are compared exactly, so "Local"
  // is refused. A locked record refuses even a matching generation.
  const Case cases[] = {
      {local_record, std::nullopt, std::nullopt, "local"},
      {local_record, "local", 3, "local"},
      {local_record, "local", 2, "dataset_changed"},
      {local_record, account, std::nullopt, "dataset_changed"},
      {local_record, "Local", std::nullopt, "dataset_changed"},
      {account_record, account, 3, "account"},
      {account_record, account, std::nullopt, "dataset_changed"},
      {account_record, std::nullopt, 3, "dataset_changed"},
      {account_record, "local", 3, "dataset_changed"},
      {account_record, account, 2, "dataset_changed"},
      {locked_record, "local", 3, "dataset_locked"},
      {locked_record, std::nullopt, std::nullopt, "dataset_locked"},
  };
  for (const auto& c : cases) {
    TempDir root;
    write_text(root / "installation.json", c.stored.dump());
    // The account folder has to exist beforehand, since resolve_dataset reports a missing one as
    // an error, as the end of this test shows.
    if (&c.stored == &account_record) fs::create_directories(root / "accounts" / account);
    // Declared after root, so the lock is released before the temporary folder object is
    // destroyed.
    auto guard = lock_data_folder(root.path());
    auto dir = resolve_dataset(root.path(), c.id, c.generation);
    const std::string what = c.stored.dump() + " " + c.id.value_or("-") + " " +
                             (c.generation ? std::to_string(*c.generation) : "-");
    const std::string expected = c.answer;
    if (expected == "local" || expected == "account") {
      ASSERT_TRUE(dir) << what << ": " << dir.error();
      const auto want = expected == "local" ? root / "local" : root / "accounts" / account;
      EXPECT_EQ(*dir, want) << what;
      // The test made at most an empty account folder, so a successful answer comes with these
      // subfolders already in place.
      for (const char* sub : {"profiles", "devices", "measures"}) EXPECT_TRUE(fs::is_directory(want / sub)) << what;
    } else {
      ASSERT_FALSE(dir) << what;
      EXPECT_EQ(dir.error(), expected) << what;
    }
  }
  TempDir root;
  write_text(root / "installation.json", account_record.dump());
  auto guard = lock_data_folder(root.path());
  // Id and generation both match here; only the account folder is absent. The answer is an error
  // and not a fresh, empty dataset.
  EXPECT_EQ(resolve_dataset(root.path(), account, 3).error(), "The selected account dataset is missing.");
}

// The commands as the page reaches them, through build/uvo-cmd.
class DatasetCommands : public ::testing::Test {
 protected:
  // Each call starts a new process, so nothing is remembered between commands except through the
  // files under root.
  test::Finished command(const std::string& name, const std::string& args = "{}") {
    return test::run({UVO_BINARY_DIR "/uvo-cmd", name, args}, {{"UVO_DATA_DIR", root.path().string()}});
  }
  // Expects success and parses the output. On failure it records the error and returns a null
  // value, so that output which may not be JSON is never parsed.
  Json context(const std::string& name, const std::string& args = "{}") {
    auto done = command(name, args);
    EXPECT_EQ(done.exit_code, 0) << name << ": " << done.err;
    return done.exit_code == 0 ? Json::parse(done.out) : Json();
  }
  // Expects exit code 1 and returns the error output as it came, which is why the expected texts
  // end in a newline.
  std::string failure(const std::string& name, const std::string& args = "{}") {
    auto done = command(name, args);
    EXPECT_EQ(done.exit_code, 1) << name << ": " << done.out;
    return done.err;
  }
  void store(const Json& record) { write_text(root / "installation.json", record.dump()); }
  Json stored() { return Json::parse(read_text(root / "installation.json")); }

  // The test framework builds a new fixture for each test, so folder and account id are not shared
  // between tests.
  TempDir root;
  const std::string account = random_uuid();
  const std::string revision = std::string(64, 'c');
};

TEST_F(DatasetCommands, NewInstallationAnswersTheLocalContext) {
  EXPECT_EQ(context("get_dataset_context"),
            Json::parse(R"({"activeAccountId":null,"accountModeEnabled":false,"locked":false,"datasetId":"local",
              "datasetGeneration":0,"syncReady":false,
              "localSummary":{"count":0,"from":null,"to":null,"hasData":false}})"));
  // The command itself created the local folder and the record; the test stored neither.
  EXPECT_TRUE(fs::is_directory(root / "local"));
  EXPECT_EQ(stored()["layoutVersion"], 1);
  auto relative = test::run({UVO_BINARY_DIR "/uvo-cmd", "get_dataset_context"}, {{"UVO_DATA_DIR", "relative"}});
  EXPECT_EQ(relative.exit_code, 1);
  EXPECT_EQ(relative.err, "UVO_DATA_DIR must be an absolute path.\n");
}

TEST_F(DatasetCommands, AccountContextAndSignOut) {
  // In these nested braces {account} becomes an array of one id, while {{account, revision}}
  // becomes an object keyed by the account.
  store({{"activeAccountId", account}, {"datasetGeneration", 7}, {"syncReadyAccountIds", {account}},
         {"syncRevisions", {{account, revision}}}});
  fs::create_directories(root / "accounts" / account);
  write_text(root / "local" / "profiles" / "p.json", "{}");
  Json c = context("get_dataset_context");
  EXPECT_EQ(c["datasetId"], account);
  EXPECT_EQ(c["accountModeEnabled"], true);
  EXPECT_EQ(c["syncReady"], true);
  EXPECT_EQ(c["syncRevision"], revision);
  EXPECT_EQ(c["localSummary"]["hasData"], true) << "the local summary also while an account is active";

  c = context("logout_dataset");
  EXPECT_EQ(c["locked"], true);
  EXPECT_EQ(c["datasetId"], nullptr);
  // Signing out raises the stored generation by one, from 7 to 8, so a binding sent with the old
  // number no longer matches.
  EXPECT_EQ(c["datasetGeneration"], 8);
  EXPECT_FALSE(c.contains("syncRevision"));
  // Signing out when already locked succeeds too and raises the number again.
  EXPECT_EQ(context("logout_dataset")["datasetGeneration"], 9);
  // Signing out leaves the account's folder on disk.
  EXPECT_TRUE(fs::exists(root / "accounts" / account));
}

TEST_F(DatasetCommands, SignOutAtTheLargestGenerationWritesNothing) {
  // The largest unsigned 64-bit value; one more would wrap round to 0, and old generations could
  // then match again.
  store({{"datasetGeneration", 18446744073709551615ULL}});
  EXPECT_EQ(failure("logout_dataset"), "Dataset generation overflow.\n");
  EXPECT_EQ(stored()["datasetGeneration"], 18446744073709551615ULL);
}

TEST_F(DatasetCommands, ConfirmSyncClearsTheRevisionOfTheBoundAccount) {
  store({{"activeAccountId", account}, {"datasetGeneration", 2}, {"syncRevisions", {{account, revision}}}});
  fs::create_directories(root / "accounts" / account);
  const std::string other = random_uuid();
  auto args = [&](const std::string& a, const std::string& d, int g) {
    return Json{{"accountId", a}, {"datasetId", d}, {"datasetGeneration", g}}.dump();
  };
  // First the wrong account with the right generation, then the right account with generation 1
  // instead of 2. Both are refused, and the stored revision must survive.
  EXPECT_EQ(failure("confirm_dataset_sync", args(other, account, 2)), "dataset_changed\n");
  EXPECT_EQ(failure("confirm_dataset_sync", args(account, account, 1)), "dataset_changed\n");
  EXPECT_EQ(stored()["syncRevisions"][account], revision);
  EXPECT_EQ(failure("confirm_dataset_sync", R"({"accountId":"x","datasetGeneration":2})"),
            "invalid args `datasetId` for command `confirm_dataset_sync`: command confirm_dataset_sync missing "
            "required key datasetId\n");
  Json c = context("confirm_dataset_sync", args(account, account, 2));
  EXPECT_FALSE(c.contains("syncRevision"));
  EXPECT_EQ(c["datasetGeneration"], 2);
  // The account's entry is gone but the object stays, now empty, and confirming does not raise the
  // generation.
  EXPECT_EQ(stored()["syncRevisions"], Json::object());
}

TEST_F(DatasetCommands, MarkSyncReadyOnlyForTheActiveAccountAndOnce) {
  store({{"activeAccountId", account}});
  fs::create_directories(root / "accounts" / account);
  EXPECT_EQ(failure("mark_dataset_sync_ready", Json{{"accountId", random_uuid()}}.dump()), "dataset_changed\n");
  // The same call is made twice: the second must succeed as well and must not add the id to the
  // list again.
  context("mark_dataset_sync_ready", Json{{"accountId", account}}.dump());
  Json c = context("mark_dataset_sync_ready", Json{{"accountId", account}}.dump());
  EXPECT_EQ(c["syncReady"], true);
  EXPECT_EQ(stored()["syncReadyAccountIds"], Json::array({account}));
}

TEST_F(DatasetCommands, BusyAndBrokenFoldersAnswerTheirTexts) {
  test::Child holder({UVO_DATA_FOLDER_HELPER, "hold", root.path().string()});
  // Waits until the helper reports that it has the lock; without this the command could run first
  // and not find the folder busy.
  ASSERT_EQ(holder.read_line(), "held");
  EXPECT_EQ(failure("get_dataset_context"), "installation_busy\n");
  // SIGKILL leaves the holder no chance to clean up. Once it has been waited for, the next command
  // gets as far as the broken weigh-in, so a killed holder does not keep the folder busy.
  holder.kill(SIGKILL);
  holder.wait();
  write_text(root / "local" / "measures" / "p" / "m.json", "{");
  EXPECT_NE(failure("get_dataset_context").find("parse error"), std::string::npos);
}

TEST_F(DatasetCommands, EveryCommandClearsOldTemporaryFilesOfKilledWriters) {
  write_text(root / "local" / "profiles" / ".tmpAbc123", "{\"half");
  // Five minutes is well over the one-minute limit. The second file keeps its fresh time and
  // stays, as its writer could still be at work.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  fs::last_write_time(root / "local" / "profiles" / ".tmpAbc123", long_ago);
  write_text(root / "local" / "profiles" / ".tmpXyz789", "{\"half");
  ASSERT_TRUE(context("get_dataset_context").is_object());
  EXPECT_FALSE(fs::exists(root / "local" / "profiles" / ".tmpAbc123"));
  EXPECT_TRUE(fs::exists(root / "local" / "profiles" / ".tmpXyz789")) << "a minute must pass first";
}

TEST_F(DatasetCommands, AFileThatIsNotRegularIsRefusedByNameWithoutWaiting) {
  // Lets the program lay out the folder first, so that the only thing wrong afterwards is the file
  // replaced below.
  ASSERT_TRUE(context("get_dataset_context").is_object());
  for (const std::string name : {"installation.json", "local/prefs/global.json"}) {
    SCOPED_TRACE(name);
    fs::create_directories((root / name).parent_path());
    fs::remove(root / name);
    // Opening a FIFO for reading normally blocks until a writer opens it, and there is none here,
    // so a plain open would hang the command.
    ASSERT_EQ(::mkfifo((root / name).c_str(), 0600), 0);
    test::Child child({UVO_BINARY_DIR "/uvo-cmd", "load_session", "{}"}, {{"UVO_DATA_DIR", root.path().string()}});
    std::atomic<bool> done{false};
    // Allows 200 rounds of 50 ms, about 10 seconds, before killing the child. A hang then fails
    // the exit code check below instead of stalling the whole test run.
    std::thread watchdog([&] {
      for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!done) child.kill(SIGKILL);
    });
    auto finished = child.wait();
    // Set before the join, so that the watchdog stops at its next round and does not run out its
    // full time.
    done = true;
    watchdog.join();
    EXPECT_EQ(finished.exit_code, 1) << "signal " << finished.signal;
    EXPECT_NE(finished.err.find(name), std::string::npos) << finished.err;
    EXPECT_FALSE(fs::exists(root / ".installation.lock"));
    // Removes the FIFO so that the next round fails on its own file and not on this one.
    fs::remove(root / name);
  }
}

}  // namespace
}  // namespace uvo
