/*
 * Checks what activating an account dataset does to a whole data folder: the answer, the
 * installation record, the dataset, its journal, the backups and what is left lying about. A test
 * arranges a start in a temporary folder, usually opens it once so that later snapshots include
 * what opening changes, activates, and compares the files on disk with expectations built from the
 * device's and the server's files. The crash tests repeat an activation in a child process with a
 * fault at step 1, 2, 3 and so on, and compare each result with an uninterrupted reference run.
 * The helpers return sorted or keyed collections, because directory order is unspecified.
 */
#include "account_storage/activation.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>

#include "account_storage/installation.hh"
#include "common/uuid.hh"
#include "installation_lock.hh"
#include "platform/process.hh"
#include "platform/random_uuid.hh"
#include "storage/files.hh"
#include "support/activation_fixture.hh"
#include "support/process.hh"

namespace uvo {
namespace {

using namespace uvo::testing;
using test::read_text;
using FileMap = std::map<std::string, Json>;

// Exactly ten characters starting with ".tmp": ".tmpAb12Cd" matches, ".tmpAb12" does not. rfind
// from position 0 is a test for the prefix.
bool is_writer_temporary(const std::string& name) { return name.size() == 10 && name.rfind(".tmp", 0) == 0; }

// The dataset's files outside its journal, parsed.
FileMap data_files(const fs::path& dataset) {
  FileMap out;
  // A missing dataset gives the same empty map as one without data files, so a comparison of maps
  // alone does not tell them apart.
  if (!fs::exists(dataset)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dataset)) {
    if (!e.is_regular_file() || is_writer_temporary(e.path().filename().string())) continue;
    // The generic form separates with "/" on any platform, so the keys match the paths of
    // server_files().
    const std::string rel = fs::relative(e.path(), dataset).generic_string();
    // The journal's own files: its folders, its index and the notes of changes under way.
    if (rel.rfind("transactions", 0) != 0 && rel.rfind(".pending-", 0) != 0) out[rel] = Json::parse(read_text(e.path()));
  }
  return out;
}

// The pending transactions in name order.
std::vector<std::pair<std::string, Json>> pending_files(const fs::path& dataset) {
  std::vector<std::pair<std::string, Json>> out;
  if (!fs::exists(dataset / "transactions")) return out;
  for (const auto& e : fs::directory_iterator(dataset / "transactions"))
    if (!is_writer_temporary(e.path().filename().string()))
      out.emplace_back(e.path().filename().string(), Json::parse(read_text(e.path())));
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.first < b.first; });
  return out;
}

// The pending transactions as a sorted list: the device's own by name, the others as
// "<type> <path>".
std::vector<std::string> pending(const fs::path& dataset) {
  std::vector<std::string> out;
  for (const auto& [name, t] : pending_files(dataset)) {
    // These two files are known by fixed names. The others are compared by what they do, since
    // their names carry identifiers that differ from run to run; each is read as a single
    // operation with a path of its own.
    if (name == pending_name || name == sent_name) out.push_back("journal " + name);
    else out.push_back(t["type"].get<std::string>() + " " + t["data"]["path"].get<std::string>());
  }
  // Sorted as text, so the lists compare equal whatever order the transactions were written in.
  std::sort(out.begin(), out.end());
  return out;
}

// The journal lines expected when each file of the map is recorded by one "create" transaction.
std::vector<std::string> creates_of(const FileMap& files) {
  std::vector<std::string> out;
  for (const auto& [path, value] : files) out.push_back("create " + path);
  return out;
}

// Parsed values instead of text, so a comparison does not depend on how the JSON was laid out.
FileMap server_data() {
  FileMap out;
  for (const auto& f : server_files()) out[f.path] = Json::parse(f.contents);
  return out;
}

// Reads the file itself and not through load_installation_settings, so it shows what is really on
// disk.
Json record(const fs::path& root) { return Json::parse(read_text(root / "installation.json")); }

// The backups by kind: the name without its final UUID.
std::multiset<std::string> backup_kinds(const fs::path& root) {
  // A multiset, so two backups of the same kind do not pass for one.
  std::multiset<std::string> out;
  if (fs::exists(root / "backups"))
    for (const auto& e : fs::directory_iterator(root / "backups")) {
      const std::string name = e.path().filename().string();
      // A UUID is 36 characters long, so "anonymous-" followed by one gives "anonymous-". For a
      // shorter name the subtraction wraps to a huge length and the whole name is kept, which then
      // shows up in a failed comparison.
      out.insert(name.substr(0, name.size() - 36));
    }
  return out;
}

