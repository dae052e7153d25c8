/*
 * Wraps the POSIX file calls in functions that mostly report failure as a std::error_code and
 * create files and folders with private modes. Steps that write, rename or remove first ask
 * faults::before_step, which can end them with an error. Lasting storage takes two flushes, one
 * for a file's bytes and one for the folder that holds its name; while a DeferredFlushes object
 * lives, both are skipped on its thread for paths under its folder. flush_file_system takes no
 * notice of that and syncs the whole file system.
 */
#include "platform/file_system.hh"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/fault_injection.hh"

namespace uvo::platform {
namespace {

using faults::Step;

constexpr mode_t private_directory_mode = 0700;
constexpr mode_t private_file_mode = 0600;

// Reads errno, so it has to run straight after the failing call, before another call can change
// it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// A link shows up only in a result from lstat; after stat the kind is that of the link's target.
EntryKind kind_of(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return EntryKind::link;
  if (S_ISDIR(st.st_mode)) return EntryKind::directory;
  if (S_ISREG(st.st_mode)) return EntryKind::file;
  return EntryKind::other;
}

// Writes every byte, resuming after interruptions and short writes.
std::error_code write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // If 10 bytes are offered and 4 are taken, the next round offers the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

class NotRegularCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "uvo.file_kind"; }
  std::string message(int) const override { return "not a regular file"; }
};

