// The failure hook, seen from outside: a helper program fails on purpose in its own state folder,
// with and without the hook, and the reports it leaves are read back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "crash_reports/records.hh"
#include "support/files.hh"
#include "support/process.hh"
#include "uvo_settings.hh"

namespace uvo::crash_reports {
namespace {

namespace fs = std::filesystem;

// Has the 36 hex digits and hyphens that sanitize_account_id demands; an id of another shape would
// be recorded as no account.
const std::string account = "0123abcd-0123-4567-89ab-0123456789ab";
// The text carried by the thrown exception. It may show up on stderr, but must not get into the
// report file.
const char* const secret = "secret";

class FailureHook : public ::testing::Test {
 protected:
  void SetUp() override {
    // The helper dies of real signals; no core files.
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
  }

  // Must name the place the helper works out for itself from XDG_STATE_HOME, which run sets to the
  // same "state" folder.
  fs::path folder() const { return root_ / "state" / settings::identifier; }
  fs::path list_file() const { return folder() / "crash-reports-v1.json"; }

  // Runs a program with this test's home and state folder, and the variables given.
  test::Finished run(const std::string& program, std::vector<std::string> args,
                     std::map<std::string, std::string> env = {}) {
    // The program leads its own argument list, as argv[0] does.
    args.insert(args.begin(), program);
    // Set after the caller's variables, so these two win even if a test passes its own values and
    // the helper stays inside the temporary root.
    env["HOME"] = root_.path().string();
    env["XDG_STATE_HOME"] = (root_ / "state").string();
    return test::run(args, env);
  }

  std::vector<Envelope> stored() {
    // Fatal assertions need a void function, so an unreadable file is noted as a failure and
    // answered with an empty list instead of reading a result that is not there.
    auto list = envelopes_from_json(test::read_text(list_file()));
    EXPECT_TRUE(list) << test::read_text(list_file());
    return list ? *list : std::vector<Envelope>{};
  }