// The first backup whose name starts with the kind, or an empty path, which data_files reads as an
// empty dataset. The `backups` folder itself has to exist, as the iterator throws without it.
fs::path backup_named(const fs::path& root, const std::string& kind) {
  for (const auto& e : fs::directory_iterator(root / "backups"))
    if (e.path().filename().string().rfind(kind, 0) == 0) return e.path();
  return {};
}

// Staging folders and merge copies left at the top of the data folder.
std::vector<std::string> leftovers(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    // A temporary name counts only when it is a folder; a writer's temporary file is passed over.
    // `replacement.json` counts too, so an empty list also means that this file is gone.
    if (name.rfind(".account-", 0) == 0 || (e.is_directory() && is_writer_temporary(name)) || name == "replacement.json")
      out.push_back(name);
  }
  return out;
}

// Every start except `account` looks in `local`; where that folder is missing, data_files makes it
// an empty map.
fs::path device_dir(const fs::path& root, Start start) {
  return start == Start::account ? root / "accounts" / account_id : root / "local";
}

// Activates the fixture's account with the data folder set for this call only. By default the
// account is marked ready and given the fixture's revision; a test passes false and nullopt to
// leave both out.
Outcome activate(const fs::path& root, const std::string& mode, const std::vector<DataFile>& files = {},
                 bool ready = true, const std::optional<std::string>& rev = revision) {
  DataDirEnv env(root);
  return activate_account_dataset(account_id, mode, files, ready, rev);
}

// Opens the folder under its guard and loads the settings. The guard is released on return, so an
// activation right after can take it.
Result<Json> open_folder(const fs::path& root) {
  auto guard = lock_data_folder(root);
  if (!guard) return std::move(guard).take_error();
  return load_installation_settings(root);
}

// Works on its own copy of the map. Only `prefs/global.json` loses its "window" entry; the result
// is a JSON object keyed by path, so what it is compared with is turned into Json as well.
Json without_window(FileMap files) {
  Json out = Json::object();
  for (auto& [path, value] : files) {
    if (path == "prefs/global.json") value.erase("window");
    out[path] = value;
  }
  return out;
}

// Which files the new dataset should hold. With `both`, a path found on each side has the server's
// value.
enum class Data { none, device, server, both };
// What should be pending afterwards. `unchanged` is the device's own pending file alone;
// `attached` adds a create for each device file; `server` is a create for each server file;
// `merged` is all of these together with the device's sent file.
enum class Journal { none, unchanged, attached, server, merged };

