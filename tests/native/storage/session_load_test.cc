/*
 * Loads datasets built file by file in a temporary folder and checks the session that comes out,
 * the files that were moved on the way and the text of each refusal. Most tests call
 * load_session_text on the folder and parse its answer; those about commands go through
 * load_session, which finds the dataset by the data folder set in the environment. A load can
 * write: a record stored under an older name is moved to its uuid and the move is journaled, so
 * several tests load twice to see that the second run changes nothing. The joined text of the
 * weigh-ins is also compared with a slower path that parses each file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "storage/dataset_commands.hh"
#include "storage/record_walk.hh"
#include "storage/session_files.hh"
#include "support/dataset_fixture.hh"

namespace uvo {
namespace {

using namespace uvo::testing;

// The session as the load_session command answers it.
Result<Json> load(const TempDataset& ds) {
  // A refusal is passed on as it is, so tests can compare its text; a text that is not JSON makes
  // the parse throw and fails the test.
  auto text = load_session_text(ds.dir());
  if (!text) return std::move(text).take_error();
  return Json::parse(*text);
}

TEST(LoadSession, AnEmptyDatasetLoadsAsTheEmptySession) {
  TempDataset ds;
  auto s = load(ds);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(*s, empty_session());
}

// Accepted and ignored files lie side by side, so the list sizes below show which ones were passed
// over without an error. The second half then spoils one file at a time and checks that the load
// stops.
TEST(LoadSession, ReadsEveryKindOfFileByItsRules) {
  TempDataset ds;
  const std::string preset = "b1b2c3d4-0000-4000-8000-000000000001";
  const std::string note = "a1b2c3d4-0000-4000-8000-000000000001";
  // Two byte-order marks in a row are skipped. The record has neither name nor uuid: the name is
  // taken from the file name, with its first letter raised from \xC3\xA9 to \xC3\x89, and no uuid
  // is made up.
  ds.write("profiles/profil-\xC3\xA9mile.json", "\xEF\xBB\xBF\xEF\xBB\xBF{\"height\": 180}");
  // The record takes its uuid from the file name. It is the one device expected: the file with an
  // upper-case extension and the one with a backslash in its name are left out.
  ds.write_json("devices/0F8FAD5B-D9CB-469F-A165-70867728950E.json", {{"model", "x"}});
  ds.write_json("devices/a.JSON", {{"model", "ignored"}});
  ds.write_json("devices/a\\b.json", {{"model", "a backslash is part of the name"}});
  // Weigh-ins count at one depth, measures, then a folder, then the file. One level too deep and
  // one too shallow are both ignored, which leaves the weight 3.
  ds.write_json("measures/p/sub/x.json", {{"weight", 1}});
  ds.write_json("measures/x.json", {{"weight", 2}});
  ds.write_json("measures/p/2024-01-01T00-00-00.000Z.json", {{"weight", 3}});
  // With no prefs/global.json present, this file supplies the global preferences. Its columns
  // member passes through to the answer, while its profiles member gives way to the list read from
  // the profile files.
  ds.write_json("interface.json", {{"selectedProfile", "x"}, {"profiles", "replaced"}, {"columns", 1}});
  ds.write_json("prefs/profil-\xC3\x89mile.json", {{"unit", "kg"}});
  ds.write_json("prefs/measurements/" + preset + ".json", {{"id", preset}, {"name", "p"}, {"layout", Json::object()}});
  // The same preset with a layout that is an array and not an object is dropped without failing
  // the load, so details stays empty.
  ds.write_json("prefs/measurement-details/" + preset + ".json", {{"id", preset}, {"name", "p"}, {"layout", Json::array()}});
  ds.write_json("notifications/" + note + ".json", {{"id", note}, {"date", "any text"}});
  // Gives the three files ids ending in a, b and c, which are still hexadecimal digits, so that
  // the date is what keeps them out and not the id.
  char tag = 'a';
  for (const char* date : {"1.5", "-1", "8640000000000001"}) {
    const std::string id = std::string("a1b2c3d4-0000-4000-8000-00000000000") + tag++;
    // Written as raw text so that each number reaches the reader exactly as spelled. A date may be
    // any text, as in the note above, but a fraction, a negative number and this large one are
    // turned down.
    ds.write("notifications/" + id + ".json", "{\"id\": \"" + id + "\", \"date\": " + date + "}");
  }
  // The id differs from the file name in letter case alone, and that is enough to leave the
  // notification out.
  ds.write_json("notifications/a1b2c3d4-0000-4000-8000-0000000000ff.json",
                {{"id", "A1B2C3D4-0000-4000-8000-0000000000FF"}, {"date", 1}});

  auto s = load(ds);
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_EQ((*s)["profiles"].size(), 1u);
  EXPECT_EQ((*s)["profiles"][0]["name"], "\xC3\x89mile");
  EXPECT_FALSE((*s)["profiles"][0].contains("uuid"));
  EXPECT_TRUE(ds.exists("profiles/profil-\xC3\xA9mile.json"));  // no uuid: nothing moves
  ASSERT_EQ((*s)["devices"].size(), 1u);
  EXPECT_EQ((*s)["devices"][0]["uuid"], "0F8FAD5B-D9CB-469F-A165-70867728950E");
  ASSERT_EQ((*s)["measurements"].size(), 1u);
  EXPECT_EQ((*s)["measurements"][0]["weight"], 3);
  EXPECT_EQ((*s)["selectedProfile"], "x");
  EXPECT_EQ((*s)["columns"], 1);
  EXPECT_EQ((*s)["profilePreferences"], Json({{"\xC3\x89mile", {{"unit", "kg"}}}}));
  EXPECT_EQ((*s)["viewPresets"]["measurements"].size(), 1u);
  EXPECT_EQ((*s)["viewPresets"]["details"].size(), 0u);
  ASSERT_EQ((*s)["notifications"].size(), 1u);
  EXPECT_EQ((*s)["notifications"][0]["id"], note);

  // A byte-order mark is fine in a record file, not in the global preferences.
  ds.write("prefs/global.json", "\xEF\xBB\xBF{}");
  EXPECT_FALSE(load(ds).ok());
  // Valid JSON but no object, which has an error key of its own. The file is read although
  // interface.json still exists, so it takes precedence over it.
  ds.write_json("prefs/global.json", Json::array());
  EXPECT_EQ(load(ds).error(), "uvo-i18n:diagnostic.invalidGlobalPreferences");
  // Makes the global preferences good again, so that the weigh-in spoiled next is the one reason
  // left for the load to fail.
  ds.write_json("prefs/global.json", Json::object());
  ds.write("measures/p/2024-01-01T00-00-00.000Z.json", "[1]");
  EXPECT_EQ(load(ds).error(),
            "uvo-i18n:diagnostic.expectedJsonObjectAtPath \xC2\xB7 measures/p/2024-01-01T00-00-00.000Z.json");
  ds.write("measures/p/2024-01-01T00-00-00.000Z.json", "{");
  // For a text that does not parse, the path comes first and the reader's message follows the
  // separator; for a non-object above, the key comes first and the path last. Just the prefix is
  // compared here, as the rest is the parser's wording.
  EXPECT_EQ(load(ds).error().rfind("measures/p/2024-01-01T00-00-00.000Z.json \xC2\xB7 ", 0), 0u);
}

TEST(LoadSession, MovesDevicesToTheirUuidOnce) {
  TempDataset ds;
  // Chosen to sort between the two names of the moved device: 9 comes before the A of AABBCCDDEEFF
  // but after the start of device_id. An answer listed before the move would have the devices the
  // other way round.
  const std::string other = "99999999-9999-4999-8999-999999999999";
  ds.write_json("devices/AABBCCDDEEFF.json", {{"uuid", device_id}, {"bluetooth", {{"address", "AA:BB:CC:DD:EE:FF"}}}});
  ds.write_json("devices/" + other + ".json", {{"uuid", other}});
  auto loaded = load(ds);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // The answer is read after the move: the moved file now sorts first.
  ASSERT_EQ((*loaded)["devices"].size(), 2u);
  EXPECT_EQ((*loaded)["devices"][0]["uuid"], device_id);
  EXPECT_EQ((*loaded)["devices"][1]["uuid"], other);
  EXPECT_TRUE(ds.exists(std::string("devices/") + device_id + ".json"));
  EXPECT_FALSE(ds.exists("devices/AABBCCDDEEFF.json"));
  ASSERT_EQ(ds.journal().size(), 1u);
  EXPECT_EQ(ds.journal()[0]["type"], "batch");
  // The second load finds the device under its uuid already, so the journal keeps its single batch
  // entry.
  ASSERT_TRUE(load(ds).ok());
  EXPECT_EQ(ds.journal().size(), 1u);
}

TEST(LoadSession, APlantedDuplicateUuidStillLoadsTheWholeSession) {
  TempDataset ds;
  const Json real = profile("Anne");
  // Carries the same uuid as the real profile, with an older date and a file name that would
  // normally be moved to that uuid.
  Json planted = profile("Mallory", "2020-01-01T00:00:00.000Z");
  ds.write_json(std::string("profiles/") + profile_id + ".json", real);
  ds.write_json("profiles/profil-Mallory.json", planted);
  ds.write_json("devices/one.json", {{"uuid", device_id}, {"name", "a"}});
  ds.write_json("devices/two.json", {{"uuid", device_id}, {"name", "b"}});
  // Loaded twice, because a first load that moved or dropped one of the duplicates would show in
  // the second.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto s = load(ds);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ((*s)["profiles"].size(), 2u);
    EXPECT_EQ((*s)["devices"].size(), 2u);
  }
  EXPECT_EQ(ds.read_json(std::string("profiles/") + profile_id + ".json"), real);
  EXPECT_TRUE(ds.exists("profiles/profil-Mallory.json"));
  EXPECT_TRUE(ds.exists("devices/one.json"));
  // Neither device moved, though no file holds their shared uuid as its name: with two claimants
  // there is no telling which should have it.
  EXPECT_TRUE(ds.journal().empty());
}

// Records whose files carry each other's uuid (a swap, a chain) all load, however often the load
// runs, and end under their own names; one that cannot take its name stays where it is.
TEST(LoadSession, RecordsThatCarryEachOthersUuidLoadAndTakeTheirNames) {
  const std::string a = numbered_uuid(1), b = numbered_uuid(2), third = numbered_uuid(3);
  struct Case {
    const char* what;
    const char* kind;
    std::vector<std::pair<std::string, std::string>> files;  // file stem, uuid held
    // A flat list of pairs, the stem and then the uuid its file holds, in the order of the paths.
    // In the last case {a, b, "x", a} says that a.json still holds b and that x.json still holds
    // a.
    std::vector<std::string> left;                           // stems that keep another uuid
  };
  const Case cases[] = {
      {"two devices swapped", "devices", {{a, b}, {b, a}}, {}},
      {"two profiles swapped", "profiles", {{a, b}, {b, a}}, {}},
      {"three devices in a ring", "devices", {{a, b}, {b, third}, {third, a}}, {}},
      {"a chain of devices", "devices", {{"x", a}, {a, b}}, {}},
            // b is planted twice, so neither of its files moves, and a cannot take its name.
      {"a name held by a file that stays", "devices", {{"x", a}, {a, b}, {b, b}}, {a, b, "x", a}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDataset ds;
    std::vector<std::string> ids;
    for (const auto& [stem, id] : c.files) {
      // The name repeats the uuid, so a record whose contents were mixed up with another's during
      // a swap is caught below, even when the list of uuids is right.
      ds.write_json(std::string(c.kind) + "/" + stem + ".json", {{"uuid", id}, {"name", "of " + id}});
      ids.push_back(id);
    }
    // Both lists are sorted, so the order of the answer does not matter but the number of copies
    // does: in the last case b must come back twice.
    std::sort(ids.begin(), ids.end());
    size_t journal = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto text = load_session_text(ds.dir());
      ASSERT_TRUE(text.ok()) << text.error();
      const Json session = Json::parse(*text);
      std::vector<std::string> loaded;
      for (const auto& r : session[c.kind]) {
        EXPECT_EQ(r["name"], "of " + r["uuid"].get<std::string>());
        loaded.push_back(r["uuid"]);
      }
      std::sort(loaded.begin(), loaded.end());
      EXPECT_EQ(loaded, ids);
      // The number of entries the first load needed is left open; what counts is that the second
      // adds none.
      if (attempt == 0) journal = ds.journal().size();
    }
    EXPECT_EQ(ds.journal().size(), journal);  // the second load moves nothing
    std::vector<std::string> stems;
    for (const auto& [path, text] : ds.files()) {
      if (path.rfind(std::string(c.kind) + "/", 0) != 0) continue;
      const std::string stem = fs::path(path).stem().string();
      const std::string held = Json::parse(text)["uuid"];
      // Files that ended under their own uuid are skipped, so the list stays empty unless a record
      // could not take its name.
      if (stem != held) stems.insert(stems.end(), {stem, held});
    }
    EXPECT_EQ(stems, c.left);
  }
}

// The answer's own members come from their files alone, whatever the global preferences hold
// under their names, and stand once in the text (a reader may keep the first of two).
TEST(LoadSession, TheGlobalPreferencesNeverGiveTheAnswersOwnMembers) {
  // The older interface.json goes through the same checks as prefs/global.json, since either can
  // supply the global preferences.
  for (const char* file : {"prefs/global.json", "interface.json"}) {
    SCOPED_TRACE(file);
    TempDataset ds;
    ds.write_json(file, {{"measurements", {{{"stale", true}}}}, {"profiles", "stale"}, {"notifications", 1},
                         {"columns", 1}});
    ds.write_json("measures/p/2024-01-01T00-00-00.000Z.json", {{"weight", 70}});
    auto text = load_session_text(ds.dir());
    ASSERT_TRUE(text.ok()) << text.error();
    std::map<std::string, int> members;
    // The callback sees each key of the text as it is read, at depth 1 those of the outermost
    // object. Counting in the parsed value would not do, because a JSON object holds one member
    // per name and a repeated one would vanish.
    const Json session = Json::parse(*text, [&](int depth, Json::parse_event_t event, Json& key) {
      if (depth == 1 && event == Json::parse_event_t::key) ++members[key.get<std::string>()];
      return true;
    });
    for (const auto& [name, count] : members) EXPECT_EQ(count, 1) << name;
    EXPECT_EQ(session["measurements"], Json::parse(R"([{"weight": 70}])"));
    EXPECT_EQ(session["profiles"], Json::array());
    EXPECT_EQ(session["notifications"], Json::array());
    // The members that belong to the preferences still get through, so the filter does not simply
    // drop the file.
    EXPECT_EQ(session["columns"], 1);
  }
}

// Whatever file stops a load, its error names it (by its path in the dataset or the data folder),
// so that it can be found and moved aside; what follows the name is the reader's own text.
TEST(LoadSession, EveryLoadErrorNamesItsFile) {
  const std::string id = "a1b2c3d4-0000-4000-8000-000000000001";
  // The length is given because the text holds NUL bytes: without it the string would end after
  // the brace, with 3 bytes in place of 6.
  const std::string utf16 = std::string("\xFF\xFE{\0}\0", 6);
  struct Case {
    std::string path;
    std::string text;  // none: a link
    const char* says;
  };
  const Case cases[] = {
      {"notifications/" + id + ".json", "", "parse error at line 1, column 1"},
      {"notifications/" + id + ".json", "\xEF\xBB\xBF{}", "unexpected byte-order mark"},
      {"prefs/measurements/" + id + ".json", "{", "parse error"},
      {"prefs/measurement-details/" + id + ".json", "", "parse error"},
      {"prefs/profil-Anne.json", "{", "parse error"},
      {"prefs/global.json", "", "parse error at line 1, column 1"},
      {"prefs/global.json", "\xEF\xBB\xBF{}", "unexpected byte-order mark"},
      {"interface.json", "{\"a\" 1}", "parse error"},
      {"measures/p/2024-01-01T00-00-00.000Z.json", "{\"name\": \"\xE9\"}", "stream did not contain valid UTF-8"},
      {"measures/p/2024-01-01T00-00-00.000Z.json", utf16, "stream did not contain valid UTF-8"},
      {"devices/x.json", utf16, "stream did not contain valid UTF-8"},
      {"devices/x.json", std::string(), "Unexpected dataset path."},
      {"measures/p/sub/x.json", std::string(), "Unexpected dataset path."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " holding " + c.text);
    TempDataset ds;
    // load_session takes no path, so the environment has to lead it to this dataset. Using the
    // command and not load_session_text brings in the opening of the data folder, which has errors
    // of its own.
    DataDirEnv env(ds.root());
    ds.write_json(std::string("profiles/") + profile_id + ".json", profile("Anne"));
    // An empty text alone is not enough to ask for a link, since some rows mean a truly empty
    // file. The link points at the profiles folder, which exists because a profile was written
    // first.
    if (c.text.empty() && std::string_view(c.says) == "Unexpected dataset path.") {
      fs::create_directories((ds.dir() / c.path).parent_path());
      fs::create_symlink(ds.dir() / "profiles", ds.dir() / c.path);
    } else {
      ds.write(c.path, c.text);
    }
    const auto loaded = load_session({std::nullopt, std::nullopt});
    ASSERT_FALSE(loaded.ok());
    // The opening of the data folder, which reads the global preferences first, names them from there.
    const std::string named = loaded.text().substr(0, loaded.text().find(" \xC2\xB7 "));
    EXPECT_TRUE(named == c.path || named == "local/" + c.path) << loaded.text();
    EXPECT_NE(loaded.text().find(c.says), std::string::npos) << loaded.text();
  }
}

// The JSON reader would end a text at a NUL byte and keep what stood before it: a file holding
// one is refused as malformed, like any other content after its value.
TEST(LoadSession, AFileHoldingANulByteIsRefused) {
  const std::string w = "measures/p/2024-01-01T00-00-00.000Z.json";
  const std::string note = "notifications/a1b2c3d4-0000-4000-8000-000000000001.json";
  using namespace std::string_literals;
  // The s suffix makes strings that keep their NUL bytes and what follows; a plain literal would
  // be cut at the first. The NUL stands before a second object, at the end, among white space and
  // inside a string. Read up to the NUL, the first row would load as 61.5 and silently lose the
  // 99.
  const std::pair<std::string, std::string> cases[] = {
      {w, "{\"weight\":61.5}\0{\"weight\":99}"s},
      {w, "{\"weight\":61.5}\0"s},
      {w, "\xEF\xBB\xBF{\"weight\":61.5}\n\0\n"s},
      {w, "{\"note\":\"a\0b\"}"s},
      {note, "{\"id\":\"a1b2c3d4-0000-4000-8000-000000000001\",\"date\":1}\0"s},
      {"prefs/global.json", "{}\0"s},
  };
  for (const auto& [path, text] : cases) {
    SCOPED_TRACE(path + " holding " + text);
    TempDataset ds;
    ds.write(path, text);
    auto loaded = load_session_text(ds.dir());
    ASSERT_FALSE(loaded.ok()) << *loaded;
    EXPECT_EQ(loaded.error().rfind(path + " \xC2\xB7 parse error at line ", 0), 0u) << loaded.error();
    // The reason has to name the NUL, because most editors would not show it to the person looking
    // for the fault.
    EXPECT_NE(loaded.error().find("NUL"), std::string::npos) << loaded.error();
  }
}

// The command's answer joins the weigh-in files as they are; it must say what parsing each file
// says, and fail with the text of the first that fails.
Result<Json> parsed_weigh_ins(const fs::path& dataset) {
  auto files = read_record_files_of(dataset, "measures");
  if (!files) return std::move(files).take_error();
  Json out = Json::array();
  for (const auto& file : *files) {
    // Stops at the first failure in the order of the files, which makes its text the one the
    // joined answer is held to.
    auto record = parse_record_file(file.path, file.text);
    if (!record) return std::move(record).take_error();
    out.push_back(std::move(*record));
  }
  return out;
}

// Each case arranges a dataset, then both paths read it. The test does not say whether a case
// should load; it asks that both load with equal weigh-ins or both fail with the same text.
TEST(LoadSession, TheJoinedWeighInsAreTheParsedOnes) {
  const fs::path hostile = fs::path(UVO_SOURCE_DIR) / "tests" / "fixtures" / "hostile_dataset";
  const std::string w = "measures/" + std::string(profile_id) + "/";
  struct Case {
    const char* what;
    std::function<void(TempDataset&)> arrange;
  };
  const Case cases[] = {
      {"an empty folder", [](TempDataset&) {}},
      {"the hostile dataset",
       [&](TempDataset& ds) { fs::copy(hostile, ds.dir(), fs::copy_options::recursive | fs::copy_options::overwrite_existing); }},
      {"older record shapes and names",
       [&](TempDataset& ds) {
         ds.write("profiles/profil-\xC3\xA9mile.json", "{\"height\": 180}");
         ds.write_json("devices/AABBCCDDEEFF.json", {{"uuid", device_id}, {"bluetooth", {{"address", "AA:BB:CC:DD:EE:FF"}}}});
         ds.write_json("devices/0F8FAD5B-D9CB-469F-A165-70867728950E.json", {{"model", "x"}});
         ds.write_json("interface.json", {{"selectedProfile", "x"}, {"columns", 1}});
         ds.write_json(w + "2024-01-01T00-00-00.000Z.json", {{"weight", 70}, {"impedance", 500}, {"composition", {{"fat", 21.5}}}});
       }},
      {"weigh-ins in every form a file may hold",
       [&](TempDataset& ds) {
         ds.write(w + "a.json", "\xEF\xBB\xBF\xEF\xBB\xBF{\"weight\": 70.0, \"note\": \"bom\"}");
         // Forms that a copy of the text must carry through to the same value: a repeated member,
         // escapes, a negative zero, an integer too large for 64 bits and an exponent in capitals.
         ds.write(w + "b.json", "{\"w\":1,\"w\":2,\"t\":\"\\u00e9\\n\\\"q\\\" \\/\",\"z\":-0,\"big\":123456789012345678901,\"e\":1E3}");
         // Both numbers lie outside the range of a double, so the joined path must treat them as
         // the parser of a single file does.
         ds.write(w + "c.json", "{\n\t\"huge\": 1e400,\r\n \"tiny\": -1e400}");
         ds.write(w + "d.json", "  {  \"nested\" : [ { } , [ ] , null , true , false ] }  \n");
         ds.write(w + "sub/e.json", "{\"deeper\": {\"a\": [1, 2.5, \"x y\"]}}");
         ds.write(w + "f.txt", "not a record");
         fs::create_directories(ds.dir() / w / "empty");
         fs::create_symlink(ds.dir() / w / "b.json", ds.dir() / w / "link.json");
       }},
      {"a weigh-in that does not parse", [&](TempDataset& ds) { ds.write(w + "bad.json", "{\"weight\": 70,"); }},
      {"a weigh-in that is no object", [&](TempDataset& ds) { ds.write(w + "list.json", "[1, 2]"); }},
      {"a weigh-in nested too deep", [&](TempDataset& ds) { ds.write(w + "deep.json", std::string(300, '[') + std::string(300, ']')); }},
      {"weigh-ins nested as deep as the readers take, and one level more",
       [&](TempDataset& ds) {
         // The outer object counts as a level: 1 and 255 arrays make 256, and the next file makes
         // 257. Joining puts each record inside further levels, which must not shift this limit.
         ds.write(w + "256.json", "{\"a\":" + std::string(255, '[') + std::string(255, ']') + "}");
         ds.write(w + "257.json", "{\"a\":" + std::string(256, '[') + std::string(256, ']') + "}");
       }},
      {"a weigh-in that is not UTF-8", [&](TempDataset& ds) { ds.write(w + "latin.json", "{\"name\": \"\xE9\"}"); }},
      {"a long history, read in several stretches",
       [&](TempDataset& ds) {
         // Starting at 10000 gives every name five digits, so the order of the names, 10000 to
         // 11499, is also the order of the numbers.
         for (int i = 0; i < 1500; ++i) ds.write(w + std::to_string(10000 + i) + ".json", "{\"n\": " + std::to_string(i) + "}");
       }},
      {"a long history with failures in two late stretches",
       [&](TempDataset& ds) {
         for (int i = 0; i < 1500; ++i) ds.write(w + std::to_string(10000 + i) + ".json", "{\"n\": " + std::to_string(i) + "}");
         // Replaces two of the files written above. The error has to be that of 11300, the earlier
         // in file order, even if the stretch holding 11400 is finished first.
         ds.write(w + "11300.json", "{\"broken\": ");
         ds.write(w + "11400.json", "[\"no object\"]");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDataset ds;
    c.arrange(ds);
    auto text = load_session_text(ds.dir());
    auto each = parsed_weigh_ins(ds.dir());
    ASSERT_EQ(text.ok(), each.ok()) << (text.ok() ? each.error() : text.error());
    if (!each.ok()) {
      EXPECT_EQ(text.error(), each.error());
      continue;
    }
    // The dumped texts are compared and not the values, since 70 and 70.0 are equal as JSON values
    // but print differently.
    EXPECT_EQ(Json::parse(*text)["measurements"].dump(2), each->dump(2));
  }
}

TEST(LoadSession, CommandsCheckTheDatasetBinding) {
  TempDataset ds;
  DataDirEnv env(ds.root());
  EXPECT_TRUE(load_session({std::nullopt, std::nullopt}).ok());
  // Either half of the binding is enough to refuse the command: a wrong name without a number, the
  // right name with a wrong number, or a wrong number without a name. The pair of local and 0 at
  // the end is the matching one.
  EXPECT_EQ(load_session({std::string("other"), std::nullopt}).text(), "dataset_changed");
  EXPECT_EQ(save_session(empty_session(), empty_session(), {std::string("local"), 7}).text(), "dataset_changed");
  EXPECT_EQ(export_files({std::string("x"), std::nullopt}).text(), "dataset_changed");
  EXPECT_EQ(integrate_transactions({}, {std::nullopt, 3}).text(), "dataset_changed");
  auto language = load_language_preference({std::string("local"), 0});
  ASSERT_TRUE(language.ok()) << language.text();
  // The binding matches, and a dataset without a stored language answers null, which is no error.
  EXPECT_EQ(language.text(), "null");
}

}  // namespace
}  // namespace uvo
