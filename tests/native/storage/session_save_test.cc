#include <gtest/gtest.h>

#include "platform/fault_injection.hh"
#include "storage/session_files.hh"
#include "support/dataset_fixture.hh"

namespace uvo {
namespace {

using namespace uvo::testing;
namespace faults = platform::faults;

const std::string profile_file = std::string("profiles/") + profile_id + ".json";
const std::string notification_a = "a1b2c3d4-0000-4000-8000-000000000001";

std::string weigh_in_file(const std::string& stem) { return std::string("measures/") + profile_id + "/" + stem + ".json"; }

// The two forms of a save: both sessions, or the changes between them as the page sends them.
enum class Form { full, changes };
const Form both_forms[] = {Form::full, Form::changes};
const char* name_of(Form f) { return f == Form::full ? "full form" : "change form"; }

// The change form of N over P, built from their contents (the page builds it from identity).
Json change_form(const Json& n, const Json& p) {
  Json session = n, previous = p;
  session.erase("notifications");
  previous.erase("notifications");
  Json notifications = Json::array();
  std::map<std::string, std::pair<Json, Json>> by_id;
  for (const auto& x : n.value("notifications", Json::array())) by_id[x["id"].get<std::string>()].first = x;
  for (const auto& x : p.value("notifications", Json::array())) by_id[x["id"].get<std::string>()].second = x;
  for (const auto& [id, versions] : by_id) {
    if (versions.first == versions.second) continue;
    Json item = {{"id", id}};
    if (!versions.first.is_null()) item["session"] = versions.first;
    if (!versions.second.is_null()) item["previous"] = versions.second;
    notifications.push_back(item);
  }
  Json changes = {{"notifications", notifications}};
  auto shorter = [&](const char* kind) { return n.value(kind, Json::array()).size() < p.value(kind, Json::array()).size(); };
  if (!shorter("profiles") && !shorter("measurements")) {
    const Json nm = n.value("measurements", Json::array()), pm = p.value("measurements", Json::array());
    Json items = Json::array();
    for (size_t i = 0; i < nm.size(); ++i)
      if (i >= pm.size()) items.push_back({{"session", nm[i]}});
      else if (nm[i] != pm[i]) items.push_back({{"session", nm[i]}, {"previous", pm[i]}});
    changes["measurements"] = items;
    session.erase("measurements");
    previous.erase("measurements");
  }
  changes["session"] = session;
  changes["previous"] = previous;
  return changes;
}

Result<bool> save_in(Form form, const std::filesystem::path& dir, const Json& n, const Json& p) {
  return form == Form::full ? save_session_files(dir, n, p) : save_session_changes(dir, change_form(n, p));
}

// A dataset with one profile and one weigh-in on disk, and the session the page loaded from it.
struct Stored {
  TempDataset ds;
  Json session = empty_session();
  Stored() {
    session["profiles"].push_back(profile("Anne"));
    session["measurements"].push_back(weigh_in(numbered_uuid(1), "2024-05-01T06:07:08.123Z", 70.0));
    session["notifications"].push_back({{"id", notification_a}, {"date", "2024-05-01T06:07:08.123Z"}, {"text", "a"}});
    session["selectedProfile"] = profile_id;
    session["updatedAt"] = "2024-05-01T06:07:08.123Z";
    ds.write_json(profile_file, session["profiles"][0]);
    ds.write_json(weigh_in_file("2024-05-01T06-07-08.123Z"), session["measurements"][0]);
    ds.write_json("notifications/" + notification_a + ".json", session["notifications"][0]);
    ds.write_json("prefs/global.json", {{"selectedProfile", profile_id}, {"updatedAt", "2024-05-01T06:07:08.123Z"}});
  }
  Result<bool> save(const Json& n, Form form = Form::full) { return save_in(form, ds.dir(), n, session); }
};

TEST(SaveSession, EveryConflictAnswersItsKeyAndChangesNothing) {
  struct Case {
    const char* why;
    std::function<void(Stored&, Json&)> setup;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"changed profile whose file vanished",
       [](Stored& s, Json& n) {
         std::filesystem::remove(s.ds.dir() / profile_file);
         n["profiles"][0] = profile("Anne", "2024-06-01T00:00:00.000Z");
       },
       "uvo-i18n:diagnostic.aFileHasBeenModifiedReload"},
      {"profile changed by another writer with a later time",
       [](Stored& s, Json& n) {
         s.ds.write_json(profile_file, profile("Annie", "2024-07-01T00:00:00.000Z"));
         n["profiles"][0] = profile("Anne", "2024-06-01T00:00:00.000Z");
       },
       "uvo-i18n:diagnostic.aFileHasBeenModifiedReload"},
      {"new profile whose file exists with a later record",
       [](Stored& s, Json& n) {
         s.session["profiles"] = Json::array();
         n["profiles"][0] = profile("Anne", "2024-04-01T00:00:00.000Z");
       },
       "uvo-i18n:diagnostic.aFileHasBeenModifiedReload"},
      {"a record without time cannot replace one with a time",
       [](Stored&, Json& n) { n["profiles"][0] = {{"uuid", profile_id}, {"name", "Anne B"}}; },
       "uvo-i18n:diagnostic.aFileAlreadyExistsReloadThe"},
      {"profile without a uuid",
       [](Stored&, Json& n) { n["profiles"].push_back({{"name", "Béa"}}); },
       "uvo-i18n:diagnostic.invalidRecordUuid"},
      {"changed weigh-in whose versions are both gone",
       [](Stored& s, Json& n) {
         std::filesystem::remove(s.ds.dir() / weigh_in_file("2024-05-01T06-07-08.123Z"));
         n["measurements"][0]["weight"] = 71.0;
       },
       "uvo-i18n:diagnostic.weighInChanged"},
      {"manual weigh-in at an occupied path",
       [](Stored&, Json& n) {
         Json m = weigh_in(numbered_uuid(2), "2024-05-01T06:07:08.123Z", 72.0);
         m["device"] = {{"source", "manual"}};
         n["measurements"].push_back(m);
       },
       "uvo-i18n:diagnostic.aFileHasBeenModifiedReload"},
      {"weigh-in whose path breaks the rules",
       [](Stored&, Json& n) {
         n["measurements"].push_back({{"uuid", numbered_uuid(3)}, {"receivedAt", "2024-05-02T00:00:00Z"},
                                      {"profile", {{"name", "Jo "}}}});
       },
       "uvo-i18n:diagnostic.invalidWeighInPath"},
      {"weigh-in without a date",
       [](Stored&, Json& n) { n["measurements"].push_back({{"uuid", numbered_uuid(3)}}); },
       "uvo-i18n:diagnostic.missingWeighInDate"},
      {"notification changed by another writer",
       [](Stored& s, Json& n) {
         s.ds.write_json("notifications/" + notification_a + ".json",
                         {{"id", notification_a}, {"date", "2024-05-03T00:00:00.000Z"}, {"text", "b"}});
         n["notifications"][0]["text"] = "c";
       },
       "uvo-i18n:diagnostic.theNotificationHasChangedReloadThe"},
      {"notification with an invalid id",
       [](Stored&, Json& n) { n["notifications"].push_back({{"id", "x"}, {"date", 1}}); },
       "uvo-i18n:diagnostic.invalidNotificationId"},
      {"view preset changed by another writer",
       [](Stored& s, Json& n) {
         const std::string id = "b1b2c3d4-0000-4000-8000-000000000001";
         Json preset = {{"id", id}, {"name", "p"}, {"layout", Json::object()}, {"updatedAt", 5}};
         s.session["viewPresets"]["measurements"].push_back(preset);
         s.ds.write_json("prefs/measurements/" + id + ".json", {{"id", id}, {"name", "q"}, {"layout", {}}, {"updatedAt", 9}});
         preset["name"] = "r";
         preset["updatedAt"] = 7;
         n["viewPresets"]["measurements"][0] = preset;
       },
       "uvo-i18n:diagnostic.aConfigurationHasBeenModifiedReload"},
      {"view preset id of 35 characters",
       [](Stored&, Json& n) {
         n["viewPresets"]["details"].push_back({{"id", "b1b2c3d4-0000-4000-8000-00000000000"}, {"name", "p"}, {"layout", {}}});
       },
       "uvo-i18n:diagnostic.invalidPresetId"},
      {"global preference changed by another writer later",
       [](Stored& s, Json& n) {
         s.ds.write_json("prefs/global.json", {{"selectedProfile", "other"}, {"updatedAt", "2024-09-01T00:00:00.000Z"}});
         n["selectedProfile"] = "mine";
         n["updatedAt"] = "2024-08-01T00:00:00.000Z";
       },
       "uvo-i18n:diagnostic.aConfigurationHasBeenModifiedReload"},
      {"deletion while another device's weigh-in arrived",
       [](Stored& s, Json& n) {
         s.ds.write_json(weigh_in_file("2024-05-02T00-00-00.000Z"), weigh_in(numbered_uuid(9), "2024-05-02T00:00:00.000Z", 69.0));
         n["measurements"] = Json::array();
       },
       "uvo-i18n:diagnostic.theDataHasChangedReloadThe"},
      {"deletion that keeps a record the disk lacks",
       [](Stored& s, Json& n) {
         s.session["profiles"].push_back(profile("Béa", "2024-05-01T06:00:00.000Z", numbered_uuid(5)));
         s.session["profiles"].push_back(profile("Cléo", "2024-05-01T06:00:00.000Z", numbered_uuid(6)));
         n["profiles"] = Json::array({s.session["profiles"][0], s.session["profiles"][1]});
         s.ds.write_json(std::string("profiles/") + numbered_uuid(6) + ".json", s.session["profiles"][2]);
       },
       "uvo-i18n:diagnostic.theDataHasChangedReloadThe"},
  };
  for (const Form form : both_forms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.why) + ", " + name_of(form));
      Stored s;
      Json n = s.session;
      c.setup(s, n);
      // A notification change rides along, so the undo of notification files is checked as well.
      if (c.expected != "uvo-i18n:diagnostic.theNotificationHasChangedReloadThe")
        n["notifications"].push_back({{"id", "a1b2c3d4-0000-4000-8000-000000000002"}, {"date", 5}});
      const auto before = s.ds.files();
      auto r = s.save(n, form);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.expected);
      EXPECT_EQ(s.ds.files(), before);
    }
  }
}

