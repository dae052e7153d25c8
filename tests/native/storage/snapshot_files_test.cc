/*
 * Checks that a dataset survives export by collect_snapshot_files and import by
 * import_snapshot_files, that bad input is refused before anything is written, and that records
 * already held are not added twice. Content comes from fill, which saves a session into a
 * temporary folder. Imports are judged by their count or error and by comparing the folder's files
 * before and after, so a refused import must leave the journal alone too.
 */
#include <gtest/gtest.h>

#include "storage/session_files.hh"
#include "storage/snapshot_files.hh"
#include "support/dataset_fixture.hh"
#include "transactions/journal.hh"

namespace uvo {
namespace {

using namespace uvo::testing;

// A dataset saved through the program, with a journal, preferences and a notification.
void fill(const TempDataset& ds) {
  Json n = empty_session();
  n["profiles"].push_back(profile("Anne"));
  n["devices"].push_back({{"uuid", device_id}, {"bluetooth", {{"address", "AA:BB:CC:DD:EE:FF"}}}, {"createdAt", 1}});
  // Gives uuids 1 to 3, dates 2024-05-01 to 2024-05-03 and weights 70 to 72.
  // ImportMergesByIdentity relies on the first uuid and the first time.
  for (unsigned i = 0; i < 3; ++i)
    n["measurements"].push_back(weigh_in(numbered_uuid(i + 1), "2024-05-0" + std::to_string(i + 1) + "T06:00:00.000Z", 70 + i));
  n["notifications"].push_back({{"id", "a1b2c3d4-0000-4000-8000-000000000001"}, {"date", 5}});
  n["profilePreferences"] = {{"Anne", {{"unit", "kg"}}}};
  n["selectedProfile"] = profile_id;
  n["updatedAt"] = "2024-05-03T06:00:00.000Z";
  auto r = save_session_files(ds.dir(), n, empty_session());
  // ASSERT macros return from the enclosing function, so fill must return void, and a failure here
  // ends fill but not the calling test.
  ASSERT_TRUE(r.ok()) << r.error();
}

// rfind at position 0 matches only the start of a path, so transactions.index and everything under
// transactions/ drop out. An import adds journal entries of its own, which would make source and
// target differ.
std::map<std::string, std::string> data_files(const TempDataset& ds) {
  auto files = ds.files();
  std::map<std::string, std::string> out;
  for (auto& [path, text] : files)
    if (path.rfind("transactions", 0) != 0) out[path] = text;
  return out;
}

TEST(Snapshot, ExportImportReproducesADatasetAndItsOwnExportWritesNothing) {
  TempDataset source, target;
  fill(source);
  source.write("notes.txt", "not exported");
  auto exported = collect_snapshot_files(source.dir());
  ASSERT_TRUE(exported.ok()) << exported.error();
  for (const auto& f : *exported) EXPECT_NE(f.path, "notes.txt");

  auto count = import_snapshot_files(target.dir(), *exported);
  ASSERT_TRUE(count.ok()) << count.error();
  auto sourced = data_files(source);
  sourced.erase("notes.txt");
  EXPECT_EQ(data_files(target), sourced);
  // The source's journal joins the index; each written file gets its own entry besides.
  const auto source_ids = *read_transaction_index(source.dir());
  const auto target_ids = *read_transaction_index(target.dir());
  for (const auto& id : source_ids) EXPECT_TRUE(target_ids.count(id)) << id;
  // If the source journal had 2 entries and the target ends with 5, the import made 3, so the
  // index must hold the source's ids plus 3.
  EXPECT_EQ(target_ids.size(), source_ids.size() + target.journal().size() - source.journal().size());

  const auto before = target.files();
  auto again = import_snapshot_files(target.dir(), *collect_snapshot_files(target.dir()));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, 0u);
  // Compares the journal as well, so an import that added nothing but a journal entry would fail
  // here.
  EXPECT_EQ(target.files(), before);
}

TEST(Snapshot, ImportChecksEverythingBeforeTheFirstWrite) {
  const std::string profile_path = std::string("profiles/") + profile_id + ".json";
  const DataFile good{profile_path, profile("Anne").dump()};
  struct Case {
    std::vector<DataFile> files;
    std::string expected;
  } cases[] = {
      {{good, {"profiles/A.json", "{}"}}, "uvo-i18n:diagnostic.invalidDataPath \xC2\xB7 profiles/A.json"},
      {{good, {"../escape.json", "{}"}}, "uvo-i18n:diagnostic.invalidDataPath \xC2\xB7 ../escape.json"},
      {{good, {"PROFILES/x.json", "{}"}}, "uvo-i18n:diagnostic.invalidDataPath \xC2\xB7 PROFILES/x.json"},
      {{good, {"devices/x.JSON", "{}"}}, "uvo-i18n:diagnostic.invalidDataPath \xC2\xB7 devices/x.JSON"},
      {{good, {"devices/a.json", "{}"}, {"devices/A.json", "{}"}}, "Duplicate snapshot path."},
      {{good, {"prefs/global.json", "[]"}}, "uvo-i18n:diagnostic.expectedJsonObjectAtPath \xC2\xB7 prefs/global.json"},
      {{good, {"transactions.index", "0F8FAD5B-D9CB-469F-A165-70867728950E\n"}}, "uvo-i18n:diagnostic.invalidTransactionIndex"},
      {{good, {"transactions/2024-05-01T00-00-00.000000Z-" + numbered_uuid(1) + ".json", "{\"uuid\": \"" + numbered_uuid(2) + "\"}"}},
       "uvo-i18n:diagnostic.invalidTransactionUuid \xC2\xB7 2024-05-01T00-00-00.000000Z-" + numbered_uuid(1) + ".json"},
      {{good, {"measures/x/y.json", "{\"receivedAt\": \"yesterday\"}"}}, "uvo-i18n:diagnostic.invalidWeighInDate"},
      {{good, {"measures/x/y.json", "{\"receivedAt\": \"2024-05-01T00:00:00Z\", \"profile\": {\"name\": \"Jo \"}}"}},
       "Invalid measurement path: measures/x/y.json"},
      {{good, {"devices/a.json", "[]"}}, "uvo-i18n:diagnostic.expectedJsonObjectAtPath \xC2\xB7 devices/a.json"},
  };
  // Every case lists the good profile first, so an import that wrote files while still checking
  // would leave profile_path behind. A fresh dataset per case keeps the results apart.
  for (const auto& c : cases) {
    TempDataset ds;
    const auto before = ds.files();
    auto r = import_snapshot_files(ds.dir(), c.files);
    ASSERT_FALSE(r.ok()) << c.files.back().path;
    if (!c.expected.empty()) {
      EXPECT_EQ(r.error(), c.expected);
    }
    EXPECT_EQ(ds.files(), before) << c.files.back().path;
    EXPECT_FALSE(ds.exists(profile_path));
  }
}

TEST(Snapshot, ImportMergesByIdentity) {
  TempDataset ds;
  fill(ds);
  const auto before = ds.files();
  // The records match stored ones despite their differences: anne has a new uuid but Anne's name
  // in another case, the device a new uuid but the same address in lower case, and the first
  // weigh-in no uuid but the same moment, 06:00:00Z against 06:00:00.000Z.
  std::vector<DataFile> files = {
      {"profiles/" + numbered_uuid(50) + ".json", Json({{"uuid", numbered_uuid(50)}, {"name", "anne"}}).dump()},
      {"devices/other.json", Json({{"uuid", numbered_uuid(51)}, {"bluetooth", {{"address", "aa:bb:cc:dd:ee:ff"}}}}).dump()},
      {"measures/anne/x.json", Json({{"receivedAt", "2024-05-01T06:00:00Z"}, {"profile", {{"name", "Anne"}}}}).dump()},
      // Another day and another file, but the identifier of a weigh-in the dataset holds.
      {"measures/other/y.json", weigh_in(numbered_uuid(1), "2024-06-01T06:00:00.000Z", 99).dump()},
      {"prefs/global.json", "{}"},
  };
  auto r = import_snapshot_files(ds.dir(), files);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(ds.files(), before);

  // Identifiers are compared within a kind: a weigh-in may carry a device's.
  auto other = import_snapshot_files(ds.dir(), {{"measures/other/w.json", weigh_in(device_id, "2024-06-03T06:00:00.000Z", 97).dump()}});
  ASSERT_TRUE(other.ok()) << other.error();
  // The count covers the weigh-in file alone, not the journal entry that goes with it.
  EXPECT_EQ(*other, 1u);
}

}  // namespace
}  // namespace uvo
