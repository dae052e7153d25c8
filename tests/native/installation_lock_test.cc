/*
 * Checks a lock on a data folder that nests within a thread, shuts out other threads and
 * processes, and can be taken over from an owner that has died. Most tests arrange the state on
 * disk first, as owner records, recovery records or claims with live or dead pids, then try an
 * acquisition and look at its answer and at what is left. The process tests run a helper program
 * that contends for the lock, holds it until killed, or is stopped at a chosen file step. Each
 * test uses its own temporary folder, so no state passes between them.
 */
#include "installation_lock.hh"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/fail.hh"
#include "common/uuid.hh"
#include "platform/random_uuid.hh"
#include "storage/files.hh"
#include "support/files.hh"
#include "support/process.hh"

namespace uvo {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

const char* helper = UVO_DATA_FOLDER_HELPER;

// The lock is a folder, not a file; its holder is named by the owner.json inside it.
fs::path lock_dir(const TempDir& root) { return root / ".installation.lock"; }

// Sets both the access and the modification time to the given span before now; a negative span
// gives a time in the future. The nanoseconds are split for timespec: 1500000000 becomes 1 second
// and 500000000 nanoseconds.
void age(const fs::path& p, std::chrono::seconds by) {
  const auto when = std::chrono::system_clock::now() - by;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Arranges a lock as a process with this pid would have left it. The token is new on each call, so
// the record differs from that of any lock acquired here, even under the same pid.
void leave_lock(const TempDir& root, std::uint32_t pid) {
  write_text(lock_dir(root) / "owner.json", owner_record_text({pid, random_uuid()}));
}

TEST(InstallationLock, NestedAcquisitionKeepsTheLockUntilTheLastRelease) {
  TempDir root;
  {
    auto outer = acquire_installation_lock(root.path());
    ASSERT_TRUE(outer) << outer.error();
    const auto owner = read_owner_record(lock_dir(root) / "owner.json").value();
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(is_canonical_uuid(owner->token));
    // The text is compared whole, so the order of the fields and the lack of spaces are part of
    // the format.
    EXPECT_EQ(test::read_text(lock_dir(root) / "owner.json"),
              "{\"pid\":" + std::to_string(::getpid()) + ",\"token\":\"" + owner->token + "\"}");
    {
      auto inner = acquire_installation_lock(root.path());
      ASSERT_TRUE(inner);
    }
    // The inner handle ended with its block; the record must stay until the outer one ends too.
    EXPECT_TRUE(fs::exists(lock_dir(root) / "owner.json"));
  }
  EXPECT_FALSE(fs::exists(lock_dir(root)));
}

// Two entries behave differently while the guard is held: the direct acquisition answers busy at
// once, and lock_data_folder waits until the guard is dropped. The other thread tries them in that
// order.
TEST(InstallationLock, OtherThreadsOfTheProcessWaitForTheGuard) {
  TempDir root;
  auto guard = lock_data_folder(root.path());
  ASSERT_TRUE(guard);
  std::string direct;
  // Atomic because this thread reads it while the other may be writing; the plain string above is
  // read after the join.
  std::atomic<bool> entered{false};
  std::thread other([&] {
    // Without the mutex the lock sees its own live process as the holder.
    direct = acquire_installation_lock(root.path()).error();
    auto second = lock_data_folder(root.path());
    entered = second.ok();
  });
  // Gives the other thread time to reach its wait. A slow start cannot make the next check fail,
  // since the flag is then still false.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(entered);
  { auto released = std::move(*guard); }
  // The guard has to be dropped before this join: the other thread waits for it, so joining first
  // would never return.
  other.join();
  EXPECT_EQ(direct, "installation_busy");
  EXPECT_TRUE(entered);
}

// A second lock_data_folder on the same thread is a fault, unlike the nested
// acquire_installation_lock, and a lock must end on the thread that took it.
TEST(InstallationLock, MisusesOfTheGuardAreFaults) {
  TempDir root;
  {
    auto guard = lock_data_folder(root.path());
    ASSERT_TRUE(guard);
    EXPECT_THROW((void)lock_data_folder(root.path()), Fault);
  }
  EXPECT_TRUE(lock_data_folder(root.path()).ok());  // the refused entry poisoned nothing
  // In this style the death test runs in a freshly started copy of the test program instead of a
  // bare fork, which matters because its statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto lock = acquire_installation_lock(root.path());
        std::thread([&] { auto moved = std::move(*lock); }).join();
      },
      "installation lock released on another thread");
}

