#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/dispatch.hh"
#include "common/result.hh"
#include "packaged/app_context.hh"
#include "platform/app.hh"

namespace uvo {

// What the program gives the desktop shell; the shell calls these on its main thread.
struct ShellHooks {
  // Runs once when the event loop starts, with the windows already created (hidden).
  std::function<void(AppHandle&)> setup;
  // Handles a command of the page; false when the name is unknown.
  std::function<bool(AppHandle&, std::string_view name, std::string_view args_json, Reply reply)> dispatch;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Runs the event loop until the main window is closed.
  virtual void run() = 0;
};

// Builds the platform's shell from the packaged context; the error describes why it cannot start.
Result<std::unique_ptr<Shell>> create_shell(const AppContext& context, ShellHooks hooks);

}  // namespace uvo
