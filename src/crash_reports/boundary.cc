#include "crash_reports/boundary.hh"

namespace uvo::crash_reports {

void install_failure_hook() {}
void init_crash_reports() {}
void prepare_thread() {}
void record_caught_fault() noexcept {}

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
