/*
 * Hands functions from any thread to the one inside run() through a queue under a mutex, which
 * runs them in posting order with the mutex released.
 */
#include "tools/headless_app.hh"

namespace uvo {

void HeadlessApp::post_to_main(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  wake_.notify_one();
}

void HeadlessApp::stop() {
  // Queued like the rest, so functions posted earlier still run first.
  post_to_main([this] { stopped_ = true; });
}

void HeadlessApp::run() {
  while (!stopped_) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !queue_.empty(); });
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

}  // namespace uvo
