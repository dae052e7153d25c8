/*
 * Exercises the store that keeps crash reports in memory and in a list file, first through its
 * free functions and then through whole stores on a temporary folder. Reports recorded before init
 * wait in memory; init reads the context and list files, joins the two lists and saves. After
 * that, operations rewrite the list file, which the tests use to see whether one took effect.
 * Recording from a failure must not wait for the store's lock, and a failure while the lock is
 * held shuts the store down.
 */
#include "crash_reports/store.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/files.hh"

namespace uvo::crash_reports {
namespace {

namespace fs = std::filesystem;

// Equal in everything but id and time, so a test's outcome depends on those two alone.
Envelope envelope(std::string id, std::uint64_t created_at) {
  return Envelope{std::move(id), created_at, Report{"host", "panic", "1.0.1", "01308c6f9bbf", "panic", {}}, std::nullopt};
}

std::vector<std::string> ids_of(const std::vector<Envelope>& list) {
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e.id);
  return ids;
}

TEST(Prune, KeepsReportsYoungerThanSevenDaysAndNoneFromTheFuture) {
  // A fixed clock makes the edges exact: seven days are 7 * 86,400 = 604,800 seconds, so an age of
  // 604,799 stays and 604,800 goes.
  const std::uint64_t now = 1'800'000'000;
  std::vector<Envelope> list{envelope("kept-oldest", now - 604'799), envelope("dropped-seven-days", now - 604'800),
                             envelope("kept-now", now), envelope("dropped-future", now + 1),
                             envelope("dropped-ancient", 0)};
  prune_crash_reports(list, now);
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"kept-oldest", "kept-now"}));

  // A clock before 1970 reads 0: only reports dated 0 survive.
  std::vector<Envelope> early{envelope("zero", 0), envelope("one", 1)};
  prune_crash_reports(early, 0);
  EXPECT_EQ(ids_of(early), (std::vector<std::string>{"zero"}));
}

TEST(Prune, TrimKeepsTheLastSixteenInListOrder) {
  const std::uint64_t now = 1'800'000'000;
  std::vector<Envelope> list;
  // The first one added carries the latest time; list order wins all the same.
  for (int i = 0; i < 20; ++i) list.push_back(envelope("r" + std::to_string(i), i == 0 ? now : now - 100 + i));
  // All twenty are young enough, so only the limit applies: 20 - 16 = 4 are dropped from the
  // front, r0 among them despite its latest time.
  prune_crash_reports(list, now);
  std::vector<std::string> expected;
  for (int i = 4; i < 20; ++i) expected.push_back("r" + std::to_string(i));
  EXPECT_EQ(ids_of(list), expected);
}

TEST(Acknowledge, RemovesExactlyTheGivenIds) {
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> left;
  };
  // Ids are compared with case, so "b" leaves "B" in place. Repeated and unknown ids do no harm,
  // and what is left keeps its order.
  const Case cases[] = {
      {{}, {"a", "B", "c"}},
      {{"b"}, {"a", "B", "c"}},
      {{"B", "B", "zz"}, {"a", "c"}},
      {{"c", "a"}, {"B"}},
  };
  for (const auto& c : cases) {
    std::vector<Envelope> list{envelope("a", 1), envelope("B", 1), envelope("c", 1)};
    remove_acknowledged(list, c.ids);
    EXPECT_EQ(ids_of(list), c.left);
  }
}