// A dead pid in the record is enough to take the lock over, with no waiting for the folder to age.
// The recovery record names a dead process as well; a live one there would keep the lock busy, as
// a case further down shows.
TEST(InstallationLock, LockOfADeadOwnerIsReclaimedAtOnce) {
  TempDir root;
  leave_lock(root, static_cast<std::uint32_t>(test::dead_pid()));
  write_text(lock_dir(root) / "recovery.json", owner_record_text({static_cast<std::uint32_t>(test::dead_pid()), random_uuid()}));
  auto lock = acquire_installation_lock(root.path());
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_EQ(read_owner_record(lock_dir(root) / "owner.json").value()->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_FALSE(fs::exists(lock_dir(root) / "recovery.json"));
  // Only the fresh lock and the election folder remain.
  EXPECT_EQ(test::tree(root.path()),
            (std::vector<std::string>{".installation.lock/", ".installation.lock/owner.json", ".installation.recovery/"}));
}

// With no usable owner record there is no pid to check, so the age of the folder decides: 29
// seconds is still busy, 31 is reclaimed. The three texts stand for no file at all, a record cut
// short, and valid JSON of the wrong shape.
TEST(InstallationLock, OwnerLessLockIsReclaimedOnlyAfterThirtySeconds) {
  for (const char* owner : {"", "{\"pid\":", "[1,2]"}) {
    TempDir root;
    fs::create_directories(lock_dir(root));
    if (*owner) write_text(lock_dir(root) / "owner.json", owner);
    // The age is set after the record is written, because creating a file in the folder renews the
    // folder's modification time.
    age(lock_dir(root), std::chrono::seconds(29));
    EXPECT_EQ(acquire_installation_lock(root.path()).error(), "installation_busy") << owner;
    age(lock_dir(root), std::chrono::seconds(-60));  // in the future
    EXPECT_EQ(acquire_installation_lock(root.path()).error(), "installation_busy") << owner;
    age(lock_dir(root), std::chrono::seconds(31));
    auto lock = acquire_installation_lock(root.path());
    EXPECT_TRUE(lock) << owner << ": " << lock.error();
  }
}

TEST(InstallationLock, LiveOrIrregularRecordsKeepAStaleLockBusy) {
  const auto live = static_cast<std::uint32_t>(::getpid());
  struct Case {
    // Also compared as text in the loop below to pick out the case without a ticket, so a change
    // to that name must be made in both places.
    const char* what;
    std::function<void(const TempDir&)> arrange;
  };
  // The first case is an hour old and still busy: a record that names pid 0 is not treated like a
  // missing one, which would be reclaimed after thirty seconds. The cases from the third on have a
  // dead owner, so what keeps them busy is the extra file or folder they add.
  const Case cases[] = {
      {"owner pid 0", [](const TempDir& r) { leave_lock(r, 0); age(lock_dir(r), std::chrono::seconds(3600)); }},
      {"live owner", [&](const TempDir& r) { leave_lock(r, live); }},
      {"live recovery record",
       [&](const TempDir& r) {
         leave_lock(r, static_cast<std::uint32_t>(test::dead_pid()));
         write_text(lock_dir(r) / "recovery.json", owner_record_text({live, random_uuid()}));
       }},
      {"stray file among the claims",
       [](const TempDir& r) {
         leave_lock(r, static_cast<std::uint32_t>(test::dead_pid()));
         write_text(r / ".installation.recovery" / "stray", "");
       }},
      {"claim folder with a bad name",
       [](const TempDir& r) {
         leave_lock(r, static_cast<std::uint32_t>(test::dead_pid()));
         fs::create_directories(r / ".installation.recovery" / ("0-" + random_uuid()));
       }},
      {"live claim without a ticket yet",
       [&](const TempDir& r) {
         leave_lock(r, static_cast<std::uint32_t>(test::dead_pid()));
         fs::create_directories(r / ".installation.recovery" / (std::to_string(live) + "-" + random_uuid()));
       }},
      {"live claim at the highest ticket",
       [&](const TempDir& r) {
         leave_lock(r, static_cast<std::uint32_t>(test::dead_pid()));
         const std::string token = random_uuid();
         write_text(r / ".installation.recovery" / (std::to_string(live) + "-" + token) / "ticket.json",
                    claim_record_text({live, token, highest_ticket}));
       }},
      {"live claim with a lower ticket wins",
       [&](const TempDir& r) {
         leave_lock(r, static_cast<std::uint32_t>(test::dead_pid()));
         const std::string token = random_uuid();
         write_text(r / ".installation.recovery" / (std::to_string(live) + "-" + token) / "ticket.json",
                    claim_record_text({live, token, 5}));
       }},
  };
  for (const auto& c : cases) {
    TempDir root;
    c.arrange(root);
    EXPECT_EQ(acquire_installation_lock(root.path()).error(), "installation_busy") << c.what;
    EXPECT_TRUE(fs::exists(lock_dir(root))) << c.what;
    // A failed election leaves no claim of its own behind.
    for (const auto& e : fs::directory_iterator(root / ".installation.recovery"))
      EXPECT_EQ(e.path().filename().string().rfind(std::to_string(live) + "-", 0) == 0 &&
                    !fs::exists(e.path() / "ticket.json"),
                c.what == std::string("live claim without a ticket yet"))
          << c.what << " " << e.path();
  }
}

// Ticket 1 would come before later tickets in the claim order, yet its process is dead, so it must
// neither win nor block the election, and its folder must be gone afterwards.
TEST(InstallationLock, ClaimsOfDeadProcessesAreCleanedUp) {
  TempDir root;
  leave_lock(root, static_cast<std::uint32_t>(test::dead_pid()));
  const auto dead = static_cast<std::uint32_t>(test::dead_pid());
  const std::string token = random_uuid();
  const auto claim = root / ".installation.recovery" / ("+" + std::to_string(dead) + "-" + token);
  write_text(claim / "ticket.json", claim_record_text({dead, token, 1}));
  auto lock = acquire_installation_lock(root.path());
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_FALSE(fs::exists(claim));
}

// Each line lets one field decide while a later field points the other way or is equal. Ticket 1
// beats 2 although its pid is 9 against 1; with equal tickets pid 1 beats 9 although its token
// sorts later; then the tokens decide, a prefix coming before the longer text.
TEST(InstallationLock, ClaimOrderIsTicketThenPidThenToken) {
  EXPECT_TRUE(claim_before({9, "b", 1}, {1, "a", 2}));
  EXPECT_TRUE(claim_before({1, "b", 2}, {9, "a", 2}));
  EXPECT_TRUE(claim_before({1, "a", 2}, {1, "b", 2}));
  EXPECT_TRUE(claim_before({1, "ab", 2}, {1, "abc", 2}));
  // The order is strict: a claim does not come before its equal.
  EXPECT_FALSE(claim_before({1, "a", 2}, {1, "a", 2}));
}

TEST(InstallationLock, ReleaseLeavesALockThatIsNoLongerOursAlone) {
  TempDir root;
  {
    auto lock = acquire_installation_lock(root.path());
    ASSERT_TRUE(lock);
    // Replaces the record while the lock is held. Ownership must be judged by the token, since the
    // pid still matches; a release that compared pids alone would delete this record.
    leave_lock(root, static_cast<std::uint32_t>(::getpid()));  // same pid, another token
  }
  EXPECT_TRUE(fs::exists(lock_dir(root) / "owner.json"));
}

// The two sweeps of dead owners' folders: the locks moved aside, at every acquisition, and the
// lock stages in the root, at an activation. Both spare a live owner's folder and remove a dead
// one's; a folder without a whole record is judged by its kind.
TEST(InstallationLock, SweepsSpareLiveOwnersAndJudgeAFolderWithoutARecordByItsKind) {
  // Builds an arranger that writes a whole record for the given pid into whichever folder it is
  // handed.
  const auto record = [](pid_t pid) {
    return [pid](const fs::path& dir) {
      write_text(dir / "owner.json", owner_record_text({static_cast<std::uint32_t>(pid), random_uuid()}));
    };
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> owner;
    // Whether the folder must still exist after the sweep, given separately for the two kinds
    // because they differ when the record is missing or cut short.
    bool set_aside_kept;
    bool stage_kept;
  } cases[] = {
      {"a live owner", record(::getpid()), true, true},
      {"a dead owner", record(test::dead_pid()), false, false},
      // A set-aside lock lost its record to a deletion cut short; a stage may not have it yet.
      {"no record", [](const fs::path&) {}, false, true},
      {"a record cut short", [](const fs::path& dir) { write_text(dir / "owner.json", "{\"pid\":"); }, false, true},
      {"a record that cannot be read", [](const fs::path& dir) { fs::create_directory(dir / "owner.json"); }, true,
       true},
  };
  TempDir root;
  std::vector<std::pair<fs::path, fs::path>> folders;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const fs::path set_aside = root / (".installation.lock.released-" + random_uuid());
    // The index gives the suffixes 10 to 14, so the five stage names are distinct and equally
    // long.
    const fs::path stage = root / (".tmpstag" + std::to_string(10 + i));
    for (const auto& dir : {set_aside, stage}) {
      fs::create_directories(dir);
      cases[i].owner(dir);
    }
    folders.emplace_back(set_aside, stage);
  }
  { ASSERT_TRUE(acquire_installation_lock(root.path())); }
  // The locks set aside were swept by the acquisition just above, which has already been released;
  // the stages need this call of their own.
  remove_dead_lock_stages(root.path());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(fs::exists(folders[i].first), cases[i].set_aside_kept);
    EXPECT_EQ(fs::exists(folders[i].second), cases[i].stage_kept);
  }
}

