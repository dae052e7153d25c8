/*
 * Supplies fixed data for saves, imports and integrations that get interrupted. write_crash_base
 * puts a small dataset on disk and returns the session that matches it, and crash_scenario derives
 * the next session from such a stored one. The import files and incoming transactions are built
 * separately, but the transactions name paths that write_crash_base creates. Ids and times are
 * constants, so separate processes build the same data.
 */
#pragma once

#include <string>
#include <vector>

#include "common/data_file.hh"

#include "support/dataset_fixture.hh"

// The saves that the crash tests cut short, shared by the test and its child program.
namespace uvo::testing {

// The two ends of one save: the session as stored and the session to be saved over it.
struct CrashScenario {
  Json previous;
  Json next;
};

inline const char* second_profile = "a0000000-0000-4000-8000-00000000000b";
// Shared because write_crash_base stores this notification and the batch in
// crash_incoming_transactions deletes it by path.
inline const char* first_notification = "a1b2c3d4-0000-4000-8000-000000000001";

// Writes the stored dataset of every scenario into `dir`.
inline Json write_crash_base(const fs::path& dir) {
  Json s = empty_session();
  s["profiles"].push_back(profile("Anne"));
  s["measurements"].push_back(weigh_in(numbered_uuid(1), "2024-05-01T06:07:08.123Z", 70.0));
  s["measurements"].push_back(weigh_in(numbered_uuid(2), "2024-05-02T06:07:08.123Z", 70.2));
  s["notifications"].push_back({{"id", first_notification}, {"date", "2024-05-01T06:07:08.123Z"}, {"text", "a"}});
  s["profilePreferences"] = {{"Anne", {{"unit", "kg"}}}};
  s["selectedProfile"] = profile_id;
  s["updatedAt"] = "2024-05-02T06:07:08.123Z";
  // Files are written directly, without a save, so no journal arises here. The paths are spelled
  // out by hand and must stay in step with s: a weigh-in at 06:07:08.123Z goes into a file whose
  // name has 06-07-08.123Z.
  auto put = [&](const std::string& rel, const Json& v) { test::write_text(dir / rel, v.dump(2) + "\n"); };
  put(std::string("profiles/") + profile_id + ".json", s["profiles"][0]);
  put(std::string("measures/") + profile_id + "/2024-05-01T06-07-08.123Z.json", s["measurements"][0]);
  put(std::string("measures/") + profile_id + "/2024-05-02T06-07-08.123Z.json", s["measurements"][1]);
  put(std::string("notifications/") + first_notification + ".json", s["notifications"][0]);
  put("prefs/profil-Anne.json", s["profilePreferences"]["Anne"]);
  put("prefs/global.json", {{"selectedProfile", profile_id}, {"updatedAt", "2024-05-02T06:07:08.123Z"}});
  return s;
}

// Only "delete" selects the removal; any other name gives the edit, which mixes additions with
// changes to existing records. The edit touches measurements[0] and notifications[0], so stored
// needs at least one of each, as the session from write_crash_base has.
inline CrashScenario crash_scenario(const std::string& name, const Json& stored) {
  Json n = stored;
  if (name == "delete") {
    // The notification stays, so this save removes some kinds of record and keeps another.
    n["profiles"] = Json::array();
    n["measurements"] = Json::array();
    n["profilePreferences"] = Json::object();
    n["selectedProfile"] = nullptr;
    n["updatedAt"] = "2024-06-01T00:00:00.000Z";
  } else {
    n["profiles"].push_back(profile("Béa", "2024-06-01T00:00:00.000Z", second_profile));
    n["measurements"].push_back(weigh_in(numbered_uuid(3), "2024-06-01T06:00:00.000Z", 70.4));
    n["measurements"][0]["note"] = "edited";
    n["notifications"][0]["text"] = "b";
    n["notifications"].push_back({{"id", "a1b2c3d4-0000-4000-8000-000000000002"}, {"date", 5}});
    n["profilePreferences"]["Béa"] = {{"unit", "lb"}};
    n["viewPresets"]["measurements"].push_back(
        {{"id", "b1b2c3d4-0000-4000-8000-000000000001"}, {"name", "p"}, {"layout", Json::object()}});
    n["selectedProfile"] = second_profile;
    n["updatedAt"] = "2024-06-01T00:00:00.000Z";
  }
  return {stored, n};
}

inline const char* third_profile = "c0000000-0000-4000-8000-00000000000c";

// What the import scenario brings: records, preferences, a notification and another journal.
inline std::vector<DataFile> crash_import_files() {
  const std::string other = "d0000000-0000-4000-8000-00000000000d";
  const Json celine = profile("Céline", "2024-06-02T00:00:00.000Z", third_profile);
  const Json weighing = weigh_in(numbered_uuid(7), "2024-06-03T06:00:00.000Z", 61.5, third_profile);
  // The uuid in the file name has to equal the one in the transaction body below, since an import
  // refuses a mismatch.
  const std::string sent = "2024-06-01T00-00-00.000000Z-" + other + ".json";
  // The formatting varies on purpose of coverage: the profile starts with a UTF-8 byte order mark
  // and the weigh-in is indented by one space. The index lists two ids, but only the first has a
  // transaction file in this set.
  return {
      {std::string("profiles/") + third_profile + ".json", "\xEF\xBB\xBF" + celine.dump()},
      {std::string("measures/") + third_profile + "/2024-06-03T06-00-00.000Z.json", weighing.dump(1)},
      {"prefs/profil-Céline.json", R"({"unit": "lb"})"},
      {"notifications/a1b2c3d4-0000-4000-8000-000000000009.json", R"({"id": "a1b2c3d4-0000-4000-8000-000000000009", "date": 7})"},
      {"transactions/" + sent,
       Json({{"uuid", other}, {"type", "delete"}, {"data", {{"path", "devices/x.json"}}}}).dump()},
      {"transactions.index", other + "\n" + numbered_uuid(8) + "\n"},
  };
}

// What the integration scenario receives from other devices.
inline std::vector<Json> crash_incoming_transactions() {
  // Builds the uuid and the file name from the same number so that they agree: n = 1 gives
  // numbered_uuid(101) in both. Adding 100 keeps these ids apart from those of the weigh-ins,
  // which use single digits.
  auto named = [](unsigned n, const std::string& time, Json t) {
    t["uuid"] = numbered_uuid(100 + n);
    t["name"] = time + "-" + numbered_uuid(100 + n) + ".json";
    return t;
  };
  const Json device = {{"uuid", device_id}, {"createdAt", "2024-07-01T00:00:00.000Z"}, {"bluetooth", {{"address", "A4:C1:38:12:AB:34"}}}};
  // The transactions are listed in time order and cover an update, a batch and a create. In a
  // batch, data is an array whose items carry their own type and path, and a delete item has no
  // value.
  return {
      named(1, "2024-07-01T00-00-00.000000Z",
            {{"type", "update"},
             {"data", {{"path", std::string("profiles/") + profile_id + ".json"},
                       {"value", profile("Anne-Marie", "2024-07-01T00:00:00.000Z")}}}}),
      named(2, "2024-07-02T00-00-00.000000Z",
            {{"type", "batch"},
             {"data", {{{"type", "create"}, {"path", std::string("devices/") + device_id + ".json"}, {"value", device}},
                       {{"type", "delete"}, {"path", std::string("notifications/") + first_notification + ".json"}}}}}),
      named(3, "2024-07-03T00-00-00.000000Z",
            {{"type", "create"},
             {"data", {{"path", std::string("measures/") + profile_id + "/2024-07-03T06-00-00.000Z.json"},
                       {"value", weigh_in(numbered_uuid(9), "2024-07-03T06:00:00.000Z", 69.0)}}}}),
  };
}

}  // namespace uvo::testing
