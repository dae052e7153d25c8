#pragma once

#include <functional>

namespace uvo::crash_reports {

// Installs the process-wide failure hook; the first thing the program does.
void install_failure_hook();

// Opens the crash-report store; called first by the setup step. Never fails.
void init_crash_reports();

// Prepares the calling thread for the failure hook (called by every thread the program makes).
void prepare_thread();

// Records a crash report for the fault being handled; call only inside a catch block.
void record_caught_fault() noexcept;

// Runs body; a fault escaping it is recorded and swallowed. Answers whether body completed.
bool run_caught(const std::function<void()>& body) noexcept;

}  // namespace uvo::crash_reports