TEST(AccountActivation, EachModeFromEachStartGivesItsDatasetBackupsAndJournal) {
  struct Case {
    Start start;
    const char* mode;
    bool files;
    const char* error;  // null: activated
    std::multiset<std::string> backups;
    Data data;
    Journal journal;
  };
  const std::string account_backup = "account-" + account_id + "-";
  // Rows that end in an error leave out the members after it: the loop goes on to the next row
  // before reading them.
  const Case cases[] = {
      {Start::local, "existing", false, "The account dataset does not exist."},
      {Start::local, "attach", false, nullptr, {"anonymous-"}, Data::device, Journal::attached},
      {Start::local, "remote", true, nullptr, {"anonymous-"}, Data::server, Journal::server},
      {Start::local, "merge", true, nullptr, {"anonymous-"}, Data::both, Journal::merged},
      {Start::locked, "existing", false, "The account dataset does not exist."},
      {Start::locked, "attach", false, nullptr, {}, Data::none, Journal::none},
      {Start::locked, "remote", true, nullptr, {}, Data::server, Journal::server},
      {Start::locked, "merge", true, nullptr, {}, Data::server, Journal::server},
      {Start::account, "existing", false, nullptr, {}, Data::device, Journal::unchanged},
      {Start::account, "existing", true, "This account already has a local dataset."},
      {Start::account, "attach", false, "This account already has a local dataset."},
      {Start::account, "remote", true, nullptr, {account_backup}, Data::server, Journal::server},
      {Start::account, "merge", true, nullptr, {account_backup}, Data::both, Journal::merged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(start_name(c.start)) + " " + c.mode + (c.files ? " with files" : ""));
    test::TempDir root;
    arrange_start(root.path(), c.start);
    // Opened before the snapshots below, so a change made by the opening is not blamed on the
    // activation.
    ASSERT_TRUE(open_folder(root.path()));
    const std::string record_before = read_text(root / "installation.json");
    const FileMap device = data_files(device_dir(root.path(), c.start));
    const auto tree_before = test::tree(root.path());

    auto answer = activate(root.path(), c.mode, c.files ? server_files() : std::vector<DataFile>{});
    if (c.error) {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.text(), c.error);
      EXPECT_EQ(read_text(root / "installation.json"), record_before);
      // A refusal must leave no trace anywhere in the folder, not only in the record.
      EXPECT_EQ(test::tree(root.path()), tree_before);
      continue;
    }
    ASSERT_TRUE(answer.ok()) << answer.text();
    const Json context = Json::parse(answer.text());
    EXPECT_EQ(context["datasetId"], account_id);
    // One above the generation of 3 that the folder has before the activation; the crash tests
    // tell old from new by the same two numbers.
    EXPECT_EQ(context["datasetGeneration"], 4);
    EXPECT_EQ(context["localSummary"]["count"], 0) << "the local dataset is set aside";
    const Json r = record(root.path());
    EXPECT_EQ(r["activeAccountId"], account_id);
    EXPECT_EQ(r["accountModeEnabled"], true);
    EXPECT_EQ(r["datasetGeneration"], 4);
    EXPECT_EQ(r["syncReadyAccountIds"], Json::array({account_id}));
    EXPECT_EQ(r["syncRevisions"], Json({{account_id, revision}}));
    EXPECT_FALSE(r.contains("pendingAnonymousBackup"));
    EXPECT_FALSE(fs::exists(root / "local"));
    EXPECT_EQ(leftovers(root.path()), std::vector<std::string>{});

    EXPECT_EQ(backup_kinds(root.path()), c.backups);
    // What was set aside must hold the device's files just as they were. For rows without a backup
    // the loop does nothing.
    for (const auto& kind : c.backups) EXPECT_EQ(data_files(backup_named(root.path(), kind)), device) << kind;

    const fs::path dataset = root / "accounts" / account_id;
    FileMap both = device;
    // The server's files are laid over the device's, so its value replaces the device's at a
    // shared path, and a path known to one side only is kept.
    for (const auto& [path, value] : server_data()) both[path] = value;
    switch (c.data) {
      case Data::none: EXPECT_EQ(data_files(dataset), FileMap{}); break;
      case Data::device: EXPECT_EQ(data_files(dataset), device); break;
      case Data::server: EXPECT_EQ(data_files(dataset), server_data()); break;
      // Only here is the window placement taken out of the expected files; the other rows compare
      // them as they stand.
      case Data::both: EXPECT_EQ(Json(data_files(dataset)), without_window(both)); break;
    }

    std::vector<std::string> journal;
    // Builds the expected list in the same wording as pending(), then sorts it the same way. The
    // conditions overlap on purpose: a merged journal collects lines from each of them.
    if (c.journal == Journal::unchanged || c.journal == Journal::attached || c.journal == Journal::merged)
      journal.push_back("journal " + pending_name);
    if (c.journal == Journal::merged) journal.push_back("journal " + sent_name);
    if (c.journal == Journal::attached || c.journal == Journal::merged)
      for (const auto& op : creates_of(device)) journal.push_back(op);
    if (c.journal == Journal::server || c.journal == Journal::merged)
      for (const auto& op : creates_of(server_data())) journal.push_back(op);
    std::sort(journal.begin(), journal.end());
    EXPECT_EQ(pending(dataset), journal);
    for (const auto& [name, t] : pending_files(dataset)) {
      // The default "" lets a record without a path pass, so only the one for the global
      // preferences is looked into.
      if (t["data"].value("path", "") == "prefs/global.json") {
        EXPECT_FALSE(t["data"]["value"].contains("window")) << "the placement stays with the installation";
      }
    }
  }
}

