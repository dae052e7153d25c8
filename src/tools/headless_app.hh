#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/app.hh"

namespace uvo {

// An application handle without windows: the calling thread plays the main thread and runs
// what is posted to it until stop() is called. Events are dropped.
class HeadlessApp final : public AppHandle {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
  void post_to_main(std::function<void()> fn) override;
  MainWindow* main_window() override { return nullptr; }

  // Runs posted functions on the calling thread until stop().
  void run();
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
};

}  // namespace uvo