TEST(Context, ReadsTheTwoElementListStrictly) {
  struct Case {
    const char* text;
    bool ok;
    bool enabled;
    std::optional<std::string> account;
  };
  const Case cases[] = {
      {"[true,null]", true, true, std::nullopt},
      {" \t[ false ,\n\"a\\u0062c\" ]\r\n", true, false, "abc"},
      {"[true]", false, false, std::nullopt},
      {"[true,null,null]", false, false, std::nullopt},
      {"{\"enabled\":true}", false, false, std::nullopt},
      {"[true,null]x", false, false, std::nullopt},
      {"[true,null],", false, false, std::nullopt},
      {"", false, false, std::nullopt},
      {"[1,null]", false, false, std::nullopt},
      {"[true,5]", false, false, std::nullopt},
      {"[true,null,]", false, false, std::nullopt},
      {"\xEF\xBB\xBF[true,null]", false, false, std::nullopt},
      {"[true,\"\\ud800\"]", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto context = context_from_json(c.text);
    ASSERT_EQ(context.ok(), c.ok) << c.text;
    // A refused context has no value to compare.
    if (!c.ok) continue;
    EXPECT_EQ(context->enabled, c.enabled) << c.text;
    EXPECT_EQ(context->account_id, c.account) << c.text;
  }
}

class StoreFiles : public ::testing::Test {
 protected:
  fs::path list_file() const { return folder_ / "crash-reports-v1.json"; }
  fs::path context_file() const { return folder_ / "crash-reports-v1.context.json"; }
  fs::path temp_file() const { return folder_ / "crash-reports-v1.tmp"; }

  static std::string read(const fs::path& p) { return test::read_text(p); }
  static void write(const fs::path& p, const std::string& text) { test::write_text(p, text); }

  // Times run upward from 100 seconds ago. For the short lists used here they are recent and not
  // in the future, so init does not prune them; ids count from 0 in list order.
  static std::vector<Envelope> fresh_list(int n, const std::string& prefix = "s") {
    std::vector<Envelope> list;
    for (int i = 0; i < n; ++i) list.push_back(envelope(prefix + std::to_string(i), now_seconds() - 100 + i));
    return list;
  }

  test::TempDir root_;
  // Built from root_, which therefore has to be declared first. The folder itself is not created
  // here, so tests can see whether the store makes it.
  fs::path folder_ = root_ / "state" / "app.test";
};

TEST_F(StoreFiles, InitPutsReportsRecordedBeforeItBehindTheStoredOnes) {
  const std::string stored = envelopes_to_json(fresh_list(16));
  write(list_file(), stored);
  CrashReportStore store;
  // Recorded before init, when the store has no folder and can only keep them in memory.
  store.record_panic({});
  store.record_panic({});
  EXPECT_EQ(read(list_file()), stored) << "nothing is written before init";
  store.init(folder_);

  const auto list = store.pending();
  ASSERT_EQ(list.size(), 16u);
  // 16 stored and 2 waiting make 18, so the two oldest, s0 and s1, are dropped and s2 to s15 fill
  // the first fourteen places.
  for (int i = 0; i < 14; ++i) EXPECT_EQ(list[i].id, "s" + std::to_string(i + 2));
  // New ids are UUIDs in hex digits, so they cannot begin with the s of the stored ones.
  EXPECT_NE(list[14].id.substr(0, 1), "s");
  EXPECT_NE(list[15].id.substr(0, 1), "s");
  EXPECT_EQ(read(list_file()), envelopes_to_json(list));
}

TEST_F(StoreFiles, FilesAreReadOnlyUpToTheirSizeLimits) {
  const std::string one = envelopes_to_json(fresh_list(1));
  struct Case {
    std::string list;
    std::string context;
    std::size_t stored;  // reports after init, plus one recorded when reporting is on
  };
  // Trailing spaces keep the JSON valid, so size alone decides whether the file is read.
  const std::string padded_list = one + std::string(32'768 - one.size(), ' ');
  const std::string off = "[false,null]";
  // Both limits are inclusive. A list of 32,768 bytes is loaded and gives 1 + 1 = 2 reports; one
  // byte more and only the new report remains. A context of 1,024 bytes turns reporting off; at
  // 1,025 it is ignored and reporting stays on.
  const Case cases[] = {
      {padded_list, "", 2},
      {padded_list + " ", "", 1},
      {one, off + std::string(1'024 - off.size(), '\n'), 0},
      {one, off + std::string(1'025 - off.size(), '\n'), 2},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder_);
    write(list_file(), c.list);
    // An empty context in the table means that no such file exists.
    if (!c.context.empty()) write(context_file(), c.context);
    CrashReportStore store;
    store.init(folder_);
    store.record_panic({});
    EXPECT_EQ(store.pending().size(), c.stored) << c.list.size() << " / " << c.context.size();
    // An ignored list file is replaced by the store's own list.
    EXPECT_EQ(read(list_file()), envelopes_to_json(store.pending()));
  }
}

TEST_F(StoreFiles, ContextFileDecidesFlagAndAccountOfTheNextRun) {
  const std::string account = "0123ABCD-0123-4567-89ab-0123456789ab";
  struct Case {
    std::string context;
    bool enabled;
    std::optional<std::string> account;
  };
  // A bad account in a well-formed list costs only the account; the flag still counts. A list of
  // the wrong shape is ignored as a whole, so "[false]" leaves reporting on.
  const Case cases[] = {
      {"[true,\"" + account + "\"]", true, account},
      {"[false,\"" + account + "\"]", false, std::nullopt},
      {"[true,\"not-an-account\"]", true, std::nullopt},
      {"[false,\"not-an-account\"]", false, std::nullopt},
      {"[false]", true, std::nullopt},
      {"[false,null,1]", true, std::nullopt},
      {"{}", true, std::nullopt},
      {"[false,null]!", true, std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder_);
    write(context_file(), c.context);
    write(list_file(), envelopes_to_json(fresh_list(1)));
    CrashReportStore store;
    store.record_panic({});  // before init: dropped as well when the context says off
    store.init(folder_);
    if (!c.enabled) {
      // Read before the next call to the store, so it is init itself that empties the file.
      EXPECT_EQ(read(list_file()), "[]") << c.context;
    }
    store.record_panic({});
    const auto list = store.pending();
    // Three are the stored report, the one from before init and the one from after it.
    ASSERT_EQ(list.size(), c.enabled ? 3u : 0u) << c.context;
    if (c.enabled) {
      EXPECT_EQ(list[2].account_id, c.account) << c.context;
      EXPECT_EQ(list[1].account_id, std::nullopt) << "recorded before the context was read";
    }
  }
}

TEST_F(StoreFiles, ConfigureWritesTheContextFileByteForByte) {
  struct Case {
    bool allowed;
    std::optional<std::string> account;
    std::string bytes;
  };
  const std::string good = "ABCDEF01-2345-6789-abcd-ef0123456789";
  // A malformed account is written as null without affecting the flag. The bad ones have 35 or 37
  // characters, a letter that is not a hex digit, or a two-byte letter that still gives 36 bytes.
  // Upper case is written as given.
  const Case cases[] = {
      {true, std::nullopt, "[true,null]"},
      {false, std::nullopt, "[false,null]"},
      {true, good, "[true,\"" + good + "\"]"},
      {false, std::string(36, '-'), "[false,\"" + std::string(36, '-') + "\"]"},
      {true, good.substr(1), "[true,null]"},
      {true, good + "0", "[true,null]"},
      {true, "g" + good.substr(1), "[true,null]"},
      {true, "\xC3\xA9" + good.substr(2), "[true,null]"},
  };
  CrashReportStore store;
  // Without a folder the setting has nowhere to be saved.
  store.configure(false, good);
  EXPECT_FALSE(fs::exists(folder_)) << "no file before init";
  store.init(folder_);
  for (const auto& c : cases) {
    store.configure(c.allowed, c.account);
    EXPECT_EQ(read(context_file()), c.bytes);
  }
  // The last row leaves "[true,null]", 11 bytes, so there is no trailing newline. Reporting is
  // also on again for the records that follow.
  EXPECT_EQ(read(context_file()).size(), 11u);

  for (int i = 0; i < 3; ++i) store.record_panic({});
  EXPECT_EQ(store.pending().size(), 3u);
  // Turning reporting off clears the stored reports at once but still keeps the account in the
  // context file.
  store.configure(false, good);
  EXPECT_EQ(read(list_file()), "[]");
  EXPECT_EQ(read(context_file()), "[false,\"" + good + "\"]");
  store.record_panic({});
  EXPECT_TRUE(store.pending().empty()) << "nothing is recorded while reporting is off";
}

TEST_F(StoreFiles, AcknowledgeIgnoresMoreThanSixteenIds) {
  CrashReportStore store;
  store.init(folder_);
  for (int i = 0; i < 3; ++i) store.record_panic({});
  // The three real ids stand first and made-up ones fill up to 17, so a refusal is due to the
  // count and not to unknown ids.
  std::vector<std::string> ids = ids_of(store.pending());
  while (ids.size() < 17) ids.push_back("other" + std::to_string(ids.size()));

  // With the file removed, its return is the sign of a write.
  fs::remove(list_file());
  store.acknowledge(ids);
  EXPECT_FALSE(fs::exists(list_file())) << "17 ids: nothing is written";
  EXPECT_EQ(store.pending().size(), 3u);

  // Even an empty list of ids rewrites the file.
  fs::remove(list_file());
  store.acknowledge({});
  EXPECT_EQ(read(list_file()), envelopes_to_json(store.pending()));

  // Drops the last made-up id. The remaining 16 are accepted and still include the three real
  // ones.
  ids.pop_back();
  store.acknowledge(ids);
  EXPECT_EQ(read(list_file()), "[]");
  EXPECT_TRUE(store.pending().empty());
}

TEST_F(StoreFiles, PendingAnswersACopyAndRewritesTheList) {
  CrashReportStore store;
  store.init(folder_);
  EXPECT_EQ(envelopes_to_json(store.pending()), "[]");
  store.record_panic({Frame{"storage.cc", 12, 5}});
  // The file has to come back through pending alone, since nothing else runs before it is read.
  fs::remove(list_file());
  const auto list = store.pending();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].report.frames, (std::vector<Frame>{{"storage.cc", 12, 5}}));
  EXPECT_EQ(read(list_file()), envelopes_to_json(list));
  EXPECT_EQ(store.pending(), list) << "fetching removes nothing";
}

TEST_F(StoreFiles, RecordedReportsCarryTheStoredAccountAndStaySixteen) {
  const std::string account = "0123abcd-0123-4567-89ab-0123456789ab";
  CrashReportStore store;
  store.init(folder_);
  const auto before = now_seconds();
  for (int i = 0; i < 16; ++i) store.record_panic({});
  store.configure(true, account);
  const auto first = store.pending();
  // The seventeenth report pushes out the oldest, so the former second one leads the list.
  store.record_panic({});
  const auto list = store.pending();
  ASSERT_EQ(list.size(), 16u);
  EXPECT_EQ(list[0].id, first[1].id);
  EXPECT_EQ(list[15].account_id, account);
  EXPECT_EQ(list[14].account_id, std::nullopt) << "a report keeps the link it was recorded with";
  const Envelope& e = list[15];
  EXPECT_GE(e.created_at, before);
  EXPECT_LE(e.created_at, now_seconds());
  EXPECT_EQ(e.report, (Report{"host", "panic", "1.0.1", "01308c6f9bbf", "panic", {}}));
  EXPECT_EQ(e.id.size(), 36u);
  // Two groups of 8 and 4 digits with their hyphens take indexes 0 to 13, so index 14 is the
  // version digit.
  EXPECT_EQ(e.id[14], '4');
}

TEST_F(StoreFiles, TheHookNeverWaitsForTheLock) {
  CrashReportStore store;
  store.init(folder_);
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    auto held = store.hold();
    // Set only once the lock is held, so the main thread cannot go ahead too early.
    holding = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!holding) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  // The lock is let go only after both calls, so a call that waited for it would hang the test,
  // not merely run slowly.
  store.record_panic({});
  store.record_panic_in_signal();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  release = true;
  holder.join();
  // Reports that meet a held lock are dropped, not kept for later.
  EXPECT_TRUE(store.pending().empty());
}

TEST_F(StoreFiles, AFailureWhileHoldingTheLockPoisonsTheStoreForGood) {
  CrashReportStore store;
  store.init(folder_);
  store.record_panic({});
  const std::string saved = read(list_file());
  try {
    // The guard is released while the exception unwinds, and that is what the store takes as a
    // sign that an operation was cut short.
    auto held = store.hold();
    throw std::runtime_error("failed in the middle of an operation");
  } catch (const std::runtime_error&) {
  }
  // Empty although one report was saved: from here on each operation does nothing, and the file
  // keeps its last complete state.
  EXPECT_TRUE(store.pending().empty());
  store.record_panic({});
  store.record_panic_in_signal();
  store.acknowledge({});
  store.configure(false, std::nullopt);
  EXPECT_EQ(read(list_file()), saved);
  EXPECT_FALSE(fs::exists(context_file()));
}

TEST_F(StoreFiles, TheSignalPathSavesAndTheNextOperationTakesItsReportIn) {
  write(list_file(), envelopes_to_json(fresh_list(15)));
  CrashReportStore store;
  store.init(folder_);
  store.configure(true, "0123abcd-0123-4567-89ab-0123456789ab");
  // Two reports on top of 15 make 17, so this path has to apply the limit of sixteen as well; s0
  // goes and s1 leads.
  store.record_panic_in_signal();
  store.record_panic_in_signal();

  // Read before any other call to the store, so the signal path must have written the file on its
  // own.
  auto on_disk = envelopes_from_json(read(list_file()));
  ASSERT_TRUE(on_disk) << on_disk.error();
  ASSERT_EQ(on_disk->size(), 16u);
  EXPECT_EQ((*on_disk)[0].id, "s1");
  EXPECT_EQ((*on_disk)[15].account_id, "0123abcd-0123-4567-89ab-0123456789ab");
  EXPECT_TRUE((*on_disk)[15].report.frames.empty());
  // The reports were in the file first; pending takes them into the list in memory, and both then
  // agree.
  EXPECT_EQ(store.pending(), *on_disk);
}

TEST_F(StoreFiles, SavingNeverLeavesTheListMissing) {
  // The file must exist before the reader starts, or its first tries would count as missing.
  write(list_file(), envelopes_to_json(fresh_list(4)));
  CrashReportStore store;
  store.init(folder_);
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      std::ifstream in(list_file(), std::ios::binary);
      // A failed open means that the name was gone for a moment, as it would be if a save deleted
      // the old file before putting the new one in place.
      if (!in) ++missing;
      ++reads;
    }
  });
  // An empty acknowledgement changes no report but rewrites the file, giving 300 saves for the
  // reader to run into.
  for (int i = 0; i < 300; ++i) store.acknowledge({});
  done = true;
  reader.join();
  // Without at least one read, a count of zero missing files would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(store.pending().size(), 4u);
}

