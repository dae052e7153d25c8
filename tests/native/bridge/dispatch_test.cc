/*
 * Checks how a command name and a JSON argument text are turned into one answer. The helper call
 * passes them to dispatch_command with a command table and waits for the outcome, whichever thread
 * delivers it. Most tests use a small probe table whose body counts its runs and echoes two
 * arguments, which shows whether a refused call stopped before the body. The program's own table
 * and the Outcome envelopes are tested at the end.
 */
#include "bridge/dispatch.hh"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "lib.hh"
#include "platform/app.hh"

namespace uvo {
namespace {

// An app with no window and no event sink. Work posted to the main thread runs at once on the
// calling thread, so a command that posts work needs no event loop here.
class NullApp final : public AppHandle {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
  void post_to_main(std::function<void()> fn) override { fn(); }
  MainWindow* main_window() override { return nullptr; }
};

// Calls a command and waits for its one answer, whichever thread gives it.
std::optional<Outcome> call(std::span<const CommandSpec> table, std::string_view name, std::string_view args) {
  NullApp app;
  std::mutex m;
  std::condition_variable cv;
  std::optional<Outcome> answer;
  int answers = 0;
  // The callback refers to locals of call, which is why call must not return before the answer has
  // come.
  bool handled = dispatch_command(table, app, name, args, [&](Outcome o) {
    std::lock_guard lock(m);
    answer = std::move(o);
    ++answers;
    // Notified with the lock held: the waiter cannot return and destroy cv until this callback has
    // finished with it.
    cv.notify_all();
  });
  // The name is not in the table, so no answer will come and waiting for one would never end.
  if (!handled) return std::nullopt;
  std::unique_lock lock(m);
  // A sync command may have answered already, before this wait begins; the predicate sees that and
  // does not block.
  cv.wait(lock, [&] { return answers > 0; });
  EXPECT_EQ(answers, 1);
  return answer;
}

// A table exercising every argument kind, in a fixed order.
std::vector<CommandSpec> probe_table(int* runs) {
  using K = ArgKind;
  // Shared by all the probe commands, including those that declare neither key; for them the
  // answer is the defaults, "-" and 0. It keeps the runs pointer, so the counter has to outlive
  // the table.
  auto body = [runs](AppHandle&, const CommandArgs& a) {
    ++*runs;
    return Outcome::value(Json{{"id", a.optional_text("datasetId").value_or("-")},
                               {"gen", a.optional_count("datasetGeneration").value_or(0)}});
  };
  return {
      {"load_session", Runs::sync, {{"datasetId", K::optional_text}, {"datasetGeneration", K::optional_count}}, body},
      {"confirm_dataset_sync", Runs::sync,
       {{"accountId", K::text}, {"datasetId", K::text}, {"datasetGeneration", K::count}}, body},
      {"import_files", Runs::blocking, {{"files", K::data_files}, {"datasetId", K::optional_text}}, body},
      {"save_session", Runs::sync, {{"session", K::json}, {"previous", K::json}}, body},
      {"configure", Runs::async, {{"allowed", K::flag}, {"ids", K::text_list}}, body},
  };
}

// Names have to match exactly: a different case or a trailing space makes the name unknown. call
// then returns nullopt, which is not the same as an error answer.
TEST(Dispatcher, UnknownNamesAreLeftToTheShell) {
  int runs = 0;
  auto table = probe_table(&runs);
  EXPECT_FALSE(call(table, "nope", "{}"));
  EXPECT_FALSE(call(table, "Load_Session", "{}"));
  EXPECT_FALSE(call(table, "load_session ", "{}"));
  EXPECT_EQ(unknown_command_text("nope"), "Command nope not found");
  EXPECT_EQ(runs, 0);
}

TEST(Dispatcher, ArgumentErrorsNameTheFirstFailingKeyAndSkipTheBody) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  // Keys are checked in the order the table declares them, not the order of the JSON. For
  // confirm_dataset_sync, {"datasetId":5} is reported as a missing accountId, because that key is
  // declared first. A null for a required text is a wrong type, not a missing key. Faults in the
  // arguments as a whole name the command but no key.
  const Case cases[] = {
      {"load_session", "{\"datasetId\":", "invalid args for command `load_session`: the arguments are not JSON"},
      {"load_session", "{\"datasetId\":\"\xff\"}", "invalid args for command `load_session`: the arguments are not JSON"},
      {"load_session", "[]", "invalid args for command `load_session`: invalid type: sequence, expected a map"},
      {"load_session", "5", "invalid args for command `load_session`: invalid type: integer `5`, expected a map"},
      {"load_session", "null", "invalid args for command `load_session`: invalid type: null, expected a map"},
      {"import_files", "\"files\"", "invalid args for command `import_files`: invalid type: string \"files\", expected a map"},
      {"confirm_dataset_sync", R"({"accountId":"a","datasetGeneration":1})",
       "invalid args `datasetId` for command `confirm_dataset_sync`: command confirm_dataset_sync missing required "
       "key datasetId"},
      {"confirm_dataset_sync", R"({"datasetId":5})",
       "invalid args `accountId` for command `confirm_dataset_sync`: command confirm_dataset_sync missing required "
       "key accountId"},
      {"confirm_dataset_sync", R"({"accountId":null,"datasetId":"x","datasetGeneration":1})",
       "invalid args `accountId` for command `confirm_dataset_sync`: invalid type: null, expected a string"},
      {"load_session", R"({"datasetGeneration":-1})",
       "invalid args `datasetGeneration` for command `load_session`: invalid value: integer `-1`, expected u64"},
      {"load_session", R"({"datasetGeneration":1.5})",
       "invalid args `datasetGeneration` for command `load_session`: invalid type: floating point `1.5`, expected "
       "u64"},
      {"load_session", R"({"datasetGeneration":"3"})",
       "invalid args `datasetGeneration` for command `load_session`: invalid type: string \"3\", expected u64"},
      {"load_session", R"({"datasetId":7,"datasetGeneration":-1})",
       "invalid args `datasetId` for command `load_session`: invalid type: integer `7`, expected a string"},
      {"import_files", R"({"files":[{"path":"a"}]})",
       "invalid args `files` for command `import_files`: missing field `contents`"},
      {"import_files", R"({"files":{}})",
       "invalid args `files` for command `import_files`: invalid type: map, expected a sequence"},
      {"save_session", R"({"session":{}})",
       "invalid args `previous` for command `save_session`: command save_session missing required key previous"},
      {"configure", R"({"allowed":1,"ids":[]})",
       "invalid args `allowed` for command `configure`: invalid type: integer `1`, expected a boolean"},
      {"configure", R"({"allowed":true,"ids":["a",2]})",
       "invalid args `ids` for command `configure`: invalid type: integer `2`, expected a string"},
  };
  for (const auto& c : cases) {
    // A fresh counter and table for each case, so that a zero proves this very call never reached
    // the body.
    int runs = 0;
    auto table = probe_table(&runs);
    auto answer = call(table, c.name, c.args);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_FALSE(answer->ok()) << c.args;
    EXPECT_EQ(answer->text(), c.error) << c.args;
    EXPECT_EQ(runs, 0) << c.args;
  }
}

TEST(Dispatcher, ArgumentsNestedTooDeepAreRefusedBeforeTheyAreRead) {
  for (const char* name : {"load_session", "save_session", "import_files"}) {
    // The deepest nesting accepted, and one far beyond it.
    for (std::size_t depth : {256, 100000}) {
      int runs = 0;
      auto table = probe_table(&runs);
      // One level for the arguments' own object: 256 in all is the most that is taken.
      const std::string args = R"({"session":{},"previous":)" + std::string(depth - 1, '[') +
                               std::string(depth - 1, ']') + "}";
      auto answer = call(table, name, args);
      ASSERT_TRUE(answer);
      // Only the absence of the depth error is checked here, because import_files still fails for
      // want of its files key.
      if (depth == 256) {
        EXPECT_EQ(answer->text().find("nested deeper"), std::string::npos) << name;
        continue;
      }
      EXPECT_FALSE(answer->ok()) << name;
      // All three commands give the same message, even load_session, which does not declare the
      // deeply nested key. The depth is judged before the keys are looked at.
      EXPECT_EQ(answer->text(), "invalid args for command `" + std::string(name) + "`: JSON nested deeper than 256 levels");
      EXPECT_EQ(runs, 0) << name;
    }
  }
}

TEST(Dispatcher, AcceptedArgumentsReachTheBody) {
  struct Case {
    const char* name;
    const char* args;
    const char* answer;
  };
  // A missing optional key and an explicit null give the same defaults, and an undeclared key such
  // as extra is ignored. The largest 64-bit count, 18446744073709551615, has to come back digit
  // for digit, which a detour through floating point would not allow.
  const Case cases[] = {
      {"load_session", "{}", R"({"gen":0,"id":"-"})"},
      {"load_session", R"({"datasetId":null,"datasetGeneration":null})", R"({"gen":0,"id":"-"})"},
      {"load_session", R"({"datasetId":"local","datasetGeneration":18446744073709551615,"extra":[1]})",
       R"({"gen":18446744073709551615,"id":"local"})"},
      {"save_session", R"({"session":null,"previous":{"a":1}})", R"({"gen":0,"id":"-"})"},
      {"import_files", R"({"files":[{"path":"a.json","contents":"{}"}]})", R"({"gen":0,"id":"-"})"},
      {"configure", R"({"allowed":false,"ids":[]})", R"({"gen":0,"id":"-"})"},
  };
  for (const auto& c : cases) {
    int runs = 0;
    auto table = probe_table(&runs);
    auto answer = call(table, c.name, c.args);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok()) << c.args << " -> " << answer->text();
    // Compared as text, so key order matters: gen comes before id, although the body names id
    // first.
    EXPECT_EQ(answer->text(), c.answer);
    EXPECT_EQ(runs, 1);
  }
}

