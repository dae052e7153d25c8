/*
 * Tests for the rules that turn names, ids and weigh-ins into paths inside a dataset, and that
 * decide which paths and names are acceptable. Most cases are tables of an input with its expected
 * path or error; the path whitelist is read from a JSON fixture. Profile names meet several rules
 * in turn: they are checked, lower-cased and kept off reserved device names before they become
 * folder names.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "storage/path_rules.hh"

namespace uvo {
namespace {

// Reads from the source tree, whose location is fixed at build time, so the tests do not depend on
// the working directory. A missing or broken fixture makes the parse throw, which fails the test.
Json load_fixture(const char* name) {
  std::ifstream in(std::string(UVO_SOURCE_DIR) + "/tests/fixtures/" + name);
  return Json::parse(in);
}

TEST(PathRules, SharedWhitelistTable) {
  // Each row needs path, why, record and native; the last two hold the verdicts of the two
  // functions, which may differ for the same path.
  for (const auto& c : load_fixture("data_paths.json")) {
    const std::string path = c["path"];
    SCOPED_TRACE(c["why"].get<std::string>() + ": " + path);
    EXPECT_EQ(is_record_path(path), c["record"].get<bool>());
    EXPECT_EQ(is_data_path(path), c["native"].get<bool>());
  }
}

TEST(PathRules, ReservedDeviceNames) {
  // Case is ignored, and the superscript digits one to three count as port digits just like plain
  // ones.
  for (const char* name : {"CON", "con", "cOn", "PRN", "AUX", "NUL", "COM1", "lpt9", "COM\u00B9", "lpt\u00B2", "LPT\u00B3"})
    EXPECT_TRUE(is_reserved_device_name(name)) << name;
  // Near misses: port 0, two digits, superscript four, and a Cyrillic letter that merely looks
  // like a "c".
  for (const char* name : {"", "COM0", "LPT0", "COM10", "CONSOLE", "COM\u2074", "\u0441on", "CO"})
    EXPECT_FALSE(is_reserved_device_name(name)) << name;
}

TEST(PathRules, DataNamesAndStems) {
  // Letters and digits outside ASCII are accepted, among them Arabic-Indic digits and the Roman
  // numeral sign for eight.
  for (const char* name : {"\u00C9milie", "Anne-Marie", "Jo 2", "x_y", "7", "\u0661\u0662", "\u2167"})
    EXPECT_TRUE(check_data_name(name).ok()) << name;
  for (const char* name : {"", " Jo", "Jo.", "O'Neil", "-a", "_a", "a/b", "a\tb"}) {
    auto r = check_data_name(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), "uvo-i18n:diagnostic.incompatibleDataName");
  }
  // A reserved name gets an underscore in front. Names that begin with an underscore are refused
  // above, so the result does not coincide with another accepted name.
  EXPECT_EQ(*record_file_stem("Con"), "_con");
  EXPECT_EQ(*record_file_stem("Marie"), "marie");
  EXPECT_EQ(*record_file_stem("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2");  // final sigma
  EXPECT_EQ(record_file_stem("Jo.").error(), "uvo-i18n:diagnostic.incompatibleDataName");
}

TEST(PathRules, PreferenceAndNotificationFiles) {
  EXPECT_EQ(profile_preferences_file("L\u00E9a"), "prefs/profil-L\u00E9a.json");
  // A name that fails the data name rules is written as the hex of its UTF-8 bytes after "~":
  // "Jo." is 4a 6f 2e. An accented letter gives two bytes, and an empty name leaves nothing after
  // the "~".
  EXPECT_EQ(profile_preferences_file("Jo."), "prefs/profil~4a6f2e.json");
  EXPECT_EQ(profile_preferences_file(""), "prefs/profil~.json");
  EXPECT_EQ(profile_preferences_file("Zo\u00E9."), "prefs/profil~5a6fc3a92e.json");
  // The id keeps the case it came with, unlike the profile ids in weigh-in paths, which are
  // lower-cased.
  EXPECT_EQ(*notification_file("0F8FAD5B-d9cb-469f-a165-70867728950e"),
            "notifications/0F8FAD5B-d9cb-469f-a165-70867728950e.json");
  for (const char* id : {"x", "0f8fad5bd9cb469fa16570867728950e", "0f8fad5b-d9cb-469f-a165-70867728950g", ""})
    EXPECT_EQ(notification_file(id).error(), "uvo-i18n:diagnostic.invalidNotificationId") << id;
}

TEST(PathRules, WeighInFilePaths) {
  // One profile with an upper-case id, one without an id, and one whose name is a reserved device
  // name.
  const Json profiles = Json::parse(R"([
    {"name": "Anne", "uuid": "0F8FAD5B-D9CB-469F-A165-70867728950E"},
    {"name": "Nouuid"},
    {"name": "CON"}
  ])");
  struct Case {
    // The folder is the id given in the weigh-in, else the id of the profile whose name matches
    // regardless of case, else the file stem of the name, else _sans-profil. The time is converted
    // to UTC and cut to milliseconds: 07:08:09.1234+01:00 becomes 06-08-09.123Z.
    const char* measurement;
    // A path or an error text. An empty profile id is an error even when profileUuid or a name
    // could have served instead. A receivedAt that is a number counts as missing; one without a
    // time zone is invalid.
    const char* expected;
  } cases[] = {
      {R"({"profile": {"uuid": "0F8FAD5B-D9CB-469F-A165-70867728950E"}, "receivedAt": "2024-03-05T07:08:09.1234+01:00"})",
       "measures/0f8fad5b-d9cb-469f-a165-70867728950e/2024-03-05T06-08-09.123Z.json"},
      {R"({"profileUuid": "0f8fad5b-d9cb-469f-a165-70867728950e", "receivedAt": "2024-03-05T06:08:09Z"})",
       "measures/0f8fad5b-d9cb-469f-a165-70867728950e/2024-03-05T06-08-09.000Z.json"},
      {R"({"profile": {"name": "aNNE"}, "receivedAt": "2024-03-05 06:08:09.123456z"})",
       "measures/0f8fad5b-d9cb-469f-a165-70867728950e/2024-03-05T06-08-09.123Z.json"},
      {R"({"profile": {"name": "Nouuid"}, "receivedAt": "2024-03-05t06:08:09.5-05:00"})",
       "measures/nouuid/2024-03-05T11-08-09.500Z.json"},
      {R"({"profile": {"name": "Unknown"}, "receivedAt": "2024-03-05T06:08:09Z"})",
       "measures/unknown/2024-03-05T06-08-09.000Z.json"},
      {R"({"profile": {"name": "con"}, "receivedAt": "2024-03-05T06:08:09Z"})",
       "measures/_con/2024-03-05T06-08-09.000Z.json"},
      {R"({"receivedAt": "2024-03-05T06:08:09Z"})", "measures/_sans-profil/2024-03-05T06-08-09.000Z.json"},
      {R"({"profile": {"uuid": ""}, "receivedAt": "2024-03-05T06:08:09Z", "profileUuid": "0f8fad5b-d9cb-469f-a165-70867728950e"})",
       "uvo-i18n:diagnostic.invalidProfileUuid"},
      {R"({"profile": {"uuid": "", "name": "Anne"}, "receivedAt": "2024-03-05T06:08:09Z"})",
       "uvo-i18n:diagnostic.invalidProfileUuid"},
      {R"({"profileUuid": "{0f8fad5b-d9cb-469f-a165-70867728950e}", "receivedAt": "2024-03-05T06:08:09Z"})",
       "uvo-i18n:diagnostic.invalidProfileUuid"},
      {R"({"profile": {"name": "Jo."}, "receivedAt": "2024-03-05T06:08:09Z"})",
       "uvo-i18n:diagnostic.incompatibleDataName"},
      {R"({"profile": {}, "receivedAt": 1709618889000})", "uvo-i18n:diagnostic.missingWeighInDate"},
      {R"({"receivedAt": "2024-03-05T06:08:09"})", "uvo-i18n:diagnostic.invalidWeighInDate"},
      {R"({"receivedAt": "2024-02-30T06:08:09Z"})", "uvo-i18n:diagnostic.invalidWeighInDate"},
      {R"({"receivedAt": "2024-03-05T06:08:09.Z"})", "uvo-i18n:diagnostic.invalidWeighInDate"},
  };
  for (const auto& c : cases) {
    auto r = weigh_in_file_path(Json::parse(c.measurement), profiles);
    EXPECT_EQ(r.ok() ? *r : r.error(), c.expected) << c.measurement;
  }
}

}  // namespace
}  // namespace uvo
