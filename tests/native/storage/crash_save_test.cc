#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "storage/path_rules.hh"
#include "storage/session_files.hh"
#include "support/crash_scenarios.hh"
#include "transactions/file_names.hh"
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

bool journal_deletes(const TempDataset& ds, const std::string& path) {
  for (const auto& t : ds.journal()) {
    const Json ops = t["type"] == "batch" ? t["data"] : Json::array({t["data"]});
    for (const auto& op : ops)
      if (op["type"] == "delete" && op["path"] == path) return true;
  }
  return false;
}

void crash_at_every_step(const std::string& scenario) {
  const std::string profile_file = std::string("profiles/") + profile_id + ".json";
  for (std::uint64_t n = 1; n < 500; ++n) {
    SCOPED_TRACE(scenario + " stopped at step " + std::to_string(n));
    TempDataset ds;
    write_crash_base(ds.dir());
    const bool finished = run_child(ds.dir(), scenario, n);

    ASSERT_TRUE(recover_deletion_saves(ds.dir()).ok());
    auto loaded = load_session_files(ds.dir());
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    expect_consistent(ds);
    if (scenario == "delete") {  // the profile is gone exactly when its deletion was recorded
      EXPECT_EQ(ds.exists(profile_file), !journal_deletes(ds, profile_file));
    }

    Json later = *loaded;
    later["measurements"].push_back(weigh_in(numbered_uuid(99), "2024-07-01T00:00:00.000Z", 69.9));
    auto saved = save_session_files(ds.dir(), later, *loaded);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_TRUE(*saved);
    if (finished) return;
  }
  FAIL() << "the save never finished";
}

TEST(CrashMidSave, AWritingSaveStoppedAtAnyStepLeavesALoadableDataset) { crash_at_every_step("write"); }

TEST(CrashMidSave, ADeletionSaveStoppedAtAnyStepIsPutBackOrFinished) { crash_at_every_step("delete"); }

}  // namespace
}  // namespace uvo
