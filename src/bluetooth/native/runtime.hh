#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hh"

namespace uvo::bluetooth {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;
inline constexpr Instant forever = Instant::max();

// What a step reports when its time limit passes.
inline constexpr std::string_view timeout_text = "deadline has elapsed";
// What a wait reports when its task was aborted.
inline constexpr std::string_view aborted_text = "task aborted";

// The clock and threads of the Bluetooth side. Every wait goes through wait_until, under the one
// coordination mutex, so tests can drive all timers on virtual time.
class Runtime {
 public:
  virtual ~Runtime() = default;

  virtual Instant now() = 0;
  std::mutex& mutex() { return mutex_; }

  // With `lock` holding mutex(): blocks until done() holds or the deadline passes; answers done().
  // Once the runtime is closed it no longer blocks.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, Instant deadline,
                          const std::function<bool()>& done) = 0;
  // Wakes every waiter; the caller holds mutex() and has changed what a waiter looks at.
  virtual void notify_locked() = 0;

  // Sleeps until the deadline (or until the runtime closes).
  void sleep_until(Instant deadline);
  void sleep_for(Duration d) { sleep_until(now() + d); }

  // Starts a detached thread (through spawn_thread); a fault escaping it is reported.
  void spawn(std::string name, std::function<void()> body);

  // For tests: stops every wait, then join() waits until each spawned thread has ended.
  void close();
  void join();
  bool closed_locked() const { return closed_; }

 protected:
  virtual void thread_started_locked() {}
  virtual void thread_ended_locked() {}

  std::mutex mutex_;

 private:
  bool closed_ = false;
  int live_threads_ = 0;
  std::condition_variable threads_ended_;
};

// Real time; the process-wide runtime of the Bluetooth side is one of these.
class RealRuntime final : public Runtime {
 public:
  Instant now() override { return Clock::now(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, Instant deadline, const std::function<bool()>& done) override;
  void notify_locked() override { wake_.notify_all(); }

 private:
  std::condition_variable wake_;
};

// A task started with start_task: it can be asked whether it finished, and aborted. Abort is
// cooperative: the task's waits end at once and the task sees aborted().
class TaskHandle {
 public:
  TaskHandle() = default;
  bool finished() const;
  void abort() const;
  bool aborted() const;
  bool aborted_locked() const;  // caller holds the runtime's mutex

 private:
  friend TaskHandle start_task(Runtime&, std::string, std::function<void(const TaskHandle&)>);
  struct State {
    bool finished = false;
    bool abort = false;
  };
  Runtime* runtime_ = nullptr;
  std::shared_ptr<State> state_;
};

TaskHandle start_task(Runtime& runtime, std::string name, std::function<void(const TaskHandle&)> body);

// The answer of a call to the library, completed later from any thread.
template <class T>
class Pending {
 public:
  explicit Pending(Runtime& runtime) : runtime_(&runtime), state_(std::make_shared<State>()) {}

  static Pending completed(Runtime& runtime, Result<T> result) {
    Pending p(runtime);
    p.complete(std::move(result));
    return p;
  }

  // The first completion counts; later ones are dropped.
  void complete(Result<T> result) const {
    std::lock_guard lock(runtime_->mutex());
    if (state_->done) return;
    state_->done = true;
    state_->result.emplace(std::move(result));
    runtime_->notify_locked();
  }

  Runtime& runtime() const { return *runtime_; }

  // Waits for the answer at most `limit` (Duration::max() for no limit). A late answer is a
  // time-out; an abort of `task` ends the wait too. Takes the answer: wait once per Pending.
  Result<T> wait_for(Duration limit, const TaskHandle* task = nullptr) const {
    Runtime& rt = *runtime_;
    const Instant deadline = limit == Duration::max() ? forever : rt.now() + limit;
    std::unique_lock lock(rt.mutex());
    rt.wait_until(lock, deadline, [&] { return state_->done || (task != nullptr && task->aborted_locked()); });
    if (state_->done && state_->result) {
      Result<T> out = std::move(*state_->result);
      state_->result.reset();
      return out;
    }
    return error(std::string(task != nullptr && task->aborted_locked() ? aborted_text : timeout_text));
  }

 private:
  struct State {
    bool done = false;
    std::optional<Result<T>> result;
  };
  Runtime* runtime_;
  std::shared_ptr<State> state_;
};

// A stream of items from the library, ended by close().
template <class T>
class Channel {
 public:
  enum class Next { item, ended, timed_out, aborted };
  struct Taken {
    Next what;
    std::optional<T> item;
  };

  explicit Channel(Runtime& runtime) : runtime_(&runtime), state_(std::make_shared<State>()) {}

  // Items pushed after close() are dropped.
  void push(T item) const {
    std::lock_guard lock(runtime_->mutex());
    if (state_->closed) return;
    state_->items.push_back(std::move(item));
    runtime_->notify_locked();
  }

  void close() const {
    std::lock_guard lock(runtime_->mutex());
    state_->closed = true;
    runtime_->notify_locked();
  }

  bool closed() const {
    std::lock_guard lock(runtime_->mutex());
    return state_->closed;
  }

  // The next item, waiting until the deadline. An item that is there wins over the deadline.
  Taken next_until(Instant deadline, const TaskHandle* task = nullptr) const {
    Runtime& rt = *runtime_;
    std::unique_lock lock(rt.mutex());
    rt.wait_until(lock, deadline, [&] {
      return !state_->items.empty() || state_->closed || (task != nullptr && task->aborted_locked());
    });
    if (!state_->items.empty()) {
      Taken t{Next::item, std::move(state_->items.front())};
      state_->items.pop_front();
      return t;
    }
    if (task != nullptr && task->aborted_locked()) return {Next::aborted, std::nullopt};
    // A closed runtime ends every stream, so loops over them end too.
    if (state_->closed || rt.closed_locked()) return {Next::ended, std::nullopt};
    return {Next::timed_out, std::nullopt};
  }

 private:
  struct State {
    std::deque<T> items;
    bool closed = false;
  };
  Runtime* runtime_;
  std::shared_ptr<State> state_;
};

}  // namespace uvo::bluetooth
