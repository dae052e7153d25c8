// The failure hook, seen from outside: a helper program fails on purpose in its own state folder,
// with and without the hook, and the reports it leaves are read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "crash_reports/records.hh"
#include "uvo_settings.hh"

extern char** environ;

namespace uvo::crash_reports {
namespace {

namespace fs = std::filesystem;

const std::string account = "0123abcd-0123-4567-89ab-0123456789ab";
const char* const secret = "secret";

struct Exit {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<absent>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class FailureHook : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "uvo-failure-hook-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    folder_ = root_ / "state" / settings::identifier;
    // The helper dies of real signals; no core files.
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path list_file() const { return folder_ / "crash-reports-v1.json"; }

  // Runs a program with this test's home and state folder; gives up after 20 s.
  Exit run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      if (!v.starts_with("HOME=") && !v.starts_with("XDG_STATE_HOME=")) env.emplace_back(v);
    }
    env.push_back("HOME=" + root_.string());
    env.push_back("XDG_STATE_HOME=" + (root_ / "state").string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    const fs::path out = root_ / "stdout";
    const fs::path err = root_ / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Exit exit;
    if (spawned != 0) return exit;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        exit.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) exit.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
    exit.out = read(out);
    exit.err = read(err);
    return exit;
  }

  std::vector<Envelope> stored() {
    auto list = envelopes_from_json(read(list_file()));
    EXPECT_TRUE(list) << read(list_file());
    return list ? *list : std::vector<Envelope>{};
  }

  fs::path root_;
  fs::path folder_;
};

// Where the program's own helper fails when a thread cannot start.
Frame thread_start_failure() {
  std::ifstream in(fs::path(settings::source_dir) / "src/runtime/thread.cc");
  std::string line;
  for (std::uint32_t n = 1; std::getline(in, line); ++n) {
    const auto at = line.find("fail(\"cannot start the thread\")");
    if (at != std::string::npos) return Frame{"runtime/thread.cc", n, static_cast<std::uint32_t>(at + 5)};
  }
  ADD_FAILURE() << "no failure call in runtime/thread.cc";
  return {};
}

Envelope earlier_report() {
  using namespace std::chrono;
  const auto now = static_cast<std::uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
  return Envelope{"11111111-1111-4111-8111-111111111111", now - 60,
                  Report{"host", "panic", "1.0.1", "01308c6f9bbf", "panic", {}}, std::nullopt};
}

TEST_F(FailureHook, EachFailureLeavesItsReportAndEndsAsItWouldWithoutTheHook) {
  struct Case {
    const char* scenario;
    int signal;
    std::size_t reports;  // recorded by this run
    bool frame;
    const char* previous_output;  // what the previous handler writes, with the hook or without
    const char* context = nullptr;
  };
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
      fs::remove_all(folder_);
      write(list_file(), envelopes_to_json({earlier}));
      if (c.context != nullptr) write(folder_ / "crash-reports-v1.context.json", c.context);
      std::vector<std::string> args{c.scenario};
      if (!hook) args.push_back("--no-hook");
      const Exit exit = run(CRASH_PROBE, args);
      ASSERT_FALSE(exit.timed_out) << (hook ? "hook" : "no hook");
      EXPECT_EQ(exit.signal, c.signal) << exit.err;
      EXPECT_NE(exit.err.find(c.previous_output), std::string::npos) << exit.err;
      if (!hook) continue;

      EXPECT_EQ(exit.err.find("the library's handler is on top"), std::string::npos);
      const auto list = stored();
      const bool off = c.context != nullptr && std::string(c.context).starts_with("[false");
      ASSERT_EQ(list.size(), (off ? 0 : 1) + c.reports) << read(list_file());
      EXPECT_EQ(read(list_file()).find(secret), std::string::npos);
      if (c.reports == 0) continue;
      const Envelope& e = list.back();
      EXPECT_EQ(list.front(), earlier);
      EXPECT_EQ(e.report.runtime, "host");
      EXPECT_EQ(e.report.kind, "panic");
      EXPECT_EQ(e.report.error, "panic");
      EXPECT_EQ(e.report.version, settings::version);
      EXPECT_EQ(e.report.build, settings::build);
      EXPECT_EQ(e.report.frames, c.frame ? std::vector<Frame>{thread_start_failure()} : std::vector<Frame>{});
      EXPECT_EQ(e.account_id, c.context != nullptr ? std::optional<std::string>(account) : std::nullopt);
    }
  }
}

