/*
 * Reads and writes files for the page. Both calls first resolve the path against ChosenFiles, so a
 * refused one touches no disk.
 */
#include "platform/file_plugin.hh"

#include <fstream>
#include <sstream>

#include "common/encoding.hh"

namespace uvo {
namespace {

std::optional<std::string> chosen_path(const ChosenFiles& chosen, const Json& args) {
  // The kinds are tested first: operator[] on a const object needs the key to exist, and get()
  // would throw on a number.
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) return std::nullopt;
  std::string path = args["path"].get<std::string>();
  if (!chosen.allowed(path)) return std::nullopt;
  return path;
}

}  // namespace

Outcome read_chosen_file(const ChosenFiles& chosen, const Json& args) {
  auto path = chosen_path(chosen, args);
  if (!path) return Outcome::error("forbidden path: the file was not chosen in a dialog");
  std::ifstream in(*path, std::ios::binary);
  if (!in) return Outcome::error("cannot read " + *path);
  std::ostringstream data;
  data << in.rdbuf();
  return Outcome::value(base64_encode(data.str()));
}

Outcome write_chosen_file(const ChosenFiles& chosen, const Json& args) {
  auto path = chosen_path(chosen, args);
  if (!path) return Outcome::error("forbidden path: the file was not chosen in a dialog");
  if (!args.contains("data") || !args["data"].is_string()) return Outcome::error("missing data");
  // Decoded before the file is opened: opening truncates it, so bad Base64 leaves the old contents
  // in place.
  auto bytes = base64_decode(args["data"].get<std::string>());
  if (!bytes) return Outcome::error("data is not Base64");
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  out << *bytes;
  // Brings a late write failure, such as a full disk, into the stream state tested next.
  out.flush();
  if (!out) return Outcome::error("cannot write " + *path);
  return Outcome::null();
}

}  // namespace uvo
