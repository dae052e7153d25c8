#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace uvo {

// The identifier in a transaction file name ("2024-05-01T06-07-08.123456Z-<uuid>.json"), or none.
std::optional<std::string> parse_transaction_file_name(std::string_view name);

// The time of the name's first 27 characters, in milliseconds since 1970.
std::optional<int64_t> transaction_name_time_ms(std::string_view name);

// The file name for a time in microseconds since 1970; none outside the calendar.
std::optional<std::string> transaction_file_name(int64_t micros, std::string_view uuid);

}  // namespace uvo