TEST(SaveSession, WritesEachChangeWithItsOwnTransaction) {
  Stored s;
  auto same = s.save(s.session);
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(*same);

  // A rename rewrites the profile in place; its weigh-ins stay where they are.
  Json n = s.session;
  n["profiles"][0] = profile("Annie", "2024-06-01T00:00:00.000Z");
  n["profilePreferences"] = {{"Annie", {{"unit", "kg"}}}};
  s.session["profilePreferences"] = {{"Anne", {{"unit", "lb"}}}};
  s.ds.write_json("prefs/profil-Anne.json", {{"unit", "lb"}});
  auto r = s.save(n);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(s.ds.read_json(profile_file)["name"], "Annie");
  EXPECT_TRUE(s.ds.exists(weigh_in_file("2024-05-01T06-07-08.123Z")));
  EXPECT_EQ(s.ds.read_json("prefs/profil-Annie.json"), Json({{"unit", "kg"}}));
  EXPECT_FALSE(s.ds.exists("prefs/profil-Anne.json"));
  auto journal = s.ds.journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0]["type"], "update");
  EXPECT_EQ(journal[0]["data"]["path"], profile_file);
  EXPECT_EQ(journal[1]["type"], "create");
  EXPECT_EQ(journal[2]["type"], "delete");
  EXPECT_EQ(journal[2]["data"]["path"], "prefs/profil-Anne.json");

  // Appending weigh-ins and changing three notifications: the records untouched, one batch.
  s.session = n;
  n["measurements"].push_back(weigh_in(numbered_uuid(2), "2024-05-02T06:00:00.000Z", 70.5));
  n["measurements"].push_back(weigh_in(numbered_uuid(3), "2024-05-02T06:00:00.000Z", 70.6));  // same slot
  n["notifications"][0]["text"] = "changed";
  n["notifications"].push_back({{"id", "a1b2c3d4-0000-4000-8000-000000000002"}, {"date", 5}});
  n["notifications"].push_back({{"id", "a1b2c3d4-0000-4000-8000-000000000003"}, {"date", 6}});
  const auto profile_before = s.ds.read(profile_file);
  r = s.save(n);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(s.ds.read(profile_file), profile_before);
  EXPECT_EQ(s.ds.read_json(weigh_in_file("2024-05-02T06-00-00.000Z"))["weight"], 70.5);
  journal = s.ds.journal();
  ASSERT_EQ(journal.size(), 5u);
  EXPECT_EQ(journal[3]["data"]["path"], weigh_in_file("2024-05-02T06-00-00.000Z"));
  EXPECT_EQ(journal[4]["type"], "batch");
  EXPECT_EQ(journal[4]["data"].size(), 3u);
}