TEST(AccountActivation, ArgumentsAreCheckedBeforeAnythingChanges) {
  struct Case {
    std::string account;
    std::string mode;
    std::optional<std::string> revision;
    const char* error;
  };
  // The order of the checks shows in the rows with several faults. The first has a bad account,
  // mode and revision and gets the revision's error; the braced UUID comes with a bad mode and
  // gets the account's. Accepted forms are narrow: upper-case letters, 63 characters, a "g" and
  // braces are all refused.
  const Case cases[] = {
      {"x", "bogus", std::string(64, 'E'), "Invalid synchronization revision."},
      {account_id, "attach", std::string(63, 'e'), "Invalid synchronization revision."},
      {account_id, "attach", std::string(64, 'g'), "Invalid synchronization revision."},
      {"3F2B8C1E-4D5A-4B6C-8D7E-9F0A1B2C3D4E", "attach", std::nullopt, "Invalid account UUID."},
      {"{" + account_id + "}", "bogus", std::nullopt, "Invalid account UUID."},
      {account_id, "Attach", std::nullopt, "Invalid account activation mode."},
  };
  for (const auto& c : cases) {
    test::TempDir root;
    arrange_start(root.path(), Start::local);
    DataDirEnv env(root.path());
    auto answer = activate_account_dataset(c.account, c.mode, {}, false, c.revision);
    EXPECT_FALSE(answer.ok()) << c.account << " " << c.mode;
    EXPECT_EQ(answer.text(), c.error) << c.account << " " << c.mode;
    EXPECT_FALSE(fs::exists(root / "accounts" / account_id));
  }

  test::TempDir root;
  arrange_start(root.path(), Start::local);
  // The largest unsigned 64-bit number: the activation cannot add one to it without wrapping to 0.
  test::write_text(root / "installation.json", R"({"datasetGeneration":18446744073709551615})");
  ASSERT_TRUE(open_folder(root.path()));
  const auto before = test::tree(root.path());
  EXPECT_EQ(activate(root.path(), "attach").text(), "Dataset generation overflow.");
  EXPECT_EQ(test::tree(root.path()), before) << "the stage is removed and nothing moved";
}

TEST(AccountActivation, ReadyFlagAndRevisionAreAddedButNeverRemoved) {
  test::TempDir root;
  arrange_start(root.path(), Start::account);
  // Well formed but different from the fixture's revision, so the test can tell a kept value from
  // a replaced one.
  const std::string older(64, 'a');
  test::write_text(root / "installation.json",
                   Json{{"activeAccountId", account_id}, {"syncReadyAccountIds", {account_id}},
                        {"syncRevisions", {{account_id, older}}}}
                       .dump());
  // Neither the flag nor a revision is given, and the stored ones must survive.
  ASSERT_TRUE(activate(root.path(), "existing", {}, false, std::nullopt).ok());
  EXPECT_EQ(record(root.path())["syncReadyAccountIds"], Json::array({account_id}));
  EXPECT_EQ(record(root.path())["syncRevisions"][account_id], older);
  auto answer = activate(root.path(), "existing", {}, true, revision);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(Json::parse(answer.text())["syncRevision"], revision);
  EXPECT_EQ(record(root.path())["syncReadyAccountIds"], Json::array({account_id}));
  // The record written above has no generation, which counts as 0; two activations adding one each
  // make 2.
  EXPECT_EQ(record(root.path())["datasetGeneration"], 2);
}

