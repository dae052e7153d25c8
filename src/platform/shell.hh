#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/outcome.hh"
#include "common/result.hh"
#include "packaged/app_context.hh"
#include "platform/app.hh"

namespace uvo {

// What the program gives the desktop shell; the shell calls these on its main thread.
struct ShellHooks {
  // Runs once when the event loop starts, with the windows already created (hidden).
  std::function<void(AppHandle&)> setup;
  // Handles a command of the page that is not one of the shell's own, with the arguments the shell
  // already parsed; answers through reply exactly once, also for a name it does not know.
  std::function<void(AppHandle&, std::string_view name, nlohmann::json args, Reply reply)> command;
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
