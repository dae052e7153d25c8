/*
 * Checks that json_depth_error gives a message once JSON text has more than 256 containers open at
 * once, and no value otherwise.
 */
#include "common/json_depth.hh"

#include <gtest/gtest.h>

#include <string>

namespace uvo {
namespace {

std::string nested(std::size_t depth, const std::string& inner = "") {
  // The inner text sits in the deepest array: nested(2, "{}") is [[{}]], three deep.
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JsonDepth, CountsOnlyTheContainersOpenAtOnce) {
  const std::string too_deep = "JSON nested deeper than 256 levels";
  struct Case {
    const char* what;
    std::string text;
    bool refused;
  };
  // The first object row opens 1 + 254 + 1 = 256 and passes; the next opens 257. The siblings
  // never have more than three open together. In the last row the string is one escaped backslash
  // and ends there, so 1 + 256 are counted.
  const Case cases[] = {
      {"at the limit", nested(256), false},
      {"one beyond", nested(257), true},
      {"objects count as arrays do", "{\"a\":" + nested(254, "{}") + "}", false},
      {"an object one beyond", "{\"a\":" + nested(254, "{\"b\":{}}") + "}", true},
      {"many shallow siblings", "[" + std::string(1000, ' ') + [] {
         std::string s;
         for (int i = 0; i < 10000; ++i) s += "[[]],";
         return s + "1";
       }() + "]",
       false},
      {"brackets inside strings", "[\"" + std::string(1000, '[') + "\"]", false},
      {"an escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '{') + "\"]", false},
      {"a string does not hide what follows it", "[\"\\\\\"," + nested(256) + "]", true},
  };
  for (const auto& c : cases) {
    auto why = json_depth_error(c.text);
    EXPECT_EQ(why.has_value(), c.refused) << c.what;
    if (why) EXPECT_EQ(*why, too_deep) << c.what;
  }
}

}  // namespace
}  // namespace uvo
