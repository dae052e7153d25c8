#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

namespace uvo {

class MainWindow;

// What the shell offers to command bodies and native services: the shell's application handle.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event to the page. Safe from any thread; never waits for the main thread.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;

  // Runs fn on the event-loop (main) thread. Safe from any thread.
  virtual void post_to_main(std::function<void()> fn) = 0;

  // The window labelled `main`, or null when this shell has no windows (tools, tests).
  virtual MainWindow* main_window() = 0;
};

}  // namespace uvo
