/*
 * Builds and takes apart transaction file names, whose fixed layout is a 27-character time, a
 * dash, a uuid and ".json".
 */
#include "transactions/file_names.hh"

#include "common/times.hh"
#include "common/uuid.hh"

namespace uvo {

std::optional<std::string> parse_transaction_file_name(std::string_view name) {
  constexpr std::string_view ext = ".json";
  if (name.size() <= ext.size() || name.substr(name.size() - ext.size()) != ext) return std::nullopt;
  // The uuid starts at 28, after the time and its dash; shorter names must leave here, before the
  // fixed offsets below are read.
  if (name.size() < 28 + ext.size()) return std::nullopt;
  const std::string_view id = name.substr(28, name.size() - 28 - ext.size());
  if (!is_canonical_uuid(id)) return std::nullopt;
  const std::string_view stamp = name.substr(0, 28);
  // Exactly six fraction digits, then "Z-".
  if (stamp[19] != '.' || stamp[26] != 'Z' || stamp[27] != '-') return std::nullopt;
  for (size_t i = 20; i < 26; ++i)
    if (stamp[i] < '0' || stamp[i] > '9') return std::nullopt;
  if (!times::parse_transaction_time_ms(stamp.substr(0, 27))) return std::nullopt;
  return std::string(id);
}

std::optional<int64_t> transaction_name_time_ms(std::string_view name) {
  if (name.size() < 27) return std::nullopt;
  // Nothing past the time is checked, so a result does not mean the name is a valid transaction
  // name.
  return times::parse_transaction_time_ms(name.substr(0, 27));
}

std::optional<std::string> transaction_file_name(int64_t micros, std::string_view uuid) {
  auto stamp = times::transaction_time_text(micros);
  if (!stamp) return std::nullopt;
  return *stamp + "-" + std::string(uuid) + ".json";
}

}  // namespace uvo
