/*
 * Tests for comparing JSON values, for taking times from records and for transaction file names.
 * Two kinds of equality run side by side: a strict one that tells integers from doubles, and a
 * canonical one that writes both alike and also serves as the key when records are counted. Record
 * times decide which of two versions may replace the other.
 */
#include <gtest/gtest.h>

#include <vector>

#include "storage/json_values.hh"
#include "transactions/file_names.hh"

namespace uvo {
namespace {

TEST(JsonValues, EqualityKeepsIntegersApartFromFractions) {
  struct Case {
    const char* a;
    const char* b;
    // Strict equality, by number type as well as value: 7e1 equals 70.0 because both are doubles,
    // while 70 does not. Member order is ignored, array order is not.
    bool equal;
    // Equality once integers are written as doubles. 9007199254740993 is 2^53 + 1, which no double
    // can hold, so it falls together with its neighbour 9007199254740992. -1 and
    // 18446744073709551615 share the same 64 bits and must still differ.
    bool canonical;
  } cases[] = {
      {"70", "70.0", false, true},
      {"70", "70", true, true},
      {"7e1", "70.0", true, true},
      {"-0", "0", true, true},
      {"-0.0", "0", false, true},
      {"18446744073709551615", "18446744073709551615", true, true},
      {"-1", "18446744073709551615", false, false},
      {"9007199254740993", "9007199254740992", false, true},
      {R"({"a": [1, {"b": 2.5}], "c": "x"})", R"({"c": "x", "a": [1, {"b": 2.5}]})", true, true},
      {R"({"a": [1, {"b": 2}]})", R"({"a": [1, {"b": 2.0}]})", false, true},
      {R"({"a": 1})", R"({"a": 1, "b": null})", false, false},
      {R"([1, 2])", R"([2, 1])", false, false},
      {R"("\u00e9")", R"("e\u0301")", false, false},
      {"null", "false", false, false},
  };
  for (const auto& c : cases) {
    const Json a = Json::parse(c.a), b = Json::parse(c.b);
    EXPECT_EQ(json_equal(a, b), c.equal) << c.a << " vs " << c.b;
    // Both directions are tried, because the mixed signed and unsigned cases could depend on the
    // order.
    EXPECT_EQ(json_equal(b, a), c.equal) << c.b << " vs " << c.a;
    EXPECT_EQ(canonical_json_text(a) == canonical_json_text(b), c.canonical) << c.a << " vs " << c.b;
    // Must give the same verdict as comparing the canonical texts.
    EXPECT_EQ(canonically_equal(a, b), c.canonical) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(canonical_json_text(Json::parse(R"({"b": 70, "a": [-0]})")), R"({"a":[0.0],"b":70.0})");
}

TEST(JsonValues, EqualityOfDeepValuesNeedsNoStack) {
  // Built by moves, so that making the values costs no recursion of their own.
  auto nested = [](Json leaf) {
    for (int i = 0; i < 100000; ++i) {
      Json outer = Json::object();
      outer["a"] = std::move(leaf);
      leaf = std::move(outer);
    }
    return leaf;
  };
  EXPECT_TRUE(json_equal(nested(Json(1)), nested(Json(1))));
  // The values differ only in the leaf, 1 against 1.0, so the comparison has to get through all
  // 100000 levels to notice.
  EXPECT_FALSE(json_equal(nested(Json(1)), nested(Json(1.0))));
}

TEST(JsonValues, RecordMultisetCountsCanonicalTexts) {
  // 70 and 70.0 share one canonical text, so three records give two entries, one of them with a
  // count of 2.
  auto set = record_multiset({Json::parse(R"({"w": 70})"), Json::parse(R"({"w": 70.0})"), Json::parse(R"({"w": 71})")});
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set[canonical_json_text(Json::parse(R"({"w": 70})"))], 2u);
}

TEST(JsonValues, RecordTimeTakesTheFirstUsableKey) {
  // Unusable values are passed over and the next key is tried: null, text that is no date,
  // fractions, and integers above the int64 range. Digits beyond milliseconds are cut, not
  // rounded, so 1.9999 s gives 1999. 1e3 is a double and gives no time, although its value is
  // whole.
  struct Case {
    const char* record;
    std::optional<int64_t> ms;
  } cases[] = {
      {R"({"updatedAt": "1970-01-01T00:00:01.9999Z", "createdAt": 5})", 1999},
      {R"({"updatedAt": null, "createdAt": "x", "registeredAt": 1.5, "receivedAt": 42})", 42},
      {R"({"date": "1969-12-31T23:59:59.500Z"})", -500},
      {R"({"date": "2024-01-01T01:00:00+01:00"})", 1704067200000},
      {R"({"updatedAt": 9223372036854775808, "date": 7})", 7},
      {R"({"updatedAt": -3})", -3},
      {R"({"updatedAt": 1e3})", std::nullopt},
      {R"({"name": "x"})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(record_time_ms(Json::parse(c.record)), c.ms) << c.record;

  const Json older = Json::parse(R"({"updatedAt": 10})"), newer = Json::parse(R"({"updatedAt": 11})"),
             none = Json::parse("{}");
  // The first record may replace the second when its time is strictly later, or when just the
  // second lacks a time. Equal times are refused, as is a first record without a time.
  EXPECT_TRUE(time_rule_allows(newer, older));
  EXPECT_FALSE(time_rule_allows(older, newer));
  EXPECT_FALSE(time_rule_allows(older, older));
  EXPECT_TRUE(time_rule_allows(older, none));
  EXPECT_FALSE(time_rule_allows(none, none));
  EXPECT_FALSE(time_rule_allows(none, older));
}

TEST(TransactionNames, ParseAndFormat) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The input is in microseconds and all six digits stay in the name; reading the time back below
  // gives milliseconds, so 123456 becomes 123.
  EXPECT_EQ(*transaction_file_name(1714543628123456, id), "2024-05-01T06-07-08.123456Z-" + id + ".json");
  EXPECT_EQ(parse_transaction_file_name("2024-05-01T06-07-08.123456Z-" + id + ".json"), id);
  EXPECT_EQ(transaction_name_time_ms("2024-05-01T06-07-08.123456Z-" + id + ".json"), 1714543628123);
  // The first seven names each break one rule: upper-case id, id without hyphens, 30 February,
  // hour 24, five fraction digits, colons in the time, upper-case extension.
  for (const std::string& bad : std::vector<std::string>{
           "2024-05-01T06-07-08.123456Z-0F8FAD5B-D9CB-469F-A165-70867728950E.json",
           "2024-05-01T06-07-08.123456Z-0f8fad5bd9cb469fa16570867728950e.json",
           "2024-02-30T06-07-08.123456Z-" + id + ".json",
           "2024-05-01T24-07-08.123456Z-" + id + ".json",
           "2024-05-01T06-07-08.12345Z-" + id + ".json",
           "2024-05-01T06:07:08.123456Z-" + id + ".json",
           "2024-05-01T06-07-08.123456Z-" + id + ".JSON",
           "x.json",
           ".json",
       })
    EXPECT_FALSE(parse_transaction_file_name(bad).has_value()) << bad;
  EXPECT_FALSE(transaction_file_name(253402300800000000, id).has_value());  // year 10000
}

}  // namespace
}  // namespace uvo