// Twelve processes make 40 attempts each. While holding the guard, a child creates a marker file
// that must not exist yet; if another holder's marker is there, it exits with 3 and the exit code
// check below fails.
TEST(InstallationLockProcesses, ExactlyOneHolderAtAnyTime) {
  TempDir root, markers;
  std::vector<std::unique_ptr<test::Child>> children;
  for (int i = 0; i < 12; ++i)
    children.push_back(std::make_unique<test::Child>(
        std::vector<std::string>{helper, "contend", root.path().string(), markers.path().string(), "40"}));
  // The children wait for this file, so it is written after all of them have been started, to make
  // their attempts overlap.
  write_text(markers / "go", "");
  int held = 0;
  for (auto& child : children) {
    auto done = child->wait();
    ASSERT_EQ(done.exit_code, 0) << done.out << done.err;
    int h = 0, b = 0;
    ASSERT_EQ(std::sscanf(done.out.c_str(), "held %d busy %d", &h, &b), 2) << done.out;
    held += h;
  }
  // Busy answers are allowed, so the total may be below 480, but a run in which nobody got the
  // lock would prove nothing.
  EXPECT_GT(held, 0);
  EXPECT_FALSE(fs::exists(lock_dir(root)));
  EXPECT_TRUE(fs::is_empty(root / ".installation.recovery"));
}