TEST(AccountActivation, AFailedStagingLeavesThePreviousDatasetInUse) {
  struct Case {
    const char* what;
    // Plants the fault either in the folder or in the list of server files, whichever the case
    // needs.
    std::function<void(const fs::path& root, std::vector<DataFile>& files)> arrange;
    const char* error;  // found in the answer
  };
  const Case cases[] = {
      {"a server file that does not parse",
       [](const fs::path&, std::vector<DataFile>& files) {
         files.push_back({"measures/" + std::string(second_profile) + "/2024-06-02T06-00-00.000Z.json", "{"});
       },
       "parse error"},
      {"a device transaction the merge cannot apply",
       [](const fs::path& root, std::vector<DataFile>&) {
         // Goes into the device's own journal, with a path that leads out of the dataset. The
         // server files of this case are good, so the failure can only come from the device's side
         // of the merge.
         const std::string id = numbered_uuid(503);
         test::write_text(root / "local" / "transactions" / *transaction_file_name(1714543630000000LL, id),
                          Json{{"uuid", id}, {"type", "create"}, {"data", {{"path", "../outside.json"}, {"value", {}}}}}
                              .dump());
       },
       "Anonymous dataset merge failed."},
  };
  for (const auto& c : cases) {
    test::TempDir root;
    arrange_start(root.path(), Start::local);
    auto files = server_files();
    // The fault is planted before the opening and the snapshots, so it is part of the state that
    // has to come back unchanged.
    c.arrange(root.path(), files);
    ASSERT_TRUE(open_folder(root.path()));
    const auto before = test::tree(root.path());
    const std::string record_before = read_text(root / "installation.json");
    auto answer = activate(root.path(), "merge", files);
    EXPECT_FALSE(answer.ok()) << c.what;
    // Searched for instead of compared whole, because a parser's message also carries details such
    // as the position.
    EXPECT_NE(answer.text().find(c.error), std::string::npos) << c.what << ": " << answer.text();
    EXPECT_EQ(test::tree(root.path()), before) << c.what;
    EXPECT_EQ(read_text(root / "installation.json"), record_before) << c.what;
  }
}

TEST(AccountActivation, WhatAnInterruptedActivationLeftBeforeItsJournalIsRemovedByTheNext) {
  test::TempDir root;
  arrange_start(root.path(), Start::local);
  const std::string stage = ".account-" + random_uuid();
  // Left with its fresh modification time: a stage goes without having to be old, unlike the
  // temporary folder below, which is set back five minutes.
  test::write_text(root / stage / "profiles" / "copy.json", "{}");
  // An older version's merge copy: a temporary folder, which the opening's sweep removes once old.
  test::write_text(root / ".tmpAb12Cd" / "measures" / "copy.json", "{}");
  fs::last_write_time(root / ".tmpAb12Cd", fs::file_time_type::clock::now() - std::chrono::minutes(5));
  // Another process's installation lock on its way into place is not an activation's to remove.
  test::write_text(root / ".tmpLk34Mn" / "owner.json",
                   Json{{"pid", platform::current_process_id()}, {"token", random_uuid()}}.dump());
  // Not names an activation gives: kept.
  test::write_text(root / ".account-notauuid" / "keep.json", "{}");
  // Only eight characters, so it is not a writer's temporary name, however much it looks like one.
  test::write_text(root / ".tmpAb12" / "keep.json", "{}");
  ASSERT_TRUE(activate(root.path(), "attach").ok());
  EXPECT_FALSE(fs::exists(root / stage));
  EXPECT_FALSE(fs::exists(root / ".tmpAb12Cd"));
  EXPECT_TRUE(fs::exists(root / ".tmpLk34Mn" / "owner.json"));
  EXPECT_TRUE(fs::exists(root / ".account-notauuid" / "keep.json"));
  EXPECT_TRUE(fs::exists(root / ".tmpAb12" / "keep.json"));
}

// Other processes asking for the dataset context while merges run are told the folder is busy,
// never that a file vanished: an activation's clean-up leaves their locks in the making alone.
TEST(AccountActivation, ProcessesPollingBesideMergesGetAContextOrBusy) {
  test::TempDir root, markers;
  arrange_start(root.path(), Start::local);
  std::vector<std::unique_ptr<test::Child>> pollers;
  for (int i = 0; i < 4; ++i)
    pollers.push_back(std::make_unique<test::Child>(
        std::vector<std::string>{UVO_DATA_FOLDER_HELPER, "poll", root.path().string(), markers.path().string()}));
  // Written once all the helpers exist. They were given this folder as an argument, and the files
  // `go` and `stop` in it are how the test signals them.
  test::write_text(markers / "go", "");
  const auto files = server_files();
  // Only the first round merges from the local start. It leaves an active account dataset, so the
  // later rounds merge over that one.
  for (int i = 0; i < 12; ++i) {
    Outcome merged = activate(root.path(), "merge", files);
    // Busy is the one answer worth another try, as a poller may hold the folder; another error
    // ends the loop and fails the assertion below. The limit keeps a lock that is never released
    // from hanging the test.
    for (int attempt = 0; !merged.ok() && merged.text() == installation_busy && attempt < 2000; ++attempt)
      merged = activate(root.path(), "merge", files);
    ASSERT_TRUE(merged.ok()) << merged.text();
  }
  test::write_text(markers / "stop", "");
  for (auto& poller : pollers) {
    const auto done = poller->wait();
    // A helper's exit code is its verdict on the answers it got, and its output is shown when that
    // is not 0.
    EXPECT_EQ(done.exit_code, 0) << done.out << done.err;
  }
}

