/*
 * Saves a session over the one it was loaded from and checks the files, the journal and the error
 * of each outcome. A test starts from Stored or the larger Family, whose constructors put the same
 * records on disk and in the session; it then alters the disk, the session or both and saves
 * through save_in, in one or more of the forms a page can send. On a refusal the whole set of
 * files is compared with a copy taken just before the save. Fault injection fails single file
 * steps to check the rollback, and recover_deletion_saves finishes what an interrupted deletion
 * left behind.
 */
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

// The stem is the time of receipt with its colons turned into hyphens: 06:07:08.123Z becomes
// 06-07-08.123Z.
std::string weigh_in_file(const std::string& stem) { return std::string("measures/") + profile_id + "/" + stem + ".json"; }

// The forms of a save: both sessions, or the changes between them as the page sends them; an
// older page sent both whole lists of weigh-ins in the changes of a deletion.
enum class Form { full, changes, whole_lists };
const Form both_forms[] = {Form::full, Form::changes};
// The third form differs from the second just when the session has lost a profile or a weigh-in,
// so it is tried on deletions.
const Form deletion_forms[] = {Form::full, Form::changes, Form::whole_lists};
const char* name_of(Form f) {
  return f == Form::full ? "full form" : f == Form::changes ? "change form" : "change form with whole lists";
}

// The change form of N over P, built from their contents (the page builds it from identity).
Json change_form(const Json& n, const Json& p, bool whole_lists) {
  // Both sessions start as full copies and lose the lists that travel as items instead.
  // Notifications go that way in each save, weigh-ins unless both lists have to be sent whole.
  Json session = n, previous = p;
  session.erase("notifications");
  previous.erase("notifications");
  Json notifications = Json::array();
  // Pairs the two versions of each notification, the session's first and the previous one second.
  // A side that lacks the id keeps its default null, which becomes a missing member below: an item
  // with just a session is new, one with just a previous is deleted.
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
  // A list that became shorter marks the save as a deletion. Weigh-ins are then matched by
  // content, as their positions have shifted.
  auto shorter = [&](const char* kind) { return n.value(kind, Json::array()).size() < p.value(kind, Json::array()).size(); };
  const Json nm = n.value("measurements", Json::array()), pm = p.value("measurements", Json::array());
  Json items = Json::array();
  bool whole = false;
  if (shorter("profiles") || shorter("measurements")) {
    // Each weigh-in of P that N lacks, as it was; both lists whole when N holds one that P lacks.
    std::vector<bool> kept(nm.size(), false);
    // Each weigh-in of P takes one equal partner in N, and a partner once taken is not offered
    // again. If P holds the same weigh-in twice and N once, the first copy finds it and the second
    // becomes an item to delete.
    for (const auto& m : pm) {
      size_t j = 0;
      while (j < nm.size() && (kept[j] || nm[j] != m)) ++j;
      if (j < nm.size()) kept[j] = true;
      else items.push_back({{"previous", m}});
    }
    // A weigh-in of N left without a partner is new or changed. The items of a deletion can
    // express removals alone, so both lists are then sent whole.
    whole = whole_lists || std::find(kept.begin(), kept.end(), false) != kept.end();
  } else {
    // Without a deletion the positions still match: an index past the end of P is an added
    // weigh-in, and a difference at the same index is a changed one that needs both versions.
    for (size_t i = 0; i < nm.size(); ++i)
      if (i >= pm.size()) items.push_back({{"session", nm[i]}});
      else if (nm[i] != pm[i]) items.push_back({{"session", nm[i]}, {"previous", pm[i]}});
  }
  // When the lists go whole, the items are dropped and the two measurements members stay where
  // they are, in session and previous.
  if (!whole) {
    changes["measurements"] = items;
    session.erase("measurements");
    previous.erase("measurements");
  }
  changes["session"] = session;
  changes["previous"] = previous;
  return changes;
}

Result<bool> save_in(Form form, const std::filesystem::path& dir, const Json& n, const Json& p) {
  // The full form hands over both sessions as they are; the other two are turned into changes
  // first, so one test body covers all three.
  if (form == Form::full) return save_session_files(dir, n, p);
  return save_session_changes(dir, change_form(n, p, form == Form::whole_lists));
}

