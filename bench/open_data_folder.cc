// The cost of one opening of the data folder (guard, journals, installation record written back)
// on an empty and on a large dataset, of the dataset context that also reads every weigh-in, and
// of the sweep of stale temporary files that every command makes.
//   build/uvo-bench-open-data-folder [openings per figure, default 200]
// Works in a temporary folder beside the system's temporary files (TMPDIR), on its disk.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "account_storage/dataset_context.hh"
#include "account_storage/installation.hh"
#include "installation_lock.hh"
#include "platform/random_uuid.hh"
#include "storage/files.hh"
#include "storage/json_form.hh"

namespace fs = std::filesystem;

namespace {

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
  }
}

void figure(const char* label, int runs, const std::function<void()>& once) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    once();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  double total = 0;
  for (double m : ms) total += m;
  std::printf("%-44s median %8.3f ms   p95 %8.3f ms   mean %8.3f ms   (%d runs)\n", label, ms[ms.size() / 2],
              ms[ms.size() * 95 / 100], total / ms.size(), runs);
}

void opening(const fs::path& root) {
  auto guard = uvo::lock_data_folder(root);
  must(guard.ok(), guard.ok() ? "" : guard.error());
  auto settings = uvo::load_installation_settings(root);
  must(settings.ok(), settings.ok() ? "" : settings.error());
}

void context(const fs::path& root) {
  auto guard = uvo::lock_data_folder(root);
  must(guard.ok(), guard.ok() ? "" : guard.error());
  auto c = uvo::dataset_context(root);
  must(c.ok(), c.ok() ? "" : c.error());
}

// Plain writes: filling the folder is not what is measured.
void write(const fs::path& file, const uvo::Json& value) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << uvo::json_file_text(value).value();
}

// A local dataset of some years of daily weigh-ins for a household, plus account datasets.
void fill(const fs::path& root, int weigh_ins) {
  const fs::path local = root / "local";
  for (int i = 0; i < weigh_ins; ++i) {
    const std::string uuid = uvo::random_uuid();
    const int year = 2015 + i / 2000, month = 1 + (i / 160) % 12, day = 1 + i % 28;
    char when[40];
    std::snprintf(when, sizeof when, "%04d-%02d-%02dT07:%02d:00.000Z", year, month, day, i % 60);
    const uvo::Json record{{"uuid", uuid}, {"receivedAt", when}, {"weight", 70.0 + (i % 100) / 10.0},
                           {"impedance", 500 + i % 50}, {"profile", "p"}, {"createdAt", when}};
    write(local / "measures" / std::to_string(year) / (uuid + ".json"), record);
  }
  for (int i = 0; i < 6; ++i) write(local / "profiles" / (std::to_string(i) + ".json"), uvo::Json{{"uuid", uvo::random_uuid()}});
  for (int i = 0; i < 3; ++i) fs::create_directories(root / "accounts" / uvo::random_uuid() / "measures");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  std::string pattern = (fs::temp_directory_path() / "uvo-bench-XXXXXX").string();
  must(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  const fs::path base = pattern;

  const fs::path empty = base / "empty";
  opening(empty);
  figure("opening, empty data folder", runs, [&] { opening(empty); });
  figure("dataset context, empty data folder", runs, [&] { context(empty); });

  const int weigh_ins = 20000;
  const fs::path large = base / "large";
  opening(large);
  // Account mode would hide the local dataset from the opening; keep it in use.
  fill(large, weigh_ins);
  must(uvo::store_json_file(large / "installation.json", uvo::Json{{"accountModeEnabled", false}}).ok(), "write");
  std::printf("large data folder: %d weigh-ins in local, 3 account datasets\n", weigh_ins);
  figure("opening, large data folder", runs, [&] { opening(large); });
  figure("dataset context, large data folder", std::max(1, runs / 20), [&] { context(large); });
  figure("sweep of stale temporaries, large data folder", runs, [&] {
    auto guard = uvo::lock_data_folder(large);
    must(guard.ok(), guard.ok() ? "" : guard.error());
    uvo::remove_stale_temporaries(large);
  });

  // The one-time move of an old top-level layout of the same size into `local`.
  const fs::path legacy = base / "legacy";
  fill(legacy, weigh_ins);
  fs::rename(legacy / "local" / "measures", legacy / "measures");
  fs::rename(legacy / "local" / "profiles", legacy / "profiles");
  fs::remove_all(legacy / "local");
  fs::remove_all(legacy / "accounts");
  figure("layout migration (copy to backups, move)", 1, [&] { opening(legacy); });
  figure("opening, empty data folder (again)", runs, [&] { opening(empty); });

  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
