// Account activation at sign-in on a generated history of 4 profiles with daily weigh-ins of the
// full record shape (profile and device copies, 13 composition methods, reception; about 2.2 kB
// each) and their notifications, every change journaled as the page leaves it:
//   attach  the local dataset becomes the account's
//   remote  the server's copy of the history becomes the account's dataset
//   merge   the server's copy plus the same history on the device
// beside what attach cannot do with less: copying the device's dataset with one flush at the end.
//   build/uvo-bench-account-activation [days [runs]]   (default 3650 days, 14,600 weigh-ins; 3 runs)
// Works in a temporary folder beside the system's temporary files (TMPDIR), on its disk.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hh"
#include "account_storage/activation.hh"
#include "account_storage/installation.hh"
#include "platform/file_system.hh"
#include "storage/snapshot_files.hh"

namespace fs = std::filesystem;
using uvo::Json;

namespace {

using bench::id;
using bench::iso;
using bench::put;

const std::string account = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
  }
}

// A dataset as the program saves it: the records and their journal.
void generate(const fs::path& ds, unsigned days) { bench::generate_history(ds, days); }

// The server's copy: the data files of such a dataset.
std::vector<uvo::DataFile> server_copy(const fs::path& scratch, unsigned days) {
  generate(scratch, days);
  auto files = uvo::collect_snapshot_files(scratch);
  must(files.ok(), files.ok() ? "" : files.error());
  std::vector<uvo::DataFile> out;
  for (auto& f : *files)
    if (f.path.rfind("transactions", 0) != 0) out.push_back(std::move(f));
  fs::remove_all(scratch);
  return out;
}

void copy_baseline(unsigned days, int runs, const fs::path& base) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const fs::path root = base / ("run-copy-" + std::to_string(i));
    generate(root / "local", days);
    const auto t0 = std::chrono::steady_clock::now();
    must(uvo::copy_directory(root / "local", root / "copy").ok(), "copy");
    must(!uvo::platform::flush_file_system(root / "copy"), "flush");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    fs::remove_all(root);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-7s %6u weigh-ins copied with one flush:                      median %9.1f ms (min %9.1f, max %9.1f; %d runs)\n",
              "copy", days * 4, ms[ms.size() / 2], ms.front(), ms.back(), runs);
  std::fflush(stdout);
}

void run(const char* mode, unsigned days, int runs, const fs::path& base, const std::vector<uvo::DataFile>& server) {
  const bool local_history = std::string(mode) != "remote";
  const auto& files = std::string(mode) == "attach" ? std::vector<uvo::DataFile>{} : server;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const fs::path root = base / ("run-" + std::string(mode) + "-" + std::to_string(i));
    put(root / "installation.json", "{}");
    if (local_history) generate(root / "local", days);
    else fs::create_directories(root / "local");
    setenv("UVO_DATA_DIR", root.c_str(), 1);
    const auto t0 = std::chrono::steady_clock::now();
    const auto answer = uvo::activate_account_dataset(account, mode, files, true, std::nullopt);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    must(answer.ok(), std::string(mode) + ": " + answer.text());
    fs::remove_all(root);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-7s %6u weigh-ins on the device, %6zu files from the server: median %9.1f ms (min %9.1f, max %9.1f; %d runs)\n",
              mode, local_history ? days * 4 : 0, files.size(), ms[ms.size() / 2], ms.front(), ms.back(), runs);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned days = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 3650;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string pattern = (fs::temp_directory_path() / "uvo-bench-XXXXXX").string();
  const fs::path base = mkdtemp(pattern.data());
  const auto server = server_copy(base / "server", days);
  std::size_t bytes = 0;
  for (const auto& f : server)
    if (f.path.rfind("measures/", 0) == 0) bytes = f.contents.size();
  std::printf("one weigh-in file: %zu bytes\n", bytes);
  copy_baseline(days, runs, base);
  for (const char* mode : {"attach", "remote", "merge"}) run(mode, days, runs, base, server);
  fs::remove_all(base);
}