bool no_temporary_folder(const std::filesystem::path& dir) {
  // A deletion moves its files into a folder directly under the dataset, so looking at the top
  // level is enough.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().substr(0, 4) == ".tmp") return false;
  return true;
}

// A dataset with one profile and one weigh-in on disk, and the session the page loaded from it.
struct Stored {
  TempDataset ds;
  Json session = empty_session();
  // Each file is written from the very value in the session, so the session is a true previous
  // version of the disk until a test changes one of them.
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
  // Saves n with the current session as the previous version. A test that wants another previous
  // version changes session beforehand.
  Result<bool> save(const Json& n, Form form = Form::full) { return save_in(form, ds.dir(), n, session); }
};

TEST(SaveSession, EveryConflictAnswersItsKeyAndChangesNothing) {
  struct Case {
    const char* why;
    // May change the disk and the previous version through Stored, and the session to be saved
    // through the second argument.
    std::function<void(Stored&, Json&)> setup;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"changed profile whose file vanished",
       [](Stored& s, Json& n) {
         // The record must change as well as its file vanish; the conflict comes from a changed
         // record that finds nothing to replace.
         std::filesystem::remove(s.ds.dir() / profile_file);
         n["profiles"][0] = profile("Anne", "2024-06-01T00:00:00.000Z");
       },
       "uvo-i18n:diagnostic.aFileHasBeenModifiedReload"},
      {"profile changed by another writer with a later time",
       [](Stored& s, Json& n) {
         // Three versions: the loaded one, the other writer's of July and the page's of June. The
         // file is the later of the two changes, so the page may not replace it.
         s.ds.write_json(profile_file, profile("Annie", "2024-07-01T00:00:00.000Z"));
         n["profiles"][0] = profile("Anne", "2024-06-01T00:00:00.000Z");
       },
       "uvo-i18n:diagnostic.aFileHasBeenModifiedReload"},
      {"new profile whose file exists with a later record",
       [](Stored& s, Json& n) {
         // Emptying the previous list makes the profile new to this save, while its file from the
         // constructor is still on disk with a later time than April.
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
         // The disk holds neither the old weigh-in nor the new one, so the save cannot tell what
         // became of it.
         std::filesystem::remove(s.ds.dir() / weigh_in_file("2024-05-01T06-07-08.123Z"));
         n["measurements"][0]["weight"] = 71.0;
       },
       "uvo-i18n:diagnostic.weighInChanged"},
      {"manual weigh-in at an occupied path",
       [](Stored&, Json& n) {
         // Received at the same instant as the stored weigh-in, so it has the same path. A manual
         // one is refused there, whereas the append test below saves with a second weigh-in for a
         // taken path and no error.
         Json m = weigh_in(numbered_uuid(2), "2024-05-01T06:07:08.123Z", 72.0);
         m["device"] = {{"source", "manual"}};
         n["measurements"].push_back(m);
       },
       "uvo-i18n:diagnostic.aFileHasBeenModifiedReload"},
      {"weigh-in whose path breaks the rules",
       [](Stored&, Json& n) {
         // There is no profile uuid to name the folder, just a name that ends in a space.
         n["measurements"].push_back({{"uuid", numbered_uuid(3)}, {"receivedAt", "2024-05-02T00:00:00Z"},
                                      {"profile", {{"name", "Jo "}}}});
       },
       "uvo-i18n:diagnostic.invalidWeighInPath"},
      {"weigh-in without a date",
       [](Stored&, Json& n) { n["measurements"].push_back({{"uuid", numbered_uuid(3)}}); },
       "uvo-i18n:diagnostic.missingWeighInDate"},
      {"notification changed by another writer",
       [](Stored& s, Json& n) {
         // The file now differs from the loaded text a and from the page's text c, so replacing it
         // would lose b.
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
         // The preset is 5 in the previous session, 9 on disk and 7 in the session saved; 9 is
         // later than 7, so the page loses. It has to be put into both sessions by hand, because n
         // was copied before this setup runs.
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
         // Both sides changed selectedProfile from the loaded value, and the time on disk,
         // September, is later than the page's August.
         s.ds.write_json("prefs/global.json", {{"selectedProfile", "other"}, {"updatedAt", "2024-09-01T00:00:00.000Z"}});
         n["selectedProfile"] = "mine";
         n["updatedAt"] = "2024-08-01T00:00:00.000Z";
       },
       "uvo-i18n:diagnostic.aConfigurationHasBeenModifiedReload"},
      {"deletion that keeps a record the disk lacks",
       [](Stored& s, Json& n) {
         // Cléo is to be deleted and her file is in place. Béa is kept but has no file, so the
         // disk is not the state the page loaded and the deletion is refused before it removes
         // anything.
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
      // Copied before the setup, so what a case adds to s.session reaches the previous version
      // alone unless it is added to n too.
      Json n = s.session;
      c.setup(s, n);
      // A notification change rides along, so the undo of notification files is checked as well.
      if (c.expected != "uvo-i18n:diagnostic.theNotificationHasChangedReloadThe")
        n["notifications"].push_back({{"id", "a1b2c3d4-0000-4000-8000-000000000002"}, {"date", 5}});
      // Taken after the setup, so it holds the case's own changes to the disk. The journal files
      // are in it too, so a refused save may not leave an entry either.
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
  // A successful save answers whether it changed anything; false means that nothing was written.
  EXPECT_FALSE(*same);

  // A rename rewrites the profile in place; its weigh-ins stay where they are.
  Json n = s.session;
  n["profiles"][0] = profile("Annie", "2024-06-01T00:00:00.000Z");
  // Preferences are filed under the profile's name and not its uuid, so the rename has to create
  // one file and delete the other.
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
  // The order matters to whoever replays the journal: the profile first, then the new preferences,
  // and the old ones deleted last, once their replacement exists.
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
  // Its path is the one the weigh-in above has just taken. The first keeps the file, with 70.5,
  // and this one is passed over without an error.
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
  // Three entries from the rename, one for the weigh-in that was written and one for the three
  // notifications together.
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
  // A changed profile is what brings the move about: its file is found under the older name and
  // goes to the uuid. The device has an older name too, but it is equal in both sessions.
  n["profiles"][0]["height"] = 170;
  n["profiles"][0]["updatedAt"] = "2024-06-01T00:00:00.000Z";
  ASSERT_TRUE(save_session_files(ds.dir(), n, p).ok());
  EXPECT_FALSE(ds.exists("profiles/profil-Anne.json"));
  EXPECT_EQ(ds.read_json(profile_file)["height"], 170);
  EXPECT_TRUE(ds.exists("devices/AABBCCDDEEFF.json"));  // devices did not change
  const auto journal = ds.journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["type"], "batch");
  // The new file is created before the old one is deleted, and the entry carries the whole new
  // record, not just the changed members.
  EXPECT_EQ(journal[0]["data"][0], Json({{"type", "create"}, {"path", profile_file}, {"value", n["profiles"][0]}}));
  EXPECT_EQ(journal[0]["data"][1], Json({{"type", "delete"}, {"path", "profiles/profil-Anne.json"}}));
}

const std::string other_profile = numbered_uuid(7);
const std::string first_stem = "2024-05-01T06-07-08.123Z";

// The stored dataset with two more weigh-ins of Anne and one of Béa, and Anne's preferences.
struct Family : Stored {
  // The base constructor runs first, so Anne's weigh-ins have the positions 0, 1 and 2 and Béa's
  // is 3. The cases below pick weigh-ins by these numbers.
  Family() {
    session["profiles"].push_back(profile("Béa", "2024-05-01T06:00:00.000Z", other_profile));
    session["measurements"].push_back(weigh_in(numbered_uuid(2), "2024-05-02T06:00:00.000Z", 70.5));
    session["measurements"].push_back(weigh_in(numbered_uuid(3), "2024-05-03T06:00:00.000Z", 70.2));
    session["measurements"].push_back(weigh_in(numbered_uuid(4), "2024-05-02T07:00:00.000Z", 60.0, other_profile));
    session["profilePreferences"] = {{"Anne", {{"unit", "kg"}}}};
    ds.write_json(std::string("profiles/") + other_profile + ".json", session["profiles"][1]);
    ds.write_json(weigh_in_file("2024-05-02T06-00-00.000Z"), session["measurements"][1]);
    ds.write_json(weigh_in_file("2024-05-03T06-00-00.000Z"), session["measurements"][2]);
    ds.write_json("measures/" + other_profile + "/2024-05-02T07-00-00.000Z.json", session["measurements"][3]);
    ds.write_json("prefs/profil-Anne.json", {{"unit", "kg"}});
  }
};

// The numbers in gone are positions in the list as it came in; removing one does not shift the
// others.
Json without_weigh_ins(Json n, std::initializer_list<size_t> gone) {
  Json kept = Json::array();
  for (size_t i = 0; i < n["measurements"].size(); ++i)
    if (std::find(gone.begin(), gone.end(), i) == gone.end()) kept.push_back(n["measurements"][i]);
  n["measurements"] = kept;
  return n;
}

// Anne deleted with her weigh-ins and preferences, as the page deletes a profile.
Json without_anne(Json n) {
  n = without_weigh_ins(n, {0, 1, 2});
  // Anne is the first profile, from the base constructor, so position 0 is hers.
  n["profiles"].erase(0);
  n["profilePreferences"] = Json::object();
  return n;
}

// Moves a stored file, as an older layout or an earlier change of the record left it.
void store_elsewhere(Stored& s, const std::string& from, const std::string& to) {
  // Renames on disk without telling the session, so the save has to find the record somewhere
  // other than its usual path.
  std::filesystem::create_directories((s.ds.dir() / to).parent_path());
  std::filesystem::rename(s.ds.dir() / from, s.ds.dir() / to);
}

TEST(SaveSession, ADeletionMovesItsFilesAsideInOneTransactionOrPutsThemAllBack) {
  struct Case {
    const char* why;
    std::function<void(Stored&)> setup;
    std::function<Json(const Json&)> change;
    // One deleted file gives a plain delete entry, several give one batch.
    std::string type;
    // In the order the journal must list them, which follows the files and not the session: Béa's
    // weigh-in, at position 3, is expected before Anne's at 0.
    std::vector<std::string> deleted;
    bool pruned;  // the weigh-in folder of the profile removed too
  };
  const std::string anne = weigh_in_file(first_stem);
  const std::string second = weigh_in_file("2024-05-02T06-00-00.000Z");
  const std::string third = weigh_in_file("2024-05-03T06-00-00.000Z");
  const std::vector<Case> cases = {
      {"one weigh-in", [](Stored&) {}, [](const Json& p) { return without_weigh_ins(p, {1}); }, "delete", {second}, false},
      {"two weigh-ins, in the order of their files", [](Stored&) {},
       [](const Json& p) { return without_weigh_ins(p, {0, 3}); }, "batch",
       {"measures/" + other_profile + "/2024-05-02T07-00-00.000Z.json", anne}, false},
      {"a profile with its weigh-ins and preferences", [](Stored&) {}, without_anne, "batch",
       {profile_file, anne, second, third, "prefs/profil-Anne.json"}, true},
      {"a weigh-in kept in the folder of its profile's name, as an older layout did",
       [](Stored& s) { store_elsewhere(s, weigh_in_file(first_stem), "measures/anne/" + first_stem + ".json"); },
       [](const Json& p) { return without_weigh_ins(p, {0}); }, "delete", {"measures/anne/" + first_stem + ".json"}, false},
      {"a weigh-in kept in another profile's folder, its profile changed since",
       [](Stored& s) { store_elsewhere(s, weigh_in_file(first_stem), "measures/" + other_profile + "/" + first_stem + ".json"); },
       [](const Json& p) { return without_weigh_ins(p, {0}); }, "delete",
       {"measures/" + other_profile + "/" + first_stem + ".json"}, false},
      {"a weigh-in kept under its former time, its time changed since",
       [](Stored& s) { store_elsewhere(s, weigh_in_file(first_stem), weigh_in_file("2024-04-30T00-00-00.000Z")); },
       [](const Json& p) { return without_weigh_ins(p, {0}); }, "delete", {weigh_in_file("2024-04-30T00-00-00.000Z")}, false},
      {"two weigh-ins of the same contents, one file each",
       [second](Stored& s) {
         // Makes the first two weigh-ins identical in the session and gives the second file the
         // same contents. Each of the two must claim a file of its own; matching both to the first
         // would leave one behind.
         s.session["measurements"][1] = s.session["measurements"][0];
         s.ds.write_json(second, s.session["measurements"][0]);
       },
       [](const Json& p) { return without_weigh_ins(p, {0, 1}); }, "batch", {anne, second}, false},
  };
  for (const Form form : deletion_forms) {
    for (const auto& c : cases) {
      for (const bool journal_fails : {false, true}) {
        SCOPED_TRACE(std::string(c.why) + ", " + name_of(form) + (journal_fails ? ", the journal unwritable" : ""));
        Family s;
        c.setup(s);
        // A folder standing where the journal's index file belongs makes recording the transaction
        // fail, after the files were moved aside. The save must then put them back.
        if (journal_fails) std::filesystem::create_directories(s.ds.dir() / "transactions.index");
        const auto before = s.ds.files();
        auto r = s.save(c.change(s.session), form);
        // Checked for both outcomes: after success the moved files are gone for good, after a
        // failure they are back in place.
        EXPECT_TRUE(no_temporary_folder(s.ds.dir()));
        if (journal_fails) {
          EXPECT_FALSE(r.ok());
          EXPECT_EQ(s.ds.files(), before);
          continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_TRUE(*r);
        const auto after = s.ds.files();
        for (const auto& [path, text] : before) {
          const bool deleted = std::find(c.deleted.begin(), c.deleted.end(), path) != c.deleted.end();
          // True for a file that is still there with the same text. It must be false exactly for
          // those listed as deleted, so a file lost by mistake and one left by mistake both show.
          EXPECT_EQ(after.count(path) ? after.at(path) == text : false, !deleted) << path;
        }
        auto journal = s.ds.journal();
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0]["type"], c.type);
        std::vector<std::string> journaled;
        // A delete entry holds its path directly, a batch holds a list of operations. Both are
        // brought into one list, so the comparison below checks the paths and their order alike.
        if (c.type == "delete") journaled.push_back(journal[0]["data"]["path"]);
        for (const auto& op : c.type == "batch" ? journal[0]["data"] : Json::array()) {
          EXPECT_EQ(op["type"], "delete");
          journaled.push_back(op["path"]);
        }
        EXPECT_EQ(journaled, c.deleted);
        // The folder goes when its last weigh-in does. In the other cases at least one of Anne's
        // files remains there.
        EXPECT_EQ(std::filesystem::exists(s.ds.dir() / "measures" / profile_id), !c.pruned);
      }
    }
  }
}