TEST(PrepareAccountDataset, AnswersWhatThisDeviceHoldsForTheAccount) {
  test::TempDir root;
  arrange_start(root.path(), Start::account);
  const std::string other = random_uuid();
  test::write_text(root / "installation.json",
                   Json{{"activeAccountId", account_id}, {"syncReadyAccountIds", {account_id}},
                        {"syncRevisions", {{account_id, revision}}}}
                       .dump());
  DataDirEnv env(root.path());

  Json own = Json::parse(prepare_account_dataset(account_id).text());
  EXPECT_EQ(own["accountExists"], true);
  EXPECT_EQ(own["accountSummary"]["count"], 2);
  EXPECT_EQ(own["accountSummary"]["from"], "2024-05-01T06:07:08.123Z");
  EXPECT_EQ(own["syncReady"], true);
  EXPECT_EQ(own["syncRevision"], revision);

  // An account this device knows nothing of: a summary with nulls instead of an error, and no
  // revision key at all instead of a null one.
  Json fresh = Json::parse(prepare_account_dataset(other).text());
  EXPECT_EQ(fresh["accountExists"], false);
  EXPECT_EQ(fresh["accountSummary"], Json::parse(R"({"count":0,"from":null,"to":null,"hasData":false})"));
  EXPECT_EQ(fresh["syncReady"], false) << "this account's values replace the active one's";
  EXPECT_FALSE(fresh.contains("syncRevision"));
  // Asking about another account does not switch to it: the active dataset is still the first
  // account's.
  EXPECT_EQ(fresh["datasetId"], account_id);

  EXPECT_EQ(prepare_account_dataset("not-a-uuid").text(), "Invalid account UUID.");
}

TEST(AccountCommands, ThroughTheDispatcher) {
  test::TempDir root;
  arrange_start(root.path(), Start::local);
  // Each call is a process of its own, with its arguments as one JSON text and the data folder
  // passed through its environment.
  auto cmd = [&](const std::string& name, const Json& args) {
    return test::run({UVO_BINARY_DIR "/uvo-cmd", name, args.dump()}, {{"UVO_DATA_DIR", root.path().string()}});
  };
  auto google = cmd("google_auth", {{"url", "u"}, {"state", "s"}});
  EXPECT_EQ(google.exit_code, 1);
  // A failed command writes its bare error text and a newline to standard error and exits with 1.
  EXPECT_EQ(google.err, "google_failed\n");

  auto prepared = cmd("prepare_account_dataset", {{"accountId", account_id}});
  ASSERT_EQ(prepared.exit_code, 0) << prepared.err;
  EXPECT_EQ(Json::parse(prepared.out)["accountExists"], false);

  // Leaves out `remoteFiles`, `syncReady` and the revision, so it also shows that the command
  // accepts their absence.
  auto activated = cmd("activate_account_dataset", {{"accountId", account_id}, {"mode", "attach"}});
  ASSERT_EQ(activated.exit_code, 0) << activated.err;
  EXPECT_EQ(Json::parse(activated.out)["datasetId"], account_id);
  EXPECT_TRUE(fs::is_directory(root / "accounts" / account_id / "profiles"));
  EXPECT_EQ(backup_kinds(root.path()), std::multiset<std::string>{"anonymous-"});
  EXPECT_EQ(record(root.path())["syncReadyAccountIds"], Json::array()) << "syncReady absent is false";

  auto bad = cmd("activate_account_dataset", {{"accountId", account_id}, {"mode", "merge"}, {"remoteFiles", "x"}});
  EXPECT_EQ(bad.exit_code, 1);
  // Only the start is compared: the command and the argument at fault are named there, and the
  // rest is the conversion's own wording.
  EXPECT_EQ(bad.err.rfind("invalid args `remoteFiles` for command `activate_account_dataset`: ", 0), 0u) << bad.err;
}

