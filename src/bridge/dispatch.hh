#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "bridge/command.hh"

namespace uvo {

// Handles one call of the page with its parsed arguments, which the call then owns (they are
// neither parsed again nor copied). Answers through reply exactly once, on the thread that ran the
// body (the caller's own for sync commands). Returns false, without answering, for a name that is
// not in the table; the shell then rejects the call with unknown_command_text().
bool dispatch_parsed(std::span<const CommandSpec> table, AppHandle& app, std::string_view name, Json arguments,
                     Reply reply);

// The same for arguments still as JSON text: parsed once here; text that is not JSON is answered
// with the dispatcher's error.
bool dispatch_command(std::span<const CommandSpec> table, AppHandle& app, std::string_view name,
                      std::string_view arguments_json, Reply reply);

std::string unknown_command_text(std::string_view name);

}  // namespace uvo
