#include "lib.hh"

#include <iostream>
#include <memory>

#include "account_storage/dataset_context.hh"
#include "bridge/dispatch.hh"
#include "common/fail.hh"
#include "crash_reports/boundary.hh"
#include "packaged/app_context.hh"
#include "platform/shell.hh"
#include "runtime/task_pool.hh"
#include "runtime/thread.hh"
#include "storage/dataset_commands.hh"
#include "window_preferences.hh"

namespace uvo {
namespace {
constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;
// The exit status of a start-up that failed.
constexpr int failed_start_status = 101;
}  // namespace

void setup_application(AppHandle& app) {
  crash_reports::init_crash_reports();
  auto restored = restore_window_preferences(app);
  if (!restored) std::cerr << "Préférences de la fenêtre : " << restored.error() << std::endl;
  // While the page loads, the data-folder worker reads what the page's first commands ask of a
  // long history (the summary in the dataset context, the dataset's check for links), so that
  // they find it known. Nothing is answered; a failure here is met again by those commands.
  data_folder_worker().post([] {
    (void)get_dataset_context();
    (void)load_language_preference({std::nullopt, std::nullopt});
  });
}

int run() {
  crash_reports::install_failure_hook();
  // Outside the try block: a failure inside the loop must not destroy the shell under the
  // workers that still answer through it.
  std::unique_ptr<Shell> shell;
  int status = 0;
  try {
    AppContext context;
    run_on_thread_with_stack(context_stack_bytes, [&] { context = build_app_context(); });
    hide_main_window(context);

    ShellHooks hooks;
    hooks.setup = setup_application;
    hooks.command = [](AppHandle& app, std::string_view name, Json args, Reply reply) {
      Reply unknown = reply;
      if (!dispatch_parsed(command_table(), app, name, std::move(args), std::move(reply)))
        unknown(Outcome::error(unknown_command_text(name)));
    };
    auto made = create_shell(context, std::move(hooks));
    if (!made) fail("impossible de démarrer úVO: " + made.error());
    shell = std::move(made).value();
    shell->run();
  } catch (...) {
    // A failed start is recorded like any failure, and its message still reaches stderr.
    crash_reports::record_caught_fault();
    status = failed_start_status;
  }
  // After the loop and after a failed start alike: what the setup step or the commands began
  // stops before main returns.
  shut_down_native_side();
  // Threads that live as long as the process (the placement saver's wait) still hold the shell.
  (void)shell.release();
  return status;
}

}  // namespace uvo
