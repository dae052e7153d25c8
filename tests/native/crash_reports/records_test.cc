/*
 * Checks the text form of crash reports and the small helpers that fill one in. The reader takes
 * envelopes, reports and frames either as objects or as plain arrays, and the writer gives back
 * one compact object form, so most tests read a text, write it again and compare. A single fault
 * anywhere refuses the whole list. The remaining tests cover account ids, the source paths allowed
 * in frames and the fixed bits of the ids.
 */
#include "crash_reports/records.hh"

#include <gtest/gtest.h>

#include <string>

namespace uvo::crash_reports {
namespace {

// A list holding one envelope around the given report text, as read and as written back.
std::string list_with_report(const std::string& report) {
  // Leaves account_id out, which the reader must accept as no account; the writer then spells it
  // out as null.
  return R"([{"id":"e","created_at":1,"report":)" + report + "}]";
}
std::string written_with_report(const std::string& report) {
  return R"([{"id":"e","created_at":1,"report":)" + report + R"(,"account_id":null}])";
}

std::string rewrite(const std::string& text) {
  auto list = envelopes_from_json(text);
  // A refusal becomes ordinary text, so a failed comparison shows the reader's reason next to the
  // expected output.
  if (!list) return "refused: " + list.error();
  return envelopes_to_json(*list);
}

// The form the writer produces: no spaces, fields in fixed order, frames as objects. The first row
// must come back unchanged, and the next three differ from it only in order, spacing, a skipped
// key or the array form.
const std::string native_report =
    R"({"runtime":"host","kind":"panic","version":"1.0.1","build":"01308c6f9bbf","error":"panic","frames":[)"
    R"({"source":"runtime/thread.cc","line":53,"column":21}]})";

TEST(Reports, BothFormsReadAndWriteBackCompactInFieldOrder) {
  // The same nine frames, as arrays here and as objects below, show that the reader keeps them all
  // and in order.
  const std::string nine_frames_in = "[" + [] {
    std::string s;
    for (int i = 1; i <= 9; ++i) s += std::string(i > 1 ? "," : "") + "[\"a.cc\"," + std::to_string(i) + ",1]";
    return s;
  }() + "]";
  const std::string nine_frames_out = "[" + [] {
    std::string s;
    for (int i = 1; i <= 9; ++i)
      s += std::string(i > 1 ? "," : "") + R"({"source":"a.cc","line":)" + std::to_string(i) + R"(,"column":1})";
    return s;
  }() + "]";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {native_report, native_report},
      {R"({"frames":[{"column":21,"line":53,"source":"runtime/thread.cc"}],"error":"panic","build":"01308c6f9bbf",)"
       R"("version":"1.0.1","kind":"panic","runtime":"host"})",
       native_report},
      {R"( { "runtime" : "host" , "kind":"panic","version":"1.0.1","build":"01308c6f9bbf","error":"panic",)"
       "\n\t\"frames\":[[\"runtime/thread.cc\",53,21]],\"message\":{\"deep\":[1,-2.5e-3,true,null,{\"a\":[]}]}}\r\n",
       native_report},
      {R"(["host","panic","1.0.1","01308c6f9bbf","panic",[["runtime/thread.cc",53,21]]])", native_report},
      // Only exact, case-sensitive names are fields: "Kind" is skipped like any other key.
      {R"({"Kind":"x","runtime":"r","kind":"k","version":"v","build":"b","error":"e","frames":[]})",
       R"({"runtime":"r","kind":"k","version":"v","build":"b","error":"e","frames":[]})"},
      // The reader checks shapes only: values outside the valid domains are kept as they are.
      {R"(["","","","","",[["",0,4294967295],{"source":"B.CC","line":4294967295,"column":0}]])",
       R"({"runtime":"","kind":"","version":"","build":"","error":"","frames":[{"source":"","line":0,)"
       R"("column":4294967295},{"source":"B.CC","line":4294967295,"column":0}]})"},
      {R"(["r","k","v","b","e",)" + nine_frames_in + "]",
       R"({"runtime":"r","kind":"k","version":"v","build":"b","error":"e","frames":)" + nine_frames_out + "}"},
      {R"(["\u0041\/\ud83d\ude00","k","v","b","e",[]])",
       "{\"runtime\":\"A/\xF0\x9F\x98\x80\",\"kind\":\"k\",\"version\":\"v\",\"build\":\"b\",\"error\":\"e\",\"frames\":[]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite(list_with_report(c.in)), written_with_report(c.out)) << c.in;
}

// Every report here is put into an otherwise valid envelope, so a refusal can only come from the
// report itself.
TEST(Reports, MalformedReportsRefuseTheWholeList) {
  // A repeated key is refused even with equal values, and "Kind" leaves kind missing. Numbers must
  // be plain whole ones: 4294967296 is one too large for 32 bits, and 1.0 and 1e2 fail although
  // their values are whole. FF, the overlong C0 AF and the encoded surrogate ED A0 80 are not
  // valid UTF-8. The rows with "message" show that the value of a skipped key must still be
  // well-formed JSON.
  const char* const cases[] = {
      R"({"runtime":"r","kind":"k","kind":"k","version":"v","build":"b","error":"e","frames":[]})",
      R"({"runtime":"r","kind":"k","version":"v","build":"b","error":"e"})",
      R"({"runtime":"r","Kind":"k","version":"v","build":"b","error":"e","frames":[]})",
      R"(["r","k","v","b","e"])",
      R"(["r","k","v","b","e",[],"x"])",
      R"(["r","k","v","b","e",[["a.cc",1]]])",
      R"(["r","k","v","b","e",[["a.cc",1,1,1]]])",
      R"(["r","k","v","b","e",[["a.cc",4294967296,1]]])",
      R"(["r","k","v","b","e",[["a.cc",-1,1]]])",
      R"(["r","k","v","b","e",[["a.cc",1.0,1]]])",
      R"(["r","k","v","b","e",[["a.cc",1e2,1]]])",
      R"(["r","k","v","b","e",[["a.cc","12",1]]])",
      R"(["r","k","v","b","e",[["a.cc",null,1]]])",
      R"(["r","k","v","b","e",[["a.cc",01,1]]])",
      R"(["r","k","v","b","e",null])",
      R"(["r","k","v","b","e",{}])",
      R"(["r","k","v","b","e",["a.cc"]])",
      R"([null,"k","v","b","e",[]])",
      R"([5,"k","v","b","e",[]])",
      R"("report")",
      R"(null)",
      R"({"runtime":"r","kind":"k","version":"v","build":"b","error":"e","frames":[],})",
      R"(["r","k","v","b","e",[],])",
      R"(["r","k","v","b","e",[[1,1,1]]])",
      "[\"\xFF\",\"k\",\"v\",\"b\",\"e\",[]]",
      "[\"\xC0\xAF\",\"k\",\"v\",\"b\",\"e\",[]]",
      "[\"\xED\xA0\x80\",\"k\",\"v\",\"b\",\"e\",[]]",
      R"(["\ud800","k","v","b","e",[]])",
      R"(["\udc00","k","v","b","e",[]])",
      "[\"a\tb\",\"k\",\"v\",\"b\",\"e\",[]]",
      R"({"message":"\x","runtime":"r","kind":"k","version":"v","build":"b","error":"e","frames":[]})",
      R"({"message":[1,],"runtime":"r","kind":"k","version":"v","build":"b","error":"e","frames":[]})",
      R"({"message":"\u12","runtime":"r","kind":"k","version":"v","build":"b","error":"e","frames":[]})",
      R"({"message":-,"runtime":"r","kind":"k","version":"v","build":"b","error":"e","frames":[]})",
  };
  for (const char* report : cases) {
    auto list = envelopes_from_json(list_with_report(report));
    EXPECT_FALSE(list) << report;
  }
}

TEST(EnvelopeLists, ReadsEnvelopesInBothFormsAllOrNothing) {
  // The same report as r is read and as w is expected back, so each row varies only the envelope
  // around it.
  const std::string r = R"(["r","k","v","b","e",[]])";
  const std::string w = R"({"runtime":"r","kind":"k","version":"v","build":"b","error":"e","frames":[]})";
  struct Case {
    std::string in;
    std::string out;  // empty: refused
  };
  // 18446744073709551615 is the largest 64-bit value and passes; one more is refused, as is -0
  // despite being zero. The array form takes three elements or four, the last being the account,
  // so two or five are refused. One bad element after a good envelope drops both. Nothing but
  // whitespace may surround the list, which rules out a byte order mark and comments.
  const Case cases[] = {
      {"[]", "[]"},
      {" \n\t\r[ ] \n", "[]"},
      {R"([{"id":"a","created_at":0,"report":)" + r + "}]", R"([{"id":"a","created_at":0,"report":)" + w + R"(,"account_id":null}])"},
      {R"([["", 18446744073709551615, )" + r + "]]",
       R"([{"id":"","created_at":18446744073709551615,"report":)" + w + R"(,"account_id":null}])"},
      {R"([["a",1,)" + r + R"(,"acc"],["b",2,)" + r + ",null]]",
       R"([{"id":"a","created_at":1,"report":)" + w + R"(,"account_id":"acc"},{"id":"b","created_at":2,"report":)" + w +
           R"(,"account_id":null}])"},
      {R"([{"account_id":"x","ID":"skipped","report":)" + r + R"(,"other":[[[{}]]],"created_at":7,"id":"a"}])",
       R"([{"id":"a","created_at":7,"report":)" + w + R"(,"account_id":"x"}])"},
      // Refusals: the whole text, for one bad element or anything around the list.
      {"\xEF\xBB\xBF[]", ""},
      {"{}", ""},
      {"[] x", ""},
      {"[]]", ""},
      {"[,]", ""},
      {"", ""},
      {"[]/**/", ""},
      {R"([{"id":"a","created_at":1,"report":)" + r + "},]", ""},
      {R"([{"id":"a","created_at":18446744073709551616,"report":)" + r + "}]", ""},
      {R"([{"id":"a","created_at":1.0,"report":)" + r + "}]", ""},
      {R"([{"id":"a","created_at":1e3,"report":)" + r + "}]", ""},
      {R"([{"id":"a","created_at":-1,"report":)" + r + "}]", ""},
      {R"([{"id":"a","created_at":-0,"report":)" + r + "}]", ""},
      {R"([{"id":"a","created_at":"1","report":)" + r + "}]", ""},
      {R"([{"id":"a","id":"a","created_at":1,"report":)" + r + "}]", ""},
      {R"([{"ID":"a","created_at":1,"report":)" + r + "}]", ""},
      {R"([{"id":"a","created_at":1,"report":)" + r + R"(,"account_id":5}])", ""},
      {R"([{"id":"a","created_at":1,"report":)" + r + R"(,"account_id":null,"account_id":null}])", ""},
      {R"([{"id":"a","created_at":1}])", ""},
      {R"([["a",1]])", ""},
      {R"([["a",1,)" + r + R"(,null,1]])", ""},
      {R"([["a",1,)" + r + "],null]", ""},
      {R"([["a",1,)" + r + "],\"a\"]", ""},
  };
  for (const auto& c : cases) {
    auto list = envelopes_from_json(c.in);
    // An empty string can mark a refusal because the shortest text the writer gives is [].
    if (c.out.empty()) {
      EXPECT_FALSE(list) << c.in;
    } else {
      // Stops the test on a refused list, because the next line reads its value.
      ASSERT_TRUE(list) << c.in << ": " << list.error();
      EXPECT_EQ(envelopes_to_json(*list), c.out);
    }
  }
}

TEST(EnvelopeLists, WriterEscapesStringsAndRoundTrips) {
  Envelope first{"id \"1\"", 0,
                 Report{"host", "panic", "1.0.1", "01308c6f9bbf", "panic", {{"a/b_c.cc", 1, 10000000}}}, std::nullopt};
  Envelope second{"x", 18446744073709551615ULL,
                  Report{"q\"b\\s\nu\x01/\x7f\b\f\r\t\x1f", "k", "v", "b", "e", {}}, "\xC3\xA9t\xC3\xA9"};
  const std::vector<Envelope> list{first, second};
  const std::string text = envelopes_to_json(list);
  EXPECT_EQ(text,
            R"([{"id":"id \"1\"","created_at":0,"report":{"runtime":"host","kind":"panic","version":"1.0.1",)"
            R"("build":"01308c6f9bbf","error":"panic","frames":[{"source":"a/b_c.cc","line":1,"column":10000000}]},)"
            R"("account_id":null},{"id":"x","created_at":18446744073709551615,"report":{"runtime":)"
            "\"q\\\"b\\\\s\\nu\\u0001/\x7f\\b\\f\\r\\t\\u001f\""
            R"(,"kind":"k","version":"v","build":"b","error":"e","frames":[]},"account_id":)"
            "\"\xC3\xA9t\xC3\xA9\"}]");
  auto back = envelopes_from_json(text);
  ASSERT_TRUE(back) << back.error();
  // Comparing the envelopes, not just the text, shows that the escapes decode to the same bytes
  // and that the largest created_at keeps its exact value.
  EXPECT_EQ(*back, list);
  EXPECT_EQ(envelopes_to_json({}), "[]");
}

TEST(AccountIds, OnlyThirtySixHexDigitsOrHyphensPass) {
  struct Case {
    std::optional<std::string> in;
    bool passes;
  };
  // Only length and characters count, so 36 hyphens pass. The last row is 34 characters plus a
  // two-byte letter: the length of 36 bytes fits, but those bytes are not hex digits.
  const Case cases[] = {
      {"0123abcd-0123-4567-89ab-0123456789ab", true},
      {"0123ABCD-0123-4567-89AB-0123456789AB", true},
      {std::string(36, '-'), true},
      {std::string(36, 'F'), true},
      {std::nullopt, false},
      {"", false},
      {std::string(35, 'a'), false},
      {std::string(37, 'a'), false},
      {"0123abcd-0123-4567-89ab-0123456789ag", false},
      {"0123abcd-0123-4567-89ab-0123456789a ", false},
      {"0123abcd-0123-4567-89ab-0123456789\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    auto out = sanitize_account_id(c.in);
    EXPECT_EQ(out.has_value(), c.passes) << c.in.value_or("<none>");
    if (c.passes) {
      // An accepted id comes back unchanged; upper case is not folded.
      EXPECT_EQ(*out, *c.in);
    }
  }
}

// A path must lie under src/, either relative or below the given root, and what follows that
// prefix becomes the source.
TEST(Frames, OnlyTheProgramsOwnSourcesBecomeFrames) {
  const std::string root = "/home/dev/uvo";
  // 77 + 3 = 80 characters, the longest source accepted. One more letter in front makes 81 and is
  // refused.
  const std::string eighty = std::string(77, 'a') + ".cc";
  struct Case {
    std::string file;
    std::uint32_t line, column;
    std::optional<std::string> source;
  };
  // Backslashes come out as slashes. The rest of a path may hold only lower-case letters,
  // underscores, dots and slashes, without two dots in a row, and must end in .cc. The root is
  // compared with case, and a line or column of 0 gives no frame.
  const Case cases[] = {
      {"src\\storage.cc", 12, 5, "storage.cc"},
      {"src\\bluetooth\\native.cc", 3, 1, "bluetooth/native.cc"},
      {"src/bluetooth/native.cc", 3, 1, "bluetooth/native.cc"},
      {root + "/src/storage.cc", 12, 5, "storage.cc"},
      {root + "\\src\\storage.cc", 12, 5, "storage.cc"},
      {"src/.cc", 1, 1, ".cc"},
      {"src/ab", 1, 1, std::nullopt},
      {"src/" + eighty, 1, 1, eighty},
      {"src/a" + eighty, 1, 1, std::nullopt},
      {"src/a.b.cc", 1, 1, "a.b.cc"},
      {"src//x.cc", 1, 1, "/x.cc"},
      {"src/x2.cc", 1, 1, std::nullopt},
      {"src/Store.cc", 1, 1, std::nullopt},
      {"src/data-file.cc", 1, 1, std::nullopt},
      {"src/a..b.cc", 1, 1, std::nullopt},
      {"src/../etc.cc", 1, 1, std::nullopt},
      {"src/store.hh", 1, 1, std::nullopt},
      {"src/st\xC3\xA9.cc", 1, 1, std::nullopt},
      {"src/store.cc", 0, 5, std::nullopt},
      {"src/store.cc", 12, 0, std::nullopt},
      {"/usr/include/c++/12/bits/stl_vector.h", 10, 1, std::nullopt},
      {"/home/dev/other/src/store.cc", 1, 1, std::nullopt},
      {"/Home/dev/uvo/src/store.cc", 1, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    auto frame = frame_from_location(c.file, c.line, c.column, root);
    ASSERT_EQ(frame.has_value(), c.source.has_value()) << c.file;
    if (frame) {
      // The extra parentheses keep the macro from splitting the braced value at its commas.
      EXPECT_EQ(*frame, (Frame{*c.source, c.line, c.column})) << c.file;
    }
  }
}

TEST(Uuids, CarryTheVersionAndVariantBits) {
  // All ones and all zeros together show which bits are forced. Byte 6 turns from FF into 4F and
  // from 00 into 40, byte 8 into BF and 80; the other bytes pass through.
  std::array<unsigned char, 16> ones;
  ones.fill(0xFF);
  std::array<unsigned char, 16> zeros{};
  // The 36 characters have no terminating zero, so the length must be given.
  auto text = [](std::array<char, 36> t) { return std::string(t.data(), t.size()); };
  EXPECT_EQ(text(uuid_v4_text(ones)), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(text(uuid_v4_text(zeros)), "00000000-0000-4000-8000-000000000000");
}

}  // namespace
}  // namespace uvo::crash_reports
