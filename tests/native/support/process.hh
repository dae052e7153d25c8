/*
 * Starts other programs from tests and collects their output and the way they ended. Constructing
 * a Child spawns the program with both output streams on pipes; a test may then read lines or send
 * signals, and wait drains both pipes before it reaps the process. read_line and wait share
 * pending_, so text read beyond one line is kept for the next call. The destructor kills and reaps
 * a child that was not waited for.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace uvo::test {

struct Finished {
  int exit_code = -1;  // -1 when ended by a signal
  // Stays 0 after an ordinary exit; a child ended by SIGKILL gives 9 here and -1 above.
  int signal = 0;
  std::string out;
  std::string err;
};

// A child program with its standard output and error read through pipes.
class Child {
 public:
  // env: variables to set (an empty value unsets the variable).
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
    int out[2], err[2];
    // Close-on-exec keeps the pipe ends out of spawned programs. The copies that dup2 makes on 1
    // and 2 lose the flag, so the child keeps just those.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> environment;
    // An inherited entry is dropped when env names its variable, so an override does not appear
    // beside the old value.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (!env.count(entry.substr(0, entry.find('=')))) environment.push_back(entry);
    }
    for (const auto& [k, v] : env)
      if (!v.empty()) environment.push_back(k + "=" + v);
    // These arrays only borrow the text of argv and environment, so environment must be complete
    // by now: a later push_back could move its strings. posix_spawn needs a null pointer at the
    // end of both.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // posix_spawn does not search PATH, so argv[0] has to be a path to the program.
    if (::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0)
      throw std::runtime_error("cannot start " + argv[0]);
    // The parent's write ends are closed next, because a pipe reports its end only when no writer
    // is left; drain would otherwise wait forever.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  Child(const Child&) = delete;
  ~Child() {
    // Once reaped, the id may belong to another process, so it must not be signalled any more.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  pid_t pid() const { return pid_; }

  // Reads standard output until a whole line arrives; none at the end of the stream.
  std::optional<std::string> read_line() {
    for (;;) {
      // Looks at kept text before reading: with "ab\ncd" pending it returns "ab" and leaves "cd".
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      char buffer[4096];
      const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
      // An unfinished last line stays in pending_ and comes out through wait.
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void kill(int sig) { ::kill(pid_, sig); }

  Finished wait() {
    Finished f;
    f.out = std::move(pending_);
    // Draining comes before waitpid, since a child blocked on a full pipe would never exit.
    drain(out_fd_, f.out, err_fd_, f.err);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    if (WIFEXITED(status)) f.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) f.signal = WTERMSIG(status);
    return f;
  }

 private:
  // Polls both pipes together; reading one to its end first would hang if the child filled the
  // other.
  static void drain(int a, std::string& a_out, int b, std::string& b_out) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          // poll ignores negative descriptors, so a finished stream drops out here. The descriptor
          // itself is closed by the destructor.
          fds[i].fd = -1;
          --open;
        } else {
          (i == 0 ? a_out : b_out).append(buffer, static_cast<std::size_t>(n));
        }
      }
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  std::string pending_;
};

inline Finished run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
  Child child(argv, env);
  return child.wait();
}

// The id of a process that has ended and been reaped.
inline pid_t dead_pid() {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and stream buffers copied from the test program.
  if (pid == 0) ::_exit(0);
  // Until it is reaped, an ended process still holds its id and would look alive to kill(pid, 0).
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

}  // namespace uvo::test
