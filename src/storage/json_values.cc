/*
 * Compares JSON values strictly or with numbers taken as doubles, reads the time of a record and
 * looks up members without failing on absent ones. One loop over pairs of nodes serves both kinds
 * of equality, chosen at compile time. The canonical text is written from a copy whose numbers are
 * all doubles, so it can serve as the map key under which equal records are counted. The time rule
 * compares record times, which are looked up under several keys in a fixed order.
 */
#include "storage/json_values.hh"

#include <utility>
#include <vector>

#include "common/times.hh"

namespace uvo {
namespace {

bool is_integer(const Json& v) { return v.is_number_integer(); }

// nlohmann's is_number_integer() also holds for unsigned values, so the type is tested directly.
bool is_signed(const Json& v) { return v.type() == Json::value_t::number_integer; }

// The signs are settled before any cast, since -1 read as uint64_t would equal
// 18446744073709551615. Past that, 5 held as signed and 5 held as unsigned are equal.
bool integers_equal(const Json& a, const Json& b) {
  const bool a_neg = is_signed(a) && a.get<int64_t>() < 0;
  const bool b_neg = is_signed(b) && b.get<int64_t>() < 0;
  if (a_neg != b_neg) return false;
  if (a_neg) return a.get<int64_t>() == b.get<int64_t>();
  return a.get<uint64_t>() == b.get<uint64_t>();
}

Json canonical_copy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      // Integers beyond 2^53 may round here: 9007199254740993 becomes 9007199254740992. Zero needs
      // the next step because -0.0 and 0.0 compare equal but are written differently.
      double d = v.get<double>();
      if (d == 0) d = 0;  // also turns -0.0 into 0.0
      return Json(d);
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : v) out.push_back(canonical_copy(e));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = canonical_copy(it.value());
      return out;
    }
    default: return v;
  }
}

std::optional<int64_t> time_of(const Json& v) {
  if (v.is_string()) {
    if (auto t = times::parse_rfc3339(v.get_ref<const std::string&>())) return times::to_millis(*t);
    return std::nullopt;
  }
  if (is_signed(v)) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v.get<uint64_t>());
  return std::nullopt;
}

}  // namespace

namespace {

// JSON equality, or canonical equality (numbers compared as 64-bit floating-point values).
template <bool canonical>
bool equal_values(const Json& a, const Json& b) {
  // Pairs still to compare, so that no nesting can exhaust the stack.
  std::vector<std::pair<const Json*, const Json*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (canonical && x->is_number() && y->is_number()) {
      if (x->get<double>() != y->get<double>()) return false;
      continue;
    }
    // Must come before the type test, because the library holds signed and unsigned integers as
    // different types. An integer beside a float falls through to that test and is unequal, as 1
    // and 1.0 are.
    if (is_integer(*x) && is_integer(*y)) {
      if (!integers_equal(*x, *y)) return false;
      continue;
    }
    if (x->type() != y->type()) return false;
    switch (x->type()) {
      case Json::value_t::number_float:
        if (x->get<double>() != y->get<double>()) return false;
        break;
      case Json::value_t::array:
        if (x->size() != y->size()) return false;
        for (size_t i = 0; i < x->size(); ++i) pending.emplace_back(&(*x)[i], &(*y)[i]);
        break;
      case Json::value_t::object:
        if (x->size() != y->size()) return false;
        // Keys are unique within an object, so equal sizes and each key of x found in y prove the
        // same set of keys.
        for (auto it = x->begin(); it != x->end(); ++it) {
          auto other = y->find(it.key());
          if (other == y->end()) return false;
          pending.emplace_back(&it.value(), &*other);
        }
        break;
      default:
        if (*x != *y) return false;
    }
  }
  return true;
}

}  // namespace

bool json_equal(const Json& a, const Json& b) { return equal_values<false>(a, b); }

bool canonically_equal(const Json& a, const Json& b) { return equal_values<true>(a, b); }

std::string canonical_json_text(const Json& value) {
  return canonical_copy(value).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::map<std::string, std::size_t> record_multiset(const std::vector<Json>& records) {
  std::map<std::string, std::size_t> out;
  // Records that differ only in how a number is written share a key: {"w":70} and {"w":70.0} give
  // one entry with count 2.
  for (const auto& r : records) ++out[canonical_json_text(r)];
  return out;
}

std::optional<int64_t> record_time_ms(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  for (const char* key : {"updatedAt", "createdAt", "registeredAt", "receivedAt", "date"}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    // A key whose value gives no time does not end the search: updatedAt "soon" with createdAt
    // 1000 answers 1000.
    if (auto t = time_of(*it)) return t;
  }
  return std::nullopt;
}

bool time_rule_allows(const Json& replacement, const Json& found) {
  const auto r = record_time_ms(replacement);
  if (!r) return false;
  const auto f = record_time_ms(found);
  // Equal times refuse the replacement: 2000 replaces 1999 but not 2000.
  return !f || *f < *r;
}

const Json& member_or_null(const Json& object, const char* key) {
  // Static, so the reference answered for an absent member stays valid after the return. A found
  // member's reference is valid only as long as the object holds it.
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

const Json& array_or_empty(const Json& object, const char* key) {
  static const Json empty = Json::array();
  const Json& v = member_or_null(object, key);
  return v.is_array() ? v : empty;
}

}  // namespace uvo