TEST(Dispatcher, FaultingBodyIsAnsweredOnce) {
  std::vector<CommandSpec> table{
      {"boom", Runs::async, {}, [](AppHandle&, const CommandArgs&) -> Outcome { throw std::runtime_error("x"); }}};
  auto answer = call(table, "boom", "{}");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok());
  EXPECT_EQ(answer->text(), "command boom failed");
}

TEST(ProgramCommands, PlayUpdateAndGoogleAvailability) {
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    const char* text;
  };
  // The four known actions all answer unavailable. A wrong case or an empty action passes the
  // dispatcher, being a string, and is refused by the command itself with its own error, while a
  // missing action is refused by the dispatcher.
  const Case cases[] = {
      {"play_update", R"({"action":"check"})", true, R"({"status":"unavailable"})"},
      {"play_update", R"({"action":"start"})", true, R"({"status":"unavailable"})"},
      {"play_update", R"({"action":"offer"})", true, R"({"status":"unavailable"})"},
      {"play_update", R"({"action":"complete"})", true, R"({"status":"unavailable"})"},
      {"play_update", R"({"action":"Check"})", false, "play_invalid_request"},
      {"play_update", R"({"action":""})", false, "play_invalid_request"},
      {"play_update", "{}", false,
       "invalid args `action` for command `play_update`: command play_update missing required key action"},
      {"google_auth_available", R"({"x":1})", true, "false"},
  };
  for (const auto& c : cases) {
    // Uses the program's real command table instead of the probe.
    auto answer = call(command_table(), c.name, c.args);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->ok(), c.ok) << c.args;
    EXPECT_EQ(answer->text(), c.text) << c.args;
  }
}

TEST(Outcome, EnvelopesCarryRawJsonAndEscapedErrors) {
  // The text is placed in the envelope as JSON, so the array stays an array and is not quoted as a
  // string.
  EXPECT_EQ(Outcome::raw_json("[{\"id\":\"x\"}]").envelope(), R"({"ok":[{"id":"x"}]})");
  // An error is plain text and is escaped. The expected value is a raw literal, so its \n is a
  // backslash and a letter, not a line break.
  EXPECT_EQ(Outcome::error("a \"b\"\n").envelope(), R"({"err":"a \"b\"\n"})");
}

}  // namespace
}  // namespace uvo
