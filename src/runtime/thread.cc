#include "runtime/thread.hh"

#include <pthread.h>

#include <memory>
#include <stdexcept>

#include "crash_reports/boundary.hh"

namespace uvo {

std::thread spawn_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    crash_reports::prepare_thread();
    body();
  });
}

void run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw std::runtime_error("pthread_attr_init failed");
  pthread_attr_setstacksize(&attr, stack_bytes);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        crash_reports::prepare_thread();
        (*static_cast<std::function<void()>*>(p))();
        return nullptr;
      },
      owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start the thread");
  pthread_join(thread, nullptr);
}

}  // namespace uvo