TEST(InstallationLockProcesses, HolderKilledMidwayIsReclaimedAtOnce) {
  TempDir root;
  test::Child holder({helper, "hold", root.path().string()});
  // Waiting for this line ensures that the child has the lock before the first attempt here.
  ASSERT_EQ(holder.read_line(), "held");
  EXPECT_EQ(acquire_installation_lock(root.path()).error(), "installation_busy");
  holder.kill(SIGKILL);
  holder.wait();
  const auto start = std::chrono::steady_clock::now();
  auto lock = acquire_installation_lock(root.path());
  ASSERT_TRUE(lock) << lock.error();
  // Far below the thirty seconds given to a lock without a record, so the takeover must rest on
  // the dead pid and not on age.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(InstallationLockProcesses, AKillAtAnyStepOfTheAcquisitionLeavesNoLockBehind) {
  // The first steps of an opening are the lock's own; a kill at any of them must not keep the
  // next caller out.
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE("stopped at step " + std::to_string(n));
    TempDir root;
    // The helper arms the stop before it takes the guard, so step 1 is the first step counted in
    // the acquisition.
    auto done = test::run({helper, "open", root.path().string(), "stop", std::to_string(n)});
    // A child that ran to its end would carry no signal, so this also shows that the nth step was
    // reached.
    ASSERT_EQ(done.signal, SIGKILL) << done.out << done.err;
    auto lock = acquire_installation_lock(root.path());
    EXPECT_TRUE(lock) << lock.error();
  }
}