TEST_F(StoreFiles, ALeftoverTemporaryFileIsNeverLoaded) {
  // Holds a valid list, so it is passed over for its name and not for its content.
  write(temp_file(), envelopes_to_json(fresh_list(2)));
  CrashReportStore store;
  store.init(folder_);
  EXPECT_TRUE(store.pending().empty());
  EXPECT_EQ(read(list_file()), "[]");
  // The leftover is gone after the saves, so it does not block or outlive them.
  EXPECT_FALSE(fs::exists(temp_file()));
}

TEST_F(StoreFiles, WithoutAFolderTheStoreLivesInMemory) {
  CrashReportStore store;
  // No folder is a valid state: recording and configuring work on memory alone.
  store.init(std::nullopt);
  store.record_panic({});
  store.configure(true, std::nullopt);
  EXPECT_EQ(store.pending().size(), 1u);
  EXPECT_FALSE(fs::exists(root_ / "state"));

  // A folder that cannot be created: a file stands in its way.
  write(root_ / "blocked", "x");
  CrashReportStore blocked;
  // Creating app.test below a plain file fails, and the store must carry on as it does without a
  // folder.
  blocked.init(root_ / "blocked" / "app.test");
  blocked.record_panic({});
  EXPECT_EQ(blocked.pending().size(), 1u);
}

}  // namespace
}  // namespace uvo::crash_reports