TEST(SaveSession, ADeletionThatMeetsAChangedFileIsAConflictAndDeletesNothing) {
  struct Case {
    const char* why;
    std::function<void(Stored&)> setup;
    std::function<Json(const Json&)> change;
    // The forms that must refuse the case. The remaining ones must save it, because they check
    // less or search further.
    std::vector<Form> conflicting;
  };
  const std::vector<Form> every = {Form::full, Form::changes, Form::whole_lists};
  const std::vector<Form> whole = {Form::full, Form::whole_lists};
  // A weigh-in of Anne's that the session has not seen. Deleting her profile would leave it behind
  // without an owner or remove it unseen, so the deletion is refused.
  const Json later = weigh_in(numbered_uuid(9), "2024-05-04T06:00:00.000Z", 69.0);
  const std::vector<Case> cases = {
      {"the weigh-in's file changed by another writer",
       [](Stored& s) { s.ds.write_json(weigh_in_file("2024-05-02T06-00-00.000Z"), weigh_in(numbered_uuid(2), "2024-05-02T06:00:00.000Z", 75.0)); },
       [](const Json& p) { return without_weigh_ins(p, {1}); }, every},
      {"the weigh-in's file gone",
       [](Stored& s) { std::filesystem::remove(s.ds.dir() / weigh_in_file("2024-05-02T06-00-00.000Z")); },
       [](const Json& p) { return without_weigh_ins(p, {1, 2}); }, every},
      {"a weigh-in of the profile changed by another writer",
       [](Stored& s) { s.ds.write_json(weigh_in_file("2024-05-03T06-00-00.000Z"), weigh_in(numbered_uuid(3), "2024-05-03T06:00:00.000Z", 75.0)); },
       without_anne, every},
      {"the profile's file changed by another writer",
       [](Stored& s) { s.ds.write_json(profile_file, profile("Anne", "2024-09-01T00:00:00.000Z")); }, without_anne, every},
      {"a weigh-in of the profile that arrived from another device",
       [later](Stored& s) { s.ds.write_json(weigh_in_file("2024-05-04T06-00-00.000Z"), later); }, without_anne, every},
      // The whole lists check every stored weigh-in; the change form only those it removes.
      {"another profile's weigh-in that arrived from another device",
       [later](Stored& s) {
         // The same unseen weigh-in given to Béa, who is not being deleted. It has no bearing on
         // the one weigh-in removed, which is why the change form lets it pass.
         Json theirs = later;
         theirs["profile"]["uuid"] = other_profile;
         s.ds.write_json("measures/" + other_profile + "/2024-05-04T06-00-00.000Z.json", theirs);
       },
       [](const Json& p) { return without_weigh_ins(p, {1}); }, whole},
      // A file is looked for where its record leads, not through the whole history.
      {"a weigh-in stored under another name in a folder its record does not name",
       [](Stored& s) { store_elsewhere(s, weigh_in_file(first_stem), "measures/" + other_profile + "/old.json"); },
       [](const Json& p) { return without_weigh_ins(p, {0}); }, {Form::changes}},
  };
  for (const Form form : deletion_forms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.why) + ", " + name_of(form));
      Family s;
      c.setup(s);
      Json n = c.change(s.session);
      // An added notification rides along, so a refused deletion also has to take back what was
      // done for the notifications.
      n["notifications"].push_back({{"id", "a1b2c3d4-0000-4000-8000-000000000002"}, {"date", 5}});
      const auto before = s.ds.files();
      auto r = s.save(n, form);
      // Success is required here and the files are not compared, since the save has rightly
      // changed them.
      if (std::find(c.conflicting.begin(), c.conflicting.end(), form) == c.conflicting.end()) {
        EXPECT_TRUE(r.ok()) << r.error();
        continue;
      }
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "uvo-i18n:diagnostic.theDataHasChangedReloadThe");
      EXPECT_EQ(s.ds.files(), before);
      EXPECT_TRUE(no_temporary_folder(s.ds.dir()));
    }
  }
}

