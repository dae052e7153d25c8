#include "lib.hh"

#include <iostream>

#include "bridge/dispatch.hh"
#include "crash_reports/boundary.hh"
#include "packaged/app_context.hh"
#include "platform/shell.hh"
#include "platform/window.hh"
#include "runtime/thread.hh"

namespace uvo {
namespace {
constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;
}  // namespace

void setup_application(AppHandle& app) {
  crash_reports::init_crash_reports();
  if (MainWindow* window = app.main_window()) window->show();
}

int run() {
  crash_reports::install_failure_hook();

  AppContext context;
  run_on_thread_with_stack(context_stack_bytes, [&] { context = build_app_context(); });
  hide_main_window(context);

  ShellHooks hooks;
  hooks.setup = setup_application;
  hooks.dispatch = [](AppHandle& app, std::string_view name, std::string_view args, Reply reply) {
    return dispatch_command(command_table(), app, name, args, std::move(reply));
  };
  auto shell = create_shell(context, std::move(hooks));
  if (!shell) {
    std::cerr << "impossible de démarrer úVO: " << shell.error() << std::endl;
    return 101;
  }
  (*shell)->run();
  return 0;
}

}  // namespace uvo