TEST(SaveSession, OlderFileNamesMoveInOneBatch) {
  TempDataset ds;
  Json p = empty_session();
  p["profiles"].push_back(profile("Anne"));
  p["devices"].push_back({{"uuid", device_id}, {"bluetooth", {{"address", "AA:BB:CC:DD:EE:FF"}}}});
  ds.write_json("profiles/profil-Anne.json", p["profiles"][0]);
  ds.write_json("devices/AABBCCDDEEFF.json", p["devices"][0]);
  Json n = p;
  n["profiles"][0]["height"] = 170;
  n["profiles"][0]["updatedAt"] = "2024-06-01T00:00:00.000Z";
  ASSERT_TRUE(save_session_files(ds.dir(), n, p).ok());
  EXPECT_FALSE(ds.exists("profiles/profil-Anne.json"));
  EXPECT_EQ(ds.read_json(profile_file)["height"], 170);
  EXPECT_TRUE(ds.exists("devices/AABBCCDDEEFF.json"));  // devices did not change
  const auto journal = ds.journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["type"], "batch");
  EXPECT_EQ(journal[0]["data"][0], Json({{"type", "create"}, {"path", profile_file}, {"value", n["profiles"][0]}}));
  EXPECT_EQ(journal[0]["data"][1], Json({{"type", "delete"}, {"path", "profiles/profil-Anne.json"}}));
}

