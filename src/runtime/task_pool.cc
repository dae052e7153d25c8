/*
 * Runs posted tasks on worker threads that share one locked queue, and keeps a registry of the
 * pools so they can be finished together. post adds a task and wakes one worker; finish sets the
 * stop flag, wakes them all and joins them. The shared pools are function statics, each started at
 * its first use.
 */
#include "runtime/task_pool.hh"

#include <algorithm>

#include "crash_reports/boundary.hh"
#include "runtime/thread.hh"

namespace uvo {
namespace {

std::mutex made_mutex;
std::vector<TaskPool*> made_pools;  // made before the pools, so it outlives them

}  // namespace

TaskPool::TaskPool(std::string name, std::size_t threads) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
    threads_.push_back(spawn_thread(name, [this] { work(); }));
  std::lock_guard lock(made_mutex);
  made_pools.push_back(this);
}

TaskPool::~TaskPool() {
  finish();
  std::lock_guard lock(made_mutex);
  std::erase(made_pools, this);
}

void TaskPool::finish() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A worker cannot join itself, so it is skipped when a task calls finish. The joinable test lets
  // the destructor call finish again after an earlier one.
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
      // Waking with an empty queue means stopping_ is set; while tasks remain they are still run,
      // so stopping drains the queue first.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // A task that faults is reported and the worker goes on with the next one.
    crash_reports::run_caught([&] { task(); });
  }
}

TaskPool& async_runtime() {
  // hardware_concurrency may answer 0 when unknown, which gives 2 threads; 16 cores give 8.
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

void finish_task_pools() {
  std::vector<TaskPool*> pools;
  {
    std::lock_guard lock(made_mutex);
    // Copied so the registry is unlocked during the joins: a queued task may use a pool for the
    // first time, and its constructor needs this mutex.
    pools = made_pools;
  }
  for (TaskPool* pool : pools) pool->finish();
}

}  // namespace uvo
