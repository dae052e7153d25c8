/*
 * Records a crash report when the process is about to die or a fault is caught at a boundary.
 * Uncaught exceptions arrive through the terminate handler, fatal signals through the signal
 * handler, and caught faults through run_caught or record_caught_fault; all three paths write to
 * the one crash report store. After recording, the two hooks hand over to the handlers they
 * replaced. Atomics and a per-thread depth counter keep one failure from being recorded twice and
 * handlers from calling each other in a loop.
 */
#include "crash_reports/boundary.hh"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "common/fail.hh"
#include "crash_reports/records.hh"
#include "crash_reports/store.hh"
#include "platform/user_dirs.hh"
#include "uvo_settings.hh"

namespace uvo::crash_reports {
namespace {

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t signal_stack_bytes = 128 * 1024;

std::atomic<bool> installed{false};
std::terminate_handler previous_terminate = nullptr;
// What was installed before the hook, and what a library has put over it since.
struct sigaction previous_actions[NSIG];
struct sigaction later_actions[NSIG];
std::atomic<bool> has_later[NSIG];
// The thread whose terminate handler has already recorded and is about to abort.
std::atomic<pid_t> terminating_thread{0};
// Above zero while this thread runs the signal handler: a library's handler that the hook
// called may call the hook again as the handler it replaced.
thread_local __attribute__((tls_model("initial-exec"))) int signal_depth = 0;

// Owns the thread's alternate signal stack. At thread exit it is disabled before being unmapped,
// so that no signal can be delivered onto memory that is gone.
struct SignalStack {
  void* memory = nullptr;
  ~SignalStack() {
    if (memory == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(memory, signal_stack_bytes);
  }
};
thread_local SignalStack signal_stack;

struct Failure {
  std::optional<std::source_location> where;
  std::string message;
};

// Rethrows the exception to learn its type. Fault is tried first because it alone carries a source
// location.
Failure failure_of(const std::exception_ptr& current) {
  Failure f;
  if (!current) {
    f.message = "terminate without an exception";
    return f;
  }
  try {
    std::rethrow_exception(current);
  } catch (const Fault& fault) {
    f.where = fault.where();
    f.message = fault.what();
  } catch (const std::exception& e) {
    f.message = e.what();
  } catch (...) {
    f.message = "a thrown value that is not an exception";
  }
  return f;
}

// Gives one frame at most, and none when the location is absent or frame_from_location refuses it.
std::vector<Frame> frames_of(const Failure& f) {
  if (!f.where) return {};
  if (auto frame = frame_from_location(f.where->file_name(), f.where->line(), f.where->column(), settings::source_dir))
    return {std::move(*frame)};
  return {};
}

// What a caught failure would leave without the hook: its message on standard error.
void write_failure(const Failure& f) {
  char name[32] = "?";
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  std::string text = "thread '" + std::string(name) + "' failed";
  if (f.where)
    text += " at " + std::string(f.where->file_name()) + ":" + std::to_string(f.where->line()) + ":" +
            std::to_string(f.where->column());
  text += ":\n" + f.message + "\n";
  // The text goes out in one call so that output from other threads does not split it.
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

void set_disposition(int sig, void (*disposition)(int)) {
  struct sigaction act {};
  act.sa_handler = disposition;
  sigemptyset(&act.sa_mask);
  ::sigaction(sig, &act, nullptr);
}

// Hands a signal to a handler as the system would have; async-signal-safe.
void pass_on(const struct sigaction& action, int sig, siginfo_t* info, void* context) {
  if (action.sa_handler == SIG_IGN) {
    set_disposition(sig, SIG_IGN);
  } else if (action.sa_handler == SIG_DFL) {
    // Delivered with the default action as soon as this handler returns.
    set_disposition(sig, SIG_DFL);
    ::raise(sig);
  } else if ((action.sa_flags & SA_SIGINFO) != 0) {
    action.sa_sigaction(sig, info, context);
  } else {
    action.sa_handler(sig);
  }
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  // The handler may interrupt code that has yet to read errno, so the value is put back on return.
  const int saved_errno = errno;
  const bool outer = signal_depth++ == 0;
  // abort() after the terminate handler: that failure has its report already.
  if (outer && !(sig == SIGABRT && terminating_thread.load() == ::gettid()))
    crash_report_store().record_panic_in_signal();
  // The outermost call goes to the library's later handler, if there is one. Should that handler
  // call back into the hook, the depth is above zero and the signal goes to the handler from
  // before installation, which ends the loop.
  if (outer && has_later[sig].load()) pass_on(later_actions[sig], sig, info, context);
  else pass_on(previous_actions[sig], sig, info, context);
  --signal_depth;
  errno = saved_errno;
}

struct sigaction hook_action() {
  struct sigaction act {};
  act.sa_sigaction = on_fatal_signal;
  // SA_ONSTACK uses the stack from prepare_thread, as an overflowed normal stack has no room for a
  // handler.
  act.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&act.sa_mask);
  return act;
}

[[noreturn]] void on_terminate() noexcept {
  try {
    // Only the frames go into the report; the exception's message is not passed to the store.
    crash_report_store().record_panic(frames_of(failure_of(std::current_exception())));
  } catch (...) {
  }
  // Stored before anything can abort, so that the SIGABRT that follows on this thread adds no
  // second report.
  terminating_thread.store(::gettid());
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

}  // namespace

void install_failure_hook() {
  if (installed.exchange(true)) return;
  // The calling thread needs its signal stack before the handlers that use it go in.
  prepare_thread();
  previous_terminate = std::set_terminate(on_terminate);
  const struct sigaction act = hook_action();
  for (int sig : fatal_signals) ::sigaction(sig, &act, &previous_actions[sig]);
}

void keep_signal_handlers() noexcept {
  if (!installed.load()) return;
  const struct sigaction act = hook_action();
  for (int sig : fatal_signals) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    // With the hook already on top, storing it as the later handler would lose the library's
    // handler kept there.
    if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == on_fatal_signal) continue;
    later_actions[sig] = current;
    // Set after the action is stored, so a signal that sees the flag finds the action filled in.
    has_later[sig].store(true);
    ::sigaction(sig, &act, nullptr);
  }
}

void init_crash_reports() {
  std::optional<std::filesystem::path> folder;
  if (auto state = user_state_home()) folder = *state / settings::identifier;
  crash_report_store().init(folder);
}

void prepare_thread() {
  // Repeated calls on a thread keep the first stack.
  if (signal_stack.memory != nullptr) return;
  void* memory = ::mmap(nullptr, signal_stack_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                        -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = signal_stack_bytes;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(memory, signal_stack_bytes);
    return;
  }
  // Recorded only once the stack is in use; after a failure the thread simply runs without one.
  signal_stack.memory = memory;
}

// Noexcept, so anything thrown while reporting is swallowed here rather than ending the process.
void record_caught_fault() noexcept {
  try {
    const Failure f = failure_of(std::current_exception());
    crash_report_store().record_panic(frames_of(f));
    write_failure(f);
  } catch (...) {
  }
}

bool run_caught(const std::function<void()>& body) noexcept {
  try {
    body();
    return true;
  } catch (...) {
    record_caught_fault();
    return false;
  }
}

}  // namespace uvo::crash_reports