TEST(SaveSession, DeletionSavesMoveFilesAsideAndPruneFolders) {
  Stored s;
  Json n = s.session;
  n["measurements"] = Json::array();
  auto r = s.save(n);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(s.ds.exists(weigh_in_file("2024-05-01T06-07-08.123Z")));
  EXPECT_TRUE(std::filesystem::exists(s.ds.dir() / "measures" / profile_id));  // folder kept
  auto journal = s.ds.journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["type"], "delete");
  for (const auto& e : std::filesystem::directory_iterator(s.ds.dir()))
    EXPECT_NE(e.path().filename().string().substr(0, 4), ".tmp");

  Stored t;
  t.session["profilePreferences"] = {{"Anne", {{"unit", "kg"}}}};
  t.ds.write_json("prefs/profil-Anne.json", {{"unit", "kg"}});
  n = t.session;
  n["profiles"] = Json::array();
  n["measurements"] = Json::array();
  n["profilePreferences"] = Json::object();
  r = t.save(n);
  ASSERT_TRUE(r.ok()) << r.error();
  journal = t.ds.journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["type"], "batch");
  ASSERT_EQ(journal[0]["data"].size(), 3u);
  EXPECT_EQ(journal[0]["data"][2]["path"], "prefs/profil-Anne.json");
  EXPECT_FALSE(std::filesystem::exists(t.ds.dir() / "measures" / profile_id));
}

// Runs a save once for every step it takes, failing that step; answers the steps counted.
template <class Check>
void fail_each_step(const std::function<void(Stored&)>& setup, const std::function<Json(const Json&)>& change,
                    Check check) {
  for (const Form form : both_forms) {
    for (std::uint64_t n = 1;; ++n) {
      Stored s;
      setup(s);
      const Json next = change(s.session);
      const auto before = s.ds.files();
      faults::arm(faults::Action::fail, n);
      auto r = s.save(next, form);
      const auto taken = faults::steps_taken();
      faults::disarm();
      SCOPED_TRACE("failing step " + std::to_string(n) + ", " + name_of(form));
      check(s, before, r);
      if (taken < n) break;
    }
  }
}

TEST(SaveSession, AFailingStepUndoesTheChangeWhoseEntryWasNotRecorded) {
  fail_each_step(
      [](Stored&) {},
      [](const Json& p) {
        Json n = p;
        n["measurements"].push_back(weigh_in(numbered_uuid(2), "2024-05-02T06:00:00.000Z", 70.5));
        return n;
      },
      [](Stored& s, const auto& before, const Result<bool>& r) {
        if (r.ok()) {
          EXPECT_TRUE(s.ds.exists(weigh_in_file("2024-05-02T06-00-00.000Z")));
          EXPECT_EQ(s.ds.journal().size(), 1u);
        } else {
          EXPECT_EQ(s.ds.files(), before) << r.error();
        }
      });
}