// Runs the activation in a child that is stopped (as by a crash) or failed at its nth file step,
// for n = 1, 2, ... until it runs to its end. After each, a fresh opening shows either the
// previous dataset in use, untouched, or the new one exactly as an uninterrupted run makes it,
// and every JSON file of the folder parses.
void interrupt_at_every_step(Start start, const std::string& mode, const std::string& action) {
  const auto files = mode == "attach" ? std::vector<DataFile>{} : server_files();
  // An uninterrupted run in its own folder supplies the expected files and journal, so they need
  // not be spelled out for each mode.
  test::TempDir reference;
  arrange_start(reference.path(), start);
  const FileMap device = data_files(device_dir(reference.path(), start));
  ASSERT_TRUE(activate(reference.path(), mode, files).ok());
  const fs::path new_dataset = reference / "accounts" / account_id;
  const FileMap expected_data = data_files(new_dataset);
  // Comparable between runs because pending() leaves out the generated file names.
  const auto expected_journal = pending(new_dataset);
  const std::string backup_kind = start == Start::account ? "account-" + account_id + "-" : "anonymous-";

  // The bound only stops a run without end. Reaching it means that no child ever finished, which
  // the FAIL below reports.
  for (int n = 1; n < 3000; ++n) {
    const std::string when = action + " at step " + std::to_string(n);
    SCOPED_TRACE(when);
    test::TempDir root;
    arrange_start(root.path(), start);
    // A separate process, so that a kill takes only the child and leaves the folder as a crash
    // would.
    auto child = test::run({ACTIVATION_CHILD, root.path().string(), mode, action, std::to_string(n)});
    ASSERT_TRUE(child.signal == 0 || (action == "stop" && child.signal == SIGKILL)) << child.signal;
    ASSERT_NE(child.exit_code, 2);
    // Only a child that ended by itself with 0 has promised success; further down, this forbids
    // finding the old dataset still in use.
    const bool answered_context = child.signal == 0 && child.exit_code == 0;
    // A run that took fewer steps than n never met the fault: it ran to its end.
    const auto steps_at = child.out.rfind("steps ");
    // With "steps 41" in the output, n = 42 was never reached and this was the complete run, while
    // at n = 41 the fault was still met. The 6 skips the word and its space.
    const bool ran_to_end = child.signal == 0 && steps_at != std::string::npos &&
                            std::stoull(child.out.substr(steps_at + 6)) < static_cast<unsigned long long>(n);

    auto reopened = open_folder(root.path());
    const auto lock = root / ".installation.lock";
    if (!reopened && fs::exists(lock) && !read_owner_record(lock / "owner.json").value()) {
      // Stopped between creating the lock and writing its owner: that lock only goes once it is old.
      fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::seconds(31));
      reopened = open_folder(root.path());
    }
    ASSERT_TRUE(reopened) << reopened.error();
    for (const auto& e : fs::recursive_directory_iterator(root.path())) {
      if (!e.is_regular_file() || e.path().extension() != ".json") continue;
      // A killed writer's temporary files may be torn, and so may the files of a stage it was
      // building; a later opening removes the first, the next activation the second.
      const auto relative = e.path().lexically_relative(root.path());
      // Tests each part of the path, so files with ordinary names inside a temporary folder are
      // left out as well.
      if (std::any_of(relative.begin(), relative.end(), [](const fs::path& part) { return is_temporary_name(part.string()); }))
        continue;
      if (relative.begin()->string().rfind(".account-", 0) == 0) continue;
      // Parsing without exceptions gives a discarded value for a torn file, so the failure names
      // the file instead of ending the test.
      EXPECT_FALSE(Json::parse(read_text(e.path()), nullptr, false).is_discarded()) << e.path();
    }

    const Json r = record(root.path());
    // The generation in the record says on which side of the switch the child stopped. There are
    // two allowed outcomes, and each is checked in full; another number fails the next line.
    if (r["datasetGeneration"] != 3) {
      EXPECT_EQ(r["datasetGeneration"], 4);
      EXPECT_EQ(r["activeAccountId"], account_id);
      EXPECT_EQ(data_files(root / "accounts" / account_id), expected_data);
      EXPECT_EQ(pending(root / "accounts" / account_id), expected_journal);
      EXPECT_EQ(data_files(backup_named(root.path(), backup_kind)), device);
      EXPECT_FALSE(fs::exists(root / "local"));
      // Holds even when the child was stopped after the switch but before its clean-up, so the
      // opening above must have finished that work.
      EXPECT_FALSE(fs::exists(root / "replacement.json"));
    } else {
      EXPECT_FALSE(answered_context) << "an activation that answered success must be in use";
      // For a local start the expected value is null. An absent key reads as null here too, so
      // both forms pass.
      EXPECT_EQ(r["activeAccountId"], start == Start::account ? Json(account_id) : Json());
      EXPECT_EQ(data_files(device_dir(root.path(), start)), device);
      // With an account start this folder is the device's own and was there from the beginning.
      if (start != Start::account) {
        EXPECT_FALSE(fs::exists(root / "accounts" / account_id));
      }
      // As long as the old dataset is in use nothing may count as set aside, not even a copy made
      // on the way.
      EXPECT_EQ(backup_kinds(root.path()), std::multiset<std::string>{});
      // The next activation starts clean and succeeds. A lock stage cut short before its owner
      // record was whole could be a live process's: the sweep takes it once it is a minute old.
      auto again = activate(root.path(), mode, files);
      ASSERT_TRUE(again.ok()) << again.text();
      auto left = leftovers(root.path());
      std::erase_if(left, [&](const std::string& name) {
        const auto owner = root / name / "owner.json";
        // Only a temporary folder with a missing or torn owner record is excused. One with a whole
        // record stays in the list and fails the comparison.
        return is_writer_temporary(name) &&
               (!fs::exists(owner) || Json::parse(read_text(owner), nullptr, false).is_discarded());
      });
      EXPECT_EQ(left, std::vector<std::string>{});
      EXPECT_EQ(data_files(root / "accounts" / account_id), expected_data);
    }
    // EXPECT does not end the function, so this stops at the first bad step instead of repeating
    // the failure for every later one.
    if (::testing::Test::HasFailure()) return;
    // Comes after all the checks, so the complete run is held to them as well.
    if (ran_to_end) return;
  }
  FAIL() << "the activation never ran to its end";
}