// A FIFO, a device or a folder in the place of a data file is refused rather than read.
std::error_code require_regular(int fd) {
  // Tests the open descriptor rather than the path, so the file tested is the one then read or
  // written, even if the name is replaced meanwhile.
  struct stat st{};
  if (::fstat(fd, &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return not_regular_file();
  return {};
}

EntryKind examine(const fs::path& p, bool follow, std::error_code& ec) {
  ec.clear();
  struct stat st{};
  const int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (rc == 0) return kind_of(st);
  // Absence is an answer, not an error. Other failures also return missing but set ec, so a caller
  // must look at ec before it relies on missing. A link whose target is gone is a link to
  // link_kind and missing to target_kind.
  if (errno == ENOENT) return EntryKind::missing;
  ec = last_error();
  return EntryKind::missing;
}

// Works as a stack for each thread: DeferredFlushes pushes one or two folders and its destructor
// cuts them off the end.
thread_local std::vector<fs::path> deferred_folders;

bool flush_deferred(const fs::path& p) {
  if (deferred_folders.empty()) return false;
  // Normalised as text alone, so "/d/a/../b" becomes "/d/b" but links are not resolved. That is
  // why the constructor of DeferredFlushes also records the canonical path.
  const std::string path = p.lexically_normal().string();
  for (const auto& folder : deferred_folders)
    if (lies_within(path, folder.native())) return true;
  return false;
}

}  // namespace

bool lies_within(std::string_view path, std::string_view folder) {
  // The character after the prefix must be a slash: "/data/a" lies within "/data", "/database"
  // does not. The folder lies within itself. Pass the folder without a trailing slash.
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

DeferredFlushes::DeferredFlushes(const fs::path& folder) {
  deferred_folders.push_back(folder.lexically_normal());
  ++added_;
  // Writers name files by their folder's canonical path.
  fs::path canonical;
  if (!canonical_path(folder, canonical) && canonical != deferred_folders.back()) {
    deferred_folders.push_back(canonical);
    ++added_;
  }
}

// Removes the newest entries, so nested objects must end in reverse order and on the thread that
// made them. With 2 entries from an outer object and 1 from an inner one, the inner destructor
// leaves 2.
DeferredFlushes::~DeferredFlushes() { deferred_folders.resize(deferred_folders.size() - added_); }

bool flushes_deferred(const fs::path& p) { return flush_deferred(p); }

std::error_code not_regular_file() {
  // Error codes compare equal only if they share the same category object, hence the single static
  // one. The value must not be 0, which would read as success.
  static const NotRegularCategory category;
  return {1, category};
}

EntryKind link_kind(const fs::path& p, std::error_code& ec) { return examine(p, false, ec); }
EntryKind target_kind(const fs::path& p, std::error_code& ec) { return examine(p, true, ec); }

// On a read error, out keeps the entries found before it, so the returned code decides whether the
// list is complete.
std::error_code list_directory(const fs::path& dir, std::vector<DirEntry>& out) {
  out.clear();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return last_error();
  std::error_code ec;
  for (;;) {
    // readdir returns null both at the end and on failure; a cleared errno tells the two apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) ec = last_error();
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    EntryKind kind;
    switch (e->d_type) {
      case DT_DIR: kind = EntryKind::directory; break;
      case DT_REG: kind = EntryKind::file; break;
      case DT_LNK: kind = EntryKind::link; break;
      // Some file systems do not report the kind here, so it is looked up by name. An entry that
      // cannot be examined stays in the list as other.
      case DT_UNKNOWN: {
        std::error_code kind_ec;
        kind = link_kind(dir / std::string(name), kind_ec);
        if (kind_ec) kind = EntryKind::other;
        break;
      }
      default: kind = EntryKind::other;
    }
    out.push_back({std::string(name), kind});
  }
  ::closedir(d);
  return ec;
}

namespace {

FileStamp stamp_of(const struct stat& st) {
  // Joins seconds and nanoseconds in one number: 3 s and 5 ns become 3000000005.
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace

std::error_code list_directory_stamped(const fs::path& dir, std::vector<StampedEntry>& out) {
  out.clear();
  std::vector<DirEntry> entries;
  if (auto ec = list_directory(dir, entries)) return ec;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  out.reserve(entries.size());
  for (auto& entry : entries) {
    StampedEntry stamped{std::move(entry), {}, {}};
    if (stamped.entry.kind == EntryKind::file) {
      struct stat st{};
      // The name is resolved against the open folder. A failure, such as a file removed since the
      // listing, is noted in that entry and does not end the whole listing.
      if (::fstatat(fd, stamped.entry.name.c_str(), &st, 0) != 0) {
        stamped.stamp_error = last_error();
      } else {
        stamped.stamp = stamp_of(st);
      }
    }
    out.push_back(std::move(stamped));
  }
  ::close(fd);
  return {};
}

std::error_code make_directory(const fs::path& p) {
  if (auto ec = faults::before_step(Step::write)) return ec;
  if (::mkdir(p.c_str(), private_directory_mode) != 0) return last_error();
  return {};
}

// Works upwards through missing parents until it meets an existing folder, then creates the
// folders on the way back down.
std::error_code make_directories(const fs::path& p) {
  std::error_code ec;
  const EntryKind kind = target_kind(p, ec);
  if (kind == EntryKind::directory) return {};
  if (kind != EntryKind::missing) return std::make_error_code(std::errc::not_a_directory);
  if (ec) return ec;
  const fs::path parent = p.parent_path();
  // Ends the recursion: a plain relative name has an empty parent, and the root is its own parent.
  if (!parent.empty() && parent != p)
    if (auto parent_ec = make_directories(parent)) return parent_ec;
  ec = make_directory(p);
  // Another writer may have made it meanwhile.
  if (ec == std::errc::file_exists && target_kind(p, ec) == EntryKind::directory) return {};
  return ec;
}

std::error_code canonical_path(const fs::path& p, fs::path& out) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return last_error();
  out = resolved;
  std::free(resolved);
  return {};
}

std::error_code rename_replacing(const fs::path& from, const fs::path& to) {
  if (auto ec = faults::before_step(Step::rename)) return ec;
  // The name changes over in one step, so a reader finds either the old file or the new one.
  // Flushing the folder is left to the caller.
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (auto ec = faults::before_step(Step::rename)) return ec;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // These two codes can mean that the file system or the kernel lacks the flag; others, such as an
  // existing target, are final.
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  // A file system without the flag: a hard link never replaces a file; for a directory the
  // caller's installation lock keeps others out between the test and the rename.
  struct stat st{};
  if (::lstat(from.c_str(), &st) != 0) return last_error();
  if (!S_ISDIR(st.st_mode)) {
    // Fails if the target name exists. Until the unlink succeeds the file has both names, and a
    // failed unlink leaves it so.
    if (::link(from.c_str(), to.c_str()) != 0) return last_error();
    if (::unlink(from.c_str()) != 0) return last_error();
    return {};
  }
  // Needed because a plain rename would replace an empty directory. lstat makes a dangling link
  // count as taken too.
  if (::lstat(to.c_str(), &st) == 0) return std::make_error_code(std::errc::file_exists);
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::error_code remove_file(const fs::path& p) {
  if (auto ec = faults::before_step(Step::removal)) return ec;
  if (::unlink(p.c_str()) != 0) return last_error();
  return {};
}

std::error_code remove_empty_directory(const fs::path& p) {
  if (auto ec = faults::before_step(Step::removal)) return ec;
  if (::rmdir(p.c_str()) != 0) return last_error();
  return {};
}

std::error_code remove_contents(const fs::path& p) {
  std::vector<DirEntry> entries;
  if (auto ec = list_directory(p, entries)) return ec;
  for (const auto& entry : entries) {
    // Calls back into remove_tree, which handles each kind of entry. The first error stops the
    // work and leaves the remaining entries in place.
    if (auto ec = remove_tree(p / entry.name)) return ec;
  }
  return {};
}

std::error_code remove_tree(const fs::path& p) {
  std::error_code ec;
  // Links are not followed: a link to a folder is itself unlinked and the folder's contents stay.
  const EntryKind kind = link_kind(p, ec);
  if (ec) return ec;
  if (kind == EntryKind::missing) return {};
  if (kind != EntryKind::directory) {
    ec = remove_file(p);
    // If something else removed it first, the goal is reached, so that counts as success.
    return ec == std::errc::no_such_file_or_directory ? std::error_code{} : ec;
  }
  if ((ec = remove_contents(p))) return ec;
  ec = remove_empty_directory(p);
  return ec == std::errc::no_such_file_or_directory ? std::error_code{} : ec;
}

// Appends bytes as one record. When line_start is given and a non-empty file ends in another
// character, as after a cut-off record, that character is written first: with '\n', a file ending
// in "ab" and the bytes "x\n", the file then ends in "ab\nx\n".
std::error_code append_and_flush(const fs::path& p, std::string_view bytes, std::optional<char> line_start) {
  if (auto ec = faults::before_step(Step::write)) return ec;
  bool created = false;
  // Read access for the last byte; never blocking, so a FIFO in its place cannot stall the caller.
  constexpr int flags = O_RDWR | O_APPEND | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(p.c_str(), flags);
  if (fd < 0 && errno == ENOENT) {
    // O_EXCL makes created true only if this call made the file. If another writer made it between
    // the two opens, the third open uses theirs.
    fd = ::open(p.c_str(), flags | O_CREAT | O_EXCL, private_file_mode);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::open(p.c_str(), flags);
  }
  if (fd < 0) return last_error();
  std::error_code ec = require_regular(fd);
  std::string joined;
  if (!ec && line_start) {
    struct stat st{};
    // Starting from the expected character means that an empty file gets nothing put in front.
    char last = *line_start;
    if (::fstat(fd, &st) != 0) ec = last_error();
    else if (st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) ec = last_error();
    if (!ec && last != *line_start) {
      joined.reserve(bytes.size() + 1);
      joined.push_back(*line_start);
      joined.append(bytes);
      bytes = joined;
    }
  }
  if (!ec) {
    // One write in append mode puts the record at the current end of the file. A short write is
    // reported, not resumed, and the part written stays.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) ec = last_error();
    else if (static_cast<size_t>(n) != bytes.size()) ec = std::make_error_code(std::errc::io_error);
  }
  if (!ec && !flush_deferred(p) && ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  // A new file's name is stored in its folder, which needs its own flush for the name to survive a
  // crash.
  if (!ec && created && p.has_parent_path()) ec = flush_directory(p.parent_path());
  return ec;
}

std::error_code flush_directory(const fs::path& p) {
  if (flush_deferred(p)) return {};
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec;
  if (::fsync(fd) != 0) ec = last_error();
  ::close(fd);
  return ec;
}

std::error_code flush_file_system(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec;
  // A descriptor for p is enough to name the file system; data of other files on it is written out
  // too.
  if (::syncfs(fd) != 0) ec = last_error();
  ::close(fd);
  return ec;
}

std::error_code write_file_unflushed(const fs::path& p, std::string_view bytes) {
  if (auto ec = faults::before_step(Step::write)) return ec;
  // A link as the last path component is refused. An existing file is emptied first and keeps its
  // mode, so a failure can leave it cut short.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, private_file_mode);
  if (fd < 0) return last_error();
  if (const auto ec = write_fully(fd, bytes)) {
    ::close(fd);
    return ec;
  }
  if (::close(fd) != 0) return last_error();
  return {};
}

bool held_by_live_process(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  // A file that exists but cannot be opened counts as held; only a missing one is surely free.
  if (fd < 0) return errno != ENOENT;
  // NewFile::create holds an exclusive lock while its file is open, and the kernel drops it when
  // the process ends. A refused shared lock therefore means a live holder.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is closed first, or its descriptor and lock would leak. The other
    // object then gives up its handle, so one owner closes it.
    close();
    handle_ = other.handle_;
    deferred_ = other.deferred_;
    other.handle_ = -1;
  }
  return *this;
}

NewFile::~NewFile() { close(); }

std::error_code NewFile::create(const fs::path& p, NewFile& out) {
  out.close();
  if (auto ec = faults::before_step(Step::write)) return ec;
  // O_EXCL fails if the name exists, even as a link, so an existing file is not overwritten.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, private_file_mode);
  if (fd < 0) return last_error();
  // Nobody else knows the new name yet, so this never waits.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  out.handle_ = fd;
  // Decided once, here: flush() goes by this value even if the DeferredFlushes object has ended by
  // then.
  out.deferred_ = flush_deferred(p);
  return {};
}

std::error_code NewFile::write_all(std::string_view bytes) {
  if (auto ec = faults::before_step(Step::write)) return ec;
  return write_fully(static_cast<int>(handle_), bytes);
}

std::error_code NewFile::flush() {
  if (deferred_) return {};
  if (::fsync(static_cast<int>(handle_)) != 0) return last_error();
  return {};
}

std::error_code NewFile::close() {
  if (handle_ < 0) return {};
  const int fd = static_cast<int>(handle_);
  // Cleared before the close, so a failed close is not tried again: Linux has released the number
  // by then, and another thread may be using it.
  handle_ = -1;
  if (::close(fd) != 0) return last_error();
  return {};
}

std::error_code read_file(const fs::path& p, std::string& out) { return read_file_from(p, 0, out); }

std::error_code read_file_from(const fs::path& p, std::uint64_t offset, std::string& out) {
  out.clear();
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before require_regular could refuse
  // it.
  const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec = require_regular(fd);
  // An offset beyond the end is no error; the first read returns 0 and out stays empty.
  if (!ec && offset > 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) ec = last_error();
  if (ec) {
    ::close(fd);
    return ec;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      break;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ec;
}

std::error_code read_file_tail(const fs::path& p, std::size_t max_bytes, std::string& out) {
  out.clear();
  const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return last_error();
  struct stat st{};
  std::error_code ec;
  if (::fstat(fd, &st) != 0) ec = last_error();
  else if (!S_ISREG(st.st_mode)) ec = not_regular_file();
  if (!ec) {
    const auto size = static_cast<std::size_t>(st.st_size);
    // A 100-byte file with a limit of 30 is read from byte 70; a 20-byte file is read from 0.
    const std::size_t start = size > max_bytes ? size - max_bytes : 0;
    out.resize(size - start);
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(start + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ec = last_error();
        break;
      }
      // The file has shrunk since fstat; the resize below drops the part not filled. Bytes added
      // since then are not read.
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    out.resize(done);
  }
  ::close(fd);
  return ec;
}

std::error_code file_stamp(const fs::path& p, FileStamp& out) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return last_error();
  out = stamp_of(st);
  return {};
}

// Two seconds: above the clock tick of every file system the data folder may live on.
bool FileStamp::settled(std::int64_t now_ns) const {
  constexpr std::int64_t settled_after_ns = 2'000'000'000;
  // Counts from the later of the two times, and the gap must exceed two seconds: changed at 10 s,
  // a file is not yet settled at exactly 12 s. Before that, another write could fall in the same
  // clock tick and leave the times as they were. Inode 0 marks a stamp that was not filled in.
  return inode != 0 && now_ns - std::max(modified_ns, changed_ns) > settled_after_ns;
}

std::int64_t stamp_clock_now_ns() {
  // Uses the wall clock because file times are wall-clock times since the same epoch.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::chrono::system_clock::time_point> modification_time(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  // The cast is needed because the system clock's own unit may be coarser than a nanosecond.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

bool private_to_user(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return false;
  // Looks at write access for group and others, not at read access: a folder of one's own with
  // mode 0755 passes, one with 0775 does not.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace uvo::platform
