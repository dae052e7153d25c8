// Shared by the native benchmarks: identifiers, record times and files of generated datasets.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "storage/json_form.hh"
#include "transactions/file_names.hh"

namespace bench {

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

// A generated dataset as the program saves it: data files, each also journaled as a sent
// "create" transaction, one millisecond apart from the start time, and the index of those.
class SentDataset {
 public:
  SentDataset(std::filesystem::path dataset, long long start_ms) : ds_(std::move(dataset)), tx_us_(start_ms * 1000) {}

  // The file alone, outside the journal.
  void put_file(const std::string& path, const uvo::Json& value) const { put(ds_ / path, *uvo::json_file_text(value)); }

  // The file and its transaction.
  void save(const std::string& path, const uvo::Json& value) {
    put_file(path, value);
    const std::string tid = id(900, static_cast<unsigned>(index_.size() / 37));
    const uvo::Json t = {{"uuid", tid}, {"type", "create"}, {"data", {{"path", path}, {"value", value}}}};
    put(ds_ / "transactions.sent" / *uvo::transaction_file_name(tx_us_ += 1000, tid), *uvo::json_file_text(t));
    index_ += tid + "\n";
  }

  void write_index() const { put(ds_ / "transactions.index", index_); }

 private:
  std::filesystem::path ds_;
  long long tx_us_;
  std::string index_;
};

}  // namespace bench