TEST(SaveSession, AFailingStepOfADeletionPutsEveryFileBack) {
  fail_each_step(
      [](Stored& s) {
        s.session["measurements"].push_back(weigh_in(numbered_uuid(2), "2024-05-02T06:00:00.000Z", 70.5));
        s.ds.write_json(weigh_in_file("2024-05-02T06-00-00.000Z"), s.session["measurements"][1]);
      },
      [](const Json& p) {
        Json n = p;
        n["profiles"] = Json::array();
        n["measurements"] = Json::array();
        return n;
      },
      [](Stored& s, const auto& before, const Result<bool>& r) {
        if (!r.ok()) {
          EXPECT_EQ(s.ds.files(), before) << r.error();
          return;
        }
        // Clearing up after the recorded transaction may fail; the next opening finishes it.
        ASSERT_TRUE(recover_deletion_saves(s.ds.dir()).ok());
        for (const auto& [path, text] : s.ds.files())
          EXPECT_TRUE(path.rfind("transactions", 0) == 0 || path.rfind("notifications/", 0) == 0 ||
                      path == "prefs/global.json")
              << path;
        EXPECT_EQ(s.ds.journal().size(), 1u);
      });
}

TEST(SaveSession, AnIncompleteRollbackSaysSoAndTheNextOpeningPutsTheFileBack) {
  for (const Form form : both_forms) {
    SCOPED_TRACE(name_of(form));
    Stored s;
    s.session["measurements"].push_back(weigh_in(numbered_uuid(2), "2024-05-02T06:00:00.000Z", 70.5));
    s.ds.write_json(weigh_in_file("2024-05-02T06-00-00.000Z"), s.session["measurements"][1]);
    std::filesystem::create_directories(s.ds.dir() / "transactions.index");  // the journal cannot be written
    Json n = s.session;
    n["measurements"] = Json::array();

    // Count the renames of the failing save: its last two move the files back.
    std::uint64_t renames = 0;
    {
      Stored probe;
      probe.session = s.session;
      probe.ds.write_json(weigh_in_file("2024-05-02T06-00-00.000Z"), s.session["measurements"][1]);
      std::filesystem::create_directories(probe.ds.dir() / "transactions.index");
      faults::arm(faults::Action::fail, UINT64_MAX, static_cast<unsigned>(faults::Step::rename));
      ASSERT_FALSE(probe.save(n, form).ok());
      renames = faults::steps_taken();
      faults::disarm();
    }
    const auto before = s.ds.files();
    faults::arm(faults::Action::fail, renames - 1, static_cast<unsigned>(faults::Step::rename));
    auto r = s.save(n, form);
    faults::disarm();
    ASSERT_FALSE(r.ok());
    const std::string marker = "\nuvo-i18n:diagnostic.incompleteRollback \xC2\xB7 ";
    const auto at = r.error().find(marker);
    ASSERT_NE(at, std::string::npos) << r.error();
    const std::string tmp = r.error().substr(r.error().rfind(" \xC2\xB7 ") + 4);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(tmp) / "1"));
    EXPECT_TRUE(s.ds.exists(weigh_in_file("2024-05-01T06-07-08.123Z")));
    EXPECT_FALSE(s.ds.exists(weigh_in_file("2024-05-02T06-00-00.000Z")));
    EXPECT_TRUE(s.ds.journal().empty());

    ASSERT_TRUE(recover_deletion_saves(s.ds.dir()).ok());
    EXPECT_FALSE(std::filesystem::exists(tmp));
    EXPECT_EQ(s.ds.files(), before);
  }
}

TEST(SaveSession, ALaterFailureRestoresTheNotificationFiles) {
  for (const Form form : both_forms) {
    SCOPED_TRACE(name_of(form));
    Stored s;
    Json n = s.session;
    n["notifications"][0]["text"] = "changed";
    n["notifications"].push_back({{"id", "a1b2c3d4-0000-4000-8000-000000000002"}, {"date", 5}});
    std::filesystem::remove(s.ds.dir() / profile_file);
    n["profiles"][0] = profile("Anne", "2024-06-01T00:00:00.000Z");
    const auto before = s.ds.files();
    auto r = s.save(n, form);
    EXPECT_EQ(r.error(), "uvo-i18n:diagnostic.aFileHasBeenModifiedReload");
    EXPECT_EQ(s.ds.files(), before);
  }
}

}  // namespace
}  // namespace uvo