  test::TempDir root_;
};

// Where the source file (under src/) calls fail with the given start of a message.
Frame failure_at(const std::string& file, const std::string& message) {
  std::ifstream in(fs::path(settings::source_dir) / "src" / file);
  std::string line;
  // Lines count from 1, as they do in recorded frames.
  for (std::uint32_t n = 1; std::getline(in, line); ++n) {
    const auto at = line.find("fail(\"" + message);
    // The index at is zero-based and "fail(" has five characters, so at + 5 is the one-based
    // column of the opening parenthesis. With two spaces before the call, at is 2 and the column
    // is 7.
    if (at != std::string::npos) return Frame{file, n, static_cast<std::uint32_t>(at + 5)};
  }
  // The empty frame lets the caller go on to its own comparison, while this failure already marks
  // the test.
  ADD_FAILURE() << "no failure call in " << file;
  return {};
}

// Where the program's own helper fails when a thread cannot start.
Frame thread_start_failure() { return failure_at("runtime/thread.cc", "cannot start the thread\")"); }

Envelope earlier_report() {
  using namespace std::chrono;
  // Dated a minute back, so the report is neither from the future nor seven days old; pruning
  // would drop it in both cases and the counts below would be wrong.
  const auto now = static_cast<std::uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
  return Envelope{"11111111-1111-4111-8111-111111111111", now - 60,
                  Report{"host", "panic", "1.0.1", "01308c6f9bbf", "panic", {}}, std::nullopt};
}

// Each scenario runs twice from the same starting files. The signal and the previous handler's
// output must agree in both runs; the report list is examined only for the run with the hook.
TEST_F(FailureHook, EachFailureLeavesItsReportAndEndsAsItWouldWithoutTheHook) {
  struct Case {
    const char* scenario;
    int signal;
    std::size_t reports;  // recorded by this run
    bool frame;
    const char* previous_output;  // what the previous handler writes, with the hook or without
    const char* context = nullptr;
  };
  // Has to outlive the cases, because one row keeps only its c_str pointer.
  const std::string linked = "[true,\"" + account + "\"]";
  const Case cases[] = {
      {"throw_main", SIGABRT, 1, false, "terminate called after throwing an instance of 'std::runtime_error'"},
      {"throw_thread", SIGABRT, 1, false, "terminate called after throwing an instance of 'std::runtime_error'",
       linked.c_str()},
      {"fail_helper", SIGABRT, 1, true, "what():  cannot start the thread"},
      {"null_dereference", SIGSEGV, 1, false, ""},
      {"stack_overflow", SIGSEGV, 1, false, ""},
      {"abort", SIGABRT, 1, false, ""},
      {"previous_signal_handler", SIGSEGV, 1, false, "previous SIGSEGV handler\n"},
      {"previous_terminate_handler", SIGABRT, 1, false, "previous terminate handler\n"},
      {"replaced_signal_handler", SIGSEGV, 1, false, "library handler\n"},
      {"lock_held", SIGABRT, 0, false, "terminate called after throwing an instance of 'std::runtime_error'"},
      {"lock_held_elsewhere", SIGSEGV, 0, false, ""},
      {"throw_main", SIGABRT, 0, false, "what():  secret", "[false,null]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + (c.context ? std::string(" with context ") + c.context : ""));
    const Envelope earlier = earlier_report();
    for (const bool hook : {true, false}) {
      // Wiping the folder keeps the report and context of one run from counting in the next.
      fs::remove_all(folder());
      // Starting with one report shows that the hook adds to the list instead of replacing it.
      test::write_text(list_file(), envelopes_to_json({earlier}));
      if (c.context != nullptr) test::write_text(folder() / "crash-reports-v1.context.json", c.context);
      std::vector<std::string> args{c.scenario};
      if (!hook) args.push_back("--no-hook");
      const auto exit = run(CRASH_PROBE, args);
      EXPECT_EQ(exit.signal, c.signal) << exit.err;
      // An empty previous_output is found in any text, so those rows check nothing here.
      EXPECT_NE(exit.err.find(c.previous_output), std::string::npos) << exit.err;
      if (!hook) continue;

      EXPECT_EQ(exit.err.find("the library's handler is on top"), std::string::npos);
      const auto list = stored();
      // A context that begins with [false turns reporting off, which also discards the report
      // already stored.
      const bool off = c.context != nullptr && std::string(c.context).starts_with("[false");
      // With reporting on, throw_main leaves 1 + 1 = 2 reports and lock_held leaves 1 + 0 = 1.
      // With it off the sum is 0 + 0.
      ASSERT_EQ(list.size(), (off ? 0 : 1) + c.reports) << test::read_text(list_file());
      EXPECT_EQ(test::read_text(list_file()).find(secret), std::string::npos);
      // Has to come before list.back(), since the list is empty when reporting is off.
      if (c.reports == 0) continue;
      const Envelope& e = list.back();
      EXPECT_EQ(list.front(), earlier);
      EXPECT_EQ(e.report.runtime, "host");
      EXPECT_EQ(e.report.kind, "panic");
      EXPECT_EQ(e.report.error, "panic");
      EXPECT_EQ(e.report.version, settings::version);
      EXPECT_EQ(e.report.build, settings::build);
      // Only fail_helper goes through the program's own fail call and so has a place to name; the
      // other scenarios leave a report without frames.
      EXPECT_EQ(e.report.frames, c.frame ? std::vector<Frame>{thread_start_failure()} : std::vector<Frame>{});
      // The row with reporting off has already been skipped, so a context here is the linked one
      // and its account is expected.
      EXPECT_EQ(e.account_id, c.context != nullptr ? std::optional<std::string>(account) : std::nullopt);
    }
  }
}

TEST_F(FailureHook, AFailureBeforeTheStoreIsReadyLeavesTheFileAlone) {
  const std::string before = envelopes_to_json({earlier_report()});
  test::write_text(list_file(), before);
  const auto exit = run(CRASH_PROBE, {"before_init"});
  EXPECT_EQ(exit.signal, SIGABRT);
  EXPECT_NE(exit.err.find("what():  secret"), std::string::npos) << exit.err;
  // Compared byte for byte: before init the hook does not know the stored list, so saving then
  // would lose the earlier report.
  EXPECT_EQ(test::read_text(list_file()), before);
}

TEST_F(FailureHook, ABoundaryRecordsTheFaultWritesItAndGoesOn) {
  const auto exit = run(CRASH_PROBE, {"caught"});
  EXPECT_EQ(exit.exit_code, 0) << exit.err;
  const Frame frame = thread_start_failure();
  // The printed place has the src/ prefix that the stored frame leaves out; line and column are
  // the same in both.
  EXPECT_NE(exit.err.find("src/runtime/thread.cc:" + std::to_string(frame.line) + ":" +
                          std::to_string(frame.column) + ":\ncannot start the thread\n"),
            std::string::npos)
      << exit.err;
  const auto list = stored();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].report.frames, std::vector<Frame>{frame});
  // The helper prints its own list, which must equal the file's list written out again.
  EXPECT_EQ(exit.out, envelopes_to_json(list) + "\n");
}

// The setup step has begun the native side and a command is still queued when the start fails:
// the queued work is over before the program ends, and the failure leaves its report.
TEST_F(FailureHook, AStartThatFailsAfterTheNativeSideBeganStopsItFirst) {
  // Emptying both display variables keeps the child from using the display of the session that
  // runs the tests.
  const auto exit = run(FAILED_START_CHILD, {}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  EXPECT_EQ(exit.exit_code, 101) << exit.err;
  EXPECT_EQ(exit.out, "queued work done\n");
  EXPECT_NE(exit.err.find("impossible de démarrer úVO: "), std::string::npos) << exit.err;
  // The C++ runtime prints these words when a virtual call reaches an object whose derived part is
  // already destroyed, as could happen if queued work outlived its owner.
  EXPECT_EQ(exit.err.find("pure virtual"), std::string::npos) << exit.err;
  const auto list = stored();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].report.frames, std::vector<Frame>{failure_at("lib.cc", "impossible de démarrer úVO: ")});
}

