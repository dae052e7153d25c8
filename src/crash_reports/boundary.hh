#pragma once

#include <functional>

namespace uvo::crash_reports {

// Installs the process-wide failure hook, keeping the handlers installed before it and calling
// them after each report: the terminate handler (uncaught exceptions on any thread) and the
// handlers of SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. The first thing the program does.
void install_failure_hook();

// Puts the hook's signal handlers back on top where a library has replaced them, keeping the
// library's handler as the next one to call. The web view's script engine installs its own on
// first use, so the shell calls this after its callbacks.
void keep_signal_handlers() noexcept;

// Opens the crash-report store in the per-user state folder; called first by the setup step.
// Never fails: without a folder the reports stay in memory.
void init_crash_reports();

// Gives the calling thread its own signal stack, so the hook runs even after a stack overflow.
// Every thread the program makes calls it before its body.
void prepare_thread();

// Records a report for the fault being handled, then writes it to the standard error stream
// (what the failure would have done without the hook). Call only inside a catch block.
void record_caught_fault() noexcept;

// Runs body; a fault escaping it is recorded and swallowed. Answers whether body completed.
bool run_caught(const std::function<void()>& body) noexcept;

}  // namespace uvo::crash_reports
