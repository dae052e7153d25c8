// Fails on purpose, one way per scenario, for the failure hook's tests:
//   crash_probe SCENARIO [--no-hook]
// Reports go to the state folder of XDG_STATE_HOME, as in the program.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

#include "common/fail.hh"
#include "crash_reports/boundary.hh"
#include "crash_reports/records.hh"
#include "crash_reports/store.hh"
#include "runtime/thread.hh"

namespace {

using namespace uvo;

// What a failure message might hold; none of it may reach a report.
const char* const secret = "secret /home/someone/private.json 0123456789abcdef0123456789abcdef0123";

void say(const char* text) { (void)!::write(2, text, std::strlen(text)); }

// A fault the signal must report: not one for the undefined-behaviour check to stop first.
__attribute__((no_sanitize("undefined"))) void null_dereference() {
  volatile int* volatile target = nullptr;
  *target = 1;
}

// Runs out of stack; the hook still runs, on the thread's own signal stack.
volatile bool deeper = true;
int overflow(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  return deeper ? overflow(depth + 1) + frame[0] : 0;
}

// A small stack makes the thread fail to start: the failure comes from the program's own helper.
void fail_in_program() {
  run_on_thread_with_stack(1, [] {});
}

struct sigaction library_previous;

void library_handler(int sig, siginfo_t* info, void* context) {
  // As the web view's script engine does: not its fault, so on to the handler it replaced.
  say("library handler\n");
  if ((library_previous.sa_flags & SA_SIGINFO) != 0) library_previous.sa_sigaction(sig, info, context);
  else sigaction(sig, &library_previous, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string scenario = argv[1];
  const bool hook = !(argc > 2 && std::string(argv[2]) == "--no-hook");

  if (scenario == "previous_signal_handler") {
    struct sigaction act {};
    act.sa_handler = [](int) {
      say("previous SIGSEGV handler\n");
      signal(SIGSEGV, SIG_DFL);
    };
    sigaction(SIGSEGV, &act, nullptr);
  }
  if (scenario == "previous_terminate_handler") {
    std::set_terminate([] {
      say("previous terminate handler\n");
      std::abort();
    });
  }
  if (hook) crash_reports::install_failure_hook();
  if (scenario == "before_init") throw std::runtime_error(secret);
  crash_reports::init_crash_reports();
  auto& store = crash_reports::crash_report_store();

  if (scenario == "throw_main" || scenario == "previous_terminate_handler") {
    throw std::runtime_error(secret);
  } else if (scenario == "throw_thread") {
    spawn_thread("probe", [] { throw std::runtime_error(secret); }).join();
  } else if (scenario == "fail_helper") {
    fail_in_program();
  } else if (scenario == "null_dereference" || scenario == "previous_signal_handler") {
    null_dereference();
  } else if (scenario == "stack_overflow") {
    spawn_thread("probe", [] { overflow(0); }).join();
  } else if (scenario == "abort") {
    std::abort();
  } else if (scenario == "lock_held") {
    auto held = store.hold();
    throw std::runtime_error(secret);
  } else if (scenario == "lock_held_elsewhere") {
    auto held = store.hold();
    spawn_thread("probe", null_dereference).join();
  } else if (scenario == "replaced_signal_handler") {
    struct sigaction act {};
    act.sa_sigaction = library_handler;
    act.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &act, &library_previous);
    crash_reports::keep_signal_handlers();
    struct sigaction now {};
    sigaction(SIGSEGV, nullptr, &now);
    if (now.sa_sigaction == library_handler) say("the library's handler is on top\n");
    null_dereference();
  } else if (scenario == "caught") {
    // A boundary records and goes on.
    crash_reports::run_caught(fail_in_program);
    std::cout << crash_reports::envelopes_to_json(store.pending()) << std::endl;
    return 0;
  } else if (scenario == "poisoned") {
    crash_reports::run_caught([&] {
      auto held = store.hold();
      throw std::runtime_error(secret);
    });
    crash_reports::run_caught(fail_in_program);
    std::cout << crash_reports::envelopes_to_json(store.pending()) << std::endl;
    return 0;
  }
  return 3;
}