TEST_F(FailureHook, AFailedRunIsListedAndAcknowledgedThroughTheCommands) {
  // Leaves exactly one report, which later processes find only through the file.
  ASSERT_EQ(run(CRASH_PROBE, {"fail_helper"}).signal, SIGABRT);
  const auto pending = run(UVO_BINARY_DIR "/uvo-cmd", {"pending_crash_reports"});
  ASSERT_EQ(pending.exit_code, 0) << pending.err;
  EXPECT_EQ(pending.out, test::read_text(list_file()) + "\n");
  auto list = envelopes_from_json(pending.out);
  ASSERT_TRUE(list && list->size() == 1) << pending.out;
  EXPECT_EQ((*list)[0].report.frames, std::vector<Frame>{thread_start_failure()});

  struct Call {
    std::string args;
    int status;
    std::string out;
    std::string err;
  };
  // The first call removes the report using the id just listed. The second lacks the key and must
  // fail with nothing on stdout.
  const Call calls[] = {
      {"{\"ids\":[\"" + (*list)[0].id + "\"]}", 0, "null\n", ""},
      {"{}", 1, "",
       "invalid args `ids` for command `acknowledge_crash_reports`: command acknowledge_crash_reports missing "
       "required key ids\n"},
  };
  for (const auto& call : calls) {
    const auto ack = run(UVO_BINARY_DIR "/uvo-cmd", {"acknowledge_crash_reports", call.args});
    EXPECT_EQ(ack.exit_code, call.status);
    EXPECT_EQ(ack.out, call.out);
    EXPECT_EQ(ack.err, call.err);
  }
  // A new process sees the empty list, so the removal was saved and not just held in memory.
  EXPECT_EQ(run(UVO_BINARY_DIR "/uvo-cmd", {"pending_crash_reports"}).out, "[]\n");

  const auto configure = run(UVO_BINARY_DIR "/uvo-cmd", {"configure_crash_reporting", "{\"allowed\":true,\"accountId\":5}"});
  EXPECT_EQ(configure.exit_code, 1);
  EXPECT_EQ(configure.err,
            "invalid args `accountId` for command `configure_crash_reporting`: invalid type: integer `5`, expected a "
            "string\n");
  EXPECT_EQ(run(UVO_BINARY_DIR "/uvo-cmd", {"configure_crash_reporting", "{\"allowed\":false}"}).out, "null\n");
  // Leaving accountId out is accepted and stored as null, unlike the number refused above.
  EXPECT_EQ(test::read_text(folder() / "crash-reports-v1.context.json"), "[false,null]");
}

}  // namespace
}  // namespace uvo::crash_reports
