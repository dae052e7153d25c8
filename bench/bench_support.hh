// Shared by the native benchmarks: generated datasets of the shape the page saves, with their
// journal as the page leaves it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.hh"
#include "storage/json_form.hh"
#include "transactions/file_names.hh"

namespace bench {

using uvo::Json;

// A UUID-shaped identifier, unique per kind and number.
inline std::string id(unsigned kind, unsigned n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", kind, n);
  return buf;
}

// The record time form: ISO 8601 UTC with milliseconds.
inline std::string iso(long long ms) {
  const auto t = std::chrono::sys_seconds(std::chrono::seconds(ms / 1000));
  const auto d = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(d);
  const std::chrono::hh_mm_ss hms(t - d);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), (long long)hms.hours().count(), (long long)hms.minutes().count(),
                (long long)hms.seconds().count(), ms % 1000);
  return buf;
}

inline void put(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The path of a weigh-in file: its profile's folder, its time with '-' for ':'.
inline std::string weigh_in_path(const std::string& profile_id, long long ms) {
  std::string stem = iso(ms);
  std::replace(stem.begin(), stem.end(), ':', '-');
  return "measures/" + profile_id + "/" + stem + ".json";
}

inline const long long history_start_ms = 1420070400000LL;  // 2015-01-01

inline Json device_record() {
  return {{"uuid", id(2, 0)},
          {"name", "Bathroom scale"},
          {"createdAt", iso(history_start_ms)},
          {"registeredAt", iso(history_start_ms)},
          {"bluetooth",
           {{"address", "AA:BB:CC:DD:EE:FF"}, {"serviceUuid", "0x181B"}, {"service", "Body Composition"},
            {"localName", "MIBFS"}, {"advertisementType", "Advertisement"}, {"protocol", "body-composition"},
            {"brand", "Generic"}, {"model", "BC-2"}, {"modelSource", "advertisement"},
            {"companyIds", {"0x0157"}}, {"manufacturers", {"Anhui Huami Information Technology Co., Ltd."}}}}};
}

inline Json profile_record(unsigned p) {
  return {{"uuid", id(1, p)}, {"name", "Profile " + std::to_string(p)}, {"createdAt", iso(history_start_ms)},
          {"heightCm", 160 + p * 5}, {"sex", p % 2 ? "H" : "F"}, {"birthDate", "1980-01-01"}};
}

// A received weigh-in as the page records it: profile and device copies, the thirteen methods'
// results and the reception (about 2.2 kB as a file).
inline Json weigh_in(unsigned profile, unsigned day, long long ms) {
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

inline long long weigh_in_time(unsigned profile, unsigned day) {
  return history_start_ms + day * 86400000LL + profile * 60000LL + 123;
}

// A dataset as the program saves it: data files, each change journaled (in `transactions/`, as a
// dataset never sent to a server keeps them, or `transactions.sent/`), one millisecond apart.
class JournaledDataset {
 public:
  JournaledDataset(std::filesystem::path dataset, long long start_ms, std::string folder = "transactions")
      : ds_(std::move(dataset)), folder_(std::move(folder)), tx_us_(start_ms * 1000) {}

  // The file alone, outside the journal.
  void put_file(const std::string& path, const Json& value) const { put(ds_ / path, *uvo::json_file_text(value)); }

  // The file and its transaction.
  void save(const std::string& path, const Json& value, bool keep_file = true) {
    if (keep_file) put_file(path, value);
    journal({{"type", "create"}, {"data", {{"path", path}, {"value", value}}}});
  }

  // One transaction removing the files (notifications the page prunes).
  void remove(const std::vector<std::string>& paths) {
    Json ops = Json::array();
    for (const auto& p : paths) {
      std::filesystem::remove(ds_ / p);
      ops.push_back({{"type", "delete"}, {"path", p}});
    }
    journal({{"type", "batch"}, {"data", ops}});
  }

  void write_index() const { put(ds_ / "transactions.index", index_); }

 private:
  void journal(Json t) {
    const std::string tid = id(900, static_cast<unsigned>(index_.size() / 37));
    t["uuid"] = tid;
    put(ds_ / folder_ / *uvo::transaction_file_name(tx_us_ += 1000, tid), *uvo::json_file_text(t));
    index_ += tid + "\n";
  }

  std::filesystem::path ds_;
  std::string folder_;
  long long tx_us_;
  std::string index_;
};

// Four people weighing in daily for `days` days, as the page saved it: each weigh-in with its
// notification, the notifications pruned twenty at a time, every change in the journal (about
// two transactions a weigh-in). The history is flushed to disk, as an old one would be.
inline void generate_history(const std::filesystem::path& ds, unsigned days, const std::string& folder = "transactions") {
  JournaledDataset out(ds, history_start_ms, folder);
  out.save("devices/" + id(2, 0) + ".json", device_record());
  for (unsigned p = 0; p < 4; ++p) out.save("profiles/" + id(1, p) + ".json", profile_record(p));
  std::vector<std::string> notes;
  unsigned n = 0;
  for (unsigned d = 0; d < days; ++d)
    for (unsigned p = 0; p < 4; ++p) {
      const long long ms = weigh_in_time(p, d);
      out.save(weigh_in_path(id(1, p), ms), weigh_in(p, d, ms));
      const std::string note = "notifications/" + id(300, n++) + ".json";
      out.save(note, {{"id", id(300, n - 1)}, {"date", iso(ms)}, {"type", "measurement"}, {"createdAt", iso(ms)},
                      {"text", "uvo-i18n:weighInSaved"}});
      notes.push_back(note);
      if (notes.size() == 40) {
        out.remove({notes.begin(), notes.begin() + 20});
        notes.erase(notes.begin(), notes.begin() + 20);
      }
    }
  out.put_file("prefs/global.json", {{"selectedProfile", profile_record(0)["name"]}, {"createdAt", iso(history_start_ms)}});
  out.write_index();
  (void)uvo::platform::flush_file_system(ds);
  // A real history's folders are untouched since its last day: the data folder's caches trust
  // what they read of a file or folder once its last change (which cannot be dated back) has
  // settled, so the history is let settle before it is timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
}

}  // namespace bench
