/*
 * Checks, from tables of cases, what a save decides when the wanted contents, the contents last
 * loaded and the contents on disk disagree. The versions are small JSON objects whose updatedAt
 * settles which writer was later, and a null pointer stands for a version that does not exist. The
 * first two tests compare the action chosen for a file; the last compares the object that a
 * three-way merge of the global preferences gives.
 */
#include <gtest/gtest.h>

#include "storage/save_rules.hh"

namespace uvo::save_rules {
namespace {

// The w values differ, so no two of these are equal, and the times order them as old 10, other 15,
// new 20, later 30. When new_rec is saved, other is a foreign version it may replace and later is
// one it may not.
const Json old_rec = Json::parse(R"({"uuid": "u", "w": 1, "updatedAt": 10})");
const Json new_rec = Json::parse(R"({"uuid": "u", "w": 2, "updatedAt": 20})");
const Json other = Json::parse(R"({"uuid": "u", "w": 3, "updatedAt": 15})");
const Json later = Json::parse(R"({"uuid": "u", "w": 4, "updatedAt": 30})");

// R is new_rec in each row of the table, q the version it is compared with to see whether it
// changed, and d the file found for it. Comparing the path of d with t tells whether the file has
// to move: U.json against u.json stays in place, while profil-Anne.json moves even when its
// contents already equal R.
TEST(SaveRules, RecordRows) {
  const std::string t = "profiles/u.json";
  using A = RecordAction;
  struct Case {
    const Json* q;
    // Read together with d: a row without a file leaves both null, and then no RecordFile is built
    // from the null path.
    const char* d_path;
    const Json* d;
    A expected;
    const char* why;
  } cases[] = {
      {&old_rec, "profiles/u.json", &new_rec, A::nothing, "row 1: disk already holds R"},
      {&new_rec, nullptr, nullptr, A::nothing, "row 2: unchanged, no file"},
      {&new_rec, "profiles/u.json", &old_rec, A::nothing, "row 2: unchanged at its target"},
      {&old_rec, nullptr, nullptr, A::conflict, "row 3: changed record whose file vanished"},
      {nullptr, nullptr, nullptr, A::create, "row 4: new record"},
      {&old_rec, "profiles/u.json", &later, A::conflict, "row 5: another writer's later version"},
      {nullptr, "profiles/u.json", &later, A::conflict, "row 5: new record meets a later file"},
      {&old_rec, "profiles/u.json", &other, A::update_in_place, "row 6: another writer's older version"},
      {&old_rec, "profiles/u.json", &old_rec, A::update_in_place, "row 6: plain update"},
      {&old_rec, "profiles/U.json", &old_rec, A::update_in_place, "row 6: case-only difference"},
      {&old_rec, "profiles/profil-Anne.json", &old_rec, A::move, "row 6: older file name"},
      {&new_rec, "profiles/profil-Anne.json", &new_rec, A::move, "row 6: unchanged but misnamed"},
  };
  for (const auto& c : cases) {
    std::optional<RecordFile> d;
    if (c.d) d = RecordFile{c.d_path, c.d};
    EXPECT_EQ(decide_record(new_rec, c.q, d, t), c.expected) << c.why;
  }
  // Without updatedAt the record cannot show that it is later than the stored time 10, so the
  // answer is a conflict and not a replacement.
  const Json timeless = Json::parse(R"({"uuid": "u", "w": 9})");
  EXPECT_EQ(decide_record(timeless, nullptr, RecordFile{t, &old_rec}, t), A::conflict) << "no time cannot replace one";
}

TEST(SaveRules, NotificationPresetAndPreferenceRows) {
  using F = FileAction;
  struct Case {
    const Json *a, *b, *d;
    // The two answers differ where a file is written: a preset tells replacing from creating, a
    // notification has one write for both. A null a is a deletion, which removes the file when d
    // equals b, does nothing when d is gone, and conflicts when d is a third version.
    F notification, preset;
  } cases[] = {
      {&new_rec, &old_rec, &new_rec, F::nothing, F::nothing},
      {&new_rec, &old_rec, nullptr, F::conflict, F::conflict},
      {&new_rec, &old_rec, &old_rec, F::write, F::write_replace},
      {&new_rec, nullptr, nullptr, F::write, F::write_create},
      {&new_rec, nullptr, &other, F::write, F::write_replace},
      {&new_rec, &old_rec, &later, F::conflict, F::conflict},
      {nullptr, &old_rec, nullptr, F::nothing, F::nothing},
      {nullptr, &old_rec, &old_rec, F::remove, F::remove},
      {nullptr, &old_rec, &other, F::conflict, F::conflict},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_notification(c.a, c.b, c.d), c.notification);
    EXPECT_EQ(decide_preset(c.a, c.b, c.d), c.preset);
  }
  EXPECT_EQ(decide_profile_preferences(new_rec, nullptr, nullptr), F::write_create);
  EXPECT_EQ(decide_profile_preferences(new_rec, &old_rec, &new_rec), F::nothing);
  EXPECT_EQ(decide_profile_preferences(new_rec, nullptr, &later), F::conflict);
  // The saved version equals the previous one here, so a file of time 30 is left alone; with a
  // changed version, as on the next line, the same file is a conflict.
  EXPECT_EQ(decide_profile_preferences(new_rec, &new_rec, &later), F::nothing);
  EXPECT_EQ(decide_profile_preferences(new_rec, &old_rec, &later), F::conflict);
  EXPECT_EQ(decide_profile_preferences(new_rec, &old_rec, &other), F::write_replace);
  EXPECT_EQ(decide_profile_preferences(new_rec, &old_rec, &old_rec), F::write_replace);
}

TEST(SaveRules, GlobalPreferencesMerge) {
  // The base of each merge: a member counts as changed by the page where n differs from p, and by
  // another writer where c does. The dates come from n, so the last row loses the createdAt that c
  // had.
  const Json p = Json::parse(R"({"selectedProfile": "a", "addressFilter": "x", "updatedAt": 10, "createdAt": 1})");
  struct Case {
    const char* n;
    const char* c;
    const char* expected;  // the object written, "none", or the error
  } cases[] = {
      {R"({"selectedProfile": "b", "addressFilter": "x", "updatedAt": 20, "createdAt": 1})",
       R"({"selectedProfile": "a", "addressFilter": "x", "columns": [1], "other": 5, "updatedAt": 10})",
       R"({"selectedProfile": "b", "addressFilter": "x", "other": 5, "updatedAt": 20, "createdAt": 1})"},
      // another device changed addressFilter, the page selectedProfile: both survive
      {R"({"selectedProfile": "b", "addressFilter": "x", "updatedAt": 20})",
       R"({"selectedProfile": "a", "addressFilter": "y", "updatedAt": 15})",
       R"({"selectedProfile": "b", "addressFilter": "y", "updatedAt": 20})"},
      // both changed addressFilter: the page wins only with a later time
      {R"({"selectedProfile": "a", "addressFilter": "z", "updatedAt": 20})",
       R"({"selectedProfile": "a", "addressFilter": "y", "updatedAt": 25})",
       "uvo-i18n:diagnostic.aConfigurationHasBeenModifiedReload"},
      {R"({"selectedProfile": "a", "addressFilter": "z", "updatedAt": 30})",
       R"({"selectedProfile": "a", "addressFilter": "y", "updatedAt": 25})",
       R"({"selectedProfile": "a", "addressFilter": "z", "updatedAt": 30})"},
      {R"({"selectedProfile": "a", "addressFilter": "x", "updatedAt": 10, "createdAt": 1})",
       R"({"selectedProfile": "a", "addressFilter": "x", "updatedAt": 10, "createdAt": 1})", "none"},
      // only a later session time: the dates are stamped, columns dropped
      {R"({"selectedProfile": "a", "addressFilter": "x", "updatedAt": 11})",
       R"({"selectedProfile": "a", "addressFilter": "x", "updatedAt": 10, "createdAt": 1, "columns": []})",
       R"({"selectedProfile": "a", "addressFilter": "x", "updatedAt": 11})"},
  };
  for (const auto& c : cases) {
    auto r = merge_global_preferences(Json::parse(c.n), p, Json::parse(c.c));
    if (!r.ok()) {
      EXPECT_EQ(r.error(), c.expected) << c.n;
    } else if (!r->has_value()) {
      EXPECT_EQ(std::string("none"), c.expected) << c.n;
    } else {
      // Reached when there is an object to write. If the row expected an error or none, parsing
      // that text throws, which fails the test as well.
      EXPECT_TRUE(json_equal(**r, Json::parse(c.expected))) << c.n << " gave " << (*r)->dump();
    }
  }
}

}  // namespace
}  // namespace uvo::save_rules
