#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// The file operations the data folder needs beyond std::filesystem: private permissions, rename
// without replacement, flushes to disk and link tests that never follow the link. Every
// operation that changes the disk passes the fault-injection seam (platform/fault_injection.hh).
// Errors are std::error_code values whose message() is the system's text.
namespace uvo::platform {

namespace fs = std::filesystem;

enum class EntryKind { missing, file, directory, link, other };

// Whether the path is the folder or lies below it, both written alike (both lexically normal, or
// both canonical) and without a final separator.
bool lies_within(std::string_view path, std::string_view folder);

// What reading or appending answers for something that is not a regular file.
std::error_code not_regular_file();

// The kind of p itself; a symbolic link (the platform's reparse point) is `link`. A missing path
// is `missing` without an error; other failures set ec and answer `missing`.
EntryKind link_kind(const fs::path& p, std::error_code& ec);
// The kind of what p names, following links; a dangling link is `missing`.
EntryKind target_kind(const fs::path& p, std::error_code& ec);

struct DirEntry {
  std::string name;
  EntryKind kind;  // of the entry itself, links not followed
};

// The entries of dir except "." and "..", in the order the system lists them.
std::error_code list_directory(const fs::path& dir, std::vector<DirEntry>& out);

// The same listing with the stamp (see FileStamp below) of each regular file, read through the
// open folder; `stamped` is false where it could not be read.
struct StampedEntry;
std::error_code list_directory_stamped(const fs::path& dir, std::vector<StampedEntry>& out);

// Creates one directory readable only by the user; errc::file_exists when something is there.
std::error_code make_directory(const fs::path& p);
// Creates p and its missing ancestors, each as make_directory does; an existing directory is fine.
std::error_code make_directories(const fs::path& p);

// Absolute path with every link resolved; the path must exist.
std::error_code canonical_path(const fs::path& p, fs::path& out);

std::error_code rename_replacing(const fs::path& from, const fs::path& to);
// Never replaces anything, a file or an empty directory alike; errc::file_exists when `to` exists.
std::error_code rename_no_replace(const fs::path& from, const fs::path& to);

std::error_code remove_file(const fs::path& p);
std::error_code remove_empty_directory(const fs::path& p);
// Removes p and everything below it, never following a link; a missing p is fine.
std::error_code remove_tree(const fs::path& p);
// Removes everything below the directory p, keeping p itself.
std::error_code remove_contents(const fs::path& p);

// Appends bytes in one write to p (created when missing, readable by the user only) and flushes
// the file to disk; a file that was created also has its folder flushed. With a line_start, a
// file that does not end with that byte (a torn earlier append) gets one first, in the same write.
std::error_code append_and_flush(const fs::path& p, std::string_view bytes, std::optional<char> line_start = std::nullopt);

// Makes the directory's entries (a rename or creation inside it) durable.
std::error_code flush_directory(const fs::path& p);
// Makes everything written to the file system that holds p durable: one flush after writing
// many files instead of one per file.
std::error_code flush_file_system(const fs::path& p);

// While it lives, the flushes its thread asks for below the folder (of files, of folders, after
// appends) are skipped: for a folder that nothing relies on until its owner flushes the file
// system as a whole, before a journal comes to name it. Scopes nest.
class DeferredFlushes {
 public:
  explicit DeferredFlushes(const fs::path& folder);
  DeferredFlushes(const DeferredFlushes&) = delete;
  DeferredFlushes& operator=(const DeferredFlushes&) = delete;
  ~DeferredFlushes();

 private:
  std::size_t added_ = 0;
};

// Whether flushes below p are deferred on this thread (by a DeferredFlushes scope).
bool flushes_deferred(const fs::path& p);

// Creates or truncates a file (never through a link), private to the user, and writes the bytes
// without flushing them; for copies that are flushed as a whole afterwards.
std::error_code write_file_unflushed(const fs::path& p, std::string_view bytes);

// Whether some live process holds the file or folder open as a NewFile does (see below); a path
// that cannot be opened to tell counts as held, a missing one as not.
bool held_by_live_process(const fs::path& p);

// A file created exclusively (never an existing one), readable only by the user. While it is open
// it carries an advisory lock, so that a sweep of stale temporary files can tell a live writer's
// file from one a killed process left.
class NewFile {
 public:
  NewFile() = default;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  NewFile(NewFile&& other) noexcept : handle_(other.handle_), deferred_(other.deferred_) { other.handle_ = -1; }
  NewFile& operator=(NewFile&& other) noexcept;
  ~NewFile();

  // errc::file_exists when p exists.
  static std::error_code create(const fs::path& p, NewFile& out);
  std::error_code write_all(std::string_view bytes);
  std::error_code flush();
  std::error_code close();
  bool is_open() const { return handle_ >= 0; }

 private:
  std::intptr_t handle_ = -1;
  bool deferred_ = false;  // created under DeferredFlushes
};

// Reads the whole file; errc::no_such_file_or_directory when it does not exist, not_regular_file()
// when it is not a regular file (nothing is read from a FIFO or a device, and nothing waits).
std::error_code read_file(const fs::path& p, std::string& out);

// What tells whether a file changed since it was last looked at: its identity, size,
// modification time and change time (links followed). The change time moves with every write,
// also one that puts the modification time back, as a backup restore does.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;

  // Whether any later change is sure to give another stamp: the stamp was read (it has an
  // inode), and its times lie further back than a tick of the file system's clock, which may
  // give a change made now the same time as the last one.
  bool settled(std::int64_t now_ns) const;
};
// errc::no_such_file_or_directory when p is missing.
std::error_code file_stamp(const fs::path& p, FileStamp& out);
// The clock of the stamps' times: nanoseconds since 1970.
std::int64_t stamp_clock_now_ns();

struct StampedEntry {
  DirEntry entry;
  FileStamp stamp;
  std::error_code stamp_error;  // no_such_file_or_directory: it went away after the listing
};

// Reads the file from byte `offset` to its end (nothing when it is shorter); as read_file
// otherwise.
std::error_code read_file_from(const fs::path& p, std::uint64_t offset, std::string& out);

// Reads at most the last `max_bytes` bytes of the file; as read_file otherwise.
std::error_code read_file_tail(const fs::path& p, std::size_t max_bytes, std::string& out);

// Last modification time of what p names (links followed); none when it cannot be read.
std::optional<std::chrono::system_clock::time_point> modification_time(const fs::path& p);

// Whether the directory p (links followed) belongs to the current user and nobody else may write
// into it, so that a folder found by searching cannot have been planted by another user.
bool private_to_user(const fs::path& p);

}  // namespace uvo::platform
