#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "storage/files.hh"
#include "storage/path_rules.hh"
#include "storage/session_files.hh"
#include "support/crash_scenarios.hh"
#include "transactions/file_names.hh"
#include "transactions/integration.hh"
#include "transactions/journal.hh"

namespace uvo {
namespace {

using namespace uvo::testing;

// Runs the child; true when the save ran to its end, false when it was stopped.
bool run_child(const fs::path& dir, const std::string& scenario, std::uint64_t n) {
  const std::string count = std::to_string(n);
  const pid_t pid = fork();
  if (pid == 0) {
    execl(CRASH_SAVE_CHILD, CRASH_SAVE_CHILD, dir.c_str(), scenario.c_str(), count.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "the save failed without a crash";
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << "the child did not start";
  return false;
}

bool is_writer_temporary(const std::string& name) { return name.size() == 10 && name.rfind(".tmp", 0) == 0; }

// What any crash must leave: readable data files, a valid journal, no hidden deletion folder.
void expect_consistent(const TempDataset& ds) {
  for (const auto& [path, text] : ds.files()) {
    const std::string name = fs::path(path).filename().string();
    if (!is_data_path(path)) {
      EXPECT_TRUE(is_writer_temporary(name)) << "stray file " << path;
      continue;
    }
    if (path == "transactions.index") continue;
    EXPECT_FALSE(Json::parse(text, nullptr, false).is_discarded()) << path;
    if (path.rfind("transactions/", 0) == 0) {
      const Json t = Json::parse(text);
      EXPECT_EQ(parse_transaction_file_name(name), t["uuid"].get<std::string>()) << path;
      const Json ops = t["type"] == "batch" ? t["data"] : Json::array({t["data"]});
      for (const auto& op : ops) EXPECT_TRUE(is_data_path(op["path"].get<std::string>())) << path;
    }
  }
  EXPECT_TRUE(read_transaction_index(ds.dir()).ok());
  for (const auto& e : fs::directory_iterator(ds.dir()))
    EXPECT_FALSE(e.is_directory() && is_writer_temporary(e.path().filename().string())) << e.path();
}

bool is_journal_path(const std::string& path) { return path.rfind("transactions", 0) == 0; }

std::vector<Json> operations_of(const Json& t) {
  if (t["type"] == "batch") return t["data"].get<std::vector<Json>>();
  Json op = t["data"];
  op["type"] = t["type"];
  return {op};
}

// The promise of the journal: every data file holds what its last journal entry says (absent
// after a delete), a file no entry names is as it was, and the index lists every transaction.
void expect_files_match_the_journal(const TempDataset& ds, const std::map<std::string, std::string>& base) {
  // An imported journal describes another dataset's changes, not this one's.
  std::set<std::string> imported_elsewhere;
  for (const auto& file : crash_import_files())
    if (file.path.rfind("transactions/", 0) == 0) imported_elsewhere.insert(Json::parse(file.contents)["uuid"].get<std::string>());
  std::map<std::string, std::optional<Json>> last;
  for (const auto& t : ds.journal())
    for (const auto& op : operations_of(t))
      if (!imported_elsewhere.count(t["uuid"].get<std::string>()))
        last[op["path"].get<std::string>()] = op["type"] == "delete" ? std::nullopt : std::optional<Json>(op["value"]);
  const auto now = ds.files();
  for (const auto& [path, text] : now) {
    if (!is_data_path(path) || is_journal_path(path)) continue;
    if (auto it = last.find(path); it != last.end()) {
      ASSERT_TRUE(it->second.has_value()) << path << " is there after its deletion was journaled";
      EXPECT_EQ(Json::parse(skip_byte_order_marks(text)), *it->second) << path << " differs from its journal entry";
    } else {
      EXPECT_EQ(base.count(path) ? base.at(path) : "", text) << path << " changed without a journal entry";
    }
  }
  for (const auto& [path, value] : last) {
    if (value) {
      EXPECT_TRUE(now.count(path)) << path << " is missing though journaled";
    }
  }
  for (const auto& [path, text] : base) {
    if (!is_journal_path(path) && !now.count(path)) {
      EXPECT_TRUE(last.count(path)) << path << " vanished unjournaled";
    }
  }

  const auto index = read_transaction_index(ds.dir());
  ASSERT_TRUE(index.ok()) << index.error();
  for (const auto& [path, text] : now) {
    if (path.rfind("transactions/", 0) != 0 && path.rfind("transactions.sent/", 0) != 0) continue;
    const auto id = parse_transaction_file_name(fs::path(path).filename().string());
    if (id) {
      EXPECT_TRUE(index->count(*id)) << path << " is not in the index";
    }
  }
}

struct Outcome {
  bool finished;
  std::map<std::string, std::string> files;
};

// Stops the child at every step in turn until it runs to its end; after each stop a fresh
// opening must leave a dataset that loads, keeps the journal's promise and takes a later save.
template <class Check>
void crash_at_every_step(const std::string& scenario, Check&& check) {
  for (std::uint64_t n = 1; n < 1000; ++n) {
    SCOPED_TRACE(scenario + " stopped at step " + std::to_string(n));
    TempDataset ds;
    write_crash_base(ds.dir());
    const auto base = ds.files();
    const bool finished = run_child(ds.dir(), scenario, n);

    ASSERT_TRUE(recover_dataset(ds.dir()).ok());
    auto text = load_session_text(ds.dir());
    ASSERT_TRUE(text.ok()) << text.error();
    const Json loaded = Json::parse(*text);
    expect_consistent(ds);
    check(ds, base);
    if (::testing::Test::HasFailure()) return;

    Json later = loaded;
    later["measurements"].push_back(weigh_in(numbered_uuid(99), "2024-08-01T00:00:00.000Z", 69.9));
    auto saved = save_session_files(ds.dir(), later, loaded);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_TRUE(*saved);
    if (finished) return;
  }
  FAIL() << "the change never finished";
}

TEST(CrashMidSave, AWritingSaveStoppedAtAnyStepLeavesEveryFileAsItsJournalSays) {
  crash_at_every_step("write", expect_files_match_the_journal);
}

TEST(CrashMidSave, ADeletionSaveStoppedAtAnyStepIsPutBackOrFinishedAsItsJournalSays) {
  crash_at_every_step("delete", expect_files_match_the_journal);
}

TEST(CrashMidImport, AnImportStoppedAtAnyStepLeavesEveryFileAsItsJournalSays) {
  crash_at_every_step("import", expect_files_match_the_journal);
}

TEST(CrashMidIntegration, AnIntegrationStoppedAtAnyStepEndsAsAWholeOneOnceResent) {
  // Incoming transactions follow the time rules, not their own values: the proof is that the
  // server's next delivery of the same batch ends exactly where an integration without a kill ends.
  TempDataset whole;
  write_crash_base(whole.dir());
  ASSERT_TRUE(integrate_transactions(whole.dir(), crash_incoming_transactions()).ok());
  const auto expected = whole.files();
  crash_at_every_step("integrate", [&](const TempDataset& ds, const auto&) {
    auto again = integrate_transactions(ds.dir(), crash_incoming_transactions());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ((*again)["uuids"].size(), 3u);
    EXPECT_EQ(read_transaction_index(ds.dir()).value(), read_transaction_index(whole.dir()).value());
    auto now = ds.files();
    // The index may list the identifiers in another order; a killed write's temporary file waits
    // for its minute to pass.
    std::erase_if(now, [](const auto& f) { return f.first == "transactions.index" || !is_data_path(f.first); });
    auto want = expected;
    std::erase_if(want, [](const auto& f) { return f.first == "transactions.index"; });
    EXPECT_EQ(now, want);
  });
}

// Batches of two transactions, so that one change spans several of them (in the children too).
struct SmallBatches {
  SmallBatches() { setenv("UVO_TEST_JOURNAL_BATCH", "2", 1); }
  ~SmallBatches() { unsetenv("UVO_TEST_JOURNAL_BATCH"); }
};

// The child stopped or failed at step n; answers how many steps it took, or none when killed.
std::optional<std::uint64_t> run_child_until(const fs::path& dir, const std::string& scenario, std::uint64_t n,
                                             const char* action) {
  const fs::path out = dir.parent_path() / "child.out";
  const std::string count = std::to_string(n);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(out.c_str(), "w", stdout)) _exit(126);
    execl(CRASH_SAVE_CHILD, CRASH_SAVE_CHILD, dir.c_str(), scenario.c_str(), count.c_str(), action, nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) >= 126) << "the child did not start";
  if (!WIFEXITED(status)) return std::nullopt;
  std::ifstream in(out);
  std::string word;
  std::uint64_t steps = 0;
  while (in >> word)
    if (word == "steps") in >> steps;
  return steps;
}

TEST(CrashMidBatch, EachTransactionOfABatchedIntegrationIsAppliedAndJournaledOrAbsent) {
  SmallBatches two;
  const auto incoming = crash_incoming_transactions();
  TempDataset whole;
  write_crash_base(whole.dir());
  const auto base = whole.files();
  ASSERT_TRUE(integrate_transactions(whole.dir(), incoming).ok());
  const auto after = whole.files();
  auto targets = [](const Json& t) {
    std::vector<std::string> paths;
    for (const auto& op : operations_of(t)) paths.push_back(op["path"].get<std::string>());
    return paths;
  };
  auto text_in = [](const std::map<std::string, std::string>& files, const std::string& path) {
    auto it = files.find(path);
    return it == files.end() ? std::string("(absent)") : it->second;
  };
  for (const char* action : {"stop", "fail"}) {
    bool finished = false;
    for (std::uint64_t n = 1; n < 1000 && !finished; ++n) {
      SCOPED_TRACE(std::string(action) + " at step " + std::to_string(n));
      TempDataset ds;
      write_crash_base(ds.dir());
      const auto steps = run_child_until(ds.dir(), "integrate", n, action);
      finished = steps && *steps < n;
      ASSERT_TRUE(recover_dataset(ds.dir()).ok());
      expect_consistent(ds);
      const auto now = ds.files();
      const auto index = read_transaction_index(ds.dir()).value();
      for (const auto& t : incoming) {
        const std::string id = t["uuid"], sent = "transactions.sent/" + t["name"].get<std::string>();
        const bool applied = index.count(id) > 0;
        SCOPED_TRACE(id + (applied ? " applied" : " absent"));
        EXPECT_EQ(now.count(sent) > 0, applied) << "its sent copy and its index line go together";
        for (const auto& path : targets(t))
          EXPECT_EQ(text_in(now, path), text_in(applied ? after : base, path)) << path;
      }
      if (finished) {
        EXPECT_EQ(now, after) << "a run that met no fault ends as a whole one";
      }
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_TRUE(finished) << action << ": the integration never ran to its end";
  }
}

TEST(CrashMidBatch, ABatchedImportStoppedAtAnyStepLeavesEveryFileAsItsJournalSays) {
  SmallBatches two;
  crash_at_every_step("import", expect_files_match_the_journal);
}

}  // namespace
}  // namespace uvo
