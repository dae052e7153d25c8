#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace uvo {

// A fixed set of worker threads running posted tasks in order of arrival.
class TaskPool {
 public:
  TaskPool(std::string name, std::size_t threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> task);
  // Runs what is queued, then stops the threads; what is posted later never runs. The destructor
  // does the same, but at exit it comes after statics that the tasks may use are gone: programs
  // call finish_task_pools() before main returns.
  void finish();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The asynchronous runtime's workers (async commands, Bluetooth) and the blocking-work pool.
TaskPool& async_runtime();
TaskPool& blocking_pool();
// One thread for the dataset commands, so that they keep the order in which they arrive.
TaskPool& data_folder_worker();

// Finishes every pool made so far (see TaskPool::finish), in the order they were made.
void finish_task_pools();

}  // namespace uvo
