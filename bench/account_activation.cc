// Account activation at sign-in on a generated history of 4 profiles with daily weigh-ins of the
// full record shape (profile and device copies, 13 composition methods, reception; about 2.2 kB
// each), every weigh-in also journaled as a sent transaction:
//   attach  the local dataset becomes the account's
//   remote  the server's copy of the history becomes the account's dataset
//   merge   the server's copy plus the same history on the device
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

const long long start_ms = 1420070400000LL;  // 2015-01-01

Json device_record() {
  return {{"uuid", id(2, 0)},
          {"name", "Bathroom scale"},
          {"createdAt", iso(start_ms)},
          {"registeredAt", iso(start_ms)},
          {"bluetooth",
           {{"address", "AA:BB:CC:DD:EE:FF"}, {"serviceUuid", "0x181B"}, {"service", "Body Composition"},
            {"localName", "MIBFS"}, {"advertisementType", "Advertisement"}, {"protocol", "body-composition"},
            {"brand", "Generic"}, {"model", "BC-2"}, {"modelSource", "advertisement"},
            {"companyIds", {"0x0157"}}, {"manufacturers", {"Anhui Huami Information Technology Co., Ltd."}}}}};
}

Json weigh_in(unsigned profile, unsigned day, long long ms) {
  const double weight = 70.0 + (day % 50) / 10.0;
  Json calculations = Json::object();
  int n = 0;
  for (const char* method : {"IMC", "Mi", "Sun*", "Jan*", "D60*", "Deu", "CUN", "Wat", "HW", "MSJ", "HB", "Owe", "Cun*"}) {
    calculations[method] = {{"fatPercent", 21.5 + day % 7}, {"bmi", 23.4}};
    if (n++ < 4) calculations[method]["waterPercent"] = 55.1;
  }
  return {{"uuid", id(100 + profile, day)},
          {"createdAt", iso(ms)},
          {"receivedAt", iso(ms)},
          {"profile",
           {{"uuid", id(1, profile)}, {"name", "Profile " + std::to_string(profile)}, {"sex", profile % 2 ? "H" : "F"},
            {"age", 44}, {"ageAtWeighIn", 44}, {"heightCm", 160 + profile * 5}, {"birthDate", "1980-01-01"}}},
          {"device", device_record()},
          {"measures", {{"weight", weight}, {"unit", "kg"}, {"impedanceOhms", 500 + day % 40}}},
          {"calculations", calculations},
          {"reception",
           {{"address", "AA:BB:CC:DD:EE:FF"}, {"rssi", -61}, {"serviceUuid", "0x181B"},
            {"advertisementType", "Advertisement"}, {"frame", "0204e007010107213a0000fe0102"}}}};
}

// A dataset as the program saves it: the records, and each of them also in the sent journal.
void generate(const fs::path& ds, unsigned days) {
  bench::SentDataset out(ds, start_ms);
  out.save("devices/" + id(2, 0) + ".json", device_record());
  for (unsigned p = 0; p < 4; ++p) {
    const Json profile = {{"uuid", id(1, p)}, {"name", "Profile " + std::to_string(p)}, {"createdAt", iso(start_ms)},
                          {"heightCm", 160 + p * 5}, {"sex", p % 2 ? "H" : "F"}, {"birthDate", "1980-01-01"}};
    out.save("profiles/" + id(1, p) + ".json", profile);
    for (unsigned d = 0; d < days; ++d) {
      const long long ms = start_ms + d * 86400000LL + p * 60000LL + 123;
      out.save(bench::weigh_in_path(id(1, p), ms), weigh_in(p, d, ms));
    }
  }
  out.write_index();
}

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
  for (const char* mode : {"attach", "remote", "merge"}) run(mode, days, runs, base, server);
  fs::remove_all(base);
}
