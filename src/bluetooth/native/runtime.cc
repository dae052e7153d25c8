/*
 * Supplies the threads, waits and cooperative abort that the Bluetooth code runs on. One mutex
 * guards the closed flag, the thread count and the task flags. Code that changes what a waiter
 * looks at does so under that mutex and then calls notify_locked, so that wait_until checks its
 * condition again.
 */
#include "bluetooth/native/runtime.hh"

#include "crash_reports/boundary.hh"
#include "runtime/thread.hh"

namespace uvo::bluetooth {

void Runtime::sleep_until(Instant deadline) {
  std::unique_lock lock(mutex_);
  wait_until(lock, deadline, [] { return false; });
}

void Runtime::spawn(std::string name, std::function<void()> body) {
  {
    std::lock_guard lock(mutex_);
    // Counted before the thread exists, so join() cannot see zero between spawn and the thread's
    // start.
    ++live_threads_;
    thread_started_locked();
  }
  spawn_thread(std::move(name), [this, body = std::move(body)] {
    crash_reports::run_caught(body);
    std::lock_guard lock(mutex_);
    --live_threads_;
    thread_ended_locked();
    threads_ended_.notify_all();
  }).detach();
}

void Runtime::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  notify_locked();
}

void Runtime::join() {
  std::unique_lock lock(mutex_);
  threads_ended_.wait(lock, [this] { return live_threads_ == 0; });
}

bool RealRuntime::wait_until(std::unique_lock<std::mutex>& lock, Instant deadline,
                             const std::function<bool()>& done) {
  while (!done()) {
    if (closed_locked()) return false;
    if (deadline == forever) {
      wake_.wait(lock);
    } else if (wake_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // The condition is checked once more, so an answer that arrives right at the deadline still
      // counts.
      return done();
    }
  }
  return true;
}

bool TaskHandle::finished() const {
  std::lock_guard lock(runtime_->mutex());
  return state_->finished;
}

void TaskHandle::abort() const {
  std::lock_guard lock(runtime_->mutex());
  state_->abort = true;
  runtime_->notify_locked();
}

bool TaskHandle::aborted() const {
  std::lock_guard lock(runtime_->mutex());
  return aborted_locked();
}

// A closed runtime counts as an abort of every task.
bool TaskHandle::aborted_locked() const { return state_->abort || runtime_->closed_locked(); }

TaskHandle start_task(Runtime& runtime, std::string name, std::function<void(const TaskHandle&)> body) {
  TaskHandle handle;
  handle.runtime_ = &runtime;
  handle.state_ = std::make_shared<TaskHandle::State>();
  runtime.spawn(std::move(name), [handle, body = std::move(body)] {
    // The destructor marks the task finished even when body throws. It takes the runtime's mutex,
    // so body must not leave it locked.
    struct MarkFinished {
      const TaskHandle& h;
      ~MarkFinished() {
        std::lock_guard lock(h.runtime_->mutex());
        h.state_->finished = true;
        h.runtime_->notify_locked();
      }
    } mark{handle};
    body(handle);
  });
  return handle;
}

}  // namespace uvo::bluetooth
