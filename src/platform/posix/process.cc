#include "platform/process.hh"

#include <malloc.h>

#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <string>

#include "common/fail.hh"

namespace uvo::platform {
namespace {

// The largest id the kernel hands out; anything above cannot name a process, and a value that
// does not fit pid_t would make kill() address a process group instead.
std::uint32_t highest_pid() {
  static const std::uint32_t highest = [] {
    std::ifstream in("/proc/sys/kernel/pid_max");
    long long value = 0;
    if (in >> value && value > 0 && value <= INT_MAX) return static_cast<std::uint32_t>(value);
    return static_cast<std::uint32_t>(4194304);  // the kernel's ceiling on 64-bit systems
  }();
  return highest;
}

// A zombie has ended; only its parent has not collected it yet.
bool is_zombie(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

bool process_alive(std::uint32_t pid) {
  if (pid == 0) return true;
  if (pid > highest_pid()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  // Alive, or present but not ours to signal (EPERM): both exist unless they are zombies.
  return !is_zombie(pid);
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

void random_bytes(void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("no random source");
    }
    got += static_cast<std::size_t>(n);
  }
}

void stop_process_now() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);
}

void release_free_memory() { (void)::malloc_trim(0); }

}  // namespace uvo::platform
