/*
 * Checks the JSON arguments of a command against its declared kinds and then gives typed access to
 * them. take_arguments must succeed first: the readers for required values look up their key and
 * use the result without a test of their own, relying on that check. Readers for optional values
 * treat null like a missing key. take_json_list and data_files move their contents out of the
 * arguments, so read each such key once.
 */
#include "bridge/command.hh"

#include "common/json_kinds.hh"

namespace uvo {
namespace {

std::string_view expected_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::text:
    case ArgKind::optional_text: return "a string";
    case ArgKind::count:
    case ArgKind::optional_count: return "u64";
    case ArgKind::flag:
    case ArgKind::optional_flag: return "a boolean";
    case ArgKind::json:
    case ArgKind::optional_json: return "any valid JSON value";
    case ArgKind::text_list:
    case ArgKind::json_list:
    case ArgKind::data_files:
    case ArgKind::optional_data_files: return "a sequence";
  }
  return "a value";
}

// Kinds whose key may be missing or null. Plain json is not among them: its key must be present,
// though its value may be null.
bool is_optional(ArgKind kind) {
  return kind == ArgKind::optional_text || kind == ArgKind::optional_count || kind == ArgKind::optional_flag ||
         kind == ArgKind::optional_json || kind == ArgKind::optional_data_files;
}

// Returns the first mismatch, path before contents; further members are ignored.
std::optional<std::string> data_file_mismatch(const Json& file) {
  if (!file.is_object()) return invalid_type_text(file, "struct DataFile");
  for (const char* member : {"path", "contents"}) {
    auto it = file.find(member);
    if (it == file.end()) return std::string("missing field `") + member + "`";
    if (!it->is_string()) return invalid_type_text(*it, "a string");
  }
  return std::nullopt;
}

// The JSON reader's description of a value that is not of the expected kind, or none when it is.
std::optional<std::string> argument_mismatch(ArgKind kind, const Json& v) {
  // Null for an optional kind is accepted here, so the cases below can treat both forms of a kind
  // alike.
  if (kind == ArgKind::json || kind == ArgKind::optional_json || (v.is_null() && is_optional(kind)))
    return std::nullopt;
  switch (kind) {
    case ArgKind::text:
    case ArgKind::optional_text:
      if (v.is_string()) return std::nullopt;
      break;
    case ArgKind::count:
    case ArgKind::optional_count:
      if (v.is_number_unsigned()) return std::nullopt;
      // Reached only by negative integers, because the JSON library reads the others as unsigned.
      // So -3 gives "invalid value: integer `-3`, expected u64", while 2.5 falls through to the
      // type message.
      if (v.is_number_integer()) return "invalid value: integer `" + v.dump() + "`, expected u64";
      break;
    case ArgKind::flag:
    case ArgKind::optional_flag:
      if (v.is_boolean()) return std::nullopt;
      break;
    case ArgKind::text_list:
      if (!v.is_array()) break;
      // The message describes the first bad item, not the list; an empty list passes.
      for (const auto& item : v)
        if (!item.is_string()) return invalid_type_text(item, "a string");
      return std::nullopt;
    case ArgKind::json_list:
      if (v.is_array()) return std::nullopt;
      break;
    case ArgKind::data_files:
    case ArgKind::optional_data_files:
      if (!v.is_array()) break;
      for (const auto& file : v)
        if (auto why = data_file_mismatch(file)) return why;
      return std::nullopt;
    case ArgKind::json:
    case ArgKind::optional_json: return std::nullopt;
  }
  return invalid_type_text(v, expected_name(kind));
}

}  // namespace

// Checks the declared arguments in order and stops at the first failure. Keys the command does not
// declare are ignored.
Result<CommandArgs> take_arguments(const CommandSpec& command, Json& arguments) {
  if (!arguments.is_object())
    return error("invalid args for command `" + std::string(command.name) + "`: " + invalid_type_text(arguments, "a map"));
  for (const ArgSpec& arg : command.args) {
    auto it = arguments.find(arg.key);
    std::optional<std::string> cause;
    if (it != arguments.end())
      cause = argument_mismatch(arg.kind, *it);
    else if (!is_optional(arg.kind))
      cause = "command " + std::string(command.name) + " missing required key " + std::string(arg.key);
    if (cause)
      return error("invalid args `" + std::string(arg.key) + "` for command `" + std::string(command.name) +
                   "`: " + *cause);
  }
  return CommandArgs(arguments);
}

// Gives null for a missing key and for a JSON null alike; member() is the one that tells them
// apart.
const Json* CommandArgs::find(std::string_view key) const {
  auto it = object_->find(key);
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

// Only for keys declared as required text: find() gives null for a missing or null value, and the
// result is used unchecked. count(), flag() and text_list() need their own kinds in the same way.
std::string CommandArgs::text(std::string_view key) const { return find(key)->get<std::string>(); }

std::optional<std::string> CommandArgs::optional_text(std::string_view key) const {
  if (auto* v = find(key)) return v->get<std::string>();
  return std::nullopt;
}

std::uint64_t CommandArgs::count(std::string_view key) const { return find(key)->get<std::uint64_t>(); }

std::optional<std::uint64_t> CommandArgs::optional_count(std::string_view key) const {
  if (auto* v = find(key)) return v->get<std::uint64_t>();
  return std::nullopt;
}

bool CommandArgs::flag(std::string_view key) const { return find(key)->get<bool>(); }

std::optional<bool> CommandArgs::optional_flag(std::string_view key) const {
  if (auto* v = find(key)) return v->get<bool>();
  return std::nullopt;
}

// A JSON null is returned as a pointer to that null, and only a missing key gives nullptr.
const Json* CommandArgs::member(std::string_view key) const {
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

const Json& CommandArgs::json(std::string_view key) const {
  // Static, so the reference returned for a missing key stays valid after the call.
  static const Json null_value;
  auto it = object_->find(key);
  return it == object_->end() ? null_value : *it;
}

std::vector<std::string> CommandArgs::text_list(std::string_view key) const {
  return find(key)->get<std::vector<std::string>>();
}

// Moving leaves nulls in the stored array, so a second call would return as many nulls as there
// were items. A missing key or a value that is not a list gives an empty result.
std::vector<Json> CommandArgs::take_json_list(std::string_view key) {
  auto it = object_->find(key);
  std::vector<Json> list;
  if (it == object_->end() || !it->is_array()) return list;
  list.reserve(it->size());
  for (auto& item : *it) list.push_back(std::move(item));
  return list;
}

// Needs a key that has passed the data_files check: it must exist, and get_ref and at() throw on a
// wrong type or missing member. The strings are moved, which avoids copying whole file contents.
std::vector<DataFile> CommandArgs::data_files(std::string_view key) {
  std::vector<DataFile> files;
  auto it = object_->find(key);
  for (auto& f : *it)
    files.push_back({std::move(f.at("path").get_ref<std::string&>()), std::move(f.at("contents").get_ref<std::string&>())});
  return files;
}

std::optional<std::vector<DataFile>> CommandArgs::optional_data_files(std::string_view key) {
  // Also keeps a missing key away from data_files(), which would use the end iterator. An empty
  // list still gives a set optional holding no files.
  if (find(key) == nullptr) return std::nullopt;
  return data_files(key);
}

}  // namespace uvo
