// Begins the native side as the setup step does, then runs the program where it cannot start
// (no display): failed_start_child. Its status is the program's; standard output says whether
// the work the workers had queued was over when the program gave up.
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "lib.hh"
#include "runtime/task_pool.hh"
#include "tools/headless_app.hh"

namespace {
std::atomic<bool> queued_work_done{false};
}

int main() {
  uvo::HeadlessApp app;
  uvo::setup_application(app);
  // A command still queued when the start fails: it answers through the handle, later.
  uvo::data_folder_worker().post([&app] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    app.post_to_main([] {});
    queued_work_done = true;
  });
  const int status = uvo::run();
  std::cout << (queued_work_done ? "queued work done" : "queued work still running") << std::endl;
  return status;
}
