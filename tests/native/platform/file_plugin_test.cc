/*
 * Writes and reads files through JSON requests and checks that only a path remembered beforehand
 * as chosen is accepted. Contents travel as base64, so the first test sends binary bytes through a
 * write and a read and then tries other paths. The second test checks the base64 functions by
 * themselves.
 */
#include "platform/file_plugin.hh"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/encoding.hh"
#include "support/files.hh"

namespace uvo {
namespace {

TEST(FilePlugin, OnlyTheChosenFileIsReadOrWritten) {
  test::TempDir dir;
  const std::string chosen_path = dir / "export.zip";
  const std::string other_path = dir / "other.txt";
  std::ofstream(other_path) << "secret";

  ChosenFiles chosen;
  chosen.remember(chosen_path);
  // The explicit length keeps the zero byte; without it the string would end after four bytes. The
  // byte 0xff is not valid UTF-8 and could not stand in JSON text as it is.
  const std::string bytes("PK\x03\x04\x00\xff", 6);

  auto written = write_chosen_file(chosen, Json{{"path", chosen_path}, {"data", base64_encode(bytes)}});
  ASSERT_TRUE(written.ok()) << written.text();
  auto read = read_chosen_file(chosen, Json{{"path", chosen_path}});
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(base64_decode(Json::parse(read.text()).get<std::string>()), bytes);

  // Anything else the page names is refused and left alone, a path that leads to the chosen one included.
  for (const std::string& path : {other_path, (dir.path() / "." / "export.zip").string(), std::string("/etc/passwd")}) {
    EXPECT_FALSE(read_chosen_file(chosen, Json{{"path", path}}).ok()) << path;
    // "AA==" is valid base64 for one zero byte, so the refusal comes from the path and not from
    // the data.
    EXPECT_FALSE(write_chosen_file(chosen, Json{{"path", path}, {"data", "AA=="}}).ok()) << path;
  }
  EXPECT_FALSE(write_chosen_file(chosen, Json{{"path", chosen_path}, {"data", "not base64!"}}).ok());
  std::ifstream in(other_path);
  std::string still;
  in >> still;
  EXPECT_EQ(still, "secret");
}

TEST(Encoding, Base64RoundTripAndRefusals) {
  // Lengths 0 to 6 cover each remainder by three: "f" needs two padding signs, "fo" one and "foo"
  // none.
  for (std::string text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"})
    EXPECT_EQ(base64_decode(base64_encode(text)), text);
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  // In turn: a length that is no multiple of four, padding before a letter, three padding signs, a
  // character outside the alphabet, and padding at the start.
  for (const char* bad : {"Zm8", "Zm=8", "Z===", "Zm9v!mFy", "=Zm8"}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

}  // namespace
}  // namespace uvo
