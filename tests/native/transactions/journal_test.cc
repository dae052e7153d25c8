/*
 * Tests the journal of local changes: transaction files in "transactions", the ids of known
 * transactions in "transactions.index", and the archive in "transactions.sent". record_transaction
 * writes a transaction file and its index line together, and archive_transactions moves sent files
 * away. The tests compare what these functions return with the raw files. Several write the index
 * directly, as another program would, to check that what this process remembers of it still agrees
 * with the disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "platform/fault_injection.hh"
#include "support/dataset_fixture.hh"
#include "transactions/file_names.hh"
#include "transactions/journal.hh"

namespace uvo {
namespace {

using testing::TempDataset;

// The type is passed on only as "update or not": with a value, anything else becomes a create, and
// without a value the operation is a delete.
Json op(const char* type, const char* path, const Json* value = nullptr) {
  auto r = transaction_operation(path, std::string_view(type) == "update", value);
  EXPECT_TRUE(r.ok());
  return *r;
}

TEST(Journal, RecordsShapesInRisingOrderWithTheirIndexLines) {
  TempDataset ds;
  const Json value = {{"w", 70}};
  // A single operation is recorded under its own type, several in one call become a batch, and an
  // empty call records nothing and answers false.
  const std::vector<std::vector<Json>> calls = {
      {op("delete", "devices/a.json")},
      {op("create", "devices/b.json", &value)},
      {op("update", "devices/b.json", &value), op("delete", "devices/a.json"), op("create", "devices/c.json", &value)},
      {},
  };
  std::vector<bool> recorded;
  for (const auto& operations : calls) {
    auto r = record_transaction(ds.dir(), operations);
    ASSERT_TRUE(r.ok()) << r.error();
    recorded.push_back(*r);
  }
  EXPECT_EQ(recorded, std::vector<bool>({true, true, true, false}));

  // journal() sorts by file name, so entry i belongs to call i only if the names rise even for
  // calls made in quick succession.
  const auto entries = ds.journal();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["type"], "delete");
  // For a single operation the type moves to the top level and is not repeated in the data; inside
  // a batch each operation keeps its own.
  EXPECT_EQ(entries[0]["data"], Json({{"path", "devices/a.json"}}));
  EXPECT_EQ(entries[1]["type"], "create");
  EXPECT_EQ(entries[1]["data"], Json({{"path", "devices/b.json"}, {"value", value}}));
  EXPECT_EQ(entries[2]["type"], "batch");
  ASSERT_EQ(entries[2]["data"].size(), 3u);
  EXPECT_EQ(entries[2]["data"][1], Json({{"type", "delete"}, {"path", "devices/a.json"}}));
  EXPECT_EQ(entries[2]["data"][0]["type"], "update");

  auto index = read_transaction_index(ds.dir());
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->size(), 3u);
  // Files name the transactions in the order they were recorded, to the microsecond.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(ds.dir() / "transactions")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i < names.size(); ++i) {
    // names and entries are both in name order, so this checks that each file name carries the id
    // stored inside the file.
    EXPECT_EQ(parse_transaction_file_name(names[i]), entries[i]["uuid"].get<std::string>());
    EXPECT_TRUE(index->count(entries[i]["uuid"].get<std::string>()));
  }
  EXPECT_EQ(ds.read("transactions/" + names[0]), ds.journal()[0].dump(2) + "\n");
}

TEST(Journal, AFailedIndexAppendLeavesNoFile) {
  TempDataset ds;
  // A folder in the place of the index file makes the append fail whatever rights the test runs
  // with.
  std::filesystem::create_directories(ds.dir() / "transactions.index");
  auto r = record_transaction(ds.dir(), {op("delete", "devices/a.json")});
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(ds.journal().empty());
}

TEST(Journal, IndexLines) {
  TempDataset ds;
  // Carriage returns and blank lines are accepted, leaving two ids.
  ds.write("transactions.index", "0f8fad5b-d9cb-469f-a165-70867728950e\r\n7c9e6679-7425-40de-944b-e07fc1f90ae7\n\n");
  auto ok = read_transaction_index(ds.dir());
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->size(), 2u);
  // An id in capitals is still recognizably an id, only not in canonical form, and makes the whole
  // index invalid. Plain nonsense is merely skipped, as the next test shows.
  ds.write("transactions.index", "0F8FAD5B-D9CB-469F-A165-70867728950E\n");
  EXPECT_EQ(read_transaction_index(ds.dir()).error(), "uvo-i18n:diagnostic.invalidTransactionIndex");
}

TEST(Journal, LinesThatAreNoIdentifierAreSkippedAndToldOnce) {
  TempDataset ds;
  const std::string a = "0f8fad5b-d9cb-469f-a165-70867728950e", b = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  // Three lines are bad: two ids run together, the nonsense and a cut-off id. Only b stands on a
  // line of its own, so a is not known.
  ds.write("transactions.index", a + b + "\n nonsense\n" + b + "\n0f8fad5b-d9cb\n");
  ::testing::internal::CaptureStderr();
  auto first = read_transaction_index(ds.dir());
  auto second = read_transaction_index(ds.dir());
  const std::string told = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, std::set<std::string>({b}));
  EXPECT_EQ(*second, *first);
  // One message for each bad line over both readings; the second reading adds none.
  EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 3) << told;
  EXPECT_NE(told.find("Index des transactions : "), std::string::npos) << told;
}

TEST(Journal, AnAppendAfterATornLineStartsOnANewLine) {
  TempDataset ds;
  const std::string torn = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // A whole id without its line feed, as an interrupted append can leave it.
  ds.write("transactions.index", torn);
  const Json value = {{"w", 70}};
  ASSERT_TRUE(record_transaction(ds.dir(), {op("create", "devices/b.json", &value)}).ok());
  const std::string id = ds.journal().at(0)["uuid"];
  // The append first ends the open line. Otherwise the two ids would run together and neither
  // would be recognized.
  EXPECT_EQ(ds.read("transactions.index"), torn + "\n" + id + "\n");
  ASSERT_TRUE(record_transaction(ds.dir(), {op("delete", "devices/b.json")}).ok());
  // The torn id counts as well, since the text was complete and only the feed was missing.
  EXPECT_EQ(read_transaction_index(ds.dir())->size(), 3u);
}

// The index this process keeps must know what a fresh reading of the file knows, whatever state
// the file was in when it was first read and however it changed since.
TEST(Journal, TheKeptIndexKnowsWhatAFreshReadingKnows) {
  const std::string a = "0f8fad5b-d9cb-469f-a165-70867728950e", b = "7c9e6679-7425-40de-944b-e07fc1f90ae7",
                    c = "16fd2706-8baf-433b-82eb-8c7fada847da";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::string appended_elsewhere;      // by another writer between two batches
    std::optional<std::string> replaced;  // the file written anew instead
  };
  // In the torn case our own append closes the line "7c9e6679-74", so the rest written by the
  // other program starts a line of its own. Neither half is an id, and b must later be reported as
  // missing. In the last case the file shrinks from three lines of 37 bytes to one, so the kept
  // index has to forget a, b and our own id.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "", std::nullopt},
      {"missing, then made by another", std::nullopt, a + "\n", std::nullopt},
      {"empty", "", b + "\n", std::nullopt},
      {"torn last line", a + "\n7c9e6679-74", "25-40de-944b-e07fc1f90ae7\n" + c + "\n", std::nullopt},
      {"whole last line without its feed", a + "\n" + b, "\n" + c + "\n", std::nullopt},
      {"a line that is not an id", a + "\nnonsense\n", b + "\n", std::nullopt},
      {"grown by another", a + "\n", b + "\n" + c + "\n", std::nullopt},
      {"replaced by a shorter one", a + "\n" + b + "\n", "", c + "\n"},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    TempDataset ds;
    const auto index = ds.dir() / "transactions.index";
    if (t.before) ds.write("transactions.index", *t.before);
    // This first reading is what fills the kept index, before the file changes behind it.
    ASSERT_TRUE(read_transaction_index(ds.dir()).ok());
    // Our own batch, then another writer's lines, then ours again.
    ASSERT_TRUE(append_transaction_ids(ds.dir(), {"a3bb189e-8bf9-4888-9912-ace4e6543002"}).ok());
    if (t.replaced) ds.write("transactions.index", *t.replaced);
    {
      // A plain stream bypasses the journal functions, so the change can be noticed only from the
      // file. The enclosing block closes the stream, which flushes the text before the next
      // reading.
      std::ofstream out(index, std::ios::app | std::ios::binary);
      out << t.appended_elsewhere;
    }
    auto kept = read_transaction_index(ds.dir());
    // Parses the text from scratch, without anything this process has kept, as the measure for the
    // kept index.
    auto fresh = parse_transaction_index(ds.read("transactions.index"));
    ASSERT_TRUE(kept.ok() && fresh.ok());
    EXPECT_EQ(*kept, *fresh);
    // What the file lists already is never appended again.
    auto missing = ids_missing_from_index(ds.dir(), {a, b, c});
    ASSERT_TRUE(missing.ok()) << missing.error();
    ASSERT_TRUE(append_transaction_ids(ds.dir(), *missing).ok());
    const std::string text = ds.read("transactions.index");
    for (const auto& id : {a, b, c}) {
      size_t count = 0;
      // The feed is part of the search, so an id counts only where it ends its line. Finding it
      // twice would mean that the kept index had missed a line.
      for (size_t at = text.find(id + "\n"); at != std::string::npos; at = text.find(id + "\n", at + 1)) ++count;
      EXPECT_EQ(count, 1u) << id << " in\n" << text;
    }
    // Compares once more, because the append just made also has to reach the kept index.
    EXPECT_EQ(*read_transaction_index(ds.dir()), *parse_transaction_index(text));
  }
  (void)::testing::internal::GetCapturedStderr();
}

TEST(Journal, AnIndexThatIsNoRegularFileIsRefusedByName) {
  TempDataset ds;
  // Opening a named pipe for reading normally blocks until a writer comes, so without the refusal
  // this test would hang instead of failing.
  ASSERT_EQ(::mkfifo((ds.dir() / "transactions.index").c_str(), 0600), 0);
  auto read = read_transaction_index(ds.dir());
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().find("transactions.index"), std::string::npos) << read.error();
  auto recorded = record_transaction(ds.dir(), {op("delete", "devices/a.json")});
  ASSERT_FALSE(recorded.ok());
  EXPECT_NE(recorded.error().find("transactions.index"), std::string::npos) << recorded.error();
  EXPECT_TRUE(ds.journal().empty());
}

TEST(Journal, PendingListAndArchive) {
  TempDataset ds;
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string good = "2024-05-01T06-07-08.123456Z-" + id + ".json";
  const std::string other = "2024-05-01T06-07-09.000000Z-7c9e6679-7425-40de-944b-e07fc1f90ae7.json";
  const std::string broken = "2024-05-01T06-07-10.000000Z-16fd2706-8baf-433b-82eb-8c7fada847da.json";
  // The file starts with a UTF-8 byte order mark, which must not keep it from being parsed.
  ds.write("transactions/" + good, "\xEF\xBB\xBF{\"uuid\": \"" + id + "\", \"type\": \"delete\", \"data\": {}}");
  // Valid JSON, but the id inside is not the one in the file name, so its content is not accepted.
  ds.write("transactions/" + other, "{\"uuid\": \"" + id + "\"}");
  ds.write("transactions/" + broken, "{");
  ds.write("transactions/2024-05-01T06-07-08.123456Z-0F8FAD5B-D9CB-469F-A165-70867728950E.json", "{}");
  auto pending = pending_transactions(ds.dir());
  ASSERT_TRUE(pending.ok());
  // Four files were written. The one whose name has its id in capitals is no transaction name and
  // is left out, while files with unusable content stay listed by name with a null transaction.
  ASSERT_EQ(pending->size(), 3u);
  EXPECT_EQ((*pending)[0]["name"], good);
  EXPECT_EQ((*pending)[0]["transaction"]["uuid"], id);
  EXPECT_TRUE((*pending)[1]["transaction"].is_null());
  EXPECT_TRUE((*pending)[2]["transaction"].is_null());

  // A well-formed name without a file is no error. This one differs from good only in the
  // fraction, .000000 instead of .123456.
  EXPECT_TRUE(archive_transactions(ds.dir(), {"2024-05-01T06-07-08.000000Z-" + id + ".json"}).ok());
  // The names are handled in order and the first invalid one ends the call: good has already moved
  // by then, and other stays where it is.
  auto archived = archive_transactions(ds.dir(), {good, "x.json", other});
  EXPECT_EQ(archived.error(), "uvo-i18n:diagnostic.invalidTransactionUuid \xC2\xB7 x.json");
  EXPECT_TRUE(ds.exists("transactions.sent/" + good));
  EXPECT_FALSE(ds.exists("transactions/" + good));
  EXPECT_TRUE(ds.exists("transactions/" + other));

  std::filesystem::remove_all(ds.dir() / "transactions");
  // A missing folder simply means that nothing is pending.
  EXPECT_EQ(pending_transactions(ds.dir())->size(), 0u);
  // A link is refused in place of the folder, even though its target lies inside the same dataset.
  std::filesystem::create_directory_symlink(ds.dir() / "transactions.sent", ds.dir() / "transactions");
  EXPECT_EQ(pending_transactions(ds.dir()).error(), "uvo-i18n:diagnostic.invalidDataPath2");
}

}  // namespace
}  // namespace uvo
