#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hh"

namespace uvo {

// Same type and contents; an integer never equals a number written with a fraction or exponent.
bool json_equal(const Json& a, const Json& b);

// Compact text with every number as a double (negative zero as zero) and sorted members.
std::string canonical_json_text(const Json& value);

// Whether the canonical texts of two values are equal, without writing them.
bool canonically_equal(const Json& a, const Json& b);

std::map<std::string, std::size_t> record_multiset(const std::vector<Json>& records);

// The first of updatedAt, createdAt, registeredAt, receivedAt, date that gives a time, in ms.
std::optional<int64_t> record_time_ms(const Json& value);

// The time rule: a new value may replace the one found when it has a time and that one has none
// or a smaller one.
bool time_rule_allows(const Json& replacement, const Json& found);

// A member, or null when absent (or when the value is not an object).
const Json& member_or_null(const Json& object, const char* key);
// An array member, or an empty array when it is absent or not an array.
const Json& array_or_empty(const Json& object, const char* key);

}  // namespace uvo
