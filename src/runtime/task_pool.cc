#include "runtime/task_pool.hh"

#include <algorithm>

#include "crash_reports/boundary.hh"
#include "runtime/thread.hh"

namespace uvo {

TaskPool::TaskPool(std::string name, std::size_t threads) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
    threads_.push_back(spawn_thread(name, [this] { work(); }));
}

TaskPool::~TaskPool() { finish(); }

void TaskPool::finish() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

void TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void TaskPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // A task that faults is reported and the worker goes on with the next one.
    crash_reports::run_caught([&] { task(); });
  }
}

TaskPool& async_runtime() {
  static TaskPool pool("uvo-async", std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8));
  return pool;
}

TaskPool& blocking_pool() {
  static TaskPool pool("uvo-blocking", 4);
  return pool;
}

TaskPool& data_folder_worker() {
  static TaskPool pool("uvo-data", 1);
  return pool;
}

}  // namespace uvo
