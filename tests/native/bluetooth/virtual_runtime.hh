#pragma once

// Virtual time for the Bluetooth side: the clock jumps to the earliest deadline as soon as every
// participant (each spawned thread and the test thread) is waiting, so 15 s timers take no time.

#include <atomic>
#include <condition_variable>
#include <set>

#include "bluetooth/native/runtime.hh"

namespace uvo::bluetooth::testing {

class VirtualRuntime final : public Runtime {
 public:
  VirtualRuntime() : now_((Instant{} + std::chrono::hours(1)).time_since_epoch().count()) {}

  Instant now() override { return Instant(Duration(now_.load())); }

  bool wait_until(std::unique_lock<std::mutex>& lock, Instant deadline, const std::function<bool()>& done) override {
    for (;;) {
      if (done()) return true;
      if (closed_locked() || now() >= deadline) return false;
      auto entry = deadlines_.insert(deadline);
      ++blocked_;
      const std::uint64_t epoch = epoch_;
      advance_if_idle_locked();
      while (epoch_ == epoch) wake_.wait(lock);
      deadlines_.erase(entry);
    }
  }

  // Every waiter becomes runnable again until it has looked at its condition.
  void notify_locked() override {
    ++epoch_;
    blocked_ = 0;
    wake_.notify_all();
  }

  // The test thread takes part, so time stands still while it works.
  class Participant {
   public:
    explicit Participant(VirtualRuntime& rt) : rt_(rt) {
      std::lock_guard lock(rt_.mutex());
      ++rt_.participants_;
    }
    ~Participant() { leave(); }
    void leave() {
      if (left_) return;
      left_ = true;
      std::lock_guard lock(rt_.mutex());
      --rt_.participants_;
      rt_.advance_if_idle_locked();
    }

   private:
    VirtualRuntime& rt_;
    bool left_ = false;
  };

 protected:
  void thread_started_locked() override { ++participants_; }
  void thread_ended_locked() override {
    --participants_;
    advance_if_idle_locked();
  }

 private:
  void advance_if_idle_locked() {
    if (blocked_ < participants_ || deadlines_.empty()) return;
    const Instant earliest = *deadlines_.begin();
    if (earliest == forever) return;
    if (earliest > now()) now_ = earliest.time_since_epoch().count();
    notify_locked();
  }

  std::atomic<Duration::rep> now_;
  std::condition_variable wake_;
  std::multiset<Instant> deadlines_;
  int participants_ = 0;
  int blocked_ = 0;
  std::uint64_t epoch_ = 0;
};

}  // namespace uvo::bluetooth::testing
