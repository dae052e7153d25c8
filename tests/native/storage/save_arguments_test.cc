/*
 * Tests that save and integrate commands refuse malformed arguments with an exact message and
 * leave the dataset as it was. Each case starts from a saved and reloaded dataset, spoils one part
 * of the arguments, and compares the files before and after the call. A save takes either a whole
 * session with its previous version, or a set of changes that lists weigh-ins separately; both
 * forms are covered, as is mixing them.
 */
#include <gtest/gtest.h>

#include "storage/dataset_commands.hh"
#include "support/dataset_fixture.hh"

namespace uvo {
namespace {

using namespace uvo::testing;

// Shared by the saves, the loads and the integration below, so that all of them address the same
// data.
const Binding local{std::nullopt, std::nullopt};

// A dataset of two profiles with a weigh-in each, and the session as the load answers it.
struct TwoProfiles {
  // Has to stay ahead of env, which is built from its root: members are initialised in the order
  // of declaration and destroyed in reverse.
  TempDataset ds;
  DataDirEnv env{ds.root()};
  Json loaded;
  TwoProfiles() {
    Json n = empty_session();
    n["profiles"] = {profile("Anne"), profile("Béa", "2024-05-01T06:00:00.000Z", numbered_uuid(7))};
    // The second weigh-in carries the id of the second profile, numbered_uuid(7), so each profile
    // has one of its own.
    n["measurements"] = {weigh_in(numbered_uuid(1), "2024-05-01T06:07:08.123Z", 70.0),
                         weigh_in(numbered_uuid(2), "2024-05-01T07:07:08.123Z", 60.0, numbered_uuid(7))};
    n["notifications"] = {{{"id", numbered_uuid(3)}, {"date", "2024-05-01T06:07:08.123Z"}}};
    n["profilePreferences"] = {{"Anne", {{"theme", "dark"}}}};
    // A constructor cannot use the fatal ASSERT macros, which return from the function; EXPECT
    // records the failure and goes on.
    EXPECT_TRUE(save_session(n, empty_session(), local).ok());
    auto o = load_session(local);
    EXPECT_TRUE(o.ok()) << o.text();
    loaded = Json::parse(o.text());
  }
};

TEST(SaveArguments, AWrongKindIsRefusedBeforeAnythingIsWritten) {
  // The common ending of three messages below; what differs is the path of the argument in front
  // of it.
  const std::string profiles_x = R"(invalid type: string "x", expected a sequence)";
  struct Case {
    const char* why;
    // Fills keep with the spoiled value and returns pointers to session, previous and changes, in
    // that order, with null for an absent one. The pointers refer to loaded and keep, so a lambda
    // must not return the address of one of its own locals.
    std::function<SaveArguments(const Json& loaded, Json& keep)> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"profiles as a text", [](const Json& l, Json& k) { k = {{"profiles", "x"}}; return SaveArguments{&k, &l, nullptr}; },
       "invalid args `session.profiles` for command `save_session`: " + profiles_x},
      {"weigh-ins as a number",
       [](const Json& l, Json& k) { k = l, k["measurements"] = 5; return SaveArguments{&k, &l, nullptr}; },
       "invalid args `session.measurements` for command `save_session`: invalid type: integer `5`, expected a sequence"},
      {"the previous notifications as a map",
       [](const Json& l, Json& k) { k = l, k["notifications"] = Json::object(); return SaveArguments{&l, &k, nullptr}; },
       "invalid args `previous.notifications` for command `save_session`: invalid type: map, expected a sequence"},
      {"a device that is a text",
       [](const Json& l, Json& k) { k = l, k["devices"] = {"x"}; return SaveArguments{&k, &l, nullptr}; },
       "invalid args `session.devices[0]` for command `save_session`: invalid type: string \"x\", expected a map"},
      {"view presets of one view as a text",
       [](const Json& l, Json& k) { k = l, k["viewPresets"]["details"] = "x"; return SaveArguments{&k, &l, nullptr}; },
       "invalid args `session.viewPresets.details` for command `save_session`: " + profiles_x},
      {"preferences as a list",
       [](const Json& l, Json& k) { k = l, k["profilePreferences"] = Json::array(); return SaveArguments{&k, &l, nullptr}; },
       "invalid args `session.profilePreferences` for command `save_session`: invalid type: sequence, expected a map"},
      {"a session that is null",
       [](const Json& l, Json& k) { k = nullptr; return SaveArguments{&k, &l, nullptr}; },
       "invalid args `session` for command `save_session`: invalid type: null, expected a map"},
      {"no previous session", [](const Json& l, Json&) { return SaveArguments{&l, nullptr, nullptr}; },
       "invalid args `previous` for command `save_session`: command save_session missing required key previous"},
      {"changes with profiles as a text",
       [](const Json& l, Json& k) {
         // A local copy is fine here, because its value is copied into k before the lambda
         // returns. Weigh-ins are taken out, since changes carry them in their own list.
         Json previous = l;
         previous.erase("measurements");
         k = {{"session", {{"profiles", "x"}}}, {"previous", previous}};
         return SaveArguments{nullptr, nullptr, &k};
       },
       "invalid args `changes.session.profiles` for command `save_session`: " + profiles_x},
      {"changes that remove a profile and add a weigh-in",
       [](const Json& l, Json& k) {
         Json session = l, previous = l;
         // Takes the second profile out of the new session while previous still has it, which
         // makes this save a removal.
         session["profiles"].erase(1);
         session.erase("measurements");
         previous.erase("measurements");
         // The nested braces build a list holding one object. An item with `session` and no
         // `previous` stands for an added weigh-in, which may not accompany the removal of a
         // profile.
         k = {{"session", session}, {"previous", previous}, {"measurements", {{{"session", l["measurements"][0]}}}}};
         return SaveArguments{nullptr, nullptr, &k};
       },
       "invalid args `changes.measurements` for command `save_session`: a save that removes weigh-ins or a profile "
       "changes or adds none"},
      {"a weigh-in removed beside one changed",
       [](const Json& l, Json& k) {
         Json session = l;
         session.erase("measurements");
         Json changed = l["measurements"][1];
         changed["weight"] = 61.0;
         // Both sides hold the same session, so the weigh-in list alone decides. Its first item
         // has just `previous` and removes a weigh-in; the second has both versions and changes
         // one. The two together are refused.
         k = {{"session", session},
              {"previous", session},
              {"measurements", {{{"previous", l["measurements"][0]}}, {{"session", changed}, {"previous", l["measurements"][1]}}}}};
         return SaveArguments{nullptr, nullptr, &k};
       },
       "invalid args `changes.measurements` for command `save_session`: a save that removes weigh-ins or a profile "
       "changes or adds none"},
      {"a weigh-in item with neither version",
       [](const Json& l, Json& k) {
         Json session = l;
         session.erase("measurements");
         // The single item is an empty object, and the error points to it by its index, 0.
         k = {{"session", session}, {"previous", session}, {"measurements", {Json::object()}}};
         return SaveArguments{nullptr, nullptr, &k};
       },
       "invalid args `changes.measurements[0]` for command `save_session`: missing field `session`"},
      {"changes beside a session",
       [](const Json& l, Json& k) { k = {{"session", l}, {"previous", l}}; return SaveArguments{&l, nullptr, &k}; },
       "invalid args `session` for command `save_session`: comes either with `changes` or instead of it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh dataset for each case, so files left by one cannot hide or cause a failure in the
    // next.
    TwoProfiles t;
    const auto before = t.ds.files();
    // Declared out here because the arguments point into it: it must live until save_session has
    // returned.
    Json keep;
    auto o = save_session(c.args(t.loaded, keep), local);
    EXPECT_FALSE(o.ok());
    EXPECT_EQ(o.text(), c.expected);
    // Equal snapshots show that the refusal came before any file was added, changed or removed.
    EXPECT_EQ(t.ds.files(), before);
  }
}

TEST(SaveArguments, ATransactionThatIsNotAMapIsRefused) {
  TwoProfiles t;
  const auto before = t.ds.files();
  // The first entry is a map and the second is not. One bad entry refuses the whole call, and the
  // comparison below shows that nothing was stored for the first one either.
  auto o = integrate_transactions({Json::object(), Json("x")}, local);
  EXPECT_EQ(o.text(), "invalid args `transactions` for command `integrate_transactions`: invalid type: string \"x\", "
                      "expected a map");
  EXPECT_EQ(t.ds.files(), before);
}

}  // namespace
}  // namespace uvo