TEST_F(FailureHook, AFailureBeforeTheStoreIsReadyLeavesTheFileAlone) {
  const std::string before = envelopes_to_json({earlier_report()});
  write(list_file(), before);
  const Exit exit = run(CRASH_PROBE, {"before_init"});
  EXPECT_EQ(exit.signal, SIGABRT);
  EXPECT_NE(exit.err.find("what():  secret"), std::string::npos) << exit.err;
  EXPECT_EQ(read(list_file()), before);
}

TEST_F(FailureHook, ABoundaryRecordsTheFaultWritesItAndGoesOn) {
  const Exit exit = run(CRASH_PROBE, {"caught"});
  EXPECT_EQ(exit.status, 0) << exit.err;
  const Frame frame = thread_start_failure();
  EXPECT_NE(exit.err.find("src/runtime/thread.cc:" + std::to_string(frame.line) + ":" +
                          std::to_string(frame.column) + ":\ncannot start the thread\n"),
            std::string::npos)
      << exit.err;
  const auto list = stored();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].report.frames, std::vector<Frame>{frame});
  EXPECT_EQ(exit.out, envelopes_to_json(list) + "\n");
}

TEST_F(FailureHook, AFailedRunIsListedAndAcknowledgedThroughTheCommands) {
  ASSERT_EQ(run(CRASH_PROBE, {"fail_helper"}).signal, SIGABRT);
  const Exit pending = run(UVO_CMD, {"pending_crash_reports"});
  ASSERT_EQ(pending.status, 0) << pending.err;
  EXPECT_EQ(pending.out, read(list_file()) + "\n");
  auto list = envelopes_from_json(pending.out);
  ASSERT_TRUE(list && list->size() == 1) << pending.out;
  EXPECT_EQ((*list)[0].report.frames, std::vector<Frame>{thread_start_failure()});

  struct Call {
    std::string args;
    int status;
    std::string out;
    std::string err;
  };
  const Call calls[] = {
      {"{\"ids\":[\"" + (*list)[0].id + "\"]}", 0, "null\n", ""},
      {"{}", 1, "",
       "invalid args `ids` for command `acknowledge_crash_reports`: command acknowledge_crash_reports missing "
       "required key ids\n"},
  };
  for (const auto& call : calls) {
    const Exit ack = run(UVO_CMD, {"acknowledge_crash_reports", call.args});
    EXPECT_EQ(ack.status, call.status);
    EXPECT_EQ(ack.out, call.out);
    EXPECT_EQ(ack.err, call.err);
  }
  EXPECT_EQ(run(UVO_CMD, {"pending_crash_reports"}).out, "[]\n");

  const Exit configure = run(UVO_CMD, {"configure_crash_reporting", "{\"allowed\":true,\"accountId\":5}"});
  EXPECT_EQ(configure.status, 1);
  EXPECT_EQ(configure.err,
            "invalid args `accountId` for command `configure_crash_reporting`: invalid type: integer `5`, expected a "
            "string\n");
  EXPECT_EQ(run(UVO_CMD, {"configure_crash_reporting", "{\"allowed\":false}"}).out, "null\n");
  EXPECT_EQ(read(folder_ / "crash-reports-v1.context.json"), "[false,null]");
}

}  // namespace
}  // namespace uvo::crash_reports
