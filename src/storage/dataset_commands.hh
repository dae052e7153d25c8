#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/data_file.hh"
#include "common/outcome.hh"

// The dataset commands of the page. Each opens the data folder under the DataFolderGuard, checks
// the page's dataset binding and works on the dataset it names.
namespace uvo {

using Binding = std::pair<std::optional<std::string>, std::optional<std::uint64_t>>;

Outcome load_session(const Binding& binding);
Outcome load_language_preference(const Binding& binding);
// The arguments of save_session, none when absent: both sessions, or the changes between them.
struct SaveArguments {
  const Json* session = nullptr;
  const Json* previous = nullptr;
  const Json* changes = nullptr;
};
Outcome save_session(const SaveArguments& arguments, const Binding& binding);
inline Outcome save_session(const Json& session, const Json& previous, const Binding& binding) {
  return save_session(SaveArguments{&session, &previous, nullptr}, binding);
}
Outcome export_files(const Binding& binding);
Outcome import_files(const std::vector<DataFile>& files, const Binding& binding);
Outcome pending_transactions(const Binding& binding);
Outcome archive_transactions(const std::vector<std::string>& names, const Binding& binding);
Outcome integrate_transactions(const std::vector<Json>& transactions, const Binding& binding);

}  // namespace uvo
