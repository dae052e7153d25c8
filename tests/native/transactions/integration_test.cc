/*
 * Checks how incoming transactions are merged into a dataset folder. The small builders shape the
 * transaction objects, and integrate passes them to integrate_transactions and returns its report:
 * "uuids" lists the transactions dealt with, "changed" tells whether data was altered. The tests
 * then compare the report with the files on disk, both the records and the journal folders. Within
 * a test the state builds up, as later calls meet what earlier ones stored.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "storage/json_form.hh"
#include "support/dataset_fixture.hh"
#include "transactions/integration.hh"
#include "transactions/journal.hh"

namespace uvo {
namespace {

using namespace uvo::testing;

// device_id has a constant initializer, so it is ready when this string is built at start-up.
const std::string device_file = std::string("devices/") + device_id + ".json";

// The transaction's own time exists only in its name, as in
// "2024-05-01T06-00-00.000000Z-00000001-0000-4000-8000-000000000001.json". The id in the name has
// to match "uuid", or the transaction is refused.
Json incoming(unsigned n, const std::string& time, Json data, const std::string& type) {
  const std::string id = numbered_uuid(n);
  return {{"uuid", id}, {"type", type}, {"data", std::move(data)}, {"name", time + "-" + id + ".json"}};
}

Json update(unsigned n, const std::string& time, const std::string& path, Json value, const char* type = "update") {
  return incoming(n, time, {{"path", path}, {"value", std::move(value)}}, type);
}

// A deletion carries no value; one that has a value is refused as malformed.
Json remove(unsigned n, const std::string& time, const std::string& path) {
  return incoming(n, time, {{"path", path}}, "delete");
}

Json integrate(const TempDataset& ds, const std::vector<Json>& list) {
  auto r = integrate_transactions(ds.dir(), list);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns one.
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : Json();
}

TEST(Integration, AppliesEachTransactionOnceAndReportsItOnce) {
  TempDataset ds;
  const Json t = update(1, "2024-05-01T06-00-00.000000Z", device_file, {{"name", "a"}, {"updatedAt", 10}}, "create");
  // The same transaction twice in one call is reported under a single id.
  Json r = integrate(ds, {t, t});
  EXPECT_EQ(r["uuids"], Json::array({numbered_uuid(1)}));
  EXPECT_TRUE(r["changed"]);
  EXPECT_EQ(ds.read_json(device_file)["name"], "a");
  EXPECT_TRUE(ds.exists("transactions.sent/" + t["name"].get<std::string>()));
  EXPECT_FALSE(ds.exists("transactions"));  // never uploaded again

  // Again in a later call: reported, not applied.
  ds.write_json(device_file, {{"name", "local edit"}});
  // The local edit has no time of its own, so any update would replace it. Only the stored
  // knowledge of the transaction keeps "local edit" from turning back into "a".
  r = integrate(ds, {t});
  EXPECT_EQ(r["uuids"], Json::array({numbered_uuid(1)}));
  EXPECT_FALSE(r["changed"]);
  EXPECT_EQ(ds.read_json(device_file)["name"], "local edit");
  EXPECT_EQ(read_transaction_index(ds.dir())->size(), 1u);

  // One of this device's own pending transactions is known by its file name.
  ASSERT_TRUE(record_transaction(ds.dir(), {{{"type", "delete"}, {"path", device_file}}}).ok());
  const Json mine = ds.journal()[0];
  // The folder holds just the one recorded transaction, so the loop ends with its name. The stored
  // document has no "name", which is why it is added to the copy below.
  std::string name;
  for (const auto& e : std::filesystem::directory_iterator(ds.dir() / "transactions")) name = e.path().filename().string();
  Json echoed = mine;
  echoed["name"] = name;
  r = integrate(ds, {echoed});
  EXPECT_EQ(r["uuids"], Json::array({mine["uuid"]}));
  // Recording the deletion did not remove the file, and its echo must not do so either: a known
  // transaction is reported but not carried out.
  EXPECT_TRUE(ds.exists(device_file));
}

TEST(Integration, RecordTimesAndDeletionsDecide) {
  TempDataset ds;
  ds.write_json(device_file, {{"name", "disk"}, {"updatedAt", "2024-05-01T00:00:00.000Z"}});
  struct Case {
    Json transaction;
    const char* expected_name;  // nullptr: the file is gone
    bool changed;
  };
  // The cases share one dataset and run in order, each starting from the file the one before left.
  // An equal time does not replace a record, while one millisecond more does. The deletion of case
  // 4 is dated May 3: it blocks case 5, whose record is from May 2, but not case 6, one
  // millisecond after it. Both names carry May 4, so the record's updatedAt decides, not the time
  // in the name.
  const std::vector<Case> cases = {
      {update(1, "2024-05-02T00-00-00.000000Z", device_file, {{"name", "same time"}, {"updatedAt", "2024-05-01T00:00:00.000Z"}}),
       "disk", false},
      {update(2, "2024-05-02T00-00-00.000000Z", device_file, {{"name", "later"}, {"updatedAt", "2024-05-01T00:00:00.001Z"}}),
       "later", true},
      {remove(3, "2024-04-30T00-00-00.000000Z", device_file), "later", false},
      {remove(4, "2024-05-03T00-00-00.000000Z", device_file), nullptr, true},
      // A recorded deletion blocks an older create, not a later one.
      {update(5, "2024-05-04T00-00-00.000000Z", device_file, {{"name", "old create"}, {"updatedAt", "2024-05-02T00:00:00.000Z"}}, "create"),
       nullptr, false},
      {update(6, "2024-05-04T00-00-00.000000Z", device_file, {{"name", "new create"}, {"updatedAt", "2024-05-03T00:00:00.001Z"}}, "create"),
       "new create", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transaction.dump());
    const Json r = integrate(ds, {c.transaction});
    // A transaction that loses against newer data still counts as dealt with and is reported.
    EXPECT_EQ(r["uuids"], Json::array({c.transaction["uuid"]}));
    EXPECT_EQ(r["changed"], c.changed);
    if (c.expected_name) EXPECT_EQ(ds.read_json(device_file)["name"], c.expected_name);
    else EXPECT_FALSE(ds.exists(device_file));
  }
  // A record without any time is replaced by any update.
  ds.write_json("devices/other.json", {{"name", "timeless"}});
  // The year 2000 in the name does not hold the update back, since the record on disk has no time
  // to compare with.
  integrate(ds, {update(7, "2000-01-01T00-00-00.000000Z", "devices/other.json", {{"name", "any"}})});
  EXPECT_EQ(ds.read_json("devices/other.json")["name"], "any");
}

TEST(Integration, AStoredJournalThatFailedToReadIsReadAgain) {
  TempDataset ds;
  // A deletion recorded in a journal file that cannot be read at first, in a folder whose time
  // does not move when the file is mended.
  const Json deletion = remove(4, "2024-05-03T00-00-00.000000Z", device_file);
  const std::string file = "transactions.sent/" + deletion["name"].get<std::string>();
  ds.write(file, "{ not json");
  std::filesystem::create_directories(ds.dir() / "transactions");
  // Without this pause the folders' last change would be too recent for what is read of them to be
  // kept, and the test would not reach the case it is about.
  test::wait_until_settled();
  const Json older_create =
      update(5, "2024-05-04T00-00-00.000000Z", device_file, {{"name", "old create"}, {"updatedAt", "2024-05-02T00:00:00.000Z"}}, "create");
  // An unreadable journal file fails the whole call. Passing over it would lose the deletion and
  // let the older create bring the record back.
  EXPECT_FALSE(integrate_transactions(ds.dir(), {older_create}).ok());

  // Rewrites the existing file in place, so no folder entry changes; only reading the file again
  // can reveal the deletion.
  ds.write_json(file, {{"type", "delete"}, {"data", deletion["data"]}, {"uuid", deletion["uuid"]}});
  const Json r = integrate(ds, {older_create});
  // The create's record is from May 2 and the deletion from May 3, so it is blocked once the
  // deletion is known.
  EXPECT_EQ(r["changed"], false);
  EXPECT_FALSE(ds.exists(device_file));
}

TEST(Integration, InvalidOrFailingTransactionsLeaveNoTrace) {
  TempDataset ds;
  std::filesystem::create_directories(ds.dir() / "prefs");
  // Makes "notifications/a.json" a path that looks proper but leads through a link into devices.
  std::filesystem::create_directory_symlink(ds.dir() / "devices", ds.dir() / "notifications");
  const std::string first = std::string("profiles/") + profile_id + ".json";
  // A valid creation put in front of the bad operation in the batches, so a batch applied halfway
  // would leave this profile behind.
  const Json batch_ok = {{"type", "create"}, {"path", first}, {"value", profile("Anne")}};
  // Besides bad paths, the list has an empty batch, a deletion with a value, a value that is no
  // object, a path naming the journal's own index, a folder in the wrong letter case, the same
  // path twice in a batch, a missing name, and a name holding another id.
  const std::vector<Json> bad = {
      incoming(1, "2024-05-01T00-00-00.000000Z", Json::array({batch_ok, {{"type", "create"}, {"path", "../x.json"}, {"value", Json::object()}}}), "batch"),
      incoming(2, "2024-05-01T00-00-00.000000Z", Json::array({batch_ok, {{"type", "create"}, {"path", "notifications/a.json"}, {"value", Json::object()}}}), "batch"),
      incoming(3, "2024-05-01T00-00-00.000000Z", Json::array(), "batch"),
      incoming(4, "2024-05-01T00-00-00.000000Z", {{"path", first}, {"value", Json::object()}}, "delete"),
      incoming(5, "2024-05-01T00-00-00.000000Z", {{"path", first}, {"value", Json::array()}}, "create"),
      incoming(6, "2024-05-01T00-00-00.000000Z", {{"path", "transactions.index"}, {"value", Json::object()}}, "update"),
      incoming(7, "2024-05-01T00-00-00.000000Z", {{"path", "/etc/uvo-owned.json"}, {"value", Json::object()}}, "create"),
      incoming(8, "2024-05-01T00-00-00.000000Z", Json::array({batch_ok, {{"type", "create"}, {"path", "Profiles/x.json"}, {"value", Json::object()}}}), "batch"),
      incoming(9, "2024-05-01T00-00-00.000000Z", Json::array({batch_ok, batch_ok}), "batch"),
      {{"uuid", numbered_uuid(10)}, {"type", "create"}, {"data", batch_ok}},  // no name
      {{"uuid", numbered_uuid(11)}, {"type", "create"}, {"data", batch_ok}, {"name", "2024-05-01T00-00-00.000000Z-" + numbered_uuid(12) + ".json"}},
  };
  const auto before = ds.files();
  const Json r = integrate(ds, bad);
  // Refused transactions are left out of the report, yet the call as a whole succeeds.
  EXPECT_EQ(r["uuids"], Json::array());
  EXPECT_FALSE(r["changed"]);
  EXPECT_EQ(ds.files(), before);
  // files() sees only the dataset folder, so the places the escaping paths point to are checked on
  // their own.
  EXPECT_FALSE(std::filesystem::exists("/etc/uvo-owned.json"));
  EXPECT_FALSE(std::filesystem::exists(ds.root() / "x.json"));

  // A corrupt stored transaction stops every integration until it is mended.
  ds.write("transactions.sent/2024-05-01T00-00-00.000000Z-" + numbered_uuid(20) + ".json", "{");
  // Even an empty list fails, so the stored journal is read although there is nothing to apply.
  EXPECT_FALSE(integrate_transactions(ds.dir(), {}).ok());
}

}  // namespace
}  // namespace uvo
