/*
 * Starts threads that are prepared for failure handling before their body runs. spawn_thread hands
 * back a thread for the caller to join, while run_on_thread_with_stack goes to pthreads directly
 * to set the stack size, waits, and passes a fault back to its caller.
 */
#include "runtime/thread.hh"

#include <pthread.h>

#include <exception>
#include <memory>

#include "common/fail.hh"
#include "crash_reports/boundary.hh"

namespace uvo {

std::thread spawn_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    // Linux allows 15 characters plus the terminator; a longer name would be refused and not set
    // at all.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    crash_reports::prepare_thread();
    body();
  });
}

namespace {

// Shared by both threads without a lock: the caller reads fault only after the join.
struct StackRun {
  std::function<void()> body;
  std::exception_ptr fault;
};

}  // namespace

void run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
  auto run = std::make_unique<StackRun>(StackRun{std::move(body), nullptr});
  pthread_t thread;
  pthread_attr_t attr;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    started = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
              pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                    auto* run = static_cast<StackRun*>(p);
                    crash_reports::prepare_thread();
                    // The caller waits for this thread, so the fault is its to handle.
                    try {
                      run->body();
                    } catch (...) {
                      // An exception must not leave a pthread start routine, so it is stored for
                      // the caller to rethrow.
                      run->fault = std::current_exception();
                    }
                    return nullptr;
                  },
                  run.get()) == 0;
    pthread_attr_destroy(&attr);
  }
  // Must come before the join, since thread holds no valid id unless creation succeeded. A stack
  // size the system rejects also ends here.
  if (!started) fail("cannot start the thread");
  pthread_join(thread, nullptr);
  if (run->fault) std::rethrow_exception(run->fault);
}

}  // namespace uvo
