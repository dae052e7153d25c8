#include "storage/journaled_files.hh"

#include "platform/file_system.hh"
#include "storage/json_form.hh"
#include "storage/record_walk.hh"
#include "transactions/journal.hh"

namespace uvo {

namespace pf = platform;

Result<bool> write_durable_file(const fs::path& path, std::string_view bytes, WriteMode mode) {
  return write_data_file(path, bytes, mode, true);
}

Result<void> remove_durable_file(const fs::path& path) {
  UVO_TRY(remove_one_file(path));
  return flush_folder(path.parent_path());
}

namespace {

// Records one operation for a change already made; undoes the change when that fails.
Result<void> journal_or_undo(const fs::path& dataset, const fs::path& path, Json op,
                             const std::optional<std::string>& former) {
  Result<void> done = flush_folder(path.parent_path());
  if (done) {
    auto recorded = record_transaction(dataset, {std::move(op)});
    if (recorded) return {};
    done = std::move(recorded).take_error();
  }
  std::string message = done.error();
  if (auto undone = restore_file_text(path, former); !undone) message += " \xC2\xB7 " + undone.error();
  return error(std::move(message));
}

}  // namespace

Result<void> restore_file_text(const fs::path& path, const std::optional<std::string>& former) {
  if (former) {
    auto written = write_durable_file(path, *former, WriteMode::replace);
    if (!written) return std::move(written).take_error();
    return {};
  }
  return remove_durable_file(path);
}

Result<JournaledWrite> write_journaled_file(const fs::path& dataset, std::string_view relative_path,
                                            std::string_view text, const Json& value, WriteMode mode) {
  const fs::path path = dataset / std::string(relative_path);
  auto present = read_data_file(path);
  if (!present) return std::move(present).take_error();
  const bool existed = present->has_value();
  if (existed) {
    if (mode == WriteMode::create_only) return JournaledWrite::refused;
    const std::string& bytes = **present;
    if (bytes == text) return JournaledWrite::unchanged;
    auto current = parse_json_document(bytes);
    if (!current) return std::move(current).take_error();
    if (const auto on_disk = record_time_ms(*current)) {
      const auto mine = record_time_ms(value);
      if (!mine || *mine < *on_disk) return JournaledWrite::refused;
    }
  }
  auto op = transaction_operation(relative_path, existed, &value);
  if (!op) return std::move(op).take_error();
  auto written = write_data_file(path, text, mode);
  if (!written) return std::move(written).take_error();
  if (!*written) return JournaledWrite::refused;
  UVO_TRY(journal_or_undo(dataset, path, std::move(*op), *present));
  return JournaledWrite::recorded;
}

Result<JournaledWrite> write_journaled_record(const fs::path& dataset, std::string_view relative_path,
                                              const Json& value, WriteMode mode) {
  auto text = json_file_text(value);
  if (!text) return std::move(text).take_error();
  return write_journaled_file(dataset, relative_path, *text, value, mode);
}

Result<void> remove_journaled_file(const fs::path& dataset, std::string_view relative_path) {
  const fs::path path = dataset / std::string(relative_path);
  std::string bytes;
  if (auto ec = pf::read_file(path, bytes)) return error(system_error_text(ec));
  auto op = transaction_operation(relative_path, true, nullptr);
  if (!op) return std::move(op).take_error();
  if (auto ec = pf::remove_file(path)) return error(system_error_text(ec));
  return journal_or_undo(dataset, path, std::move(*op), bytes);
}

}  // namespace uvo