// The change form reads the files it removes and no other weigh-in: one that cannot be read
// elsewhere in the history is no obstacle, where the whole lists meet it.
TEST(SaveSession, ADeletionInTheChangeFormReadsOnlyTheWeighInsItRemoves) {
  for (const Form form : deletion_forms) {
    // One weigh-in first, then a whole profile: even then the change form has no need to look into
    // another profile's folder.
    for (const auto& change : {std::function<Json(const Json&)>([](const Json& p) { return without_weigh_ins(p, {1}); }),
                               std::function<Json(const Json&)>(without_anne)}) {
      SCOPED_TRACE(name_of(form));
      Family s;
      // Lies in Béa's folder, while both changes delete from Anne's alone.
      const std::string broken = "measures/" + other_profile + "/2024-05-09T06-00-00.000Z.json";
      s.ds.write(broken, "{");
      auto r = s.save(change(s.session), form);
      if (form == Form::changes) {
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(s.ds.journal().size(), 1u);
      } else {
        ASSERT_FALSE(r.ok());
        // The whole lists read each stored weigh-in, so they stop at this one and name it at the
        // start of the error.
        EXPECT_EQ(r.error().rfind(broken + " \xC2\xB7 ", 0), 0u) << r.error();
      }
    }
  }
}

// Runs a save once for every step it takes, failing that step; answers the steps counted.
template <class Check, size_t forms>
void fail_each_step(const Form (&in)[forms], const std::function<void(Stored&)>& setup,
                    const std::function<Json(const Json&)>& change, Check check) {
  for (const Form form : in) {
    // Each round starts from a new dataset and fails one step later than the last. The number of
    // steps need not be known: a save that takes 12 steps ends the loop in round 13.
    for (std::uint64_t n = 1;; ++n) {
      Stored s;
      setup(s);
      const Json next = change(s.session);
      const auto before = s.ds.files();
      // Armed after the setup and the snapshot, so that just the steps of the save are counted and
      // failed.
      faults::arm(faults::Action::fail, n);
      auto r = s.save(next, form);
      const auto taken = faults::steps_taken();
      // Must come before the check, whose own work on the files, such as a recovery, would
      // otherwise run into the fault.
      faults::disarm();
      SCOPED_TRACE("failing step " + std::to_string(n) + ", " + name_of(form));
      check(s, before, r);
      // The save ended before reaching step n, so this round ran without a fault and no later step
      // is left to try. The check has seen this round too, which covers plain success.
      if (taken < n) break;
    }
  }
}

