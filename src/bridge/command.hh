#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/data_file.hh"
#include "common/outcome.hh"

namespace uvo {

class AppHandle;

enum class ArgKind {
  text,
  optional_text,
  count,
  optional_count,
  flag,
  optional_flag,
  json,
  optional_json,
  text_list,
  json_list,
  data_files,
  optional_data_files,
};

// Where a body runs: on the caller's thread (the window's main thread), on the asynchronous
// runtime, on the blocking-work pool, or on the data-folder worker, which runs the commands that
// read or write a whole dataset one at a time in the order they arrive, off the main thread.
enum class Runs { sync, async, blocking, data_folder };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

// Arguments already checked against the command's ArgSpecs, so the accessors cannot fail. They
// refer to the call's own parsed arguments, which outlive the body; lists and files are moved
// out of them rather than copied.
class CommandArgs {
 public:
  explicit CommandArgs(Json& object) : object_(&object) {}

  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  std::uint64_t count(std::string_view key) const;
  std::optional<std::uint64_t> optional_count(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<bool> optional_flag(std::string_view key) const;
  const Json& json(std::string_view key) const;  // null when absent
  const Json* member(std::string_view key) const;  // none when absent, null kept
  std::vector<std::string> text_list(std::string_view key) const;
  std::vector<Json> take_json_list(std::string_view key);
  std::vector<DataFile> data_files(std::string_view key);
  std::optional<std::vector<DataFile>> optional_data_files(std::string_view key);

 private:
  const Json* find(std::string_view key) const;
  Json* object_;
};

using CommandBody = std::function<Outcome(AppHandle& app, CommandArgs& args)>;

struct CommandSpec {
  std::string_view name;
  Runs runs;
  std::vector<ArgSpec> args;
  CommandBody body;
};

// Checks one call's arguments in table order; the first failing key gives the error text. Arguments
// that are not an object are refused.
Result<CommandArgs> take_arguments(const CommandSpec& command, Json& arguments);

}  // namespace uvo