// With "stop" the child is killed, so none of its own clean-up runs and the next opening has to
// put things right.
TEST(AccountActivationCrash, AttachStoppedAtAnyStep) { interrupt_at_every_step(Start::local, "attach", "stop"); }
TEST(AccountActivationCrash, RemoteStoppedAtAnyStep) { interrupt_at_every_step(Start::local, "remote", "stop"); }
TEST(AccountActivationCrash, MergeIntoLocalStoppedAtAnyStep) { interrupt_at_every_step(Start::local, "merge", "stop"); }
// Starts from an existing account dataset, so the one set aside is a backup of the account kind
// and not an anonymous one.
TEST(AccountActivationCrash, MergeOverAnAccountStoppedAtAnyStep) {
  interrupt_at_every_step(Start::account, "merge", "stop");
}
// With "fail" the child may not die by a signal: the step returns its failure and the activation
// has to find its own way out.
TEST(AccountActivationCrash, AttachFailingAtAnyStep) { interrupt_at_every_step(Start::local, "attach", "fail"); }
TEST(AccountActivationCrash, MergeOverAnAccountFailingAtAnyStep) {
  interrupt_at_every_step(Start::account, "merge", "fail");
}

// Baselines, imports and merges written two transactions a batch, so each spans several batches.
TEST(AccountActivationCrash, BatchedActivationsStoppedOrFailingAtAnyStep) {
  // Set in this process, so the reference runs made here use the same batches; the last argument
  // replaces a value already present.
  setenv("UVO_TEST_JOURNAL_BATCH", "2", 1);
  for (const char* mode : {"attach", "remote", "merge"})
    for (const char* action : {"stop", "fail"}) {
      SCOPED_TRACE(std::string(mode) + " " + action);
      interrupt_at_every_step(Start::local, mode, action);
      // A break and not a return, so that the variable is still unset below and does not reach
      // later tests.
      if (::testing::Test::HasFailure()) break;
    }
  unsetenv("UVO_TEST_JOURNAL_BATCH");
}

}  // namespace
}  // namespace uvo
