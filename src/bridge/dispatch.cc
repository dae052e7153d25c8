#include "bridge/dispatch.hh"

#include <memory>

#include "common/json_depth.hh"
#include "crash_reports/boundary.hh"
#include "platform/process.hh"
#include "runtime/task_pool.hh"

namespace uvo {
namespace {

// Runs one body with its arguments; a fault becomes a crash report and an error answer.
Outcome run_body(const CommandSpec& command, AppHandle& app, Json& arguments) {
  auto args = take_arguments(command, arguments);
  if (!args) return Outcome::error(args.error());
  std::optional<Outcome> out;
  if (!crash_reports::run_caught([&] { out = command.body(app, *args); }))
    return Outcome::error("command " + std::string(command.name) + " failed");
  return std::move(*out);
}

const CommandSpec* find_command(std::span<const CommandSpec> table, std::string_view name) {
  const CommandSpec* command = nullptr;
  for (const auto& c : table)
    if (c.name == name) command = &c;
  return command;
}

void run(const CommandSpec& command, AppHandle& app, Json arguments, Reply reply) {
  if (command.runs == Runs::sync) {
    reply(run_body(command, app, arguments));
    return;
  }
  TaskPool& pool = command.runs == Runs::blocking      ? blocking_pool()
                   : command.runs == Runs::data_folder ? data_folder_worker()
                                                       : async_runtime();
  // A dataset command may have held a whole history (read, parsed or sent): what it freed goes
  // back to the system instead of staying with the allocator. That is known now: once the task
  // has replied, its caller and the table may be gone.
  const bool give_back_memory = command.runs == Runs::data_folder;
  pool.post([command = &command, &app, give_back_memory, arguments = std::move(arguments),
             reply = std::move(reply)]() mutable {
    reply(run_body(*command, app, arguments));
    if (give_back_memory) {
      arguments = Json();
      platform::release_free_memory();
    }
  });
}

}  // namespace

std::string unknown_command_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

bool dispatch_parsed(std::span<const CommandSpec> table, AppHandle& app, std::string_view name, Json arguments,
                     Reply reply) {
  const CommandSpec* command = find_command(table, name);
  if (command == nullptr) return false;
  run(*command, app, std::move(arguments), std::move(reply));
  return true;
}

bool dispatch_command(std::span<const CommandSpec> table, AppHandle& app, std::string_view name,
                      std::string_view arguments_json, Reply reply) {
  const CommandSpec* command = find_command(table, name);
  if (command == nullptr) return false;

  if (auto too_deep = json_depth_error(arguments_json)) {
    reply(Outcome::error("invalid args for command `" + std::string(name) + "`: " + *too_deep));
    return true;
  }
  Json arguments = Json::parse(arguments_json, nullptr, false);
  if (arguments.is_discarded()) {
    reply(Outcome::error("invalid args for command `" + std::string(name) + "`: the arguments are not JSON"));
    return true;
  }
  run(*command, app, std::move(arguments), std::move(reply));
  return true;
}

}  // namespace uvo
