/*
 * Exercises renames, link handling, tree removal and process liveness against real temporary
 * folders and real process ids. The renames and the tree removal answer with an error code, so a
 * false result means success. The link tests ask about the same entry twice, once as the link
 * itself and once as what it leads to.
 */
#include "platform/file_system.hh"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/process.hh"
#include "support/files.hh"
#include "support/process.hh"

namespace uvo::platform {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

TEST(PlatformFiles, RenameWithoutReplacementNeverReplacesAFileOrAnEmptyFolder) {
  TempDir dir;
  write_text(dir / "a", "a");
  write_text(dir / "b", "b");
  EXPECT_EQ(rename_no_replace(dir / "a", dir / "b"), std::errc::file_exists);
  EXPECT_EQ(read_text(dir / "b"), "b");
  fs::create_directories(dir / "from" / "inside");
  fs::create_directories(dir / "to");
  // The target folder is empty on purpose: a plain POSIX rename would replace it without an error.
  EXPECT_EQ(rename_no_replace(dir / "from", dir / "to"), std::errc::file_exists);
  EXPECT_TRUE(fs::exists(dir / "from" / "inside"));
  EXPECT_FALSE(rename_no_replace(dir / "from", dir / "moved"));
  EXPECT_TRUE(fs::exists(dir / "moved" / "inside"));
  EXPECT_FALSE(rename_replacing(dir / "a", dir / "b"));
  EXPECT_EQ(read_text(dir / "b"), "a");
}

TEST(PlatformFiles, KindsDoNotFollowLinksUnlessAsked) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  std::error_code ec;
  EXPECT_EQ(link_kind(dir / "link", ec), EntryKind::link);
  EXPECT_EQ(target_kind(dir / "link", ec), EntryKind::directory);
  // A link that leads nowhere counts as missing, and as the check of ec below shows, a missing
  // entry is an answer and not an error.
  EXPECT_EQ(target_kind(dir / "dangling", ec), EntryKind::missing);
  EXPECT_EQ(link_kind(dir / "missing", ec), EntryKind::missing);
  EXPECT_FALSE(ec);
  // Removing a tree removes a link inside it, never what it points to.
  fs::create_directories(dir / "tree");
  fs::create_directory_symlink(dir / "real", dir / "tree" / "link");
  // Lies behind the link, so it would vanish if the removal went through the link.
  write_text(dir / "real" / "kept", "x");
  EXPECT_FALSE(remove_tree(dir / "tree"));
  EXPECT_TRUE(fs::exists(dir / "real" / "kept"));
  EXPECT_FALSE(fs::exists(dir / "tree"));
}

TEST(PlatformProcesses, LivenessNeverSignalsIdsThatNameNoProcess) {
  EXPECT_TRUE(process_alive(current_process_id()));
  // To kill(), 0 means the caller's own process group rather than one process, yet it must count
  // as alive here. Process 1 must count as alive even when this user may not signal it.
  EXPECT_TRUE(process_alive(0));
  EXPECT_TRUE(process_alive(1));
  EXPECT_FALSE(process_alive(static_cast<std::uint32_t>(test::dead_pid())));
  // Above the pid range, and values that would be negative as a pid_t (a process group).
  EXPECT_FALSE(process_alive(4194305));
  // As a signed 32-bit number this is -2147483647, and the next value is -1, which kill() takes as
  // every process the caller may signal.
  EXPECT_FALSE(process_alive(0x80000001u));
  EXPECT_FALSE(process_alive(0xFFFFFFFFu));
}

}  // namespace
}  // namespace uvo::platform