TEST(SaveSession, AFailingStepUndoesTheChangeWhoseEntryWasNotRecorded) {
  fail_each_step(
      both_forms,
      [](Stored&) {},
      [](const Json& p) {
        Json n = p;
        n["measurements"].push_back(weigh_in(numbered_uuid(2), "2024-05-02T06:00:00.000Z", 70.5));
        return n;
      },
      [](Stored& s, const auto& before, const Result<bool>& r) {
        // A fault may strike a step the save can do without, so success is allowed here, but then
        // the weigh-in and its entry must both be there. On failure neither may remain.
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
      deletion_forms,
      [](Stored& s) {
        // A second weigh-in, so that a fault can fall between two moves, when one file is already
        // aside and the other is not.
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
        // Once the save reports failure, each file must be back with its contents, whether the
        // fault struck while moving, while journaling or in between.
        if (!r.ok()) {
          EXPECT_EQ(s.ds.files(), before) << r.error();
          return;
        }
        // Clearing up after the recorded transaction may fail; the next opening finishes it.
        ASSERT_TRUE(recover_deletion_saves(s.ds.dir()).ok());
        // After recovery just the journal, the notification and the global preferences may remain;
        // a profile or weigh-in file here would mean that a recorded deletion was undone.
        for (const auto& [path, text] : s.ds.files())
          EXPECT_TRUE(path.rfind("transactions", 0) == 0 || path.rfind("notifications/", 0) == 0 ||
                      path == "prefs/global.json")
              << path;
        EXPECT_EQ(s.ds.journal().size(), 1u);
      });
}

// Two faults at once: the journal cannot be written, which starts the rollback, and one rename of
// the rollback fails too. The save has to say where the stranded file is, and the next opening has
// to bring it home.
TEST(SaveSession, AnIncompleteRollbackSaysSoAndTheNextOpeningPutsTheFileBack) {
  for (const Form form : deletion_forms) {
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
      // A second dataset with the same contents takes the trial run, which leaves the one under
      // test untouched.
      Stored probe;
      probe.session = s.session;
      probe.ds.write_json(weigh_in_file("2024-05-02T06-00-00.000Z"), s.session["measurements"][1]);
      std::filesystem::create_directories(probe.ds.dir() / "transactions.index");
      // Counts renames alone, and the step to fail is so far off that none does. The save still
      // fails, because of the journal.
      faults::arm(faults::Action::fail, UINT64_MAX, static_cast<unsigned>(faults::Step::rename));
      ASSERT_FALSE(probe.save(n, form).ok());
      renames = faults::steps_taken();
      faults::disarm();
    }
    const auto before = s.ds.files();
    // Hits the next to last rename, the first of the two that put files back: if the trial counted
    // 4, the third fails. The last must still be tried.
    faults::arm(faults::Action::fail, renames - 1, static_cast<unsigned>(faults::Step::rename));
    auto r = s.save(n, form);
    faults::disarm();
    ASSERT_FALSE(r.ok());
    const std::string marker = "\nuvo-i18n:diagnostic.incompleteRollback \xC2\xB7 ";
    const auto at = r.error().find(marker);
    ASSERT_NE(at, std::string::npos) << r.error();
    // The folder's path follows the last separator, whose space, two-byte dot and space make the 4
    // bytes skipped.
    const std::string tmp = r.error().substr(r.error().rfind(" \xC2\xB7 ") + 4);
    // The files are numbered from 0 in the folder, so 1 is the second weigh-in. It is the one left
    // behind, while the first is back in place: the rollback runs from the last file moved to the
    // first and goes on after a failure.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(tmp) / "1"));
    EXPECT_TRUE(s.ds.exists(weigh_in_file("2024-05-01T06-07-08.123Z")));
    EXPECT_FALSE(s.ds.exists(weigh_in_file("2024-05-02T06-00-00.000Z")));
    EXPECT_TRUE(s.ds.journal().empty());

    ASSERT_TRUE(recover_deletion_saves(s.ds.dir()).ok());
    EXPECT_FALSE(std::filesystem::exists(tmp));
    // The journal holds no entry for this deletion, so recovery takes it as not done and restores
    // the file instead of clearing it away.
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
    // The profile's conflict has to stop a save that also changes two notifications. Undoing those
    // means restoring the old text of the first and removing the file of the second.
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
