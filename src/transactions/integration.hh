#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/result.hh"
#include "storage/json_values.hh"

// Merging other devices' transactions into a dataset: last writer wins by record time, a recorded
// deletion beats older writes, and no transaction is applied twice.
namespace uvo {

namespace fs = std::filesystem;

// Success, or "uvo-i18n:diagnostic.invalidTransactionUuid · " and the name.
Result<void> validate_transaction(const Json& transaction, const std::string& name);

// Latest deletion time (ms) of each lower-cased data path.
using DeleteTimes = std::map<std::string, int64_t>;
void collect_delete_times(DeleteTimes& times, const Json& transaction, const std::string& name);

struct PlannedChange {
  fs::path path;
  std::optional<std::string> old_content;
  std::optional<std::string> new_content;
  bool no_op() const { return old_content == new_content; }
};

Result<PlannedChange> plan_transaction_operation(const fs::path& dataset, const std::string& type,
                                                 const std::string& name, std::set<std::string>& seen,
                                                 const DeleteTimes& delete_times, const Json& operation);
// The same, reading the current files (by their path in the dataset) through `read`.
using FileReader = std::function<Result<std::optional<std::string>>(const std::string& path)>;
Result<PlannedChange> plan_transaction_operation(const fs::path& dataset, const std::string& type,
                                                 const std::string& name, std::set<std::string>& seen,
                                                 const DeleteTimes& delete_times, const Json& operation,
                                                 const FileReader& read);

// {uuids, changed}.
Result<Json> integrate_transactions(const fs::path& dataset, const std::vector<Json>& transactions);

}  // namespace uvo
