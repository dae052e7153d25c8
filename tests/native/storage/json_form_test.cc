/*
 * Tests for the text that JSON values take in files and for the errors of the parser that reads it
 * back. Values go through json_file_text or json_double_text and are compared byte for byte, and
 * some are parsed again to show that nothing was lost. Writer and parser must agree on the nesting
 * limit, or a file could be written that cannot be read.
 */
#include "storage/json_form.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/unicode.hh"
#include "storage/files.hh"

namespace uvo {
namespace {

TEST(JsonFileForm, WritesTheFormByteForByte) {
  struct Case {
    const char* what;
    Json value;
    const char* text;
  };
  Json built = Json::object();
  built["b"] = 1;
  built["a"] = Json::array();
  const Case cases[] = {
      {"members sorted whatever the build order", built, "{\n  \"a\": [],\n  \"b\": 1\n}\n"},
      {"empty object", Json::object(), "{}\n"},
      {"empty array", Json::array(), "[]\n"},
      {"nesting", Json::parse(R"({"z":{"y":[1,{"x":null},[]],"e":{}},"t":true})"),
       "{\n  \"t\": true,\n  \"z\": {\n    \"e\": {},\n    \"y\": [\n      1,\n      {\n        \"x\": null\n"
       "      },\n      []\n    ]\n  }\n}\n"},
      {"escapes", Json("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f"), "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\"\n"},
      {"non-ASCII unescaped", Json("é€😀"), "\"é€😀\"\n"},
      {"keys in UTF-8 byte order", Json::parse(R"({"é":1,"z":2,"Z":3,"a":4,"_":5})"),
       "{\n  \"Z\": 3,\n  \"_\": 5,\n  \"a\": 4,\n  \"z\": 2,\n  \"é\": 1\n}\n"},
      {"large integers", Json::parse("[18446744073709551615,-9223372036854775808,9007199254740993]"),
       "[\n  18446744073709551615,\n  -9223372036854775808,\n  9007199254740993\n]\n"},
      {"integral double stays a double", Json::parse("[70,70.0,1E2,-0.0]"), "[\n  70,\n  70.0,\n  100.0,\n  -0.0\n]\n"},
  };
  for (const auto& c : cases) {
    auto text = json_file_text(c.value);
    ASSERT_TRUE(text) << c.what << ": " << text.error();
    EXPECT_EQ(*text, c.text) << c.what;
  }
}

TEST(JsonFileForm, DoublesUseTheShortestTextThatReadsBack) {
  struct Case {
    double value;
    const char* text;
  };
  // Plain decimals give way to exponents between 1e20 and 1e21 at the upper end and between 1e-6
  // and 1e-7 at the lower. Whole values in plain form get ".0".
  const Case cases[] = {
      {0.1, "0.1"},
      {123.456, "123.456"},
      {72.35, "72.35"},
      {1e20, "100000000000000000000.0"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e300, "1.5e+300"},
      {-2.5e-8, "-2.5e-8"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_double_text(c.value), c.text);
    const Json back = Json::parse(json_double_text(c.value));
    // A whole number without ".0" or an exponent would be parsed as an integer: 70 and 70.0 are
    // different types here.
    EXPECT_TRUE(back.is_number_float()) << c.text;
    // Exact comparison on purpose: the shortest text must still give back the very same double.
    EXPECT_EQ(back.get<double>(), c.value) << c.text;
  }
}

TEST(JsonFileForm, RefusesWhatJsonCannotHold) {
  // The byte 0xff occurs in no valid UTF-8 text.
  auto bad_utf8 = json_file_text(Json{{"name", std::string("a\xff")}});
  ASSERT_FALSE(bad_utf8);
  EXPECT_NE(bad_utf8.error().find("UTF-8"), std::string::npos) << bad_utf8.error();
  // NaN and infinity have no JSON notation; they must give an error and not turn into null.
  EXPECT_FALSE(json_file_text(Json::array({std::nan("")})));
  EXPECT_FALSE(json_file_text(Json(std::numeric_limits<double>::infinity())));
}

// Built by moves, so that making the value costs no recursion of its own.
Json nested_arrays(std::size_t depth) {
  Json v = Json::array();
  for (std::size_t i = 1; i < depth; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

TEST(JsonFileForm, WritesNothingTheReadersWouldRefuseForItsDepth) {
  auto at_limit = json_file_text(nested_arrays(256));
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_TRUE(parse_json_text(*at_limit));
  // The object around the arrays adds a level, so the smaller case is 258 levels deep.
  for (std::size_t depth : {257, 100000}) {
    auto refused = json_file_text(Json{{"x", nested_arrays(depth)}});
    ASSERT_FALSE(refused) << depth;
    EXPECT_EQ(refused.error(), "JSON nested deeper than 256 levels");
  }
}

TEST(JsonReaderErrors, RepeatOnlyAShortExcerptOfTheirInput) {
  const std::string mib(1 << 20, 'a');
  std::string accents;
  for (int i = 0; i < 1 << 19; ++i) accents += "\xC3\xA9";
  // Excerpts stop after at most 64 bytes: the quote and 63 letters, or 64 digits. With two-byte
  // accents, the quote and 31 of them make 63 bytes; a 32nd would reach 65, so it is dropped
  // whole.
  struct Case {
    std::string text;
    std::string excerpt;  // what the message shows from the token's opening quote on
  } cases[] = {
      {"{\"a\":tru}", "'\"a\":tru}'"},
      {"{\"text\":\"" + mib, "'\"" + std::string(63, 'a') + "\xE2\x80\xA6'"},
      {"[" + std::string(100, '1') + "x]", "'" + std::string(64, '1') + "\xE2\x80\xA6'; expected ']'"},
      {std::string(1 << 20, '1'), "'" + std::string(64, '1') + "\xE2\x80\xA6'"},
      {"\"" + accents, "'\"" + [] { std::string e; for (int i = 0; i < 31; ++i) e += "\xC3\xA9"; return e; }() + "\xE2\x80\xA6'"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_text(c.text);
    ASSERT_FALSE(parsed);
    const std::string& message = parsed.error();
    EXPECT_LT(message.size(), 256u) << message.substr(0, 300);
    // A cut through the middle of an accent would fail here.
    EXPECT_TRUE(unicode::is_valid_utf8(message));
    ASSERT_NE(message.find('\''), std::string::npos) << message;
    // Runs to the end of the message, so text after the excerpt has to be listed in the case too.
    EXPECT_EQ(message.substr(message.find('\'')), c.excerpt);
  }
}

}  // namespace
}  // namespace uvo