TEST(InstallationLockProcesses, AKillAtAnyStepOfTheReleaseLeavesNoLockBehind) {
  // A logout or a shutdown may kill a command while it lets the lock go: the next caller must
  // neither be kept out nor find what the release left.
  int stopped = 0;
  // The number of steps in a release is not fixed here. The loop raises n until the child gets
  // through the release and exits with 0; the limit below ends the test if that never happens.
  for (int n = 1;; ++n) {
    SCOPED_TRACE("stopped at step " + std::to_string(n));
    ASSERT_LT(n, 10);
    TempDir root;
    // This command arms the stop after the lock is taken, so n counts the steps of the release
    // alone.
    auto done = test::run({helper, "release", root.path().string(), std::to_string(n)});
    if (done.exit_code == 0) {
      EXPECT_EQ(done.out, "released\n");
      EXPECT_EQ(test::tree(root.path()), std::vector<std::string>{});
      break;
    }
    ASSERT_EQ(done.signal, SIGKILL) << done.out << done.err;
    ++stopped;
    {
      // Taken and dropped within its own block, so that the listing below shows what remains after
      // both the killed release and a complete one.
      auto lock = acquire_installation_lock(root.path());
      ASSERT_TRUE(lock) << lock.error();
    }
    auto left = test::tree(root.path());
    std::erase(left, ".installation.recovery/");  // made by an election, kept for good
    EXPECT_EQ(left, std::vector<std::string>{});
  }
  // Guards against an empty pass: if no stop took effect, the first child would exit with 0 and
  // the loop would end with nothing tested.
  EXPECT_GE(stopped, 2);
}

// A zombie's pid still exists, and signal 0 sent to it succeeds, so a plain existence check would
// take the killed holder for a live one and keep the lock busy.
TEST(InstallationLockProcesses, AZombieHolderCountsAsDead) {
  TempDir root;
  test::Child holder({helper, "hold", root.path().string()});
  ASSERT_EQ(holder.read_line(), "held");
  holder.kill(SIGKILL);
  // Waits for its end without reaping it: the process stays a zombie until wait().
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(holder.pid()), &info, WEXITED | WNOWAIT), 0);
  auto lock = acquire_installation_lock(root.path());
  EXPECT_TRUE(lock) << lock.error();
}

}  // namespace
}  // namespace uvo
