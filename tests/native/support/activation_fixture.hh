#pragma once

#include <string>
#include <vector>

#include "common/data_file.hh"
#include "storage/json_form.hh"
#include "transactions/file_names.hh"
#include "support/crash_scenarios.hh"

// The data folders an account activation starts from, shared by the tests and their child program.
namespace uvo::testing {

inline const std::string account_id = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";
inline const std::string revision(64, 'e');

enum class Start { local, locked, account };

inline const char* start_name(Start s) { return s == Start::local ? "local" : s == Start::locked ? "locked" : "account"; }

inline Start start_named(const std::string& name) {
  return name == "local" ? Start::local : name == "locked" ? Start::locked : Start::account;
}

// The device's journal: one transaction still to send and one the server took.
inline const std::string pending_name = *transaction_file_name(1714543628000000LL, numbered_uuid(501));
inline const std::string sent_name = *transaction_file_name(1714543629000000LL, numbered_uuid(502));

inline void write_journal(const fs::path& dataset) {
  const std::string profile_path = std::string("profiles/") + profile_id + ".json";
  const Json pending{{"uuid", numbered_uuid(501)},
                     {"type", "create"},
                     {"data", {{"path", profile_path}, {"value", profile("Anne")}}}};
  const Json sent{{"uuid", numbered_uuid(502)},
                  {"type", "update"},
                  {"data", {{"path", "prefs/profil-Anne.json"}, {"value", {{"unit", "kg"}}}}}};
  test::write_text(dataset / "transactions" / pending_name, *json_file_text(pending));
  test::write_text(dataset / "transactions.sent" / sent_name, *json_file_text(sent));
  test::write_text(dataset / "transactions.index", numbered_uuid(501) + "\n" + numbered_uuid(502) + "\n");
}

// A dataset of the device: Anne's profile, two weigh-ins, a notification, preferences with a
// window placement an older version kept there, and the journal above.
inline void write_device_dataset(const fs::path& dataset) {
  write_crash_base(dataset);
  test::write_text(dataset / "prefs" / "global.json",
                   Json{{"selectedProfile", profile_id},
                        {"updatedAt", "2024-05-02T06:07:08.123Z"},
                        {"window", {{"maximized", true}, {"minimized", false}}}}
                           .dump(2) + "\n");
  write_journal(dataset);
}

inline void arrange_start(const fs::path& root, Start start) {
  switch (start) {
    case Start::local:
      test::write_text(root / "installation.json", R"({"datasetGeneration":3})");
      write_device_dataset(root / "local");
      break;
    case Start::locked:
      test::write_text(root / "installation.json", R"({"accountModeEnabled":true,"datasetGeneration":3})");
      break;
    case Start::account:
      test::write_text(root / "installation.json",
                       Json{{"activeAccountId", account_id}, {"datasetGeneration", 3}}.dump());
      write_device_dataset(root / "accounts" / account_id);
      break;
  }
}

// The account's dataset on the server: another person's profile and weigh-in.
inline std::vector<DataFile> server_files() {
  const Json bea = profile("Béa", "2024-06-01T00:00:00.000Z", second_profile);
  const Json weighing = weigh_in(numbered_uuid(7), "2024-06-01T06:00:00.000Z", 61.5, second_profile);
  return {{std::string("profiles/") + second_profile + ".json", *json_file_text(bea)},
          {std::string("measures/") + second_profile + "/2024-06-01T06-00-00.000Z.json", *json_file_text(weighing)}};
}

}  // namespace uvo::testing
